// The WARNING of a console limit under a flood from many addresses: once a minute, it says how
// many addresses took part besides naming those turned away most.
#include "web/server/http/limit_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "../../support/log_capture.h"
#include "base/timing.h"

namespace http::server {
namespace {

std::string loopback(std::size_t i) {
  return "127." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256);
}

TEST(LimitReportTest, TheMinutesWarningCountsTheAddressesThatTookPart) {
  Velun::timing::TimePoint now{std::chrono::seconds(1700000000)};
  Velun::timing::setNowSource([&now] { return now; });
  struct Case {
    const char* what;
    std::size_t events;
    std::size_t addresses;  // event i comes from address i modulo this
    const char* told;       // what follows the counts
  };
  // The last event of each case comes from 127.0.0.0 again: it is the minute's first address named.
  const Case cases[] = {
      {"one address", 40, 1, ", from 1 address; top addresses: 127.0.0.0 (41)"},
      {"one request each from 1,500 addresses", 1500, 1500,
       ", from 1500 addresses; top addresses: 127.0.0.0 (2), 127.0.0.1 (1), 127.0.0.10 (1), 127.0.0.100 (1), "
       "127.0.0.101 (1)"},
      {"two each from 3,000, more than are named with their counts", 6000, 3000,
       ", from 3000 addresses; top addresses: 127.0.0.0 (3), 127.0.0.1 (2), 127.0.0.10 (2), 127.0.0.100 (2), "
       "127.0.0.101 (2)"},
      {"wider than is counted", limit_report::MAX_DISTINCT + 10, limit_report::MAX_DISTINCT + 10,
       ", from more than 65536 addresses; top addresses: 127.0.0.0 (2), 127.0.0.1 (1), 127.0.0.10 (1), "
       "127.0.0.100 (1), 127.0.0.101 (1)"},
  };
  for (const Case& c : cases) {
    Velun::test::LogCapture log;
    limit_report report("Web", "Turned away", {"refused"});
    report.note(0, "10.0.0.1");  // the first is told at once
    now += std::chrono::seconds(1);
    for (std::size_t i = 0; i < c.events; ++i) report.note(0, loopback(i % c.addresses));
    now += limit_report::INTERVAL;
    report.note(0, loopback(0));
    const auto warnings = log.matching("Turned away");
    ASSERT_EQ(warnings.size(), 2u) << c.what;
    EXPECT_EQ(warnings[0].message, "Turned away: 1 refused, from 1 address; top addresses: 10.0.0.1 (1)");
    EXPECT_EQ(warnings[1].message,
              "Turned away: " + std::to_string(c.events + 1) + " refused in the last 61 s" + c.told)
        << c.what;
  }
  Velun::timing::setNowSource({});
}

// A report told once its spell has passed counts and names what the spell turned away, whatever
// came first: a flood from 128 addresses for 20 s, whose first shed was a user's connection that
// was in its way, is told as the flood, once, after it.
TEST(LimitReportTest, ASpellIsToldAsAWholeOnceItHasPassed) {
  Velun::timing::TimePoint now{std::chrono::seconds(1700000000)};
  Velun::timing::setNowSource([&now] { return now; });
  Velun::test::LogCapture log;
  limit_report report("Web", "Turned away", {"shed"}, limit_report::telling::after_spell);
  EXPECT_TRUE(report.note(0, "127.0.0.1")) << "the spell's first";
  for (int tenth = 0; tenth < 200; ++tenth) {
    now += std::chrono::milliseconds(100);
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(report.note(0, loopback(2 + (tenth * 10 + i) % 128)));
    EXPECT_TRUE(report.tellDue()) << "the flood goes on";
  }
  EXPECT_TRUE(log.matching("Turned away").empty());
  now += limit_report::SPELL_PASSED;
  EXPECT_FALSE(report.tellDue());
  const auto warnings = log.matching("Turned away");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message.rfind("Turned away: 2001 shed, from 129 addresses; top addresses: 127.0.0.", 0), 0u)
      << warnings[0].message;
  EXPECT_EQ(warnings[0].message.find("127.0.0.1 ("), std::string::npos) << warnings[0].message;
  Velun::timing::setNowSource({});
}

}  // namespace
}  // namespace http::server
