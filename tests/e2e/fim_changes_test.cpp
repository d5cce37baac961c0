// The integrity modules in the agent program: a watched folder and a watched registry key,
// configured in the registry as an administrator would, scanned on a schedule of every minute
// (a few hundred milliseconds under the test's time scale). Each change made while the agent is
// down reaches rsyslog exactly once after its next run (a rename, or a file replaced by a rename
// over it, as a DELETE and a NEW; a last write time changed alone not at all); later scans of the
// unchanged tree add nothing; the baseline database, read with the sqlite3 tool, holds what the
// last committed scan saw. A stop in the middle of a large change set loses and repeats nothing.
// A folder chain too deep for the system to walk does not hide the changes elsewhere in the
// watched folder. A baseline damaged or removed while the agent is stopped is replaced by a new
// one, said once. A SIGKILL while a collector lags loses none of the changes queued for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../destinations/peers.h"
#include "../fim/long_path_chain.h"
#include "../support/run_command.h"
#include "agent_harness.h"

namespace Velun::e2e::fim {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One minute of schedule is 0.6 s; the pump's second 10 ms; a rate limit of one event a second
// lets a hundred through.
constexpr double TIME_SCALE = 0.005;
const std::string FILE_UUID = "6f1c2a0e-3b4d-4c5e-8f70-112233445566";
const std::string REGISTRY_UUID = "0a9b8c7d-6e5f-4a3b-9c2d-1e0f00112233";
const std::string WATCHED_KEY = "HKLM\\SOFTWARE\\FimE2e";

std::string windowsPath(const fs::path& path) {
  std::string text = "Z:" + path.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

std::string fileDirective(const fs::path& root, const std::string& uuid = FILE_UUID) {
  return "type=0,alg=1,criticality=1,2,3,4,5,6,0,0,0,0,schedule=CRON(* * * * *),dirfilter=\"" + windowsPath(root) + "\\*" +
         "\",filefilter=\"*\",exclusions=\"\",features=16,state=1,uuid=" + uuid;
}

std::string registryDirective() {
  return "type=1,alg=1,criticality=1,2,3,4,5,6,0,0,0,0,schedule=CRON(* * * * *),regrootkey=\"HKEY_LOCAL_MACHINE\","
         "pathfilter=\"SOFTWARE\\FimE2e\\*\",inclusions=\"*\",exclusions=\"\",features=0,state=1,uuid=" +
         REGISTRY_UUID;
}

// Sends to rsyslog over TCP, keeps the queues on drive C: and adds the other values, in one run
// of velun-host.
bool configure(const AgentHost& host, unsigned short port, const std::vector<AgentHost::LocalValue>& more) {
  fs::create_directories(host.driveC() / "VelunCache");
  auto values = AgentHost::destinationValues(1, port, 1);
  values.push_back({"Config", "CachePath", "sz", "C:\\VelunCache"});
  values.insert(values.end(), more.begin(), more.end());
  return host.setLocal(values);
}

// The baseline database of the directive, wherever the host keeps the agent's data.
fs::path storeOf(const AgentHost& host, const std::string& uuid) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(host.driveC(), error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename() == uuid) return it->path();
  }
  return {};
}

std::string sqlite(const fs::path& database, const std::string& sql) {
  return test::runCommand("sqlite3 -batch -cmd '.timeout 10000' -separator '|' '" + database.string() + "' \"" + sql +
                          "\" 2>&1");
}

// The integrity lines rsyslog received, as "ACTION object" with the object relative to the root.
std::vector<std::string> changesAt(const test::Rsyslog& rsyslog, const std::string& root) {
  std::vector<std::string> changes;
  for (const auto& line : rsyslog.lines()) {
    if (line.find("FIMLog") == std::string::npos || line.find(root) == std::string::npos) continue;
    std::string found = "? " + line;
    for (const char* action : {"NEW", "CHANGE", "DELETE", "RENAME"}) {
      const std::string head = std::string("\t") + action + "\t";
      const auto at = line.find(head);
      if (at == std::string::npos) continue;
      const auto name = line.find(root, at);
      const auto end = line.find('\t', name);
      if (name != std::string::npos) found = std::string(action) + " " + line.substr(name + root.size(), end - name - root.size());
      break;
    }
    changes.push_back(found);
  }
  return changes;
}

std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

