// Scans of a real directory tree into a file baseline store: the first scan is all NEW, an
// unchanged tree gives nothing, and each kind of change (content, attributes, a line end, a byte
// behind a Ctrl-Z, rename, delete, create) gives exactly one row; the database holds only the
// committed scan afterwards, as the sqlite3 tool reads it. Unreadable files and a missing root.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../support/child_process.h"
#include "../support/log_capture.h"
#include "../support/sim_host.h"
#include "../support/test_exit.h"
#include "long_path_chain.h"
#include "fim/file_scan_directive.h"
#include "fim/file_scanner.h"
#include "fim/store/file_store.h"
#include "fim_test_support.h"
#include "win/error.h"
#include "win/sim/host/faults.h"

namespace FIM {
namespace {

using test::guid;

class FileScanTest : public ::testing::Test {
 protected:
  void SetUp() override { Velun::test::resetSimHost(); }
  void TearDown() override { win::sim::clearFaults(); }

  std::filesystem::path database() const { return storeDir_.native("baseline"); }

  std::shared_ptr<FileScanner> makeScanner(const std::string& exclusions = "") {
    auto directive = std::make_shared<FileScanDirective>();
    EXPECT_TRUE(directive->parse(
        test::fileDirective(tree.windowsPath() + "\\*", "*", guid(1), "@hourly", 16, exclusions), "5"));
    return std::make_shared<FileScanner>(directive, std::make_shared<FileStore>(storeDir_.windowsPath("baseline")));
  }

  std::string rows(const std::string& sql) const { return test::sqliteQuery(database(), sql); }

  // The file's first scan becomes the baseline; then the next call of the operation on the file
  // fails, as it does while another program holds the file.
  void baselineThenFailNext(const std::shared_ptr<FileScanner>& scanner, const std::string& operation,
                            const std::string& file) {
    test::runScan(*scanner);
    test::takeChanges(*scanner);
    win::sim::Fault fault;
    fault.operation = operation;
    fault.target = tree.windowsPath(file);
    fault.error = win::ERROR_SHARING_VIOLATION;
    win::sim::addFault(fault);
  }

  test::TreeDir tree;

 private:
  test::TreeDir storeDir_;
};

TEST_F(FileScanTest, EachChangeGivesOneRowAndTheDatabaseKeepsTheCommittedScan) {
  const std::string crlf = "one\r\ntwo\r\n";
  const std::string ctrlZ = std::string("text\x1a") + "a";
  tree.write("content.txt", "hello");
  tree.write("attributes.txt", "same");
  tree.write("sub/lineend.txt", crlf);
  tree.write("sub/ctrlz.bin", ctrlZ);
  tree.write("sub/old-name.txt", "moved");
  tree.write("gone.txt", "bye");
  tree.write("same.txt", "unchanged");

  auto scanner = makeScanner();
  test::runScan(*scanner);
  const auto first = test::takeChanges(*scanner);
  EXPECT_EQ(first.size(), 7u);
  EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](const auto& line) { return line.rfind("NEW ", 0) == 0; }));
  // Only the master is left: no scan row, no scan entries.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM master; SELECT COUNT(*) FROM scan; SELECT COUNT(*) FROM files;"),
            "7\n0\n0");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM VelunInternal;"), "1");
  EXPECT_EQ(rows("SELECT checksum FROM master WHERE filename LIKE '%same.txt';"),
            Velun::test::runCommand("sha512sum '" + tree.native("same.txt").string() + "' | cut -d' ' -f1"));

  // Nothing changed: nothing reported.
  test::runScan(*scanner);
  EXPECT_EQ(test::takeChanges(*scanner), std::vector<std::string>{});

  tree.write("content.txt", "jello");
  ::chmod(tree.native("attributes.txt").c_str(), 0444);
  tree.write("sub/lineend.txt", "one\ntwo\r\n\r");
  tree.write("sub/ctrlz.bin", std::string("text\x1a") + "b");
  std::filesystem::rename(tree.native("sub/old-name.txt"), tree.native("sub/new-name.txt"));
  std::filesystem::remove(tree.native("gone.txt"));
  tree.write("created.txt", "new");
  test::runScan(*scanner);
  // A complete scan waiting for its delivery shows in the views outside readers use.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM updates_ext;"), "8");
  const std::string root = tree.windowsPath();
  EXPECT_EQ(test::takeChanges(*scanner),
            (std::vector<std::string>{"CHANGE " + root + "\\attributes.txt", "CHANGE " + root + "\\content.txt",
                                      "CHANGE " + root + "\\sub\\ctrlz.bin", "CHANGE " + root + "\\sub\\lineend.txt",
                                      "DELETE " + root + "\\gone.txt", "DELETE " + root + "\\sub\\old-name.txt",
                                      "NEW " + root + "\\created.txt", "NEW " + root + "\\sub\\new-name.txt"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM master; SELECT COUNT(*) FROM scan; SELECT COUNT(*) FROM updates_ext;"),
            "7\n0\n0");
  EXPECT_EQ(rows("SELECT attributes & 1 FROM master WHERE filename LIKE '%attributes.txt';"), "1");
}

// The content is read in large blocks: a file that fills a block exactly, or runs one byte past
// it, is hashed whole, as is an empty one.
TEST_F(FileScanTest, TheChecksumCoversTheWholeContentWhateverItsSize) {
  const std::size_t block = 256 * 1024;
  const std::vector<std::size_t> sizes = {0, 1, block - 1, block, block + 1, 2 * block, 2 * block + 7};
  for (const std::size_t size : sizes) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + size) % 251);
    tree.write("size-" + std::to_string(size) + ".bin", content);
  }
  auto scanner = makeScanner();
  test::runScan(*scanner);
  test::takeChanges(*scanner);
  for (const std::size_t size : sizes) {
    const std::string name = "size-" + std::to_string(size) + ".bin";
    EXPECT_EQ(rows("SELECT checksum FROM master WHERE filename LIKE '%\\" + name + "';"),
              Velun::test::runCommand("sha512sum '" + tree.native(name).string() + "' | cut -d' ' -f1"))
        << size;
  }
}

