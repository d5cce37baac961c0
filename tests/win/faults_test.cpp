/*
 * Plants faults in the simulated registry and checks, through ordinary registry calls, which calls
 * fail, with what code and how often. The fixture gives each test a key holding one value, so a
 * query succeeds unless a fault fires and its status alone tells the two apart. A fault stays
 * listed between calls until it is used up, removed or cleared.
 */
#include "win/sim/host/faults.h"

#include <gtest/gtest.h>

#include "../support/sim_host.h"
#include "win/error.h"
#include "win/registry.h"
#include "win/sim/host/host_control.h"

namespace win {
namespace {

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Velun::test::resetSimHost();
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kovarent\\Test", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, key_.put(), nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key_.get(), u"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one_), 4));
  }

  // Null outputs ask only whether the value can be queried. The call is the narrow one, yet faults
  // named for RegQueryValueExW catch it.
  LSTATUS query() const { return RegQueryValueExA(key_.get(), "V", nullptr, nullptr, nullptr, nullptr); }

  UniqueHkey key_;
  const DWORD one_ = 1;
};

TEST_F(FaultsTest, MatchesTheCallAndItsTarget) {
  // An empty target fits any key. Otherwise case and a trailing backslash don't matter, and "\\*"
  // takes in the key below, while a bare parent or a child path doesn't match.
  const struct {
    const char* operation;
    const char* target;
    bool fires;
  } cases[] = {
      {"RegQueryValueExW", "", true},
      {"regqueryvalueexw", "HKEY_LOCAL_MACHINE\\software\\KOVARENT\\test", true},
      {"RegQueryValueExW", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovarent\\Test\\", true},
      {"RegQueryValueExW", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovarent\\*", true},
      {"RegQueryValueExW", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovarent", false},
      {"RegQueryValueExW", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kovarent\\Test\\Sub", false},
      {"RegSetValueExW", "", false},
  };
  for (const auto& c : cases) {
    // A row that doesn't fire leaves its fault listed, so each case starts afresh.
    sim::clearFaults();
    sim::addFault({0, c.operation, c.target, ERROR_ACCESS_DENIED, 1, 0});
    EXPECT_EQ(c.fires ? ERROR_ACCESS_DENIED : ERROR_SUCCESS, query()) << c.operation << " " << c.target;
  }
}

TEST_F(FaultsTest, SkipsThenFailsAsOftenAsAsked) {
  // The last two numbers are failures, then calls let through first: with 2 and 1, call 1 passes,
  // calls 2 and 3 fail, call 4 passes.
  sim::addFault({0, "RegQueryValueExW", "", ERROR_INVALID_FUNCTION, 2, 1});
  EXPECT_EQ(ERROR_SUCCESS, query());  // a narrow call counts once, as its wide sister
  EXPECT_EQ(ERROR_INVALID_FUNCTION, query());
  ASSERT_EQ(1u, sim::listFaults().size());
  EXPECT_EQ(1u, sim::listFaults()[0].count);
  EXPECT_EQ(ERROR_INVALID_FUNCTION, query());
  EXPECT_EQ(ERROR_SUCCESS, query());
  EXPECT_TRUE(sim::listFaults().empty());
  EXPECT_FALSE(sim::faultsPending());

  // A count of 0 sets no limit, so the fault fires until it is removed.
  const std::int64_t id =
      sim::addFault({0, "RegOpenKeyExW", "HKEY_LOCAL_MACHINE\\SOFTWARE", ERROR_ACCESS_DENIED, 0, 0});
  UniqueHkey key;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, key.put()));
  }
  // Host control lets the call past the fault without using it up: removeFault still finds it
  // below.
  sim::setHostControl(true);
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, key.put()));
  sim::setHostControl(false);
  EXPECT_TRUE(sim::removeFault(id));
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, key.put()));
}

}  // namespace
}  // namespace win
