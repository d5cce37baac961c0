// The integrity module's texts as collectors and operators read them. A scanned name that is not
// valid UTF-8 never reads as another path: "bad<FF>name.txt" and the file "xffname.txt" in the
// folder "bad" reach collectors of every format as two different paths, and control characters
// of a name (ESC, 0x01) reach no line raw, CEF and LEEF file paths included. A registry value
// whose name holds a backslash is reported apart from the subkey's value its path would name. A
// store disk that fills during the scans is said once with the directive, then counted, and said
// once more when scans are stored again; nothing found meanwhile is lost.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../support/run_command.h"
#include "agent_harness.h"
#include "road/road_records.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A minute of schedule is 0.6 s.
constexpr double FIM_TEXTS_TIME_SCALE = 0.01;
constexpr unsigned FIM_TEXTS_FORMATS = 8;

std::string fimTextsWindowsPath(const fs::path& path) {
  std::string text = "Z:" + path.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

std::string fimTextsDirective(const fs::path& root, const std::string& uuid) {
  return "type=0,alg=1,criticality=1,2,3,4,5,6,0,0,0,0,schedule=CRON(* * * * *),dirfilter=\"" +
         fimTextsWindowsPath(root) + "\\*\",filefilter=\"*\",exclusions=\"\",features=16,state=1,uuid=" + uuid;
}

std::size_t linesHolding(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

TEST(FimTexts, TheAmbiguousPairIsTwoPathsAndNoControlCharacterReachesALineInAnyFormat) {
  AgentHost host;
  test::TemporaryDirectory tree;
  const fs::path root = tree.path() / "d";
  fs::create_directories(root / "bad");
  // The pair that a backslash escape printed as one path, and a name with control characters.
  test::writeFile(root / "bad\xFFname.txt", "odd byte");
  test::writeFile(root / "bad" / "xffname.txt", "real file");
  test::writeFile(root / "esc\x1b\x01name.txt", "controls");

  std::vector<std::unique_ptr<LineCollector>> collectors;
  std::vector<AgentHost::LocalValue> values;
  for (unsigned format = 0; format < FIM_TEXTS_FORMATS; ++format) {
    collectors.push_back(std::make_unique<LineCollector>(0, 0, LineCollector::KEEPS_UP_BUFFER));
    for (auto&& value : AgentHost::destinationValues(1 + format, collectors.back()->port(), 1, format)) {
      values.push_back(value);
    }
  }
  values.push_back({"Config", "HeartBeat", "dword", "0"});
  values.push_back({"FIM", "FIM1", "sz", fimTextsDirective(root, "3c6d2e1f-8a9b-4c0d-9e1f-2a3b4c5d6e7f")});
  ASSERT_TRUE(host.setLocal(values));

  AgentProcess agent(host, {"-c"}, FIM_TEXTS_TIME_SCALE);
  for (unsigned format = 0; format < FIM_TEXTS_FORMATS; ++format) {
    ASSERT_TRUE(test::waitUntil([&] { return linesHolding(collectors[format]->lines(), "name.txt") >= 3; }, 30s))
        << "format " << format << "\n" << agent.log();
  }
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();

  for (unsigned format = 0; format < FIM_TEXTS_FORMATS; ++format) {
    SCOPED_TRACE("format " + std::to_string(format));
    const auto lines = collectors[format]->lines();
    // The odd byte's escape holds "<", which no Windows name can: the real file's path, with
    // its separator before "xffname", is never that of the odd one.
    EXPECT_EQ(linesHolding(lines, "bad<xff>name.txt"), 1u) << testing::PrintToString(lines);
    EXPECT_EQ(linesHolding(lines, "xffname.txt"), 1u) << testing::PrintToString(lines);
    for (const auto& line : lines) {
      if (line.find("xffname.txt") != std::string::npos) {
        EXPECT_EQ(line.find("<xff>"), std::string::npos) << line;
      }
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
      EXPECT_EQ(line.find('\x01'), std::string::npos) << line;
      EXPECT_EQ(line.find('\xFF'), std::string::npos) << line;
    }
    if (format == 3 || format == 4) {
      // CEF and LEEF: the object's path attribute itself (CEF doubles each backslash).
      std::string path = fimTextsWindowsPath(root / "esc<x1b><x01>name.txt");
      if (format == 3) {
        for (std::size_t at = path.find('\\'); at != std::string::npos; at = path.find('\\', at + 2)) path.insert(at, "\\");
      }
      EXPECT_EQ(linesHolding(lines, "filePath=" + path), 1u) << testing::PrintToString(lines);
    }
  }
}

// A registry value whose name holds a backslash, beside the value its path would name in a
// subkey: value "evil\x" of the watched key (standing for a Run key) and value "x" of its subkey
// "evil". Added, changed and deleted while the agent runs, it is reported NEW, CHANGE and DELETE
// once each, in every format, its name's backslash shown as "<x5c>"; the subkey's value, in the
// baseline, gives nothing more.
TEST(FimTexts, AValueWhoseNameHoldsABackslashIsReportedApartFromTheSubkeysValueInEveryFormat) {
  AgentHost host;
  const std::string key = "HKLM\\SOFTWARE\\NamesRun";
  auto reg = [&](const std::vector<std::string>& arguments) {
    const auto result = host.tool(arguments);
    EXPECT_EQ(result.exitCode, 0) << ::testing::PrintToString(arguments) << ": " << result.err;
  };
  reg({"reg", "set-values", key + "\\evil", "x", "sz", "C:\\ok.exe"});
  std::vector<std::unique_ptr<LineCollector>> collectors;
  std::vector<AgentHost::LocalValue> values;
  for (unsigned format = 0; format < FIM_TEXTS_FORMATS; ++format) {
    collectors.push_back(std::make_unique<LineCollector>(0, 0, LineCollector::KEEPS_UP_BUFFER));
    for (auto&& value : AgentHost::destinationValues(1 + format, collectors.back()->port(), 1, format)) {
      values.push_back(value);
    }
  }
  values.push_back({"Config", "HeartBeat", "dword", "0"});
  values.push_back({"RIM", "RIM1", "sz",
                    "type=1,alg=1,criticality=1,2,3,4,5,6,0,0,0,0,schedule=CRON(* * * * *),"
                    "regrootkey=\"HKEY_LOCAL_MACHINE\",pathfilter=\"SOFTWARE\\NamesRun\\*\",inclusions=\"*\","
                    "exclusions=\"\",features=0,state=1,uuid=4b5c6d7e-8f90-4a1b-9c2d-3e4f5a6b7c8d"});
  ASSERT_TRUE(host.setLocal(values));

  AgentProcess agent(host, {"-c"}, FIM_TEXTS_TIME_SCALE);
  // Each collector holds `count` lines naming value "evil\x" (which a format with its own
  // backslash escape shows with "<x5c>" all the same).
  auto holdEach = [&](std::size_t count) {
    for (unsigned format = 0; format < FIM_TEXTS_FORMATS; ++format) {
      if (!test::waitUntil([&] { return linesHolding(collectors[format]->lines(), "evil<x5c>x") >= count; }, 30s)) {
        return false;
      }
    }
    return true;
  };
  // The baseline: the subkey's value.
  for (unsigned format = 0; format < FIM_TEXTS_FORMATS; ++format) {
    ASSERT_TRUE(test::waitUntil([&] { return linesHolding(collectors[format]->lines(), "evil") >= 1; }, 30s))
        << "format " << format << "\n" << agent.log();
  }
  reg({"reg", "set-values", key, "evil\\x", "sz", "C:\\evil.exe"});
  ASSERT_TRUE(holdEach(1)) << agent.log();
  reg({"reg", "set-values", key, "evil\\x", "sz", "C:\\evil2.exe"});
  ASSERT_TRUE(holdEach(2)) << agent.log();
  reg({"reg", "delete", key, "evil\\x"});
  ASSERT_TRUE(holdEach(3)) << agent.log();
  // Scans enough for a repeated or a late report to show.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();

  for (unsigned format = 0; format < FIM_TEXTS_FORMATS; ++format) {
    SCOPED_TRACE("format " + std::to_string(format));
    const auto lines = collectors[format]->lines();
    // CEF and the JSON bodies write each backslash of the path as two.
    const std::string separator = format == 3 || format >= 6 ? "\\\\" : "\\";
    const std::string run = "SOFTWARE" + separator + "NamesRun" + separator;
    std::vector<std::string> named, subkey;
    for (const auto& line : lines) {
      if (line.find(run + "evil<x5c>x") != std::string::npos) named.push_back(line);
      if (line.find(run + "evil" + separator + "x") != std::string::npos) subkey.push_back(line);
    }
    EXPECT_EQ(linesHolding(lines, "evil"), 4u) << testing::PrintToString(lines);
    ASSERT_EQ(named.size(), 3u) << testing::PrintToString(lines);
    EXPECT_EQ(subkey.size(), 1u) << testing::PrintToString(lines);
    EXPECT_EQ(linesHolding(subkey, "NEW"), 1u);
    EXPECT_EQ(linesHolding(named, "NEW"), 1u);
    EXPECT_EQ(linesHolding(named, "CHANGE"), 1u);
    EXPECT_EQ(linesHolding(named, "DELETE"), 1u);
  }
}

// `unshare` runs the agent in a mount namespace of its own (as the user it is), where the store
// folder is a small file system; false when this machine allows no such namespace.
bool fimTextsNamespacesWork() {
  return test::runCommand("/usr/bin/unshare -rm /bin/sh -c 'mount -t tmpfs -o size=1m tmpfs /mnt && echo yes' "
                          "2>/dev/null") == "yes";
}

// The sum of the numbers before `after` in the log's lines that hold `text`.
std::uint64_t fimTextsCounted(const std::string& log, const std::string& text, const std::string& after) {
  std::uint64_t sum = 0;
  const std::regex number("(\\d+)" + after);
  std::size_t at = 0;
  for (std::size_t end = log.find('\n'); end != std::string::npos; at = end + 1, end = log.find('\n', at)) {
    const std::string line = log.substr(at, end - at);
    std::smatch found;
    if (line.find(text) != std::string::npos && std::regex_search(line, found, number)) sum += std::stoull(found[1]);
  }
  return sum;
}

TEST(FimTexts, AStoreDiskThatFillsDuringTheScansIsSaidOnceCountedAndSaidAgainWhenScansAreStored) {
  if (!fimTextsNamespacesWork()) GTEST_SKIP() << "no mount namespace for a small store file system (unshare -rm)";
  AgentHost host;
  test::TemporaryDirectory tree;
  const fs::path root = tree.path() / "d";
  const std::string uuid = "7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
  fs::create_directories(root);
  for (int i = 0; i < 200; ++i) test::writeFile(root / ("a" + std::to_string(i) + ".txt"), "first " + std::to_string(i));
  LineCollector collector(0, 0, LineCollector::KEEPS_UP_BUFFER);
  ASSERT_TRUE(host.setLocal({{"FIM", "FIM1", "sz", fimTextsDirective(root, uuid)}, {"Config", "HeartBeat", "dword", "0"}}));

  // A first run makes the store folder, wherever the host keeps the agent's data.
  fs::path store;
  {
    AgentProcess agent(host, {"-c"}, FIM_TEXTS_TIME_SCALE);
    ASSERT_TRUE(test::waitUntil(
        [&] {
          std::error_code error;
          for (fs::recursive_directory_iterator it(host.driveC(), error), end; !error && it != end; it.increment(error)) {
            if (it->path().filename() == uuid) store = it->path().parent_path();
          }
          return !store.empty();
        },
        30s))
        << agent.log();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  }
  ASSERT_TRUE(host.setLocal(AgentHost::destinationValues(1, collector.port(), 1)));

  // The agent runs with a file system of its own over the store folder. Asked to, the launcher
  // fills it with another file, and later removes that file: the disk is full, then has room.
  test::TemporaryDirectory control;
  const fs::path fill = control.path() / "fill";
  const fs::path filled = control.path() / "filled";
  const fs::path room = control.path() / "room";
  const std::string script =
      "mount -t tmpfs -o size=64m tmpfs '" + store.string() + "' || exit 90\n"
      "( i=0; while [ ! -e '" + fill.string() + "' ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done\n"
      "  dd if=/dev/zero of='" + (store / "filler").string() + "' bs=64k 2>/dev/null; touch '" + filled.string() + "'\n"
      "  while [ ! -e '" + room.string() + "' ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i+1)); done\n"
      "  rm -f '" + (store / "filler").string() + "' ) &\n"
      "exec \"$@\"\n";
  AgentProcess agent(host, {"/usr/bin/unshare", "-rm", "/bin/sh", "-c", script, "fim-store"}, {"-c"},
                     FIM_TEXTS_TIME_SCALE);
  // The first scan is stored and delivered.
  ASSERT_TRUE(test::waitUntil([&] { return linesHolding(collector.lines(), "\tNEW\t") >= 200; }, 60s)) << agent.log();

  test::writeFile(fill, "");
  ASSERT_TRUE(test::waitUntil([&] { return fs::exists(filled); }, 30s)) << agent.log();
  // More files than the store has pages free, in a folder that appears at once: every scan from
  // now on needs room the disk lacks.
  const fs::path staging = tree.path() / "staging";
  fs::create_directories(staging);
  for (int i = 0; i < 5000; ++i) test::writeFile(staging / ("b" + std::to_string(i) + ".txt"), "later " + std::to_string(i));
  fs::rename(staging, root / "b");
  const std::string named = "directive " + uuid + " (" + fimTextsWindowsPath(root) + ")";
  ASSERT_TRUE(agent.waitForLog("The scan of " + named + " could not be stored (database or disk is full)", 60s))
      << agent.log();
  // Scans go on failing, counted, while the disk stays full.
  ASSERT_TRUE(agent.waitForLog(" more discarded", 60s)) << agent.log();
  EXPECT_EQ(linesHolding(collector.lines(), "\tNEW\t"), 200u);

  test::writeFile(room, "");
  ASSERT_TRUE(agent.waitForLog("The scans of " + named + " are stored again after ", 60s)) << agent.log();
  ASSERT_TRUE(test::waitUntil([&] { return linesHolding(collector.lines(), "\tNEW\t") >= 5200; }, 60s)) << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();

  const std::string log = agent.log();
  EXPECT_EQ(agent.countInLog("[error] The scan of " + named + " could not be stored (database or disk is full): it is "
                             "discarded, and the directive is scanned again on its schedule"),
            1u)
      << log;
  EXPECT_EQ(agent.countInLog("[info] The scans of " + named + " are stored again after "), 1u) << log;
  // The last line counts every scan the store could not keep; the lines between count those
  // since the line before (the last ones within the minute are said by the last line alone).
  const std::uint64_t lost = fimTextsCounted(log, "are stored again after ", " scan");
  EXPECT_GE(lost, 1 + fimTextsCounted(log, "could not be stored", " more discarded")) << log;
  EXPECT_GE(lost, 2u) << log;
  EXPECT_EQ(agent.countInLog("SQL Error : (13)"), 0u) << log;
  EXPECT_EQ(linesHolding(collector.lines(), "\tNEW\t"), 5200u);
}

}  // namespace
}  // namespace Velun::e2e