long long scansStarted(const fs::path& store) {
  const std::string text = sqlite(store, "SELECT seq FROM sqlite_sequence WHERE name = 'scan';");
  return text.empty() || text.find_first_not_of("0123456789") != std::string::npos ? 0 : std::stoll(text);
}

// What one directive must have delivered: its database and the prefix of its objects in the
// lines.
struct Watched {
  std::string uuid;
  std::string prefix;
  std::size_t total;
};

// Runs the agent until rsyslog holds every directive's lines and two more scans of each have
// found nothing new, then stops it.
void runUntilDelivered(const AgentHost& host, const test::Rsyslog& rsyslog, const std::vector<Watched>& watched) {
  AgentProcess agent(host, {"-c"}, TIME_SCALE);
  for (const auto& w : watched) {
    ASSERT_TRUE(test::waitUntil([&] { return changesAt(rsyslog, w.prefix).size() >= w.total; }, 20s))
        << agent.log() << ::testing::PrintToString(changesAt(rsyslog, w.prefix));
  }
  // A scan may be running now; the one after it began once everything was delivered.
  std::vector<std::pair<fs::path, long long>> stores;
  for (const auto& w : watched) {
    const fs::path store = storeOf(host, w.uuid);
    ASSERT_FALSE(store.empty());
    stores.emplace_back(store, scansStarted(store));
  }
  ASSERT_TRUE(test::waitUntil([&] {
    return std::all_of(stores.begin(), stores.end(), [](const auto& s) {
      return scansStarted(s.first) >= s.second + 2 &&
             sqlite(s.first, "SELECT COUNT(*) FROM scan WHERE complete = 1;") == "0";
    });
  })) << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  for (const auto& w : watched) {
    EXPECT_EQ(changesAt(rsyslog, w.prefix).size(), w.total) << ::testing::PrintToString(changesAt(rsyslog, w.prefix));
  }
}

// The lines of one directive after the first `skip`, sorted.
std::vector<std::string> laterChanges(const test::Rsyslog& rsyslog, const std::string& prefix, std::size_t skip) {
  auto changes = changesAt(rsyslog, prefix);
  changes.erase(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(std::min(skip, changes.size())));
  return sorted(changes);
}

// Files f1000.txt, f1001.txt, ... in the folder: what a first scan reports of them.
std::vector<std::string> manyFiles(const fs::path& root, std::size_t count) {
  fs::create_directories(root);
  std::vector<std::string> created;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "f" + std::to_string(1000 + i) + ".txt";
    test::writeFile(root / name, name);
    created.push_back("NEW " + name);
  }
  return created;
}

// Gives the file the content in place, in one write of the same length: a scan that reads it
// meanwhile sees the old content or the new, never an emptied file between the two.
void rewriteInPlace(const fs::path& file, const std::string& content) {
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << file;
  EXPECT_EQ(::pwrite(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size())) << file;
  ::close(fd);
}

class FimAgent : public ::testing::Test {
 protected:
  FimAgent() : rsyslog(test::Rsyslog::TCP) {}

  // velun-host reg with the arguments; a refusal fails the test.
  void reg(const std::vector<std::string>& arguments) const {
    const auto result = host.tool(arguments);
    EXPECT_EQ(result.exitCode, 0) << ::testing::PrintToString(arguments) << ": " << result.err;
  }

  AgentHost host;
  test::Rsyslog rsyslog;
  test::TemporaryDirectory tree;
};

