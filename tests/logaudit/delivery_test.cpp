// The log module delivering to a real collector: the driver's events go through the event queue
// and the destination manager over TCP to rsyslog on 127.0.0.1. Lines appended to a followed
// file arrive within 2 seconds; through a size rotation, a new daily file, a truncation and a
// delete-and-recreate every numbered line arrives exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "../destinations/peers.h"
#include "destinations/destination_configuration.h"
#include "events/delivery/destination_manager.h"
#include "events/queues/event_cache.h"
#include "events/queues/queue_group.h"
#include "follower_test_support.h"
#include "../support/log_test_files.h"
#include "module_test_support.h"
#include "base/timing.h"

namespace LogAudit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::directiveText;
using test::numbered;
using Velun::test::makeTree;

// The queue of one TCP destination and the destination manager that empties it.
class Delivery {
 public:
  explicit Delivery(unsigned short port) {
    Velun::DestinationConfiguration destination;
    destination.network.host = "127.0.0.1";
    destination.network.port = port;
    destination.network.protocol = Velun::NetworkConfiguration::TCP;
    destination.format.type = Velun::OutputFormat::SYSLOG;
    destination.format.setDelimiter(" ");
    cache_.updateQueues(group_, 100000, {destination});
    manager_ = std::make_unique<Velun::DestinationManager>(cache_);
    manager_->start();
  }
  ~Delivery() { manager_->stop(); }

  // The service's hand-over: taken, taken and now full, or refused.
  boost::logic::tribool operator()(const std::shared_ptr<Velun::Event>& event) {
    switch (group_.push(event)) {
      case 0: return false;
      case 2: return boost::logic::indeterminate;
      default: return true;
    }
  }

 private:
  Velun::EventCache cache_{1};
  Velun::QueueGroup group_;
  std::unique_ptr<Velun::DestinationManager> manager_;
};

// The sequence numbers the collector received, in arrival order. The destination's delimiter is a
// blank, which no field may hold: the lines' own blanks arrive as "_".
std::vector<int> received(const Velun::test::Rsyslog& rsyslog) {
  static const std::regex number("seq_([0-9]+)");
  std::vector<int> out;
  for (const auto& line : rsyslog.lines()) {
    std::smatch m;
    if (std::regex_search(line, m, number)) out.push_back(std::stoi(m[1]));
  }
  return out;
}

std::vector<int> upTo(int last) {
  std::vector<int> out;
  for (int i = 1; i <= last; ++i) out.push_back(i);
  return out;
}

TEST(LogDeliveryTest, AppendedLinesReachRsyslogWithinTwoSeconds) {
  Velun::test::Rsyslog rsyslog(Velun::test::Rsyslog::TCP);
  ASSERT_TRUE(rsyslog.ready());
  Velun::test::LogDirectory dir;
  dir.write("app.log", "written before the agent started\n");
  Delivery delivery(rsyslog.port());
  test::LogModule module(makeTree({{"Log", "Log1", directiveText(dir.windowsPath(), "*.log")}}));
  module.driver->setEventCallback([&delivery](const std::shared_ptr<Velun::Event>& e, Velun::Offering&) { return delivery(e); });
  module.driver->start();
  module.driver->resume();
  const auto appended = std::chrono::steady_clock::now();
  dir.append("app.log", numbered("seq ", 1, 3));
  ASSERT_TRUE(rsyslog.waitForLines(3, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - appended, 2s);
  EXPECT_EQ(received(rsyslog), upTo(3));
  const auto lines = rsyslog.lines();
  EXPECT_NE(lines[0].find("GenericLog"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(dir.windowsPath("app.log")), std::string::npos) << lines[0];
}

TEST(LogDeliveryTest, EveryLineOnceThroughRotations) {
  Velun::timing::setScale(0.05);  // walks every 250 ms, polls every 50 ms
  struct Restore {
    ~Restore() {
      Velun::timing::setScale(1);
      Velun::timing::setNowSource({});
    }
  } restore;
  // A fixed day for the daily files: noon of 15 March 2024, local time.
  std::tm noon{};
  noon.tm_year = 124, noon.tm_mon = 2, noon.tm_mday = 15, noon.tm_hour = 12, noon.tm_isdst = -1;
  const auto at = std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::from_time_t(std::mktime(&noon)));
  Velun::timing::setNowSource([at] { return at; });

  Velun::test::Rsyslog rsyslog(Velun::test::Rsyslog::TCP);
  ASSERT_TRUE(rsyslog.ready());
  Velun::test::LogDirectory dir;
  fs::create_directories(dir.native("app"));
  fs::create_directories(dir.native("daily"));
  dir.write("app/app.log", "");
  Delivery delivery(rsyslog.port());
  test::LogModule module(makeTree({{"Log", "Log1", directiveText(dir.windowsPath("app"), "app.log", 0, 1, "a")},
                                   {"Log", "Log2", directiveText(dir.windowsPath("daily"), "ex%.log", 0, 1, "b")}}));
  module.driver->setEventCallback([&delivery](const std::shared_ptr<Velun::Event>& e, Velun::Offering&) { return delivery(e); });
  module.driver->start();
  module.driver->resume();

  int next = 1;
  auto write = [&](const std::string& file, int lines) {
    dir.append(file, numbered("seq ", next, next + lines - 1));
    next += lines;
  };
  auto settle = [&] { ASSERT_TRUE(rsyslog.waitForLines(static_cast<std::size_t>(next - 1), 10s)) << next - 1; };

  write("app/app.log", 20);
  settle();
  // Size rotation: renamed away with unread lines, a new file under the name.
  write("app/app.log", 5);
  fs::rename(dir.native("app/app.log"), dir.native("app/app.log.1"));
  write("app/app.log", 5);
  settle();
  // Truncated in place.
  fs::resize_file(dir.native("app/app.log"), 0);
  write("app/app.log", 3);
  settle();
  // Deleted and recreated, with a walk in between.
  write("app/app.log", 2);
  fs::remove(dir.native("app/app.log"));
  std::this_thread::sleep_for(400ms);
  write("app/app.log", 4);
  settle();
  // The next day's file, while the day's file still has unread lines.
  dir.write("daily/ex240315.log", "");
  std::this_thread::sleep_for(400ms);
  write("daily/ex240315.log", 6);
  settle();
  write("daily/ex240315.log", 3);
  write("daily/ex240316.log", 4);
  settle();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(received(rsyslog), upTo(next - 1));
}

}  // namespace
}  // namespace LogAudit
