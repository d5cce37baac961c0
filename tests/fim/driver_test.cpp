// The file integrity driver end to end on a moved clock: the scheduled scan of a watched tree
// becomes one event per change and nothing for an unchanged tree; a delivery cut short by a
// refusing service and a restart goes on after the last change taken, never repeating one; a
// commit that fails (a trigger, a full disk) is retried and said once, then once a minute, then
// at its end; the store directory keeps the databases (and their companion files) of known
// directives only; the registry driver's scans of a key become registry events. A row of a
// comparison that cannot be read is skipped without ending the delivery of the rows after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/log_capture.h"
#include "../support/sim_host.h"
#include "events/rendering/event.h"
#include "fim/configuration.h"
#include "fim/driver.h"
#include "fim/file_event.h"
#include "fim/file_scan_directive.h"
#include "fim/file_scanner.h"
#include "fim/store/file_store.h"
#include "fim/registry_event.h"
#include "fim/registry_scan_directive.h"
#include "win/error.h"
#include "win/registry.h"
#include "fim_test_support.h"

namespace FIM {
namespace {

using namespace std::chrono_literals;
using test::guid;

class FileDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { Velun::test::resetSimHost(); }

  std::shared_ptr<FileConfiguration> makeConfiguration(int directives = 1) {
    auto configuration = std::make_shared<FileConfiguration>(stores.windowsPath("fim"));
    Velun::Configuration::Lock lock(*configuration);
    for (int n = 1; n <= directives; ++n) {
      auto directive = std::make_shared<FileScanDirective>();
      EXPECT_TRUE(directive->parse(
          test::fileDirective(tree.windowsPath("d" + std::to_string(n)) + "\\*", "*", guid(n), "@hourly"), "5"));
      configuration->setDirective(directive);
    }
    return configuration;
  }

  std::unique_ptr<FileDriver> startDriver(const std::shared_ptr<FileConfiguration>& configuration) {
    auto driver = std::make_unique<FileDriver>(configuration);
    driver->setEventCallback([this](const std::shared_ptr<Velun::Event>& event, Velun::Offering&) { return sink(event); });
    driver->start();
    driver->resume();
    return driver;
  }

  // The next full hour on the test clock, once the last scan is closed: the scheduled scans run.
  void nextHour(FileDriver& driver) {
    ASSERT_TRUE(test::scanClosed(driver, guid(1)));
    time.advance(1h);
  }

  test::TestTime time{test::utcTime(2024, 6, 1, 10, 30)};
  test::TreeDir tree;
  test::TreeDir stores;
  test::RecordingSink sink;
};

// The event's action and path, from its object.
std::string actionAndPath(const std::shared_ptr<Velun::Event>& event) {
  const auto& change = std::dynamic_pointer_cast<FileEvent>(event)->getChange();
  return change.action + " " + change.filename;
}

TEST_F(FileDriverTest, ScheduledScansBecomeOneEventPerChange) {
  tree.write("d1/a.txt", "a");
  tree.write("d1/b.txt", "b");
  tree.write("d1/sub/c.txt", "c");
  auto driver = startDriver(makeConfiguration());

  nextHour(*driver);
  ASSERT_TRUE(sink.waitFor(3));
  // The baseline scan is committed once delivered.
  const auto database = stores.native("fim/" + guid(1));
  ASSERT_TRUE(test::eventually([&] { return test::sqliteQuery(database, "SELECT COUNT(*) FROM master;") == "3"; }));

  tree.write("d1/a.txt", "A");
  std::filesystem::remove(tree.native("d1/b.txt"));
  tree.write("d1/sub/d.txt", "d");
  nextHour(*driver);
  ASSERT_TRUE(sink.waitFor(6));
  ASSERT_TRUE(test::eventually([&] {
    return test::sqliteQuery(database, "SELECT COUNT(*) FROM scan; SELECT COUNT(*) FROM master;") == "0\n3";
  }));
  // An unchanged tree: the scan runs and reports nothing.
  nextHour(*driver);
  ASSERT_TRUE(test::eventually([&] {
    return test::sqliteQuery(database, "SELECT starttime FROM scaninfo; SELECT COUNT(*) FROM scan;") ==
           "20240601T133000\n0";
  }));
  driver->stop();

  std::vector<std::string> lines;
  for (const auto& event : sink.events()) lines.push_back(actionAndPath(event));
  ASSERT_EQ(lines.size(), 6u);
  std::sort(lines.begin() + 3, lines.end());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
            (std::vector<std::string>{"CHANGE " + tree.windowsPath("d1\\a.txt"),
                                      "DELETE " + tree.windowsPath("d1\\b.txt"),
                                      "NEW " + tree.windowsPath("d1\\sub\\d.txt")}));
}

