// Names and texts that are not UTF-8, through the agent program to a collector of JSON lines
// (format 7, the raw line collector): a followed log file named "bad<FF>name.log" is read (its
// name shown as "bad<xff>name.log"), a scanned file named "bad<FF>name.txt" is new at the first
// scan and changed after a rewrite, a log line of 21,000 bytes of a three-byte character is cut
// between characters, and every line the collector got, whatever its log line held (bytes that
// are no UTF-8, a surrogate's form, control characters), passes a strict UTF-8 decode and a
// strict JSON parser. Log files named with each odd byte reach collectors of all eight formats
// as distinct names that read back to their files.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "../destinations/peers.h"
#include "../support/odd_file_names.h"
#include "agent_harness.h"
#include "logwatch_support.h"
#include "road/road_records.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A minute of schedule is a little over half a second; the log module polls every 10 ms.
constexpr double ODD_NAMES_TIME_SCALE = 0.01;
const std::string kOddFimUuid = "5e0a7c31-9d2b-4f6e-8a14-0c3b5d7e9f21";
const std::string kCjk = "\xE4\xB8\xAD";  // a character of three bytes

// Each line the collector got, checked by the strict peer: "ok" and the body in ASCII-only JSON,
// or "bad" and why.
std::vector<std::string> strictlyChecked(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  const std::string checked = test::runWithInput(
      "/usr/bin/python3 '" + std::string(VELUN_TEST_SOURCE_DIR) + "/tests/support/strict_json_lines.py'", text);
  std::vector<std::string> results;
  std::istringstream stream(checked);
  for (std::string result; std::getline(stream, result);) results.push_back(result);
  return results;
}

// The "Data" members of the checked lines, as text.
std::vector<std::map<std::string, std::string>> dataOf(const std::vector<std::string>& checked) {
  std::vector<std::map<std::string, std::string>> all;
  for (const auto& result : checked) {
    if (result.rfind("ok ", 0) != 0) continue;
    const auto body = boost::json::parse(result.substr(3)).as_object();
    std::map<std::string, std::string> members;
    const auto* event = body.if_contains("Event");
    if (event == nullptr || !event->is_object()) continue;
    for (const char* part : {"System", "Data"}) {
      const auto* data = event->as_object().if_contains(part);
      if (data == nullptr || !data->is_object()) continue;
      for (const auto& [name, value] : data->as_object()) {
        if (value.is_string()) members[std::string(name)] = std::string(value.as_string());
      }
    }
    all.push_back(std::move(members));
  }
  return all;
}