TEST_F(FimAgent, EachChangeOfAWatchedFolderAndKeyReachesRsyslogOnceAfterTheNextScan) {
  ASSERT_TRUE(rsyslog.ready());
  const fs::path root = tree.path() / "watched";
  fs::create_directories(root / "sub");
  const std::map<std::string, std::string> files = {
      {"content.txt", "hello"},          {"attributes.txt", "same"},    {"sub\\lineend.txt", "one\ntwo\n"},
      {"sub\\ctrlz.bin", "text\x1a" "a"}, {"sub\\old-name.txt", "moved"}, {"gone.txt", "bye"},
      {"same.txt", "unchanged"},         {"replaced.txt", "first"},     {"touched.txt", "kept"},
  };
  auto native = [&](const std::string& name) {
    std::string relative = name;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return root / relative;
  };
  for (const auto& [name, content] : files) test::writeFile(native(name), content);
  reg({"reg", "set-values", WATCHED_KEY, "Plain", "sz", "abc", WATCHED_KEY, "Count", "dword", "1", WATCHED_KEY, "Typed",
       "binary", "01000000", WATCHED_KEY, "name=with|bars", "sz", "odd", WATCHED_KEY + "\\Sub", "Inner", "multi_sz", "a",
       WATCHED_KEY + "\\Gone", "Old", "qword", "7"});
  ASSERT_TRUE(configure(host, rsyslog.port(),
                        {{"FIM", "FIM1", "sz", fileDirective(root)}, {"RIM", "RIM1", "sz", registryDirective()}}));
  const std::string filePrefix = windowsPath(root) + "\\";
  const std::string keyPrefix = "HKEY_LOCAL_MACHINE\\SOFTWARE\\FimE2e\\";

  // The first scans are the baselines: everything is new.
  std::vector<std::string> newFiles;
  for (const auto& [name, content] : files) newFiles.push_back("NEW " + name);
  const std::vector<std::string> newValues = {"NEW Plain",          "NEW Count",      "NEW Typed",
                                              "NEW name=with|bars", "NEW Sub\\Inner", "NEW Gone\\Old"};
  ASSERT_NO_FATAL_FAILURE(runUntilDelivered(
      host, rsyslog, {{FILE_UUID, filePrefix, newFiles.size()}, {REGISTRY_UUID, keyPrefix, newValues.size()}}));
  EXPECT_EQ(laterChanges(rsyslog, filePrefix, 0), sorted(newFiles));
  EXPECT_EQ(laterChanges(rsyslog, keyPrefix, 0), sorted(newValues));

  // Changes while the agent is down, each seen by the next scan.
  test::writeFile(native("content.txt"), "jello");
  ASSERT_EQ(::chmod(native("attributes.txt").c_str(), 0444), 0);
  test::writeFile(native("sub\\lineend.txt"), "one\r\ntwo\n");
  test::writeFile(native("sub\\ctrlz.bin"), "text\x1a" "b");
  fs::rename(native("sub\\old-name.txt"), native("sub\\new-name.txt"));
  // Saved as editors and package managers save: a new file renamed over the old one.
  test::writeFile(native("replaced.tmp"), "second");
  fs::rename(native("replaced.tmp"), native("replaced.txt"));
  // Only its last write time changes.
  fs::last_write_time(native("touched.txt"), fs::last_write_time(native("touched.txt")) - std::chrono::hours(24));
  fs::remove(native("gone.txt"));
  test::writeFile(native("created.txt"), "new");
  // Typed: the same bytes under another type; Count: the same data written again.
  reg({"reg", "set-values", WATCHED_KEY, "Plain", "sz", "abd", WATCHED_KEY, "Typed", "dword", "1", WATCHED_KEY, "Count",
       "dword", "1", WATCHED_KEY + "\\New", "Fresh", "sz", "x"});
  reg({"reg", "delete", WATCHED_KEY + "\\Gone"});
  reg({"reg", "delete", WATCHED_KEY + "\\Sub", "Inner"});
  const std::vector<std::string> fileChanges = {
      "CHANGE content.txt",       "CHANGE attributes.txt", "CHANGE sub\\lineend.txt", "CHANGE sub\\ctrlz.bin",
      "DELETE sub\\old-name.txt", "NEW sub\\new-name.txt", "DELETE gone.txt",         "NEW created.txt",
      "DELETE replaced.txt",      "NEW replaced.txt",
  };
  const std::vector<std::string> valueChanges = {"CHANGE Plain", "CHANGE Typed", "NEW New\\Fresh", "DELETE Gone\\Old",
                                                 "DELETE Sub\\Inner"};
  ASSERT_NO_FATAL_FAILURE(runUntilDelivered(host, rsyslog,
                                            {{FILE_UUID, filePrefix, newFiles.size() + fileChanges.size()},
                                             {REGISTRY_UUID, keyPrefix, newValues.size() + valueChanges.size()}}));
  EXPECT_EQ(laterChanges(rsyslog, filePrefix, newFiles.size()), sorted(fileChanges));
  EXPECT_EQ(laterChanges(rsyslog, keyPrefix, newValues.size()), sorted(valueChanges));

  // The databases hold the committed scans: the tree and the key as they are now, nothing
  // waiting to be compared. (runUntilDelivered saw no complete scan left uncommitted before the
  // stop; scheduled scans go on until SIGTERM, so one that completed in the last moment may be
  // left for the next start, with nothing in it to report.)
  const fs::path fileStore = storeOf(host, FILE_UUID);
  const std::string& p = filePrefix;
  EXPECT_EQ(sqlite(fileStore, "SELECT filename FROM master ORDER BY filename;"),
            p + "attributes.txt\n" + p + "content.txt\n" + p + "created.txt\n" + p + "replaced.txt\n" + p +
                "same.txt\n" + p + "sub\\ctrlz.bin\n" + p + "sub\\lineend.txt\n" + p + "sub\\new-name.txt\n" + p +
                "touched.txt");
  EXPECT_EQ(sqlite(fileStore, "SELECT checksum FROM master WHERE filename LIKE '%lineend.txt';"),
            test::runCommand("sha512sum '" + native("sub\\lineend.txt").string() + "' | cut -d' ' -f1"));
  EXPECT_EQ(sqlite(fileStore, "SELECT attributes & 1 FROM master WHERE filename LIKE '%attributes.txt';"), "1");
  const fs::path keyStore = storeOf(host, REGISTRY_UUID);
  const std::string& k = keyPrefix;
  EXPECT_EQ(sqlite(keyStore, "SELECT keyname FROM master ORDER BY keyname;"),
            k + "Count\n" + k + "New\\Fresh\n" + k + "Plain\n" + k + "Typed\n" + k + "name=with|bars");
  for (const auto& store : {fileStore, keyStore}) EXPECT_EQ(sqlite(store, "SELECT COUNT(*) FROM updates_ext;"), "0");
}