TEST_F(FileScanTest, AFileThatCannotBeReadIsRecordedAsUnreadable) {
  tree.write("locked.txt", "");
  tree.write("open.txt", "");
  auto scanner = makeScanner();
  test::runScan(*scanner);
  test::takeChanges(*scanner);

  Velun::test::LogCapture log;
  win::sim::Fault fault;
  fault.operation = "ReadFile";
  fault.target = tree.native("locked.txt").string();
  fault.error = win::ERROR_ACCESS_DENIED;
  fault.count = 0;
  win::sim::addFault(fault);
  test::runScan(*scanner);
  // An empty file that cannot be read must not pass for the empty file it was.
  EXPECT_EQ(test::takeChanges(*scanner), std::vector<std::string>{"CHANGE " + tree.windowsPath("locked.txt")});
  EXPECT_EQ(rows("SELECT checksum FROM master WHERE filename LIKE '%locked.txt';"), "Unreadable");
  EXPECT_TRUE(log.contains("for its checksum"));
}

// Files that their writers hold open without sharing cannot be read at any scan: one WARNING a
// scan counts them, naming the first few that could be read at the scan before and cannot now; a
// file that stays unreadable is counted and not named again, one that becomes unreadable anew is.
TEST_F(FileScanTest, FilesThatCannotBeReadAreSaidOnceAScanNamingOnlyTheNewlyUnreadable) {
  const std::vector<std::string> held = {"held1.log", "held2.log", "held3.log", "held4.log", "held5.log"};
  for (const auto& name : held) tree.write(name, name);
  tree.write("free.log", "free");
  auto scanner = makeScanner();
  test::runScan(*scanner);
  test::takeChanges(*scanner);
  std::map<std::string, std::int64_t> faults;
  auto hold = [&](const std::string& name) {
    win::sim::Fault fault;
    fault.operation = "ReadFile";
    fault.target = tree.native(name).string();
    fault.error = win::ERROR_SHARING_VIOLATION;
    fault.count = 0;
    faults[name] = win::sim::addFault(fault);
  };
  auto namedIn = [&](const std::string& line) {
    std::vector<std::string> named;
    for (const auto& name : {"held1.log", "held2.log", "held3.log", "held4.log", "held5.log", "free.log"}) {
      if (line.find(tree.windowsPath(name) + " (for its checksum: ") != std::string::npos) named.push_back(name);
    }
    return named;
  };
  const std::string scanOf = "Scan of " + tree.windowsPath() + ": ";
  // One scan, and its line.
  auto scanSaying = [&]() -> std::string {
    Velun::test::LogCapture log;
    test::runScan(*scanner);
    test::takeChanges(*scanner);
    EXPECT_FALSE(log.contains("Cannot read"));
    const auto said = log.matching("could not be read");
    if (said.size() != 1u) {
      ADD_FAILURE() << said.size() << " lines";
      return {};
    }
    EXPECT_EQ(said[0].severity, Velun::Severity::warning);
    return said[0].message;
  };

  for (const auto& name : held) hold(name);
  std::string line = scanSaying();
  EXPECT_EQ(line.rfind(scanOf + "5 files could not be read: ", 0), 0u) << line;
  EXPECT_EQ(namedIn(line).size(), 3u) << line;
  EXPECT_TRUE(line.ends_with(") and 2 more")) << line;

  line = scanSaying();
  EXPECT_EQ(line, scanOf + "5 files could not be read, as at the scan before");

  win::sim::removeFault(faults["held5.log"]);
  hold("free.log");
  line = scanSaying();
  const std::string newly = "5 files could not be read: newly " + tree.windowsPath("free.log") + " (for its checksum: ";
  EXPECT_EQ(line.rfind(scanOf + newly, 0), 0u) << line;
  EXPECT_EQ(namedIn(line), std::vector<std::string>{"free.log"}) << line;
  EXPECT_TRUE(line.ends_with("; 4 as at the scan before")) << line;

  // Unreadable again after a scan that could read it: named again.
  hold("held5.log");
  line = scanSaying();
  EXPECT_EQ(namedIn(line), std::vector<std::string>{"held5.log"}) << line;
  EXPECT_EQ(line.rfind(scanOf + "6 files could not be read: newly ", 0), 0u) << line;
  EXPECT_TRUE(line.ends_with("; 5 as at the scan before")) << line;

  // A scan that reads everything says nothing.
  win::sim::clearFaults();
  Velun::test::LogCapture log;
  test::runScan(*scanner);
  EXPECT_FALSE(log.contains("could not be read"));
}