TEST_F(FileDriverTest, ARestartInTheMiddleOfADeliveryDeliversTheRestOnce) {
  for (int n = 0; n < 250; ++n) tree.write("d1/f" + std::to_string(n) + ".txt", std::to_string(n));
  auto configuration = makeConfiguration();
  auto driver = startDriver(configuration);
  sink.refuseAfter(120);
  nextHour(*driver);
  ASSERT_TRUE(sink.waitFor(120));
  // The service takes nothing more for a while: the same change is offered again, never skipped.
  ASSERT_TRUE(sink.waitForOffers(125));
  driver->pause();
  driver->stop();
  driver.reset();
  EXPECT_EQ(sink.count(), 120u);

  sink.setRefusing(false);
  driver = startDriver(configuration);
  ASSERT_TRUE(sink.waitFor(250));
  const auto database = stores.native("fim/" + guid(1));
  ASSERT_TRUE(test::eventually([&] { return test::sqliteQuery(database, "SELECT COUNT(*) FROM master;") == "250"; }));
  driver->stop();
  std::vector<std::string> lines;
  for (const auto& event : sink.events()) lines.push_back(actionAndPath(event));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(std::adjacent_find(lines.begin(), lines.end()), lines.end()) << "a change was delivered twice";
  EXPECT_EQ(lines.size(), 250u);
}

TEST_F(FileDriverTest, AFailedCommitIsRetriedWithoutDeliveringAgain) {
  tree.write("d1/a.txt", "a");
  auto driver = startDriver(makeConfiguration());
  nextHour(*driver);
  ASSERT_TRUE(sink.waitFor(1));
  const auto database = stores.native("fim/" + guid(1));
  ASSERT_TRUE(test::eventually([&] { return test::sqliteQuery(database, "SELECT COUNT(*) FROM master;") == "1"; }));

  // Another program keeps the scan from being committed for a while; in the second round it
  // keeps the delivery position from being saved as well, as a busy store may.
  const struct {
    const char* file;
    bool holdPosition;
  } rounds[] = {{"d1/b.txt", false}, {"d1/c.txt", true}};
  std::size_t changes = 1;
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.file);
    test::sqliteQuery(database, "CREATE TRIGGER hold BEFORE DELETE ON scan BEGIN SELECT RAISE(ABORT, 'held'); END;");
    if (round.holdPosition) {
      test::sqliteQuery(database,
                        "CREATE TRIGGER holdPosition BEFORE INSERT ON delivery BEGIN SELECT RAISE(ABORT, 'held'); END;");
    }
    tree.write(round.file, "x");
    ++changes;
    Velun::test::LogCapture log;
    nextHour(*driver);
    ASSERT_TRUE(sink.waitFor(changes));
    // The pump tries again every round (said once); the change it delivered stays delivered.
    ASSERT_TRUE(test::eventually([&] { return log.contains("Failed to commit scan"); }));
    EXPECT_TRUE(log.contains("(constraint failed); retrying")) << log.matching("Failed to commit scan")[0].message;
    EXPECT_EQ(log.matching("Failed to save the delivery position").empty(), !round.holdPosition);
    test::sqliteQuery(database, "DROP TRIGGER IF EXISTS holdPosition; DROP TRIGGER hold;");
    ASSERT_TRUE(test::eventually([&] {
      return test::sqliteQuery(database, "SELECT COUNT(*) FROM scan; SELECT COUNT(*) FROM master;") ==
             "0\n" + std::to_string(changes);
    }));
    EXPECT_EQ(sink.count(), changes);
    ASSERT_TRUE(test::eventually([&] { return log.contains("Committed scan"); }));
    EXPECT_EQ(log.matching("Failed to commit scan").size(), 1u);
  }
  driver->stop();
}

