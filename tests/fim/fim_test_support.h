// Helpers of the integrity module tests: a clock the test moves, shortened production delays, a
// directory tree named by its Windows path, directive texts, an event sink that records what it
// takes, the sqlite3 command-line tool as the reader of a baseline database, and a full disk.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include <boost/logic/tribool.hpp>

#include "../support/peer_helpers.h"
#include "../support/run_command.h"
#include "events/rendering/event.h"
#include "fim/driver.h"
#include "fim/store/scan_records.h"
#include "fim/scanner.h"
#include "platform/common/text_conversion.h"
#include "base/timing.h"

namespace FIM::test {

// A GUID for the n-th directive of a test.
inline std::string guid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// The zone for the test's lifetime (TZ and tzset), back to the previous one afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const std::string& zone) {
    if (const char* before = std::getenv("TZ")) previous_ = before;
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (previous_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", previous_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string previous_;
};

// UTC microseconds of a civil UTC time.
inline Velun::timing::TimePoint utcTime(int year, unsigned month, unsigned day, int hour, int minute, int second = 0) {
  using namespace std::chrono;
  const sys_days date{std::chrono::year{year} / month / day};
  return Velun::timing::TimePoint{date.time_since_epoch() + hours{hour} + minutes{minute} + seconds{second}};
}

// Production delays shortened 100 times and a clock the test moves, for the life of the object.
class TestTime {
 public:
  explicit TestTime(Velun::timing::TimePoint start, double scale = 0.01) : now_(start.time_since_epoch().count()) {
    Velun::timing::setScale(scale);
    Velun::timing::setNowSource(
        [this] { return Velun::timing::TimePoint{std::chrono::microseconds{now_.load()}}; });
  }
  ~TestTime() {
    Velun::timing::setNowSource({});
    Velun::timing::setScale(1);
  }
  void advance(std::chrono::microseconds by) { now_ += by.count(); }
  Velun::timing::TimePoint now() const { return Velun::timing::TimePoint{std::chrono::microseconds{now_.load()}}; }

 private:
  std::atomic<long long> now_;
};

// A temporary directory named as the agent names it: "Z:\tmp\...\".
class TreeDir {
 public:
  const std::filesystem::path& native() const { return dir_.path(); }
  std::filesystem::path native(const std::string& relative) const { return dir_.path() / relative; }
  std::string windowsPath(const std::string& relative = "") const {
    std::string path = "Z:" + (relative.empty() ? dir_.path() : dir_.path() / relative).string();
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return path;
  }
  void write(const std::string& relative, const std::string& content) const {
    std::filesystem::create_directories(native(relative).parent_path());
    Velun::test::writeFile(native(relative), content);
  }