TEST_F(FileScanTest, AFileWhoseIdentityCannotBeReadKeepsItsBaselineIdentity) {
  tree.write("kept.txt", "k");
  auto scanner = makeScanner();
  // The content is read first; the facts are then asked of the same handle.
  baselineThenFailNext(scanner, "GetFileInformationByHandle", "kept.txt");
  const std::string before = rows("SELECT n.inode, n.device FROM node n JOIN master m ON m.nodeId = n.nodeId;");

  Velun::test::LogCapture log;
  test::runScan(*scanner);
  // A failed query is no evidence of a new file: no DELETE and NEW pair for a file of identity 0.
  EXPECT_EQ(test::takeChanges(*scanner), std::vector<std::string>{});
  EXPECT_TRUE(log.contains(tree.windowsPath("kept.txt") + " (its file information)"));
  EXPECT_FALSE(log.contains("for its checksum"));
  EXPECT_EQ(rows("SELECT n.inode, n.device FROM node n JOIN master m ON m.nodeId = n.nodeId;"), before);
}

// The same while the scan before waits for its deliveries: the identity is that of the scan it is
// compared with, which has the file though the older baseline does not.
TEST_F(FileScanTest, AFileWhoseIdentityCannotBeReadKeepsTheIdentityOfTheScanItIsComparedWith) {
  tree.write("a.txt", "a");
  auto scanner = makeScanner();
  test::runScan(*scanner);
  ASSERT_EQ(test::takeChanges(*scanner).size(), 1u);
  tree.write("new.txt", "n");
  test::runScan(*scanner);
  const auto waiting = scanner->fetchChanges();
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->changes.size(), 1u);
  win::sim::Fault fault;
  fault.operation = "GetFileInformationByHandle";
  fault.target = tree.windowsPath("new.txt");
  fault.error = win::ERROR_SHARING_VIOLATION;
  win::sim::addFault(fault);

  Velun::test::LogCapture log;
  test::runScan(*scanner);
  const auto next = scanner->fetchChanges(waiting->scanId);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->changes.empty()) << next->changes.front().action << " " << next->changes.front().filename;
  EXPECT_TRUE(log.contains(tree.windowsPath("new.txt") + " (its file information)"));
  EXPECT_FALSE(log.contains("Not recording"));
}