// A change set larger than the destination's queue (the smallest cache holds 640 events) and a
// destination held to one event a second (50 a second here): the pump is in the middle of the
// set, holding a position, when SIGTERM comes. The next run loads what the queue saved and
// resumes the set from the saved position; while the queue still holds events (no more than 600
// go out before the first reset check, ten minutes), a new rate limit restarts the components
// and gives the destination a new queue, which takes over the old one's events. Every file
// arrives once.
TEST_F(FimAgent, AStopAndASettingsChangeInTheMiddleOfAChangeSetLoseAndRepeatNothing) {
  constexpr double SLOW_SCALE = 0.02;
  // The pump stays inside the set while fewer than FILES - 640 have gone out.
  constexpr std::size_t FILES = 1000;
  ASSERT_TRUE(rsyslog.ready());
  const fs::path root = tree.path() / "many";
  const auto expected = manyFiles(root, FILES);
  ASSERT_TRUE(configure(host, rsyslog.port(),
                        {{"Network", "RateLimit", "dword", "1"}, {"FIM", "FIM1", "sz", fileDirective(root)}}));
  const std::string prefix = windowsPath(root) + "\\";
  {
    AgentProcess agent(host, {"-c"}, SLOW_SCALE);
    // The start and the first scan of the set take a while on a loaded machine.
    ASSERT_TRUE(test::waitUntil([&] { return changesAt(rsyslog, prefix).size() >= 20; }, 60s)) << agent.log();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  }
  const std::size_t before = changesAt(rsyslog, prefix).size();
  ASSERT_LT(before, FILES);
  // The scan is not committed yet; the pump's position lies inside it.
  const fs::path store = storeOf(host, FILE_UUID);
  EXPECT_EQ(sqlite(store, "SELECT COUNT(*) FROM master;"), "0");
  const std::string position = sqlite(store, "SELECT lastNode FROM delivery;");
  ASSERT_FALSE(position.empty());
  EXPECT_GT(std::stoll(position), 0);
  EXPECT_LT(std::stoll(position), static_cast<long long>(FILES));

  AgentProcess agent(host, {"-c"}, TIME_SCALE);
  ASSERT_TRUE(test::waitUntil([&] { return changesAt(rsyslog, prefix).size() > before; }, 20s)) << agent.log();
  ASSERT_TRUE(host.setLocal("Network", "RateLimit", 1000000u));
  ASSERT_TRUE(agent.waitForLog("Agent Internal Reset", 20s)) << agent.log();
  ASSERT_TRUE(test::waitUntil([&] { return changesAt(rsyslog, prefix).size() >= FILES; }, 20s))
      << agent.log() << changesAt(rsyslog, prefix).size();
  ASSERT_TRUE(test::waitUntil([&] { return sqlite(store, "SELECT COUNT(*) FROM scan WHERE complete = 1;") == "0"; }));
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_EQ(sorted(changesAt(rsyslog, prefix)), sorted(expected));
  EXPECT_EQ(sqlite(store, "SELECT COUNT(*) FROM master; SELECT COUNT(*) FROM delivery;"), std::to_string(FILES) + "\n0");
}