 private:
  Velun::test::TemporaryDirectory dir_;
};

inline std::string fileDirective(const std::string& dirFilter, const std::string& fileFilter, const std::string& uuid,
                                 const std::string& schedule = "@hourly", std::uint32_t features = 16,
                                 const std::string& exclusions = "", int state = 1) {
  return "type=0,alg=1,criticality=1,2,3,4,5,6,0,0,0,0,schedule=" + schedule + ",dirfilter=\"" + dirFilter +
         "\",filefilter=\"" + fileFilter + "\",exclusions=\"" + exclusions + "\",features=" + std::to_string(features) +
         ",state=" + std::to_string(state) + ",uuid=" + uuid;
}

inline std::string registryDirective(const std::string& pathFilter, const std::string& inclusions,
                                     const std::string& uuid, const std::string& schedule = "@hourly",
                                     const std::string& exclusions = "", const std::string& root = "HKEY_LOCAL_MACHINE",
                                     int state = 1) {
  return "type=1,alg=1,criticality=1,2,3,4,5,6,0,0,0,0,schedule=" + schedule + ",regrootkey=\"" + root +
         "\",pathfilter=\"" + pathFilter + "\",inclusions=\"" + inclusions + "\",exclusions=\"" + exclusions +
         "\",features=0,state=" + std::to_string(state) + ",uuid=" + uuid;
}

// Takes events as the service would, or refuses them while told to.
class RecordingSink {
 public:
  boost::logic::tribool operator()(const std::shared_ptr<Velun::Event>& event, const Velun::Offering&) {
    return (*this)(event);
  }
  boost::logic::tribool operator()(const std::shared_ptr<Velun::Event>& event) {
    std::lock_guard lock(mutex_);
    ++offers_;
    if (refuse_ || events_.size() >= limit_) return false;
    events_.push_back(event);
    changed_.notify_all();
    return true;
  }
  void setRefusing(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
    if (!refuse) limit_ = SIZE_MAX;
  }
  // Takes that many events in all, then refuses until setRefusing(false).
  void refuseAfter(std::size_t count) {
    std::lock_guard lock(mutex_);
    limit_ = count;
  }
  std::vector<std::shared_ptr<Velun::Event>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> summaries() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& event : events_) out.push_back(event->toString());
    return out;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  std::size_t offers() {
    std::lock_guard lock(mutex_);
    return offers_;
  }
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }
  bool waitForOffers(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (offers() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Velun::Event>> events_;
  std::size_t offers_ = 0;
  std::size_t limit_ = SIZE_MAX;
  bool refuse_ = false;
};

// The rows the sqlite3 command-line tool prints for a query of the database, fields joined by "|".
// Like any outside reader it waits while the agent holds a write lock.
inline std::string sqliteQuery(const std::filesystem::path& database, const std::string& sql) {
  return Velun::test::runCommand("sqlite3 -batch -cmd '.timeout 10000' -separator '|' '" + database.string() +
                                 "' \"" + sql + "\" 2>&1");
}

// While it lives, every SQLite connection the process opens finds the disk full: its database
// cannot grow past the pages it has when the connection opens, and a write that needs one more
// page fails with SQLITE_FULL, as on a disk without room left. The store opens a connection for
// each operation, so the operations started meanwhile meet it.
class FullDisk {
 public:
  FullDisk() {
    full_ = true;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&FullDisk::onOpen));
  }
  ~FullDisk() {
    full_ = false;
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&FullDisk::onOpen));
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  static int onOpen(sqlite3* handle, char** /*error*/, const void* /*api*/) {
    // A maximum below the present size keeps the present size.
    if (full_) sqlite3_exec(handle, "PRAGMA max_page_count = 1;", nullptr, nullptr, nullptr);
    return SQLITE_OK;
  }
  static inline std::atomic<bool> full_{false};
};

// Runs one scan of the scanner to its end.
inline void runScan(Scanner& scanner) {
  ASSERT_TRUE(scanner.isReady());
  scanner.start();
  scanner.join();
}

// The changes of the oldest complete scan, every page of them, as "ACTION name" lines in sorted
// order; the scan is then committed as the driver would after delivering them.
inline std::vector<std::string> takeChanges(Scanner& scanner) {
  std::vector<std::string> lines;
  const auto changes = scanner.fetchChanges();
  if (!changes) return lines;
  for (;;) {
    for (const auto& change : changes->changes) {
      lines.push_back(change.action + " " +
                      (change.keyname.empty() ? change.filename : Velun::toNarrow(change.keyname)));
      changes->lastNode = change.nodeId;
    }
    if (changes->lastPage) break;
    changes->lastNode = changes->pageEnd;
    EXPECT_TRUE(scanner.nextChanges(*changes));
  }
  EXPECT_TRUE(scanner.commitChanges(changes->scanId, changes->generation));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Waits until the condition holds or the time is up.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The directive's scanner has closed its last scan. Its changes can reach the service and be
// committed before the scan thread has written the summary and let go of the scan; a schedule
// that falls due until then is missed, as in the agent, so a test moves its clock only after this.
inline bool scanClosed(Driver& driver, const std::string& uuid) {
  return eventually([&] {
    ScanInfo info;
    driver.getScanStatus(uuid, info);
    return info.status != ScanInfo::RUNNING;
  });
}

}  // namespace FIM::test
