// Matching a Security-log record against 50 objectives (user lists, wildcard and regular
// expression terms), as the reader does per record: the quick check, then the full match. The
// same objectives matched with their anchored expressions through wildmatch (compiled per call,
// as the terms were matched before), and a bare scan of the message per objective, run as peers
// in the same process.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "eventlog/objectives/core.h"
#include "eventlog/objectives/event_classification.h"
#include "eventlog/objectives/msg_cache.h"
#include "eventlog/objectives/objective_pattern.h"
#include "platform/common/wildcard.h"

namespace {

class BenchReader : public Core {
 public:
  BenchReader() : Core(nullptr, {}) { UseClassification(Velun::channelEventClassification()); }
  std::int32_t Open(SubscriptionErrors&) override { return 0; }
  void ProcessEvents(Velun::EventBuffer<_msgcache>*) override {}
  void Close() override {}
  std::uint32_t CheckLog(const std::u16string&, std::uint32_t) override { return 1; }
};

struct BenchObjective {
  std::int32_t bottom;
  std::int32_t top;
  std::string user;
  std::string general;  // wildcard term, or the expression when regex
  bool regex;
};

// 50 objectives: 20 user lists of service accounts, 15 wildcard terms and 10 regular expressions
// the record does not match, 4 of other event IDs, and a last one that forwards the record. With
// `everyEvent` the first 35 take every event ID, so the full match examines 46 objectives;
// otherwise they name event IDs of their own, as most objectives do, and the quick check leaves 11.
// With `distinctPieces` no two wildcard terms or expressions share a piece the record lacks, so
// each is searched for on its own.
std::vector<BenchObjective> benchObjectives(bool everyEvent, bool distinctPieces = false) {
  std::vector<BenchObjective> objectives;
  const auto idOf = [everyEvent](int i) { return everyEvent ? Velun::ANY_EVENT_ID : 4700 + i; };
  const auto mark = [distinctPieces](int i) { return distinctPieces ? std::to_string(i) : std::string(); };
  for (int i = 0; i < 20; ++i)
    objectives.push_back({idOf(i), idOf(i), "svc_backup" + std::to_string(i) + ",svc_sql*,adm?n_" + std::to_string(i), "***", false});
  for (int i = 0; i < 15; ++i)
    objectives.push_back({idOf(20 + i), idOf(20 + i), "*", "*Logon Type:*" + std::to_string(i + 20) + "*Kerberos" + mark(i) + "*", false});
  for (int i = 0; i < 10; ++i)
    objectives.push_back({Velun::ANY_EVENT_ID, 0, "*", "Failure Reason" + mark(i) + ":\\s+Unknown user name " + std::to_string(i), true});
  for (int i = 0; i < 4; ++i) objectives.push_back({4720 + i, 4730 + i, "*", "***", false});
  objectives.push_back({4624, 4634, "alice,bob", "*Logon Type:*10*", false});
  return objectives;
}

const char* const kUser = "alice";
const char* const kSource = "Microsoft-Windows-Security-Auditing";

std::string securityMessage() {
  return "An account was successfully logged on.  Subject:  Security ID: S-1-5-18  Account Name: WKS-042$  "
         "Account Domain: CORP  Logon ID: 0x3E7  Logon Information:  Logon Type: 10  Restricted Admin Mode: No  "
         "Virtual Account: No  Elevated Token: Yes  Impersonation Level: Impersonation  New Logon:  Security ID: "
         "S-1-5-21-3623811015-3361044348-30300820-1013  Account Name: alice  Account Domain: CORP  Logon ID: "
         "0x8A3F21  Linked Logon ID: 0x0  Network Account Name: -  Network Account Domain: -  Logon GUID: "
         "{00000000-0000-0000-0000-000000000000}  Process Information:  Process ID: 0x2d4  Process Name: "
         "C:\\Windows\\System32\\svchost.exe  Network Information:  Workstation Name: WKS-042  Source Network "
         "Address: 10.1.2.3  Source Port: 51234  Detailed Authentication Information:  Logon Process: User32  "
         "Authentication Package: Negotiate  Transited Services: -  Package Name (NTLM only): -  Key Length: 0  "
         "This event is generated when a logon session is created. It is generated on the computer that was "
         "accessed.";
}

void loadBenchObjectives(Core& reader, bool everyEvent, bool distinctPieces) {
  for (const BenchObjective& objective : benchObjectives(everyEvent, distinctPieces)) {
    Core::NodeArguments arguments;
    arguments.bottom = objective.bottom;
    arguments.top = objective.top;
    arguments.userText = objective.user.c_str();
    arguments.userIsList = objective.user.find(',') != std::string::npos ? 1 : 0;
    arguments.generalText = objective.general.c_str();
    arguments.eventTypeFlags = 255;
    arguments.logTypeFlags = 255;
    if (objective.regex) {
      std::string error;
      arguments.generalRegex = 1;
      arguments.generalPattern = Velun::ObjectiveRegex::compile(objective.general, error);
    }
    reader.AddToList(arguments);
  }
  reader.SetObjectivesLoadResult(50);
  reader.BuildMatchList();
}

void objectiveMatching(benchmark::State& state) {
  const bool everyEvent = state.range(0) != 0;
  const bool distinctPieces = state.range(0) == 2;
  BenchReader reader;
  loadBenchObjectives(reader, everyEvent, distinctPieces);
  const std::string message = securityMessage();
  std::int64_t forwarded = 0;
  for (auto _ : state) {
    std::int32_t criticality[6] = {0, 4, 4, 4, 0, 1};
    if (reader.FastCheckObjective(4624, Velun::EVENT_TYPE_SUCCESS_AUDIT, Velun::LOG_TYPE_SECURITY) &&
        reader.CheckObjectives(4624, kUser, message.c_str(), kSource, criticality, false))
      ++forwarded;
  }
  if (forwarded != state.iterations()) state.SkipWithError("the record was not forwarded");
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(distinctPieces ? "46 objectives selected, distinct pieces"
                 : everyEvent   ? "46 objectives selected"
                                : "11 objectives selected");
}
BENCHMARK(objectiveMatching)->Arg(1)->Arg(0)->Arg(2);

// Peer: the same decisions with each objective's anchored expressions compiled and run per call.
void wildmatchPerCall(benchmark::State& state) {
  const std::vector<BenchObjective> objectives = benchObjectives(state.range(0) != 0, state.range(0) == 2);
  const std::string message = securityMessage();
  for (auto _ : state) {
    bool forwarded = false;
    for (const BenchObjective& objective : objectives) {
      if (objective.bottom != Velun::ANY_EVENT_ID && (4624 < objective.bottom || 4624 > objective.top)) continue;
      bool user = false;
      std::size_t begin = 0;
      while (!user) {
        const std::size_t comma = objective.user.find(',', begin);
        user = Velun::wildmatch(Velun::wildcardToRegex(objective.user.substr(begin, comma - begin), false), kUser);
        if (comma == std::string::npos) break;
        begin = comma + 1;
      }
      if (!user) continue;
      const bool general = objective.regex ? Velun::wildmatch(".*" + objective.general + ".*", message)
                                           : Velun::wildmatch(Velun::wildcardToRegex(objective.general, false), message);
      if (general && Velun::wildmatch("^.*$", kSource)) {
        forwarded = true;
        break;
      }
    }
    benchmark::DoNotOptimize(forwarded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(wildmatchPerCall)->Arg(1)->Arg(0)->Arg(2);

// Peer: a bare scan of the message for one word per objective, the least any matching can do.
void bareScan(benchmark::State& state) {
  const std::string message = securityMessage();
  std::vector<std::string> words;
  for (int i = 0; i < 50; ++i) words.push_back("Kerberos" + std::to_string(i));
  for (auto _ : state) {
    std::size_t found = 0;
    for (const std::string& word : words) found += message.find(word) != std::string::npos ? 1 : 0;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bareScan);

}  // namespace

BENCHMARK_MAIN();