// A disk that fills up while a scan waits to be committed: the commit fails every round until
// there is room again. The log says so once, then at most once a minute with the count of the
// failures since, and once when the commit goes through; every change is delivered once.
TEST_F(FileDriverTest, ACommitThatMeetsAFullDiskIsReportedOnceThenEveryMinuteAndAtTheEnd) {
  constexpr std::size_t FILES = 100;
  for (std::size_t n = 0; n < FILES; ++n) tree.write("d1/f" + std::to_string(n) + ".txt", std::to_string(n));
  sink.setRefusing(true);
  auto driver = startDriver(makeConfiguration());
  nextHour(*driver);
  const auto database = stores.native("fim/" + guid(1));
  ASSERT_TRUE(test::eventually(
      [&] { return test::sqliteQuery(database, "SELECT COUNT(*) FROM scan WHERE complete = 1;") == "1"; }));
  ASSERT_TRUE(test::scanClosed(*driver, guid(1)));

  Velun::test::LogCapture log;
  std::optional<test::FullDisk> full;
  full.emplace();
  sink.setRefusing(false);
  ASSERT_TRUE(sink.waitFor(FILES));
  ASSERT_TRUE(test::eventually([&] { return log.contains("Failed to commit scan"); }));
  // The pump tries again every 10 ms: many rounds, one line.
  std::this_thread::sleep_for(300ms);
  const auto first = log.matching("Failed to commit scan");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].severity, Velun::Severity::error);
  EXPECT_NE(first[0].message.find(" of directive " + guid(1) + " (database or disk is full); retrying"),
            std::string::npos)
      << first[0].message;
  EXPECT_FALSE(log.contains("SQL Error"));

  // A minute later the next failure is said with the count of those since.
  time.advance(1min);
  ASSERT_TRUE(test::eventually([&] { return log.matching("Failed to commit scan").size() == 2; }));
  const std::string second = log.matching("Failed to commit scan")[1].message;
  const auto counted = second.find(" (database or disk is full) ");
  ASSERT_NE(counted, std::string::npos) << second;
  EXPECT_GE(std::stoul(second.substr(counted + 28)), 2u) << second;
  EXPECT_NE(second.find(" more times; still retrying"), std::string::npos) << second;

  full.reset();
  ASSERT_TRUE(test::eventually([&] { return log.contains("Committed scan"); }));
  const auto recovered = log.matching("Committed scan")[0];
  EXPECT_EQ(recovered.severity, Velun::Severity::info);
  EXPECT_NE(recovered.message.find(" of directive " + guid(1) + " after "), std::string::npos) << recovered.message;
  ASSERT_TRUE(test::eventually([&] {
    return test::sqliteQuery(database, "SELECT COUNT(*) FROM scan; SELECT COUNT(*) FROM master;") ==
           "0\n" + std::to_string(FILES);
  }));
  driver->stop();
  EXPECT_EQ(log.matching("Failed to commit scan").size(), 2u);
  // The delivery's saves of its position, which may fail on the full disk too, say so as sparingly.
  EXPECT_LE(log.matching("Failed to save the delivery position").size(), 2u);
  EXPECT_EQ(sink.count(), FILES);
  EXPECT_FALSE(log.contains("SQL Error"));
  // A full disk is no damage: the baseline stays where it is.
  EXPECT_FALSE(log.contains("damaged"));
}

// A store of which one row of a comparison cannot be read: the tenth row any comparison reads.
class UnreadableRowStore : public FileStore {
 public:
  using FileStore::FileStore;

 protected:
  void readChangeRow(sqlite3_stmt* row, ChangeEntry& change) const override {
    if (++rowsRead_ == 10) throw std::runtime_error("an unreadable row");
    FileStore::readChangeRow(row, change);
  }

 private:
  mutable std::atomic<int> rowsRead_{0};
};

class UnreadableRowDriver : public FileDriver {
 public:
  using FileDriver::FileDriver;

 protected:
  std::shared_ptr<Scanner> makeScanner(const std::shared_ptr<ScanDirective>& directive,
                                       const std::string& storePath) override {
    return std::make_shared<FileScanner>(std::dynamic_pointer_cast<FileScanDirective>(directive),
                                         std::make_shared<UnreadableRowStore>(storePath));
  }
};