// Anyone who may make folders in a watched folder can make a chain whose path is longer than the
// system walks; the scans skip it with a warning and go on comparing everything else.
TEST_F(FimAgent, APathTooLongToWalkDoesNotHideAChangeElsewhere) {
  ASSERT_TRUE(rsyslog.ready());
  const fs::path root = tree.path() / "watched";
  fs::create_directories(root);
  test::writeFile(root / "a.txt", "a");
  test::writeFile(root / "b.txt", "b");
  ASSERT_TRUE(configure(host, rsyslog.port(), {{"FIM", "FIM1", "sz", fileDirective(root)}}));
  const std::string prefix = windowsPath(root) + "\\";
  AgentProcess agent(host, {"-c"}, TIME_SCALE);
  ASSERT_TRUE(test::waitUntil([&] { return changesAt(rsyslog, prefix).size() >= 2; }, 20s)) << agent.log();

  const test::LongPathChain chain(root);
  ASSERT_TRUE(chain.made());
  // In place: a scan that read the file while it was emptied would report a CHANGE of its own.
  rewriteInPlace(root / "a.txt", "A");
  const auto arrived = [&](const std::string& change) {
    const auto changes = changesAt(rsyslog, prefix);
    return std::find(changes.begin(), changes.end(), change) != changes.end();
  };
  ASSERT_TRUE(test::waitUntil([&] { return arrived("CHANGE a.txt"); }, 20s))
      << agent.log() << ::testing::PrintToString(changesAt(rsyslog, prefix));
  const std::string reachable = chain.name() + "\\" + chain.name() + "\\in.txt";
  ASSERT_TRUE(test::waitUntil([&] { return arrived("NEW " + reachable); }, 20s)) << agent.log();
  EXPECT_TRUE(agent.waitForLog("Skipping " + prefix + chain.name() + "\\")) << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_EQ(sorted(changesAt(rsyslog, prefix)),
            sorted({"NEW a.txt", "NEW b.txt", "CHANGE a.txt", "NEW " + reachable}));
}