std::string windowsPathOf(const fs::path& path) {
  std::string text = "Z:" + path.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

TEST(OddNames, ANameThatIsNotUtf8IsReadAndScannedAndEveryJsonLineIsValidUtf8) {
  AgentHost host;
  LineCollector collector(0, 0, LineCollector::KEEPS_UP_BUFFER);
  test::TemporaryDirectory tree;
  const fs::path scanned = tree.path() / "fim";
  fs::create_directories(scanned);
  test::writeFile(scanned / "bad\xFFname.txt", "first");
  const LogFolder logs(host, "Odd");
  logs.append("bad\xFFname.log", "");
  const std::string fimDirective = "type=0,alg=1,criticality=1,2,3,4,5,6,0,0,0,0,schedule=CRON(* * * * *),dirfilter=\"" +
                                   windowsPathOf(scanned) + "\\*\",filefilter=\"*\",exclusions=\"\",features=16,state=1,uuid=" +
                                   kOddFimUuid;
  auto values = AgentHost::destinationValues(1, collector.port(), 1, 7);
  values.push_back({"Config", "HeartBeat", "dword", "0"});
  values.push_back({"Log", "Log1", "sz", logWatchDirective(logs.windowsPath(), "*.log", "odd")});
  values.push_back({"FIM", "FIM1", "sz", fimDirective});
  ASSERT_TRUE(host.cacheOnDriveC());
  ASSERT_TRUE(host.setLocal(values));

  AgentProcess agent(host, {"-c"}, ODD_NAMES_TIME_SCALE);
  ASSERT_TRUE(agent.waitForLog("One or more destinations have become available.")) << agent.log();
  // The odd byte as "<xff>", an escape no Windows name can hold.
  const std::string scannedName = windowsPathOf(scanned) + "\\bad<xff>name.txt";
  auto fimActions = [&] {
    std::vector<std::string> actions;
    for (const auto& data : dataOf(strictlyChecked(collector.lines()))) {
      const auto name = data.find("ObjectName");
      if (name != data.end() && name->second == scannedName) actions.push_back(data.at("EventAction"));
    }
    return actions;
  };
  ASSERT_TRUE(test::waitUntil([&] { return !fimActions().empty(); }, 20s)) << agent.log();

  // The log lines: a cut character at the limit of a message, bytes that are no UTF-8, a
  // surrogate's three-byte form, control characters, a character cut by the line's end.
  std::string longLine = "seq 2 ";
  while (longLine.size() < 21000) longLine += kCjk;
  const std::vector<std::string> logLines = {"seq 1 plain",
                                             longLine,
                                             "seq 3 \xFF\xFE\xC3 end",
                                             "seq 4 \xED\xA0\x80 surrogate",
                                             "seq 5 \x01\x1b[31m ctrl\x7f",
                                             "seq 6 \xE4\xB8"};
  std::string text;
  for (const auto& line : logLines) text += line + "\n";
  logs.append("bad\xFFname.log", text);
  test::writeFile(scanned / "bad\xFFname.txt", "rewritten");

  const std::string replacement = "\xEF\xBF\xBD";
  const std::map<std::string, std::string> expected = {
      {"seq 1", "seq 1 plain"},
      {"seq 3", "seq 3 " + replacement + replacement + replacement + " end"},
      {"seq 4", "seq 4 " + replacement + replacement + replacement + " surrogate"},
      {"seq 5", "seq 5 \x01\x1b[31m ctrl\x7f"},
      {"seq 6", "seq 6 " + replacement},
  };
  auto logStrings = [&] {
    std::vector<std::pair<std::string, std::string>> strings;  // EventSource, EventString
    for (const auto& data : dataOf(strictlyChecked(collector.lines()))) {
      const auto string = data.find("EventString");
      const auto source = data.find("EventSource");
      if (string != data.end()) strings.emplace_back(source == data.end() ? "" : source->second, string->second);
    }
    return strings;
  };
  // Six lines and the rest of the long one.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const auto actions = fimActions();
        return logStrings().size() >= 7 && std::find(actions.begin(), actions.end(), "CHANGE") != actions.end();
      },
      20s))
      << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();

  const auto lines = collector.lines();
  const auto checked = strictlyChecked(lines);
  ASSERT_EQ(checked.size(), lines.size());
  for (std::size_t i = 0; i < checked.size(); ++i) EXPECT_EQ(checked[i].rfind("ok ", 0), 0u) << checked[i] << "\n" << lines[i];

  EXPECT_EQ(fimActions(), (std::vector<std::string>{"NEW", "CHANGE"}));
  const auto strings = logStrings();
  ASSERT_EQ(strings.size(), 7u) << agent.log();
  std::string rejoined;
  for (const auto& [source, string] : strings) {
    // The odd byte as integrity events show it: "<xff>", not a U+FFFD that a file of that
    // character would show too.
    EXPECT_EQ(source, logs.windowsPath("bad") + "<xff>name.log");
    const auto known = expected.find(string.substr(0, 5));
    if (known != expected.end()) {
      EXPECT_EQ(string, known->second);
    } else {
      // The long line, cut at the message limit between two characters: its two pieces are it.
      rejoined += string;
    }
  }
  EXPECT_EQ(rejoined, longLine);
}

