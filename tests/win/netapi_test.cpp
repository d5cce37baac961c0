/*
 * Runs the NetApi calls on users, groups, password policy and domain controllers against accounts
 * and facts put into the simulated host. Each test sets up the host through sim::addLocalAccount,
 * sim::addGroupMember or sim::setHostFact, calls the API and reads the records behind the returned
 * pointer by the level it asked for. Buffers that a call hands out are returned with
 * NetApiBufferFree, after the strings in them have been copied.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/sim_host.h"
#include "win/error.h"
#include "win/netapi.h"
#include "win/sim/accounts/accounts.h"
#include "win/sim/host/host_facts.h"
#include "win/sim/host/text.h"

namespace win {
namespace {

// Copies the text into a UTF-8 string, so the result outlives the API's buffer.
std::string netText(LPCWSTR text) { return sim::utf16To8(text); }

class NetApiTest : public ::testing::Test {
 protected:
  void SetUp() override { Velun::test::resetSimHost(); }
  // Reset afterwards as well, so that added accounts and changed facts do not reach later tests of
  // the same process.
  void TearDown() override { Velun::test::resetSimHost(); }
};

TEST_F(NetApiTest, ListsUsersInPagesWithTheirDetails) {
  sim::addLocalAccount("alice", SidTypeUser, "first\tuser");
  std::vector<std::string> names;
  DWORD index = 0;
  NET_API_STATUS status = ERROR_MORE_DATA;
  int calls = 0;
  // Two entries a call, so the five names take three calls: two full pages with ERROR_MORE_DATA,
  // then one name with NERR_Success.
  while (status == ERROR_MORE_DATA) {
    DWORD count = 0;
    PVOID buffer = nullptr;
    status = NetQueryDisplayInformation(nullptr, 1, index, 2, MAX_PREFERRED_LENGTH, &count, &buffer);
    ASSERT_TRUE(status == NERR_Success || status == ERROR_MORE_DATA) << status;
    const auto* users = static_cast<const NET_DISPLAY_USER*>(buffer);
    for (DWORD i = 0; i < count; ++i) names.push_back(netText(users[i].usri1_name));
    // The last record of a page says where the next one starts. An empty page has no last record,
    // so the index stays.
    if (count != 0) index = users[count - 1].usri1_next_index;
    NetApiBufferFree(buffer);
    // Ends the test if the status never leaves ERROR_MORE_DATA.
    ASSERT_LT(++calls, 10);
  }
  EXPECT_EQ((std::vector<std::string>{"Administrator", "Guest", "DefaultAccount", "WDAGUtilityAccount", "alice"}), names);

  struct Case {
    const char16_t* name;
    NET_API_STATUS status;
    DWORD disabled;
    const char* comment;
  };
  // Account names ignore case: ALICE finds the user added as alice, and its comment keeps the tab.
  const Case cases[] = {{u"ALICE", NERR_Success, 0, "first\tuser"},
                        {u"Guest", NERR_Success, UF_ACCOUNTDISABLE, "Built-in account for guest access to the computer/domain"},
                        {u"Auditors", NERR_UserNotFound, 0, ""},
                        {u"nobody", NERR_UserNotFound, 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::utf16To8(c.name));
    LPBYTE buffer = nullptr;
    ASSERT_EQ(c.status, NetUserGetInfo(nullptr, c.name, 2, &buffer));
    if (c.status != NERR_Success) {
      // A failed call leaves no buffer, so there is nothing to free before going on.
      EXPECT_EQ(nullptr, buffer);
      continue;
    }
    const auto* info = reinterpret_cast<const USER_INFO_2*>(buffer);
    EXPECT_EQ(c.comment, netText(info->usri2_comment));
    // disabled is either the flag itself or 0, so one masked comparison proves it set for Guest
    // and clear for alice.
    EXPECT_EQ(c.disabled, info->usri2_flags & UF_ACCOUNTDISABLE);
    EXPECT_EQ(UF_NORMAL_ACCOUNT, info->usri2_flags & UF_NORMAL_ACCOUNT);
    EXPECT_EQ(TIMEQ_FOREVER, info->usri2_acct_expires);
    EXPECT_EQ("", netText(info->usri2_full_name));
    NetApiBufferFree(buffer);
  }
}

TEST_F(NetApiTest, AccountPolicyFollowsTheHostFact) {
  // Ages are in seconds: 3628800 is 42 days of 86400. 4294967295 is the largest DWORD and has to
  // pass through the text of the fact unchanged.
  for (const auto& [fact, age] : {std::pair<const char*, DWORD>{"", 3628800}, {"4294967295", 0xFFFFFFFF}, {"86400", 86400}}) {
    sim::setHostFact("MaxPasswordAge", fact);
    LPBYTE buffer = nullptr;
    ASSERT_EQ(NERR_Success, NetUserModalsGet(nullptr, 0, &buffer));
    EXPECT_EQ(age, reinterpret_cast<const USER_MODALS_INFO_0*>(buffer)->usrmod0_max_passwd_age);
    NetApiBufferFree(buffer);
  }
}

TEST_F(NetApiTest, LocalGroupsAndTheirMembers) {
  sim::addLocalAccount("alice", SidTypeUser, "");
  sim::addLocalAccount("Auditors", SidTypeAlias, "They read the logs");
  sim::addGroupMember("Auditors", "alice");
  sim::addGroupMember("Auditors", "Administrators");
  LPBYTE buffer = nullptr;
  DWORD read = 0;
  DWORD total = 0;
  DWORD_PTR resume = 0;
  ASSERT_EQ(NERR_Success, NetLocalGroupEnum(nullptr, 1, &buffer, MAX_PREFERRED_LENGTH, &read, &total, &resume));
  // MAX_PREFERRED_LENGTH sets no limit on the buffer, so one call returns all the groups.
  EXPECT_EQ(read, total);
  const auto* groups = reinterpret_cast<const LOCALGROUP_INFO_1*>(buffer);
  // A start value that differs from an empty comment, so a group missing from the list can be told
  // from one without a comment.
  std::string auditorsComment = "<none>";
  bool administrators = false;
  for (DWORD i = 0; i < read; ++i) {
    if (netText(groups[i].lgrpi1_name) == "Auditors") auditorsComment = netText(groups[i].lgrpi1_comment);
    administrators = administrators || netText(groups[i].lgrpi1_name) == "Administrators";
  }
  NetApiBufferFree(buffer);
  EXPECT_EQ("They read the logs", auditorsComment);
  EXPECT_TRUE(administrators);

  buffer = nullptr;
  ASSERT_EQ(NERR_Success,
            NetLocalGroupGetMembers(nullptr, u"auditors", 3, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr));
  std::vector<std::string> members;
  for (DWORD i = 0; i < read; ++i) {
    // Level 3 names are qualified: a local user by the computer's name, a built-in group by
    // BUILTIN.
    members.push_back(netText(reinterpret_cast<const LOCALGROUP_MEMBERS_INFO_3*>(buffer)[i].lgrmi3_domainandname));
  }
  NetApiBufferFree(buffer);
  const std::string computer = sim::hostFact("ComputerName");
  EXPECT_EQ((std::vector<std::string>{computer + "\\alice", "BUILTIN\\Administrators"}), members);
  // alice exists, but as a user, so she is no local group to list.
  EXPECT_EQ(static_cast<NET_API_STATUS>(ERROR_NO_SUCH_ALIAS),
            NetLocalGroupGetMembers(nullptr, u"alice", 3, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr));
}

TEST_F(NetApiTest, ADomainControllerIsItsDomainsPrimaryController) {
  // The fact makes this host a domain controller. It must be set before NetGetDCName, which
  // otherwise answers NERR_DCNotFound, as the last test shows.
  sim::setHostFact("ProductType", "2");
  sim::addLocalAccount("alice", SidTypeUser, "");
  sim::addGroupMember("None", "alice");
  LPBYTE buffer = nullptr;
  ASSERT_EQ(NERR_Success, NetGetDCName(nullptr, nullptr, &buffer));
  // Copied before the buffer is freed, because the name serves as the server argument of the calls
  // below.
  const std::u16string controller(reinterpret_cast<LPCWSTR>(buffer));
  NetApiBufferFree(buffer);
  EXPECT_EQ(u"\\\\" + sim::utf8To16(sim::hostFact("ComputerName")), controller);

  DWORD count = 0;
  PVOID groups = nullptr;
  // Level 3 asks for global groups. Local ones such as Administrators are not among them, and the
  // last call of this test accordingly fails with NERR_GroupNotFound.
  ASSERT_EQ(NERR_Success,
            NetQueryDisplayInformation(controller.c_str(), 3, 0, 100, MAX_PREFERRED_LENGTH, &count, &groups));
  ASSERT_EQ(1u, count);
  EXPECT_EQ("None", netText(static_cast<const NET_DISPLAY_GROUP*>(groups)->grpi3_name));
  EXPECT_EQ(513u, static_cast<const NET_DISPLAY_GROUP*>(groups)->grpi3_group_id);
  NetApiBufferFree(groups);

  DWORD read = 0;
  DWORD total = 0;
  ASSERT_EQ(NERR_Success, NetGroupGetUsers(controller.c_str(), u"none", 0, &buffer, MAX_PREFERRED_LENGTH, &read,
                                           &total, nullptr));
  ASSERT_EQ(1u, read);
  EXPECT_EQ("alice", netText(reinterpret_cast<const GROUP_USERS_INFO_0*>(buffer)->grui0_name));
  NetApiBufferFree(buffer);
  EXPECT_EQ(NERR_GroupNotFound,
            NetGroupGetUsers(nullptr, u"Administrators", 0, &buffer, MAX_PREFERRED_LENGTH, &read, &total, nullptr));
}

TEST_F(NetApiTest, NoDomainAndNoOtherServer) {
  LPBYTE buffer = nullptr;
  EXPECT_EQ(NERR_DCNotFound, NetGetDCName(nullptr, nullptr, &buffer));
  EXPECT_EQ(nullptr, buffer);
  // The computer's own name after two backslashes is accepted as the local machine; another name
  // gives NERR_InvalidComputer.
  const std::u16string local = u"\\\\" + sim::utf8To16(sim::hostFact("ComputerName"));
  EXPECT_EQ(NERR_Success, NetUserModalsGet(local.c_str(), 0, &buffer));
  NetApiBufferFree(buffer);
  EXPECT_EQ(NERR_InvalidComputer, NetUserModalsGet(u"\\\\elsewhere", 0, &buffer));
  // Guest exists, so the error comes from the level alone.
  EXPECT_EQ(static_cast<NET_API_STATUS>(ERROR_INVALID_LEVEL), NetUserGetInfo(nullptr, u"Guest", 3, &buffer));
}

}  // namespace
}  // namespace win