TEST_F(FileDriverTest, AnUnreadableRowDoesNotEndTheDelivery) {
  // More changes than one page holds: the page with the unreadable row is not the last.
  constexpr int FILES = 1500;
  for (int n = 0; n < FILES; ++n) tree.write("d1/f" + std::to_string(n) + ".txt", std::to_string(n));
  auto driver = std::make_unique<UnreadableRowDriver>(makeConfiguration());
  driver->setEventCallback([this](const std::shared_ptr<Velun::Event>& event, Velun::Offering&) { return sink(event); });
  Velun::test::LogCapture log;
  driver->start();
  driver->resume();
  nextHour(*driver);
  const auto database = stores.native("fim/" + guid(1));
  ASSERT_TRUE(test::eventually([&] {
    return test::sqliteQuery(database, "SELECT COUNT(*) FROM scan; SELECT COUNT(*) FROM master;") ==
           "0\n" + std::to_string(FILES);
  }));
  driver->stop();
  // Every change but the one that could not be read, and that one named in the log.
  EXPECT_EQ(sink.count(), static_cast<std::size_t>(FILES - 1));
  EXPECT_EQ(log.matching("Error reading value from the FIM database").size(), 1u);
}

TEST_F(FileDriverTest, TheStoreDirectoryKeepsOnlyKnownDatabases) {
  const std::string unknown = "0000000f-0000-4000-8000-00000000000f";
  auto configuration = makeConfiguration();
  startDriver(configuration)->stop();
  for (const std::string& name : {guid(1) + "-wal", guid(1) + "-shm", unknown, unknown + "-journal",
                                 std::string("notes.txt")}) {
    stores.write("fim/" + name, "");
  }
  auto driver = startDriver(configuration);
  const auto listing = [this] {
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(stores.native("fim"))) {
      left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    return left;
  };
  EXPECT_EQ(listing(), (std::vector<std::string>{guid(1), guid(1) + "-shm", guid(1) + "-wal", "notes.txt"}));
  // Once stopped, the database file holds the whole baseline (a copy of it alone lacks nothing):
  // its log and the log's index are gone.
  driver->stop();
  EXPECT_EQ(listing(), (std::vector<std::string>{guid(1), "notes.txt"}));
}

TEST(RegistryDriverTest, AScheduledScanOfAKeyBecomesEvents) {
  Velun::test::resetSimHost();
  test::TestTime time{test::utcTime(2024, 6, 1, 10, 30)};
  const test::TreeDir stores;
  test::RecordingSink sink;
  win::HKEY key = nullptr;
  ASSERT_EQ(win::ERROR_SUCCESS, win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\FimDriver", 0, nullptr, 0,
                                                     win::KEY_ALL_ACCESS, nullptr, &key, nullptr));
  const std::string data("\x05\x00\x00\x00", 4);
  ASSERT_EQ(win::ERROR_SUCCESS, win::RegSetValueExW(key, u"Level", 0, win::REG_DWORD,
                                                    reinterpret_cast<const win::BYTE*>(data.data()), 4));
  win::RegCloseKey(key);

  auto configuration = std::make_shared<RegistryConfiguration>(stores.windowsPath("rim"));
  {
    Velun::Configuration::Lock lock(*configuration);
    auto directive = std::make_shared<RegistryScanDirective>();
    ASSERT_TRUE(directive->parse(test::registryDirective("SOFTWARE\\FimDriver\\*", "*", guid(1)), "5"));
    configuration->setDirective(directive);
  }
  RegistryDriver driver(configuration);
  driver.setEventCallback([&sink](const std::shared_ptr<Velun::Event>& event, Velun::Offering&) { return sink(event); });
  driver.start();
  driver.resume();
  time.advance(1h);
  ASSERT_TRUE(sink.waitFor(1));
  driver.stop();
  const auto event = std::dynamic_pointer_cast<RegistryEvent>(sink.events().at(0));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->getChange().action, ACTION_NEW);
  EXPECT_EQ(event->getChange().keyname, u"HKEY_LOCAL_MACHINE\\SOFTWARE\\FimDriver\\Level");
}

// The module registry's resume and pause answer the active flag as it was, started or not.
TEST(FimDriverFlagTest, ResumeAndPauseAnswerThePreviousFlag) {
  Velun::test::resetSimHost();
  const test::TreeDir stores;
  FileDriver files(std::make_shared<FileConfiguration>(stores.windowsPath("fim")));
  RegistryDriver keys(std::make_shared<RegistryConfiguration>(stores.windowsPath("rim")));
  const struct {
    bool resume;
    bool answer;
  } steps[] = {{true, false}, {true, true}, {false, true}, {false, false}, {true, false}};
  const auto check = [&steps](auto& driver) {
    for (const auto& step : steps) {
      EXPECT_EQ(step.resume ? driver.resume() : driver.pause(), step.answer);
      EXPECT_EQ(driver.isActive(), step.resume);
    }
  };
  check(files);
  check(keys);
}

}  // namespace
}  // namespace FIM
