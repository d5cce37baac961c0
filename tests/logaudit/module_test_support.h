// The log module over the Windows settings in memory: its configuration loaded from a local
// source, and its driver with an event sink that records what it takes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../settings/agent/agent_settings_test_support.h"
#include "logaudit/configuration.h"
#include "events/queues/offering.h"
#include "logaudit/driver.h"
#include "logaudit/log_event.h"

namespace LogAudit::test {

// Builds the stored text of a log directive and runs the log driver over settings held in memory,
// with a recording sink at the end of its path. LogModule registers the configuration with the
// agent's settings before they load, then makes the driver from it and sets the callback that
// hands offered events to the sink. The sink answers an offer and keeps the event unless the
// answer is false. One mutex guards its events and its answer function, so a test can wait for
// events or copy them while others are delivered.
inline std::string directiveText(const std::string& dirFilter, const std::string& fileFilter, int logType = 0,
                                 int state = 1, const std::string& uuid = "d1", const std::string& logValue = "") {
  return "logtype=" + std::to_string(logType) + "logval=\"" + logValue +
         "\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" + dirFilter + "\"filefilter=\"" +
         fileFilter + "\"features=0state=" + std::to_string(state) + "uuid=" + uuid;
}

// Records the events it takes; an answer function decides (true by default).
class RecordingSink {
 public:
  // The answer also sees the terms of the offer.
  boost::logic::tribool operator()(const std::shared_ptr<Velun::Event>& event, const Velun::Offering& offering) {
    // The lock stays held while answer_ runs, so an answer function must not call back into this
    // sink: the mutex is not recursive.
    std::lock_guard lock(mutex_);
    const boost::logic::tribool answer = answer_ ? answer_(*event, offering) : boost::logic::tribool(true);
    // An indeterminate tribool does not count as true in a condition, hence its own test; only a
    // false answer leaves the event out.
    if (answer || boost::logic::indeterminate(answer)) {
      events_.push_back(event);
      changed_.notify_all();
    }
    return answer;
  }
  void setAnswer(std::function<boost::logic::tribool(const Velun::Event&, const Velun::Offering&)> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(static_cast<const Event&>(*e).getMessage());
    return out;
  }
  std::vector<std::shared_ptr<Velun::Event>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Velun::Event>> events_;
  std::function<boost::logic::tribool(const Velun::Event&, const Velun::Offering&)> answer_;
};

struct LogModule {
  explicit LogModule(const boost::property_tree::ptree& local) : agent(local) {
    agent.settings->addModuleConfiguration("LogAudit", configuration);
    EXPECT_TRUE(agent.load());
    driver = std::make_shared<Driver>(configuration);
    driver->setEventCallback(
        [this](const std::shared_ptr<Velun::Event>& event, Velun::Offering& offering) { return sink(event, offering); });
  }
  // The callback holds a plain pointer to this object, and sink, declared last, is destroyed
  // first; the driver is therefore stopped before any member goes.
  ~LogModule() { driver->stop(); }

  std::shared_ptr<Configuration> configuration = std::make_shared<Configuration>(1);
  Velun::test::WindowsAgent agent;
  std::shared_ptr<Driver> driver;
  RecordingSink sink;
};

}  // namespace LogAudit::test