// Overwrites the bytes of the file from the offset on with a text that no SQLite page begins with.
void overwrite(const fs::path& file, std::uintmax_t offset, std::size_t count) {
  std::string garbage;
  while (garbage.size() < count) garbage += "garbage ";
  garbage.resize(count);
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// A baseline damaged while the agent is stopped, in the ways a disk or a hand damages one, or
// removed: the next start sets a damaged file aside beside it (with its damage, under a name of its
// own) with one ERROR naming it and why, says a removed one at INFO with its directive, and the
// next scan makes a new baseline whose NEW lines arrive as a first scan's do. Over the scans after
// that the log says nothing more about it. The four directives run side by side in one agent.
TEST_F(FimAgent, ADamagedOrRemovedBaselineIsReplacedAndSaidOnce) {
  constexpr std::size_t PAGE = 8192;
  const struct {
    const char* name;
    std::function<void(const fs::path&)> damage;
    // What the second start says about the baseline.
    const char* said;
  } cases[] = {
      {"header", [](const fs::path& db) { overwrite(db, 0, 100); }, "is damaged (file is not a database)"},
      {"truncated", [](const fs::path& db) { fs::resize_file(db, fs::file_size(db) / 2); },
       "is damaged (database disk image is malformed)"},
      // The page where the master table begins, somewhere in the middle of the file.
      {"middle",
       [](const fs::path& db) {
         const auto page = std::stoull(sqlite(db, "SELECT rootpage FROM sqlite_master WHERE name = 'master';"));
         overwrite(db, (page - 1) * PAGE, PAGE);
       },
       "is damaged (database disk image is malformed)"},
      {"removed", [](const fs::path& db) { fs::remove(db); }, "has no baseline yet"},
  };
  ASSERT_TRUE(rsyslog.ready());
  std::vector<AgentHost::LocalValue> directives;
  std::vector<Watched> watched;
  std::size_t n = 0;
  for (const auto& c : cases) {
    const fs::path root = tree.path() / c.name;
    fs::create_directories(root);
    for (const char* file : {"a.txt", "b.txt", "c.txt"}) test::writeFile(root / file, std::string(c.name) + file);
    const std::string uuid = "6f1c2a0e-3b4d-4c5e-8f70-00000000000" + std::to_string(++n);
    directives.push_back({"FIM", "FIM" + std::to_string(n), "sz", fileDirective(root, uuid)});
    watched.push_back({uuid, windowsPath(root) + "\\", 3});
  }
  ASSERT_TRUE(configure(host, rsyslog.port(), directives));
  std::vector<fs::path> stores;
  {
    // Until every first scan is delivered and committed.
    AgentProcess agent(host, {"-c"}, TIME_SCALE);
    for (const auto& w : watched) {
      ASSERT_TRUE(test::waitUntil([&] { return changesAt(rsyslog, w.prefix).size() >= w.total; }, 20s))
          << w.prefix << "\n" << agent.log();
      stores.push_back(storeOf(host, w.uuid));
      ASSERT_FALSE(stores.back().empty());
      ASSERT_TRUE(test::waitUntil([&] { return sqlite(stores.back(), "SELECT COUNT(*) FROM master;") == "3"; }, 20s));
    }
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  }

  std::vector<std::string> damagedFiles;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_FALSE(fs::exists(stores[i].string() + "-wal"));
    cases[i].damage(stores[i]);
    damagedFiles.push_back(fs::exists(stores[i]) ? test::readFile(stores[i]) : "");
  }

  AgentProcess agent(host, {"-c"}, TIME_SCALE);
  for (auto& w : watched) w.total = 6;
  for (const auto& w : watched) {
    ASSERT_TRUE(test::waitUntil([&] { return changesAt(rsyslog, w.prefix).size() >= w.total; }, 20s))
        << w.prefix << "\n" << agent.log();
  }
  // Five scans more of each new baseline.
  ASSERT_TRUE(test::waitUntil([&] {
    return std::all_of(stores.begin(), stores.end(), [](const fs::path& store) { return scansStarted(store) >= 6; });
  })) << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  const std::string log = agent.log();

  std::size_t damaged = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& w = watched[i];
    EXPECT_EQ(laterChanges(rsyslog, w.prefix, 3), sorted({"NEW a.txt", "NEW b.txt", "NEW c.txt"}));
    EXPECT_EQ(changesAt(rsyslog, w.prefix).size(), 6u);
    EXPECT_EQ(sqlite(stores[i], "SELECT COUNT(*) FROM master; PRAGMA integrity_check;"), "3\nok");
    // The one line that names the baseline, and no other about it. A commit that found the
    // database locked is no word about the baseline: the time scale shortens SQLite's wait for a
    // lock to milliseconds, which a write of the directive's own scan on a loaded machine may
    // outlast, and the failure and its recovery are said as for any passing fault.
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find(w.uuid) == std::string::npos || line.find("(database is locked)") != std::string::npos) continue;
      if (line.find("Committed scan ") != std::string::npos && line.find(" failed attempt") != std::string::npos) continue;
      lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find(cases[i].said), std::string::npos) << lines[0];
    // The damaged file lies beside the new one.
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(stores[i].parent_path())) {
      if (entry.path().filename().string().rfind(w.uuid + ".damaged-", 0) == 0) aside.push_back(entry.path());
    }
    if (std::string(cases[i].name) == "removed") {
      EXPECT_TRUE(aside.empty());
      EXPECT_NE(lines[0].find("[info]"), std::string::npos) << lines[0];
      continue;
    }
    ++damaged;
    EXPECT_NE(lines[0].find("[error]"), std::string::npos) << lines[0];
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(lines[0].find(" set aside as "), std::string::npos) << lines[0];
    // With its damage. Scans written into it before a statement met the damage may have grown
    // it (the last connection to close copies its log into the file; on a loaded machine more
    // scans come before the first comparison), but the bytes the damage wrote are still there.
    const std::string kept = test::readFile(aside[0]);
    const std::string& before = damagedFiles[i];
    EXPECT_GE(kept.size(), before.size());
    const std::string pattern = "garbage ";
    if (const auto from = before.find(pattern + pattern); from != std::string::npos) {
      std::size_t to = from;
      while (to < before.size() && before[to] == pattern[(to - from) % pattern.size()]) ++to;
      EXPECT_EQ(kept.substr(from, to - from), before.substr(from, to - from));
    }
  }
  // SQLite's own word for a damage that a statement met, at most once each.
  EXPECT_LE(agent.countInLog("SQL Error : ("), damaged) << log;
  EXPECT_EQ(agent.countInLog("Failed to create a connection"), 0u) << log;
}