// One open serves the content and the facts; a file that refuses it is still asked for its
// facts by an open for them alone, so it keeps its identity and only its checksum changes.
TEST_F(FileScanTest, AFileThatCannotBeOpenedForReadingStillGivesItsFacts) {
  tree.write("closed.txt", "c");
  auto scanner = makeScanner();
  baselineThenFailNext(scanner, "CreateFileW", "closed.txt");
  const std::string identity =
      "SELECT n.inode, n.device, m.attributes, m.owner FROM node n JOIN master m ON m.nodeId = n.nodeId;";
  const std::string before = rows(identity);

  Velun::test::LogCapture log;
  test::runScan(*scanner);
  EXPECT_EQ(test::takeChanges(*scanner), std::vector<std::string>{"CHANGE " + tree.windowsPath("closed.txt")});
  EXPECT_EQ(rows("SELECT checksum FROM master;"), "Unreadable");
  EXPECT_EQ(rows(identity), before);
  EXPECT_TRUE(log.contains("for its checksum"));
  EXPECT_FALSE(log.contains("its file information"));
}

TEST_F(FileScanTest, AMissingRootDiscardsTheScanWithOneNotice) {
  tree.write("a.txt", "a");
  tree.write("b.txt", "b");
  auto directive = std::make_shared<FileScanDirective>();
  const test::TreeDir other;
  const std::filesystem::path moved = other.native("moved");
  ASSERT_TRUE(directive->parse(test::fileDirective(other.windowsPath("watched") + "\\*", "*", guid(2)), "5"));
  const test::TreeDir storeDir;
  auto scanner = std::make_shared<FileScanner>(directive, std::make_shared<FileStore>(storeDir.windowsPath("db")));
  other.write("watched/a.txt", "a");
  test::runScan(*scanner);
  EXPECT_EQ(test::takeChanges(*scanner).size(), 1u);

  Velun::test::LogCapture log;
  std::filesystem::rename(other.native("watched"), moved);
  test::runScan(*scanner);
  test::runScan(*scanner);
  EXPECT_TRUE(scanner->isRootUnavailable());
  // No DELETE for the files that only seem gone, and the notice once.
  EXPECT_EQ(test::takeChanges(*scanner), std::vector<std::string>{});
  EXPECT_EQ(log.matching("Scan root unavailable").size(), 1u);
  EXPECT_EQ(test::sqliteQuery(storeDir.native("db"), "SELECT COUNT(*) FROM scan; SELECT COUNT(*) FROM master;"),
            "0\n1");

  // Back again: no NEW either.
  std::filesystem::rename(moved, other.native("watched"));
  test::runScan(*scanner);
  EXPECT_FALSE(scanner->isRootUnavailable());
  EXPECT_EQ(test::takeChanges(*scanner), std::vector<std::string>{});
}

TEST_F(FileScanTest, APathTooLongToWalkIsSkippedAndTheRestIsCompared) {
  tree.write("a.txt", "a");
  tree.write("gone.txt", "g");
  // Deep, but every path short enough: walked to its end, however many folders that holds open.
  std::string deep = "d";
  for (int level = 0; level < 40; ++level) deep += "/" + std::to_string(level);
  tree.write(deep + "/deep.txt", "d");
  auto scanner = makeScanner();
  test::runScan(*scanner);
  ASSERT_EQ(test::takeChanges(*scanner).size(), 3u);

  const Velun::test::LongPathChain chain(tree.native());
  ASSERT_TRUE(chain.made());
  tree.write("a.txt", "A");
  std::filesystem::remove(tree.native("gone.txt"));
  tree.write("new.txt", "n");
  Velun::test::LogCapture log;
  test::runScan(*scanner);
  const std::string root = tree.windowsPath();
  const std::string reachable = root + "\\" + chain.name() + "\\" + chain.name() + "\\in.txt";
  EXPECT_EQ(test::takeChanges(*scanner), (std::vector<std::string>{"CHANGE " + root + "\\a.txt",
                                                                   "DELETE " + root + "\\gone.txt",
                                                                   "NEW " + root + "\\new.txt", "NEW " + reachable}));
  // The first folder of the chain that cannot be listed is named.
  const auto warnings = log.matching("Skipping " + root + "\\" + chain.name() + "\\");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].severity, Velun::Severity::warning);
  EXPECT_GT(warnings[0].message.size(), static_cast<std::size_t>(PATH_MAX));

  // Nothing changed since: nothing reported, and the warning is not repeated.
  test::runScan(*scanner);
  EXPECT_EQ(test::takeChanges(*scanner), std::vector<std::string>{});
  EXPECT_EQ(log.matching("Skipping ").size(), 1u);
}

