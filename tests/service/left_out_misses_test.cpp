// What a destination left out of the run misses: the events taken during its spell, said once when
// its entry is configured again or at the stop, never for an entry removed meanwhile, and under the
// number a removal on the console gave it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "service/left_out_misses.h"

namespace Velun {
namespace {

void takeEvents(LeftOutMisses& misses, int count) {
  for (int i = 0; i < count; ++i) misses.taken();
}

struct SpellCase {
  const char* name;
  std::function<void(LeftOutMisses&)> run;
  std::vector<std::string> said;
};

const std::string kMissedTail = " event(s): it was left out of the run when they came";

TEST(LeftOutMisses, EachSpellIsSaidOnceWithWhatItsEntryMissed) {
  const std::vector<SpellCase> cases = {
      {"mended", [](LeftOutMisses& m) {
         takeEvents(m, 4);  // before the spell: queued for the entry too
         m.update({"Destination2"}, {{"Destination1", "Network:a"}});
         takeEvents(m, 3);
         m.update({}, {{"Destination1", "Network:a"}, {"Destination2", "Network:b"}});
         takeEvents(m, 2);
         m.sayAll();
       },
       {"Destination Network:b (Destination2) missed 3" + kMissedTail}},
      {"still left out at the stop", [](LeftOutMisses& m) {
         m.update({"Destination2", "FileOutput1"}, {});
         takeEvents(m, 2);
         // A start that leaves them out again goes on with the spell.
         m.update({"Destination2", "FileOutput1"}, {});
         takeEvents(m, 1);
         m.sayAll();
         takeEvents(m, 5);
         m.sayAll();
       },
       {"Destination2 (left out now) missed 3" + kMissedTail, "FileOutput1 (left out now) missed 3" + kMissedTail}},
      {"removed", [](LeftOutMisses& m) {
         m.update({"Destination2"}, {});
         takeEvents(m, 3);
         m.update({}, {{"Destination1", "Network:a"}});
         m.sayAll();
       },
       {}},
      {"renumbered by a removal", [](LeftOutMisses& m) {
         m.update({"Destination3"}, {});
         takeEvents(m, 2);
         m.renumber({{{DestinationConfiguration::NETWORK, 1}, 0}, {{DestinationConfiguration::NETWORK, 3}, 2}});
         m.update({}, {{"Destination2", "Network:c"}});
       },
       {"Destination Network:c (Destination2) missed 2" + kMissedTail}},
      {"nothing taken meanwhile", [](LeftOutMisses& m) {
         m.update({"Destination2"}, {});
         m.update({}, {{"Destination2", "Network:b"}});
       },
       {}},
  };
  for (const auto& spell : cases) {
    test::LogCapture log;
    LeftOutMisses misses;
    spell.run(misses);
    std::vector<std::string> said;
    for (const auto& record : log.matching(" missed ")) said.push_back(record.message);
    EXPECT_EQ(said, spell.said) << spell.name;
    for (const auto& record : log.matching(" missed ")) EXPECT_EQ(record.severity, Severity::warning) << spell.name;
  }
}

}  // namespace
}  // namespace Velun
