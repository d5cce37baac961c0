// A follower of one directive over a temporary directory, with a message callback that records
// what it takes and can be told to refuse.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/timing.h"
#include "../support/log_test_files.h"
#include "logaudit/watch.h"
#include "logaudit/watch_directive.h"
#include "logaudit/watch_files.h"
#include "logaudit/watch_match.h"

namespace LogAudit::test {

class Follower {
 public:
  // The directive of dirFilter/fileFilter below the directory.
  Follower(const Velun::test::LogDirectory& dir, const std::string& subdirectory, const std::string& fileFilter,
           std::uint32_t features = 0, WatchDirective::WatchType watchType = {0, "1"},
           WatchDirective::LineType lineType = {0, "1"})
      : features_(features) {
    directive = std::make_shared<WatchDirective>();
    directive->configure(features, {0, ""}, watchType, lineType,
                         subdirectory.empty() ? dir.windowsPath() : dir.windowsPath(subdirectory), fileFilter);
    directive->state = Velun::AgentEntity::STATE_ACTIVE;
    build(std::make_shared<WatchFiles>());
  }

  ~Follower() {
    if (watch) watch->stop();
  }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // What the driver does at a stop of the module: the follower goes, its file set is kept.
  void stopModule() {
    kept_ = files;
    watch->stop();
    kept_->markStopped();
  }
  // A new follower on the kept file set, as the driver builds at the next start; with a file
  // filter, for the directive as an edit changed it.
  void startModule(const std::string& fileFilter = {}) {
    if (!fileFilter.empty()) {
      auto edited = std::make_shared<WatchDirective>(*directive);
      edited->configure(features_, directive->getLogType(), directive->getWatchType(),
                        directive->getLineType(), directive->getDirFilter(), fileFilter);
      directive = std::move(edited);
    }
    build(kept_);
  }

  // One walk of the observer, as the monitor makes every 5 seconds.
  void walk() { watch->getObserver()->observe(); }
  bool poll() { return watch->poll(); }
  // Polls until no file has more pending (bounded).
  void drain() {
    for (int i = 0; i < 1000 && poll(); ++i) {
    }
  }
  std::vector<std::string> take() { return std::exchange(taken, {}); }

  std::shared_ptr<WatchDirective> directive;
  std::shared_ptr<WatchFiles> files;
  std::shared_ptr<Watch> watch;
  std::vector<std::string> taken;
  // The next offers refused; an answer to give for the last message of a match instead of true.
  int refuse = 0;
  boost::logic::tribool lastAnswer = true;
  int offers = 0;

 private:
  std::shared_ptr<WatchFiles> kept_;
  std::uint32_t features_;

  void build(std::shared_ptr<WatchFiles> set) {
    files = std::move(set);
    files->setDirective(directive);
    watch = std::make_shared<Watch>(
        files, [this](const std::shared_ptr<WatchMatch>& match) { return deliver(match); }, 16384, 1);
    ASSERT_TRUE(watch->init(directive));
    auto filter = std::make_shared<Filter>();
    filter->state = Velun::AgentEntity::STATE_ACTIVE;
    watch->setFilters({filter});
  }

  boost::logic::tribool deliver(const std::shared_ptr<WatchMatch>& match) {
    ++offers;
    while (const PassedMessage* passed = match->front()) {
      if (refuse > 0) {
        --refuse;
        return false;
      }
      taken.push_back(passed->message);
      bool remaining = false;
      match->pop(remaining);
      if (!remaining) return lastAnswer;
    }
    return true;
  }
};

// Noon of 15 March 2024, local time, while it lives.
struct FixedNow {
  FixedNow() {
    std::tm noon{};
    noon.tm_year = 124, noon.tm_mon = 2, noon.tm_mday = 15, noon.tm_hour = 12, noon.tm_isdst = -1;
    const auto at = std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::from_time_t(std::mktime(&noon)));
    Velun::timing::setNowSource([at] { return at; });
  }
  ~FixedNow() { Velun::timing::setNowSource({}); }
  FixedNow(const FixedNow&) = delete;
  FixedNow& operator=(const FixedNow&) = delete;
};

// "prefix1\n" ... "prefixN\n" for the numbers from first to last.
inline std::string numbered(const std::string& prefix, int first, int last) {
  std::string out;
  for (int i = first; i <= last; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

inline std::vector<std::string> numberedLines(const std::string& prefix, int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

}  // namespace LogAudit::test