// A folder only the superuser may list: its test runs as the agent would without full rights. A
// suite of its own, so that where it cannot run, its skip and reason stand alone.
class FileScanWithoutRightsTest : public FileScanTest {
 protected:
  // The superuser's rights to read and list any folder, which the test gives up.
  static constexpr const char* kReadAnyFolder = "--bounding-set=-dac_override,-dac_read_search";

  // Whether the test runs in this process. In the superuser's, it runs again in a child process
  // without those rights, as an agent without full rights, whose outcome is the test's (or it is
  // skipped where they cannot be given up).
  bool runsHere() {
    if (::geteuid() != 0 || std::getenv("VELUN_TEST_WITHOUT_OVERRIDE") != nullptr) return true;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    const auto dropped = Velun::test::runProcess({"/usr/bin/setpriv", kReadAnyFolder, "/bin/true"});
    if (dropped.exitCode != 0) {
      std::string why = dropped.err;
      std::replace(why.begin(), why.end(), '\n', ' ');
      [&] {
        GTEST_SKIP() << "the superuser's rights to read any folder cannot be given up here (setpriv " << kReadAnyFolder
                     << ": exit " << dropped.exitCode << " " << why << "): a folder the walk cannot list is not tried";
      }();
      return false;
    }
    const auto result = Velun::test::runProcess(
        {"/usr/bin/setpriv", kReadAnyFolder, std::filesystem::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=" + name},
        std::chrono::seconds(120), {"VELUN_TEST_WITHOUT_OVERRIDE=1"});
    if (result.exitCode == Velun::test::kTestsSkippedExit) {
      [&] { GTEST_SKIP() << "without the superuser's rights: " << Velun::test::skipReasonIn(result.out); }();
      return false;
    }
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
    return false;
  }
};

// The test runs again in a child process when this one is the superuser's: there, without the
// rights that let the superuser past a folder's permissions, as an agent without full rights.
TEST_F(FileScanWithoutRightsTest, AFolderThatCannotBeListedIsNeitherDeletedNorChanged) {
  if (!runsHere()) return;
  tree.write("a.txt", "a");
  tree.write("gone.txt", "g");
  tree.write("closed/in.txt", "i");
  tree.write("closed/sub/deeper.txt", "d");
  auto scanner = makeScanner();
  test::runScan(*scanner);
  ASSERT_EQ(test::takeChanges(*scanner).size(), 4u);
  const std::string kept = rows("SELECT filename, checksum FROM master WHERE filename LIKE '%closed%' ORDER BY 1;");

  ASSERT_EQ(::chmod(tree.native("closed").c_str(), 0), 0);
  // Open again whatever happens, so that the tree can go.
  const std::shared_ptr<void> reopen(nullptr, [this](void*) { ::chmod(tree.native("closed").c_str(), 0755); });
  if (DIR* listed = ::opendir(tree.native("closed").c_str())) {
    ::closedir(listed);
    GTEST_SKIP() << "this process lists a folder without any permission on it (the rights of a superuser, here "
                 << "uid " << ::geteuid() << "): a folder the walk cannot list is not tried";
  }
  tree.write("a.txt", "A");
  std::filesystem::remove(tree.native("gone.txt"));
  Velun::test::LogCapture log;
  test::runScan(*scanner);
  const std::string root = tree.windowsPath();
  // No DELETE for what could not be seen; the rest compared as usual, and the baseline of the
  // closed folder kept as it was.
  EXPECT_EQ(test::takeChanges(*scanner),
            (std::vector<std::string>{"CHANGE " + root + "\\a.txt", "DELETE " + root + "\\gone.txt"}));
  EXPECT_EQ(rows("SELECT filename, checksum FROM master WHERE filename LIKE '%closed%' ORDER BY 1;"), kept);
  EXPECT_EQ(log.matching("Skipping " + root + "\\closed,").size(), 1u);

  // Open again: compared with what it held before.
  ASSERT_EQ(::chmod(tree.native("closed").c_str(), 0755), 0);
  tree.write("closed/in.txt", "changed");
  test::runScan(*scanner);
  EXPECT_EQ(test::takeChanges(*scanner), std::vector<std::string>{"CHANGE " + root + "\\closed\\in.txt"});
}

// A scan whose changes still wait for their deliveries is what the next scan is compared with:
// a folder that scan cannot list keeps what the waiting scan saw there, not the older baseline,
// and so reports nothing of it.
TEST_F(FileScanWithoutRightsTest, AFolderThatCannotBeListedKeepsWhatTheScanComparedWithSaw) {
  if (!runsHere()) return;
  tree.write("a.txt", "a");
  tree.write("closed/in.txt", "i");
  auto scanner = makeScanner();
  test::runScan(*scanner);
  ASSERT_EQ(test::takeChanges(*scanner).size(), 2u);
  const auto lines = [](const ChangeSet& changes) {
    std::vector<std::string> made;
    for (const auto& change : changes.changes) made.push_back(change.action + " " + change.filename);
    return made;
  };

  tree.write("closed/in.txt", "changed");
  test::runScan(*scanner);
  const auto waiting = scanner->fetchChanges();
  ASSERT_TRUE(waiting);
  const std::string root = tree.windowsPath();
  EXPECT_EQ(lines(*waiting), std::vector<std::string>{"CHANGE " + root + "\\closed\\in.txt"});

  ASSERT_EQ(::chmod(tree.native("closed").c_str(), 0), 0);
  const std::shared_ptr<void> reopen(nullptr, [this](void*) { ::chmod(tree.native("closed").c_str(), 0755); });
  if (DIR* listed = ::opendir(tree.native("closed").c_str())) {
    ::closedir(listed);
    GTEST_SKIP() << "this process lists a folder without any permission on it (the rights of a superuser, here "
                 << "uid " << ::geteuid() << "): a folder the walk cannot list is not tried";
  }
  tree.write("a.txt", "A");
  test::runScan(*scanner);
  const auto next = scanner->fetchChanges(waiting->scanId);
  ASSERT_TRUE(next);
  EXPECT_EQ(lines(*next), std::vector<std::string>{"CHANGE " + root + "\\a.txt"});
  // Committed in their order, they leave the folder as the waiting scan saw it.
  EXPECT_TRUE(scanner->commitChanges(waiting->scanId, waiting->generation));
  EXPECT_TRUE(scanner->commitChanges(next->scanId, next->generation));
  EXPECT_EQ(rows("SELECT checksum FROM master WHERE filename LIKE '%in.txt';"),
            Velun::test::runCommand("printf changed | sha512sum | cut -d' ' -f1"));
}

TEST_F(FileScanTest, ExclusionsAndLinksAreNotRecorded) {
  tree.write("keep.txt", "k");
  tree.write("skip.tmp", "s");
  std::filesystem::create_symlink(tree.native("keep.txt"), tree.native("link.txt"));
  auto scanner = makeScanner("*.tmp");
  test::runScan(*scanner);
  EXPECT_EQ(test::takeChanges(*scanner), std::vector<std::string>{"NEW " + tree.windowsPath("keep.txt")});
}

// Every character of an exclusions text but "*" and "?" stands for itself: a text full of the
// characters regular expressions use excludes the file of that very name and no other.
TEST_F(FileScanTest, AnExclusionOfRegularExpressionCharactersExcludesThatNameAlone) {
  const std::string name = "a(1)+[x]{2}^$.tmp";
  tree.write(name, "s");
  tree.write("a1x2.tmp", "k");
  Velun::test::LogCapture log;
  auto scanner = makeScanner(name);
  test::runScan(*scanner);
  EXPECT_EQ(test::takeChanges(*scanner), std::vector<std::string>{"NEW " + tree.windowsPath("a1x2.tmp")});
  EXPECT_TRUE(log.matching("xclusion").empty()) << log.text();
}

}  // namespace
}  // namespace FIM
