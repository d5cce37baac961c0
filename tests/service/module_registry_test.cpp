/*
 * Checks how the registry takes its modules through load, pause, resume and unload, using drivers
 * that record their calls instead of doing work. The drivers append to one shared journal, which
 * the fixture clears before each of its tests, so one vector comparison proves both the calls and
 * their order across modules. Further tests cover a start that throws, an operation with no
 * function behind it, and an event's way from a driver through its callback, with the three-way
 * answer coming back.
 */
#include "service/module_registry.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "service/driver.h"
#include "../support/log_capture.h"

namespace Velun {
namespace {

struct NoConfiguration {};

// Every driver of a test writes its calls into one journal, so the order across modules shows.
std::vector<std::string>& journal() {
  // Built on first use and kept for the whole process, so entries outlive a test unless they are
  // cleared.
  static std::vector<std::string> calls;
  return calls;
}

// The name is a template argument, so each module gets a driver type of its own. It must point to
// an array with static storage, as a string literal can't be a template argument.
template <const char* Name>
class JournalDriver : public Driver<NoConfiguration> {
 public:
  static constexpr const char* MODULE_NAME = Name;
  using Driver::Driver;
  void start() override { journal().push_back(std::string(Name) + ".start"); }
  void stop() override { journal().push_back(std::string(Name) + ".stop"); }
  bool resume() override {
    journal().push_back(std::string(Name) + ".resume");
    // Hands back the state before the call: the first resume returns false, a second one in a row
    // true.
    return std::exchange(active_, true);
  }
  bool pause() override {
    journal().push_back(std::string(Name) + ".pause");
    return std::exchange(active_, false);
  }

 private:
  bool active_ = false;
};

constexpr char kFim[] = "FIM";
constexpr char kRim[] = "RIM";
constexpr char kLogAudit[] = "LogAudit";

class ModuleRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal().clear();
    // Registered out of name order: the walks still go by name.
    registry.add<JournalDriver<kRim>>(std::make_shared<NoConfiguration>());
    registry.add<JournalDriver<kFim>>(std::make_shared<NoConfiguration>());
    registry.add<JournalDriver<kLogAudit>>(std::make_shared<NoConfiguration>());
  }
  ModuleRegistry registry;
};

TEST_F(ModuleRegistryTest, WalksRunInNameOrderAndOnlyOnLoadedModules) {
  test::LogCapture log;
  registry.pauseModules();
  registry.resumeModules();
  registry.unloadModules();
  EXPECT_TRUE(journal().empty()) << "nothing is loaded yet";

  registry.updateModules();
  // A second update must not start loaded modules again: the journal holds three starts, not six.
  registry.updateModules();
  EXPECT_EQ(journal(), (std::vector<std::string>{"FIM.start", "LogAudit.start", "RIM.start"}));
  const auto loaded = log.matching("' has been loaded");
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0].message, "Module 'FIM' has been loaded");
  EXPECT_EQ(loaded[1].message, "Module 'LogAudit' has been loaded");
  EXPECT_EQ(loaded[2].message, "Module 'RIM' has been loaded");
  EXPECT_EQ(loaded[0].channel, "---");
  EXPECT_EQ(loaded[0].severity, Severity::info);

  journal().clear();
  registry.pauseModules();
  registry.resumeModules();
  registry.unloadModules();
  registry.unloadModules();
  // Pausing and resuming each go through all modules before the next step, while unloading pauses
  // and stops one module before it turns to the next. The second unload adds nothing.
  EXPECT_EQ(journal(), (std::vector<std::string>{"FIM.pause", "LogAudit.pause", "RIM.pause", "FIM.resume",
                                                 "LogAudit.resume", "RIM.resume", "FIM.pause", "FIM.stop",
                                                 "LogAudit.pause", "LogAudit.stop", "RIM.pause", "RIM.stop"}));

  journal().clear();
  registry.updateModules();
  EXPECT_EQ(journal(), (std::vector<std::string>{"FIM.start", "LogAudit.start", "RIM.start"})) << "unloaded modules start again";
}

TEST_F(ModuleRegistryTest, KnowsItsModulesByName) {
  EXPECT_TRUE(registry.hasModule("FIM"));
  EXPECT_TRUE(registry.hasModule("RIM"));
  EXPECT_TRUE(registry.hasModule("LogAudit"));
  EXPECT_FALSE(registry.hasModule("EventLog"));
  EXPECT_EQ(registry.getModules().size(), 3u);
}

// A driver that fails to start leaves its module unloaded and its mutex free; the modules after
// it are not visited, and the caller sees the failure.
constexpr char kBroken[] = "Broken";
class FailingDriver : public JournalDriver<kBroken> {
 public:
  using JournalDriver::JournalDriver;
  // Throws before anything is journaled, and Broken sorts ahead of FIM, so an empty journal shows
  // that no other module was started.
  void start() override { throw std::runtime_error("cannot start"); }
};

TEST_F(ModuleRegistryTest, AFailingStartLeavesTheModuleUnloadedAndUnlocked) {
  auto broken = registry.add<FailingDriver>(std::make_shared<NoConfiguration>());
  EXPECT_THROW(registry.updateModules(), std::runtime_error);
  EXPECT_FALSE(broken->loaded);
  EXPECT_TRUE(broken->try_lock());
  broken->unlock();
  EXPECT_EQ(journal(), (std::vector<std::string>{}));
}

TEST(LoadableTest, AnEmptyOperationRaisesBadFunctionCall) {
  Loadable loadable;
  EXPECT_THROW(loadable.start(), std::bad_function_call);
}

// Events reach the owner's hand-over through the callback set on the driver.
class EmittingDriver : public JournalDriver<kFim> {
 public:
  using JournalDriver::JournalDriver;
  boost::logic::tribool emit() { return sendEvent(nullptr, offering_); }

 private:
  Offering offering_;
};

TEST(ModuleDriverTest, HandsEventsToTheCallbackAndRefusesThemWithoutOne) {
  ModuleRegistry registry;
  auto module = registry.add<EmittingDriver>(std::make_shared<NoConfiguration>());
  EXPECT_FALSE(module->getDriver()->emit()) << "no callback: not accepted";
  int calls = 0;
  {
    // The callback is set with the module locked; the scope ends before the next emit, which runs
    // without this lock.
    std::lock_guard lock(*module);
    module->getDriver()->setEventCallback([&calls](const std::shared_ptr<Event>&, Offering&) {
      ++calls;
      return boost::logic::tribool(boost::logic::indeterminate);
    });
  }
  // The indeterminate answer comes through as it is, not reduced to a bool.
  EXPECT_TRUE(boost::logic::indeterminate(module->getDriver()->emit()));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace Velun
