/*
 * Checks domain controller lookup on a simulated host: first a machine in no domain, then a member
 * of a domain with three controllers, then last-logon values kept per controller. A test sets the
 * simulated domain, controllers, accounts or host facts first, then asks the Windows calls and
 * compares what they return. That state lives outside the fixture, so the fixture resets it on
 * both sides of a test. Buffers handed out by the calls belong to the test, which releases them
 * with the matching free function.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../support/sim_host.h"
#include "win/dc_locator.h"
#include "win/error.h"
#include "win/netapi.h"
#include "win/sim/accounts/accounts.h"
#include "win/sim/accounts/domain.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/host_facts.h"
#include "win/sim/host/text.h"

namespace win {
namespace {

// A null pointer turns into the visible text <null>, so a missing string differs from an empty one
// in a failed comparison.
std::string locatorText(LPCWSTR text) { return text == nullptr ? "<null>" : sim::utf16To8(text); }

class DcLocatorTest : public ::testing::Test {
 protected:
  void SetUp() override { Velun::test::resetSimHost(); }
  void TearDown() override { Velun::test::resetSimHost(); }

  // The order of the list matters: the tests expect dc1 to be the controller that is located
  // first, and the enumeration to follow this order.
  static void joinThreeControllers() {
    sim::setDomain("CORP", "corp.example.test");
    for (const char* dc : {"dc1.corp.example.test", "dc2.corp.example.test", "dc3.corp.example.test"})
      sim::addDomainController(dc);
  }

  // Every controller the enumeration yields and the code it ended with.
  static std::pair<std::vector<std::string>, DWORD> enumerate(LPCWSTR domain) {
    HANDLE context = nullptr;
    std::pair<std::vector<std::string>, DWORD> found;
    // A failed open gives back its code with an empty list; there is no context to close in that
    // case.
    found.second = DsGetDcOpenW(domain, 0, nullptr, nullptr, nullptr, 0, &context);
    if (found.second != ERROR_SUCCESS) return found;
    // The bound stops an enumeration that never ends from hanging the test. Three controllers need
    // four rounds, the last one fetching the end code; running out of rounds would leave
    // ERROR_SUCCESS as the end code, which no caller expects.
    for (int guard = 0; guard < 10; ++guard) {
      ULONG count = 0;
      LPSOCKET_ADDRESS addresses = nullptr;
      LPWSTR name = nullptr;
      found.second = DsGetDcNextW(context, &count, &addresses, &name);
      if (found.second != ERROR_SUCCESS) {
        EXPECT_EQ(nullptr, name);
        break;
      }
      found.first.push_back(locatorText(name));
      EXPECT_EQ(1u, count);
      EXPECT_EQ(16, addresses->iSockaddrLength);
      // The name and the addresses are separate allocations, so both are freed in each round.
      NetApiBufferFree(name);
      NetApiBufferFree(addresses);
    }
    DsGetDcCloseW(context);
    ULONG count = 0;
    // The closed context has to be refused as a handle, so no place for a name or addresses is
    // offered.
    EXPECT_EQ(ERROR_INVALID_HANDLE, DsGetDcNextW(context, &count, nullptr, nullptr)) << "closed context";
    return found;
  }
};

TEST_F(DcLocatorTest, AWorkgroupMachineFindsNoController) {
  PDOMAIN_CONTROLLER_INFOW info = nullptr;
  EXPECT_EQ(ERROR_NO_SUCH_DOMAIN, DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, DS_FORCE_REDISCOVERY, &info));
  EXPECT_EQ(nullptr, info);
  EXPECT_EQ(ERROR_NO_SUCH_DOMAIN, enumerate(u"corp.example.test").second);
  LPBYTE name = nullptr;
  // This older call reports the same situation with a code of its own from the NERR range.
  EXPECT_EQ(NERR_DCNotFound, NetGetDCName(nullptr, nullptr, &name));

  // Product type 1 is expected to give a workstation role and 3 a server role; with no domain
  // joined, both are standalone.
  for (const char* product : {"1", "3"}) {
    sim::setHostFact("ProductType", product);
    PBYTE buffer = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, DsRoleGetPrimaryDomainInformation(nullptr, DsRolePrimaryDomainInfoBasic, &buffer));
    const auto* role = reinterpret_cast<const DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(buffer);
    EXPECT_EQ(product[0] == '1' ? DsRole_RoleStandaloneWorkstation : DsRole_RoleStandaloneServer, role->MachineRole);
    EXPECT_EQ("WORKGROUP", locatorText(role->DomainNameFlat));
    // Outside a domain the DNS name is null, not an empty string.
    EXPECT_EQ(nullptr, role->DomainNameDns);
    DsRoleFreeMemory(buffer);
  }
}

TEST_F(DcLocatorTest, AMemberFindsEveryControllerOfItsDomain) {
  joinThreeControllers();
  PDOMAIN_CONTROLLER_INFOW info = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, DsGetDcNameW(nullptr, nullptr, nullptr, nullptr, DS_FORCE_REDISCOVERY, &info));
  EXPECT_EQ("\\\\dc1.corp.example.test", locatorText(info->DomainControllerName));
  EXPECT_EQ("corp.example.test", locatorText(info->DomainName));
  EXPECT_EQ(DS_INET_ADDRESS, info->DomainControllerAddressType);
  EXPECT_NE(0u, info->Flags & DS_PDC_FLAG);
  NetApiBufferFree(info);

  const std::vector<std::string> all{"dc1.corp.example.test", "dc2.corp.example.test", "dc3.corp.example.test"};
  // The DNS name and the flat name must lead to the same three controllers.
  for (const char16_t* name : {u"corp.example.test", u"CORP"}) {
    const auto [found, end] = enumerate(name);
    EXPECT_EQ(all, found);
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, end);
  }
  EXPECT_EQ(ERROR_NO_SUCH_DOMAIN, enumerate(u"other.example.test").second);

  // A failure in the middle leaves the controllers found so far with the caller.
  sim::addFault({0, "DsGetDcNextW", "", ERROR_NOT_ENOUGH_MEMORY, 1, 1});
  // The first call still yields dc1 and the second one fails, so the partial list and the error
  // are both returned.
  const auto [some, failed] = enumerate(u"corp.example.test");
  EXPECT_EQ(std::vector<std::string>{"dc1.corp.example.test"}, some);
  EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, failed);

  LPBYTE pdc = nullptr;
  ASSERT_EQ(NERR_Success, NetGetDCName(nullptr, nullptr, &pdc));
  // This call gives the short name in upper case: dc1.corp.example.test becomes \\DC1.
  EXPECT_EQ("\\\\DC1", locatorText(reinterpret_cast<LPCWSTR>(pdc)));
  NetApiBufferFree(pdc);

  PBYTE buffer = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, DsRoleGetPrimaryDomainInformation(nullptr, DsRolePrimaryDomainInfoBasic, &buffer));
  const auto* role = reinterpret_cast<const DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(buffer);
  EXPECT_EQ(DsRole_RoleMemberServer, role->MachineRole);
  EXPECT_EQ("CORP", locatorText(role->DomainNameFlat));
  EXPECT_EQ("corp.example.test", locatorText(role->DomainNameDns));
  DsRoleFreeMemory(buffer);
  // Only the basic level is accepted here; the buffer was freed above and is not read again.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, DsRoleGetPrimaryDomainInformation(nullptr, DsRoleUpgradeStatus, &buffer));
}

TEST_F(DcLocatorTest, EachControllerKeepsItsOwnLastLogon) {
  joinThreeControllers();
  sim::addLocalAccount("alice", SidTypeUser, "");
  sim::setDomainLastLogon("dc1.corp.example.test", "alice", 1000);
  // Controller and account are written in another case than when they were added, so both must be
  // matched without regard to case.
  sim::setDomainLastLogon("DC2.corp.example.test", "ALICE", 3000);
  struct Case {
    const char16_t* server;
    NET_API_STATUS status;
    DWORD lastLogon;
  };
  // A controller is found by its short or its full name, with or without the leading backslashes.
  // The third one and the local machine (null) never saw a logon and give 0; dc4 was never added
  // and fails.
  const Case cases[] = {{u"\\\\DC1", NERR_Success, 1000},
                        {u"dc2.corp.example.test", NERR_Success, 3000},
                        {u"\\\\dc3.corp.example.test", NERR_Success, 0},
                        {nullptr, NERR_Success, 0},
                        {u"\\\\dc4", NERR_InvalidComputer, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(locatorText(c.server));
    LPBYTE buffer = nullptr;
    ASSERT_EQ(c.status, NetUserGetInfo(c.server, u"alice", 2, &buffer));
    // The failing case leaves the buffer null, so there is nothing to read or free.
    if (buffer == nullptr) continue;
    EXPECT_EQ(c.lastLogon, reinterpret_cast<const USER_INFO_2*>(buffer)->usri2_last_logon);
    NetApiBufferFree(buffer);
  }
  EXPECT_THROW(sim::setDomainLastLogon("dc9.corp.example.test", "alice", 1), std::invalid_argument);
  sim::clearDomain();
  EXPECT_TRUE(sim::domainControllers().empty());
  // Clearing the domain must also drop the stored logons: dc2 held 3000 for this account before.
  EXPECT_EQ(0u, sim::domainLastLogon("dc2.corp.example.test", "alice"));
}

}  // namespace
}  // namespace win