// How many times each change of the list arrived; a change that never came counts 0.
std::map<std::string, std::size_t> arrivals(const std::vector<std::string>& changes,
                                            const std::vector<std::string>& expected) {
  std::map<std::string, std::size_t> counts;
  for (const auto& change : expected) counts[change] = 0;
  for (const auto& change : changes) {
    if (const auto found = counts.find(change); found != counts.end()) ++found->second;
  }
  return counts;
}

std::size_t missing(const std::map<std::string, std::size_t>& counts) {
  return static_cast<std::size_t>(
      std::count_if(counts.begin(), counts.end(), [](const auto& entry) { return entry.second == 0; }));
}

class FimCrash : public ::testing::Test {
 protected:
  AgentHost host;
  test::TemporaryDirectory tree;
};

// A first scan's changes queued for a collector that is down, while another collector has them
// all, and a SIGKILL: the scan is no baseline yet and its saved position stays before the first
// change the lagging queue held. After the restart, with that collector up, each collector has
// every change, the other one again only those after the saved position. Then the collector goes
// away with changes queued for it: the next scans reach the other collector all the same, each
// compared with the scan before it (a file deleted once is reported once), while the baseline
// stays the first scan's. A stop puts the queued changes in the disk cache and makes the scans
// handed over the baseline; the collector has them after the next start.
TEST_F(FimCrash, ChangesQueuedForALaggingCollectorSurviveAKill) {
  constexpr std::size_t FILES = 200;
  test::Rsyslog healthy(test::Rsyslog::TCP);
  ASSERT_TRUE(healthy.ready());
  test::HeldPort laggingPort;
  const fs::path root = tree.path() / "many";
  const auto created = manyFiles(root, FILES);
  fs::create_directories(host.driveC() / "VelunCache");
  auto values = AgentHost::destinationValues(1, healthy.port(), 1);
  for (auto&& value : AgentHost::destinationValues(2, laggingPort.port(), 1)) values.push_back(value);
  // Queues of the default size (a few hundred events): the lagging one misses none of them.
  values.insert(values.end(),
                {{"Config", "CachePath", "sz", "C:\\VelunCache"}, {"FIM", "FIM1", "sz", fileDirective(root)}});
  ASSERT_TRUE(host.setLocal(values));
  const std::string prefix = windowsPath(root) + "\\";
  fs::path store;
  const auto query = [&](const std::string& sql) { return sqlite(store, sql); };

  {
    AgentProcess agent(host, {"-c"}, TIME_SCALE);
    ASSERT_TRUE(test::waitUntil([&] { return missing(arrivals(changesAt(healthy, prefix), created)) == 0; }, 30s))
        << agent.log();
    store = storeOf(host, FILE_UUID);
    ASSERT_FALSE(store.empty());
    // Some rounds of the pump, which would commit a scan that nothing held back.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(agent.stop(SIGKILL), 128 + SIGKILL);
  }
  EXPECT_EQ(query("PRAGMA integrity_check;"), "ok");
  EXPECT_EQ(query("SELECT COUNT(*) FROM master;"), "0");
  const std::string position = query("SELECT lastNode FROM delivery;");
  const long long saved = position.empty() ? 0 : std::stoll(position);
  EXPECT_LT(saved, static_cast<long long>(FILES));

  laggingPort.release();
  auto lagging = std::make_unique<test::Rsyslog>(test::Rsyslog::TCP, laggingPort.port());
  ASSERT_TRUE(lagging->ready());
  auto agent = std::make_unique<AgentProcess>(host, std::vector<std::string>{"-c"}, TIME_SCALE);
  ASSERT_TRUE(test::waitUntil([&] { return missing(arrivals(changesAt(*lagging, prefix), created)) == 0; }, 30s))
      << agent->log();
  ASSERT_TRUE(test::waitUntil([&] {
    return query("SELECT COUNT(*) FROM master; SELECT COUNT(*) FROM scan WHERE complete = 1;") ==
           std::to_string(FILES) + "\n0";
  })) << agent->log();
  // The healthy collector got again what came after the saved position, no more.
  std::size_t copies = 0;
  for (const auto& [change, count] : arrivals(changesAt(healthy, prefix), created)) {
    EXPECT_GE(count, 1u) << change;
    EXPECT_LE(count, 2u) << change;
    copies += count;
  }
  EXPECT_LE(copies - FILES, FILES - static_cast<std::size_t>(saved));

  // The lagging collector goes away; its queue keeps what comes for it.
  lagging->stop();
  const std::size_t before = changesAt(healthy, prefix).size();
  std::vector<std::string> expected;
  const auto change = [&](std::size_t from, std::size_t to, char mark) {
    for (std::size_t i = from; i <= to; ++i) {
      std::string name = "f" + std::to_string(1000 + i) + ".txt";
      rewriteInPlace(root / name, mark + name.substr(1));
      expected.push_back("CHANGE " + name);
    }
  };
  change(1, 20, 'F');
  fs::remove(root / "f1000.txt");
  expected.push_back("DELETE f1000.txt");
  ASSERT_TRUE(test::waitUntil([&] { return changesAt(healthy, prefix).size() >= before + expected.size(); }, 20s))
      << agent->log();
  change(1, 10, 'G');
  ASSERT_TRUE(test::waitUntil([&] { return changesAt(healthy, prefix).size() >= before + expected.size(); }, 20s))
      << agent->log();
  // The scans that found these changes wait for the queue of the collector that went away: on a
  // busy machine a scan may have run in the middle of a batch of rewrites, so a batch may be
  // spread over two scans. The one that found the last changes may still be completing.
  const long long waitingWithChanges = std::stoll(query("SELECT COUNT(*) FROM scan WHERE complete = 1;")) + 1;
  // Scans more, which find nothing new: two of them complete at least.
  const long long started = scansStarted(store);
  ASSERT_TRUE(test::waitUntil([&] { return scansStarted(store) >= started + 3; }, 20s)) << agent->log();
  std::this_thread::sleep_for(300ms);
  auto later = changesAt(healthy, prefix);
  later.erase(later.begin(), later.begin() + static_cast<std::ptrdiff_t>(before));
  // A scan that listed the deleted file just before it went found it unreadable: a CHANGE then.
  if (const auto found = std::find(later.begin(), later.end(), "CHANGE f1000.txt"); found != later.end()) {
    later.erase(found);
  }
  EXPECT_EQ(sorted(later), sorted(expected));
  // The baseline is still the first scan's: the queue of the collector that went away owes
  // changes of the scan after it. Scans that found nothing new did not wait with them.
  EXPECT_EQ(query("SELECT COUNT(*) FROM master WHERE filename LIKE '%f1000.txt';"), "1");
  EXPECT_LE(std::stoll(query("SELECT COUNT(*) FROM scan WHERE complete = 1;")), waitingWithChanges);

  // A stop: the queues go to the disk cache, and the scans handed over become the baseline. (A
  // scan of the unchanged tree that completed in the last moment may wait for the next start.)
  EXPECT_EQ(agent->stop(SIGTERM), 0) << agent->log();
  agent.reset();
  EXPECT_EQ(query("SELECT COUNT(*) FROM master; SELECT COUNT(*) FROM master WHERE filename LIKE '%f1000.txt';"),
            std::to_string(FILES - 1) + "\n0");
  EXPECT_LE(std::stoll(query("SELECT COUNT(*) FROM scan;")), 1);
  lagging = std::make_unique<test::Rsyslog>(test::Rsyslog::TCP, laggingPort.port());
  ASSERT_TRUE(lagging->ready());
  AgentProcess last(host, {"-c"}, TIME_SCALE);
  ASSERT_TRUE(test::waitUntil([&] { return missing(arrivals(changesAt(*lagging, prefix), expected)) == 0; }, 30s))
      << last.log() << ::testing::PrintToString(changesAt(*lagging, prefix));
  EXPECT_EQ(last.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace Velun::e2e::fim