// Log files named with each odd byte, beside the files their names would read as, each with one
// numbered line, followed by the log module and sent to a collector of each of the eight formats:
// each name shows in its own line only, as integrity events show names ("<xNN>" for a byte that
// is no UTF-8, for "<" and, where a line would carry it raw, for a control character), reads back
// to its file, and no line holds a control character; the JSON bodies parse strictly.
TEST(OddNames, LogEventsNameEachOddlyNamedFileApartInEveryFormat) {
  const auto& logs = test::oddFileNames();
  for (const auto& log : logs) EXPECT_EQ(test::readBackShownName(log.shown), log.file) << log.shown;

  AgentHost host;
  const LogFolder folder(host, "Odd");
  std::vector<std::unique_ptr<LineCollector>> collectors;
  std::vector<AgentHost::LocalValue> values;
  for (unsigned format = 0; format < 8; ++format) {
    collectors.push_back(std::make_unique<LineCollector>(0, 0, LineCollector::KEEPS_UP_BUFFER));
    for (auto&& value : AgentHost::destinationValues(1 + format, collectors.back()->port(), 1, format)) {
      values.push_back(value);
    }
  }
  values.push_back({"Config", "HeartBeat", "dword", "0"});
  values.push_back({"Log", "Log1", "sz", logWatchDirective(folder.windowsPath(), "*.log", "oddlogs")});
  ASSERT_TRUE(host.cacheOnDriveC());
  ASSERT_TRUE(host.setLocal(values));
  AgentProcess agent(host, {"-c"}, ODD_NAMES_TIME_SCALE);
  ASSERT_TRUE(agent.waitForLog("One or more destinations have become available.")) << agent.log();
  // Made after the start: each is read from its start.
  // Numbers of two digits: none is part of another.
  for (std::size_t i = 0; i < logs.size(); ++i) folder.append(logs[i].file, "seq " + std::to_string(10 + i) + "\n");
  for (unsigned format = 0; format < 8; ++format) {
    ASSERT_TRUE(test::waitUntil([&] { return collectors[format]->lineCount() >= logs.size(); }, 30s))
        << "format " << format << "\n" << agent.log();
  }
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();

  const std::string prefix = folder.windowsPath() + "\\";
  std::string cefPrefix;
  for (const char c : prefix) cefPrefix += c == '\\' ? std::string("\\\\") : std::string(1, c);
  for (unsigned format = 0; format < 8; ++format) {
    SCOPED_TRACE("format " + std::to_string(format));
    const auto lines = collectors[format]->lines();
    ASSERT_EQ(lines.size(), logs.size()) << testing::PrintToString(lines);
    for (const auto& line : lines) {
      for (const char control : {'\x01', '\x1b', '\x7f', '\r', '\n', '\xff', '\xfe'}) {
        EXPECT_EQ(line.find(control), std::string::npos) << testing::PrintToString(line);
      }
    }
    if (format == 6 || format == 7) {
      const auto checked = strictlyChecked(lines);
      ASSERT_EQ(checked.size(), lines.size());
      for (const auto& result : checked) EXPECT_EQ(result.rfind("ok ", 0), 0u) << result;
      std::map<std::string, std::string> sources;  // message, file
      for (const auto& data : dataOf(checked)) sources[data.at("EventString")] = data.at("EventSource");
      for (std::size_t i = 0; i < logs.size(); ++i) {
        EXPECT_EQ(sources["seq " + std::to_string(10 + i)], prefix + logs[i].shownJson) << i;
      }
      continue;
    }
    for (std::size_t i = 0; i < logs.size(); ++i) {
      // Where each format puts the path (CEF: its name field and its file path, each backslash
      // written as two).
      std::vector<std::string> paths;
      if (format == 3) {
        paths = {"|" + cefPrefix + logs[i].shown + "|", "filePath=" + cefPrefix + logs[i].shown + " "};
      } else if (format == 4) {
        paths = {"filePath=" + prefix + logs[i].shown + "\t"};
      } else {
        paths = {"\t" + prefix + logs[i].shown + "\t"};
      }
      for (const auto& path : paths) {
        std::vector<std::string> holding;
        for (const auto& line : lines) {
          if (line.find(path) != std::string::npos) holding.push_back(line);
        }
        ASSERT_EQ(holding.size(), 1u) << path << "\n" << testing::PrintToString(lines);
        EXPECT_NE(holding[0].find("seq " + std::to_string(10 + i)), std::string::npos) << holding[0];
      }
    }
  }
}

}  // namespace
}  // namespace Velun::e2e
