/*
 * Checks SIDs, account look-ups, process tokens, privileges and the ownership of named objects and
 * files, with the simulated host's settings as input. Tests choose who the process runs as by
 * changing the ProcessAccount fact, and later calls in the same process answer for that account.
 * The free functions at the top fold calls of several steps into one string, holding either the
 * result or the error, so both kinds of outcome fit into one comparison or table. Much rests on
 * the last error, which has to be read before another call can replace it.
 */
#include "win/security.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "../support/sim_host.h"
#include "../support/sim_setup.h"
#include "win/acl.h"
#include "win/error.h"
#include "win/file.h"
#include "win/handle.h"
#include "win/memory.h"
#include "win/process.h"
#include "win/sim/accounts/accounts.h"
#include "win/sim/host/host_facts.h"
#include "win/sim/security/sid.h"
#include "win/synch.h"

namespace win {
namespace {

// "domain\name" of a SID text, or the error of the look-up.
std::string account(const std::string& sidText) {
  // The conversion allocates the SID, so it is released with LocalFree once the look-up is done.
  PSID sid = nullptr;
  if (!ConvertStringSidToSidA(sidText.c_str(), &sid)) return "invalid SID";
  char name[64] = {};
  char domain[64] = {};
  DWORD nameSize = sizeof(name);
  DWORD domainSize = sizeof(domain);
  SID_NAME_USE use{};
  const BOOL found = LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use);
  // Saved before LocalFree, which may set the last error itself.
  const DWORD error = GetLastError();
  LocalFree(sid);
  // The backslash is added even when the domain is empty, so Everyone comes out as "\Everyone".
  return found ? std::string(domain) + "\\" + name : "error " + std::to_string(error);
}

// The SID text and domain of a name, or the error of the look-up, through the size query.
std::string sidOfName(const char* name, SID_NAME_USE* use = nullptr) {
  DWORD sidSize = 0;
  DWORD domainSize = 0;
  SID_NAME_USE found{};
  // With no buffers and zero sizes the call has to fail and fill in the sizes; success here would
  // itself be wrong and is reported as text.
  if (LookupAccountNameA(nullptr, name, nullptr, &sidSize, nullptr, &domainSize, &found))
    return "the size query succeeded";
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return "error " + std::to_string(GetLastError());
  std::vector<BYTE> sid(sidSize);
  std::string domain(domainSize, '\0');
  if (!LookupAccountNameA(nullptr, name, sid.data(), &sidSize, domain.data(), &domainSize, &found))
    return "error " + std::to_string(GetLastError());
  // The size query counts the terminator and the successful call does not: "BUILTIN" is first 8,
  // then 7. A call that left the size unchanged is caught here.
  if (domain.size() != domainSize + 1) return "domain size " + std::to_string(domainSize);
  // Written only on success, so a caller's starting value survives a failed look-up.
  if (use != nullptr) *use = found;
  // c_str() ends the domain at its terminator, which the string itself still contains. An empty
  // domain leaves a trailing space after the SID.
  return sim::sidText(sid.data()) + " " + domain.c_str();
}

// Opens a fresh token on each call, so a change of the configured account shows in the next
// result.
std::string tokenUser() {
  UniqueHandle token;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()));
  DWORD size = 0;
  EXPECT_FALSE(GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  // Eight-byte elements give the buffer the alignment that the pointer in TOKEN_USER needs. The
  // count is rounded up: 28 bytes take 28 / 8 + 1 = 4 elements, or 32 bytes.
  std::vector<std::uint64_t> buffer(size / 8 + 1);
  EXPECT_TRUE(GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size));
  // The SID is turned into text here because it lies in the buffer, which is gone after the
  // return.
  return sim::sidText(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
}

// The outcome of enabling one privilege: "TRUE 0", "TRUE 1300", "FALSE 5", ...
std::string enable(const char* privilege, DWORD access = TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY,
                   DWORD attributes = SE_PRIVILEGE_ENABLED) {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), access, token.put())) return "no token";
  // One entry with an empty LUID, which the look-up on the next line fills in.
  TOKEN_PRIVILEGES privileges{1, {{{0, 0}, attributes}}};
  if (!LookupPrivilegeValueA(nullptr, privilege, &privileges.Privileges[0].Luid)) return "no such privilege";
  // A marker that shows whether the call sets the last error on success too. If it did not, the
  // result would read "TRUE 12345".
  SetLastError(12345);
  const BOOL done = AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr);
  return std::string(done ? "TRUE " : "FALSE ") + std::to_string(GetLastError());
}

class SecurityTest : public ::testing::Test {
 protected:
  // Tests change the computer name, the process account and group members without undoing them, so
  // the next test depends on this reset.
  void SetUp() override { Velun::test::resetSimHost(); }
};

TEST_F(SecurityTest, SidTextsRoundTrip) {
  for (const char* text : {"S-1-5-18", "S-1-5-32-544", "S-1-1-0", "S-1-5-21-1004336348-1177238915-682003330-512"}) {
    const auto bytes = sim::sidFromText(text);
    ASSERT_TRUE(bytes) << text;
    EXPECT_EQ(text, sim::sidText(bytes->data()));
    // The length follows from the number of sub-authorities, 8 + 4 for each: S-1-5-18 has one and
    // takes 12 bytes, S-1-5-32-544 has two and takes 16.
    EXPECT_EQ(bytes->size(), GetLengthSid(const_cast<BYTE*>(bytes->data())));
  }
  // Each text breaks one rule: missing parts, a wrong revision or prefix, a part that is no
  // number, a trailing dash. The last one is 2^32, one more than a 32-bit sub-authority can hold.
  for (const char* bad : {"", "S-1", "S-2-5-18", "S-1-5-x", "X-1-5-18", "S-1-5-18-", "S-1-5-4294967296"}) {
    PSID sid = nullptr;
    EXPECT_FALSE(ConvertStringSidToSidA(bad, &sid)) << bad;
    EXPECT_EQ(ERROR_INVALID_SID, GetLastError()) << bad;
  }
}

TEST_F(SecurityTest, SidsAreBuiltFromAuthorityAndSubAuthorities) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  // The count of 2 decides how many of the eight places are used; the zeros after it do not become
  // part of the SID.
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                       &admins));
  EXPECT_EQ("S-1-5-32-544", sim::sidText(admins));
  EXPECT_EQ(16u, GetLengthSid(admins));
  EXPECT_EQ(2, *GetSidSubAuthorityCount(admins));
  EXPECT_EQ(544u, *GetSidSubAuthority(admins, 1));
  // The authority is six bytes with the highest first, so a small number such as 5 sits in the
  // last one.
  EXPECT_EQ(5, GetSidIdentifierAuthority(admins)->Value[5]);
  PSID copy = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-32-544", &copy));
  // Equality goes by content: the two SIDs were made by different calls and lie in different
  // memory. The next line writes through the returned pointer, which changes the copy in place and
  // must end the equality.
  EXPECT_TRUE(EqualSid(admins, copy));
  *GetSidSubAuthority(copy, 1) = DOMAIN_ALIAS_RID_USERS;
  EXPECT_FALSE(EqualSid(admins, copy));
  // Each SID goes back the way it came: converted ones through LocalFree, those from
  // AllocateAndInitializeSid through FreeSid.
  LocalFree(copy);
  EXPECT_EQ(nullptr, FreeSid(admins));

  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID sid = nullptr;
  // A SID made by this call holds at most eight sub-authorities, so nine are refused.
  EXPECT_FALSE(AllocateAndInitializeSid(&world, 9, 0, 0, 0, 0, 0, 0, 0, 0, &sid));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

// The SID calls that hand out memory fail on request; the narrow conversions rest on the wide.
TEST_F(SecurityTest, SidCallsFailOnRequest) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  // Made before the first fault is set, so that the fault cannot hit this call instead of the one
  // under test.
  PSID system = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system));
  // call names the function the fault is set on, run makes the call. Two entries name the wide
  // function but run the narrow one, so they pass only if the narrow call goes through the wide
  // one.
  const struct {
    const char* call;
    std::function<BOOL()> run;
  } cases[] = {
      {"AllocateAndInitializeSid",
       [&nt] {
         PSID sid = nullptr;
         const BOOL done = AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &sid);
         FreeSid(sid);
         return done;
       }},
      {"ConvertSidToStringSidW",
       [system] {
         LPSTR text = nullptr;
         const BOOL done = ConvertSidToStringSidA(system, &text);
         LocalFree(text);
         return done;
       }},
      {"ConvertStringSidToSidW",
       [] {
         PSID sid = nullptr;
         const BOOL done = ConvertStringSidToSidA("S-1-5-18", &sid);
         LocalFree(sid);
         return done;
       }},
  };
  for (const auto& c : cases) {
    Velun::test::injectFault(c.call, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(c.run()) << c.call;
    // run has already released its memory by now, so the error must also outlast FreeSid and
    // LocalFree.
    EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, GetLastError()) << c.call;
    EXPECT_TRUE(c.run()) << c.call;  // one failure, then the call works again
  }
  FreeSid(system);
}

TEST_F(SecurityTest, AccountsAreLookedUpBySid) {
  sim::setHostFact("ComputerName", "WEB01");
  const std::string machine = sim::hostFact("MachineSid");
  // Relative IDs below the machine SID come from several ranges. 500 and 513 are built in, and
  // Linux users follow at 1000 plus their uid, so root with uid 0 is 1000. 999 lies just below
  // that range, and kFirstLocalRid is free because no local account was added yet. The machine SID
  // alone resolves to the computer name as both domain and account.
  const struct {
    std::string sid;
    std::string account;
  } cases[] = {
      {"S-1-5-18", "NT AUTHORITY\\SYSTEM"},
      {"S-1-5-20", "NT AUTHORITY\\NETWORK SERVICE"},
      {"S-1-5-7", "NT AUTHORITY\\ANONYMOUS LOGON"},
      {"S-1-5-32-544", "BUILTIN\\Administrators"},
      {"S-1-5-32-573", "BUILTIN\\Event Log Readers"},
      {"S-1-1-0", "\\Everyone"},
      {machine, "WEB01\\WEB01"},
      {machine + "-500", "WEB01\\Administrator"},
      {machine + "-513", "WEB01\\None"},
      {machine + "-1000", "WEB01\\root"},
      {machine + "-999", "error " + std::to_string(ERROR_NONE_MAPPED)},
      {machine + "-" + std::to_string(sim::kFirstLocalRid), "error " + std::to_string(ERROR_NONE_MAPPED)},
      {"S-1-5-21-1-2-3-4", "error " + std::to_string(ERROR_NONE_MAPPED)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.account, account(c.sid)) << c.sid;
}

TEST_F(SecurityTest, LookUpReportsTheSizesItNeeds) {
  PSID sid = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA("S-1-5-18", &sid));
  DWORD nameSize = 0;
  DWORD domainSize = 0;
  SID_NAME_USE use{};
  EXPECT_FALSE(LookupAccountSidA(nullptr, sid, nullptr, &nameSize, nullptr, &domainSize, &use));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  EXPECT_EQ(7u, nameSize);     // "SYSTEM" and NUL
  EXPECT_EQ(13u, domainSize);  // "NT AUTHORITY" and NUL
  // The sizes came from the narrow call and fit the wide one too, because these names are plain
  // ASCII and take one unit per character in both.
  std::u16string name(nameSize, u'\0');
  std::u16string domain(domainSize, u'\0');
  ASSERT_TRUE(LookupAccountSidW(nullptr, sid, name.data(), &nameSize, domain.data(), &domainSize, &use));
  // After success the size no longer counts the terminator: 7 went in, 6 came back.
  EXPECT_EQ(6u, nameSize);
  EXPECT_EQ(u"SYSTEM", name.substr(0, nameSize));
  EXPECT_EQ(SidTypeWellKnownGroup, use);
  LocalFree(sid);
}

TEST_F(SecurityTest, AccountsAreLookedUpByName) {
  sim::setHostFact("ComputerName", "WEB01");
  const std::string machine = sim::hostFact("MachineSid");
  // Read from the user database, so the test follows whatever name uid 0 has on the machine it
  // runs on.
  const std::string root = getpwuid(0)->pw_name;
  // expected has the form sidOfName returns, SID, space, domain; Everyone has no domain and so
  // ends in a space. The names cover plain and qualified forms, other case, and a domain given
  // alone.
  const struct {
    std::string name;
    std::string expected;
    SID_NAME_USE use;
  } cases[] = {
      {"Everyone", "S-1-1-0 ", SidTypeWellKnownGroup},
      {"ANONYMOUS LOGON", "S-1-5-7 NT AUTHORITY", SidTypeWellKnownGroup},
      {"nt authority\\system", "S-1-5-18 NT AUTHORITY", SidTypeWellKnownGroup},
      {"BUILTIN\\Administrators", "S-1-5-32-544 BUILTIN", SidTypeAlias},
      {"administrators", "S-1-5-32-544 BUILTIN", SidTypeAlias},
      {"BUILTIN", "S-1-5-32 BUILTIN", SidTypeDomain},
      {"WEB01", machine + " WEB01", SidTypeDomain},
      {"Administrator", machine + "-500 WEB01", SidTypeUser},
      {"web01\\guest", machine + "-501 WEB01", SidTypeUser},
      {root, machine + "-1000 WEB01", SidTypeUser},
      {"OTHER\\Administrator", "error " + std::to_string(ERROR_NONE_MAPPED), SidTypeUnknown},
      {"no such account", "error " + std::to_string(ERROR_NONE_MAPPED), SidTypeUnknown},
  };
  for (const auto& c : cases) {
    // Starts as unknown for each case, because sidOfName leaves it alone on failure and the
    // failing rows expect just that.
    SID_NAME_USE use = SidTypeUnknown;
    EXPECT_EQ(c.expected, sidOfName(c.name.c_str(), &use)) << c.name;
    EXPECT_EQ(c.use, use) << c.name;
  }
}

TEST_F(SecurityTest, AddedAccountsResolveApartFromLinuxUsers) {
  // Users and aliases draw their relative IDs from one sequence starting at kFirstLocalRid, so the
  // alias added second gets the next number.
  const std::string alice = sim::addLocalAccount("alice", SidTypeUser, "a local user");
  const std::string auditors = sim::addLocalAccount("Auditors", SidTypeAlias, "");
  const std::string machine = sim::hostFact("MachineSid");
  EXPECT_EQ(machine + "-" + std::to_string(sim::kFirstLocalRid), alice);
  EXPECT_EQ(machine + "-" + std::to_string(sim::kFirstLocalRid + 1), auditors);
  EXPECT_EQ(sim::hostFact("ComputerName") + "\\alice", account(alice));
  EXPECT_EQ(alice + " " + sim::hostFact("ComputerName"), sidOfName("ALICE"));

  // The per-process answers follow another process's changes.
  sim::removeLocalAccount("alice");
  EXPECT_EQ("error " + std::to_string(ERROR_NONE_MAPPED), account(alice));

  // A name is taken if an added account, a built-in one or a Linux user has it, and the kind asked
  // for decides which error is given. The backslash is refused since it separates domain from name
  // in look-ups.
  const struct {
    const char* name;
    SID_NAME_USE use;
    DWORD error;
  } refused[] = {
      {"Administrator", SidTypeUser, ERROR_USER_EXISTS},
      {"Auditors", SidTypeAlias, ERROR_ALIAS_EXISTS},
      {"Users", SidTypeAlias, ERROR_ALIAS_EXISTS},
      {"root", SidTypeUser, ERROR_USER_EXISTS},
      {"a\\b", SidTypeUser, ERROR_INVALID_PARAMETER},
  };
  for (const auto& r : refused) {
    try {
      sim::addLocalAccount(r.name, r.use, "");
      // Reached only if no exception was thrown, which means the account was accepted.
      ADD_FAILURE() << r.name;
    } catch (const sim::AccountError& e) {
      EXPECT_EQ(r.error, e.code()) << r.name;
    }
  }
}

TEST_F(SecurityTest, ProcessTokenCarriesTheConfiguredAccount) {
  // Without a configured account the process runs as SYSTEM.
  EXPECT_EQ("S-1-5-18", tokenUser());
  sim::setHostFact("ProcessAccount", "S-1-5-20");
  EXPECT_EQ("S-1-5-20", tokenUser());

  UniqueHandle token;
  // Opening without TOKEN_QUERY succeeds; the missing right shows only when the token is asked,
  // and then even the size query is denied instead of reporting a size.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, token.put()));
  DWORD size = 0;
  EXPECT_FALSE(GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
}

TEST_F(SecurityTest, PrivilegesTheAccountLacksAreNotAllAssigned) {
  LUID luid{};
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, "sesecurityprivilege", &luid));
  // SeSecurityPrivilege has the fixed number 8, which the next test uses directly.
  EXPECT_EQ(8u, luid.LowPart);
  EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &luid));
  EXPECT_EQ(ERROR_NO_SUCH_PRIVILEGE, GetLastError());

  const std::string ok = "TRUE " + std::to_string(ERROR_SUCCESS);
  // A missing privilege still makes the call return TRUE; only the last error tells. Code that
  // looks at the return value alone would take the privilege as enabled.
  const std::string notAll = "TRUE " + std::to_string(ERROR_NOT_ALL_ASSIGNED);
  EXPECT_EQ(ok, enable(SE_SECURITY_NAME));
  // A token opened only for queries may not be adjusted, which is a real failure and returns
  // FALSE.
  EXPECT_EQ("FALSE " + std::to_string(ERROR_ACCESS_DENIED), enable(SE_SECURITY_NAME, TOKEN_QUERY));

  // NETWORK SERVICE holds no SeSecurityPrivilege; an administrator group member does.
  sim::setHostFact("ProcessAccount", "S-1-5-20");
  EXPECT_EQ(notAll, enable(SE_SECURITY_NAME));
  // The same account does hold this privilege, so the refusal above concerns the one privilege and
  // not the account.
  EXPECT_EQ(ok, enable(SE_AUDIT_NAME));
  EXPECT_FALSE(IsUserAnAdmin());
  // A plain user starts without the privilege, then gets it in two separate ways: first through
  // the group, then by a direct grant.
  const std::string alice = sim::addLocalAccount("alice", SidTypeUser, "");
  sim::setHostFact("ProcessAccount", alice);
  EXPECT_EQ(notAll, enable(SE_SECURITY_NAME));
  sim::addGroupMember("Administrators", "alice");
  EXPECT_TRUE(IsUserAnAdmin());
  EXPECT_EQ(ok, enable(SE_SECURITY_NAME));
  // Leaves the group before the direct grant; otherwise the success that follows could still come
  // from membership. IsUserAnAdmin turning false confirms it.
  sim::removeGroupMember("Administrators", alice);
  sim::grantPrivilege("alice", "SeSecurityPrivilege");
  EXPECT_EQ(ok, enable(SE_SECURITY_NAME));
  EXPECT_FALSE(IsUserAnAdmin());

  // A fault reaches the agent's path for a missing privilege the way Windows reports one.
  Velun::test::injectFault("AdjustTokenPrivileges", ERROR_NOT_ALL_ASSIGNED);
  // The account holds the privilege at this point, so the result can only come from the fault.
  // This code yields TRUE with the error set, while the access error below yields FALSE.
  EXPECT_EQ(notAll, enable(SE_SECURITY_NAME));
  Velun::test::injectFault("AdjustTokenPrivileges", ERROR_ACCESS_DENIED);
  EXPECT_EQ("FALSE " + std::to_string(ERROR_ACCESS_DENIED), enable(SE_SECURITY_NAME));
}

TEST_F(SecurityTest, AdjustingReportsThePreviousState) {
  UniqueHandle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.put()));
  // Names the privilege by its number, 8 in the low part, without a look-up.
  TOKEN_PRIVILEGES wanted{1, {{{8, 0}, SE_PRIVILEGE_ENABLED}}};
  TOKEN_PRIVILEGES previous{};
  DWORD length = 0;
  // The previous state lists only privileges the call changed, and the buffer has room for the one
  // that is asked for.
  ASSERT_TRUE(AdjustTokenPrivileges(token.get(), FALSE, &wanted, sizeof(previous), &previous, &length));
  EXPECT_EQ(1u, previous.PrivilegeCount);
  EXPECT_EQ(0u, previous.Privileges[0].Attributes);  // it was disabled
  ASSERT_TRUE(AdjustTokenPrivileges(token.get(), FALSE, &wanted, sizeof(previous), &previous, &length));
  EXPECT_EQ(0u, previous.PrivilegeCount);  // nothing changed
  // previous is empty by now, so putting it back changes nothing and the privilege stays enabled,
  // as the check below expects.
  ASSERT_TRUE(AdjustTokenPrivileges(token.get(), FALSE, &previous, 0, nullptr, nullptr));

  // The token lists the privilege as enabled until all are disabled.
  auto enabled = [&token] {
    DWORD size = 0;
    // Expected to fail; it is called only for the size it reports.
    GetTokenInformation(token.get(), TokenPrivileges, nullptr, 0, &size);
    std::vector<std::uint64_t> buffer(size / 8 + 1);
    EXPECT_TRUE(GetTokenInformation(token.get(), TokenPrivileges, buffer.data(), size, &size));
    const auto* list = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (DWORD i = 0; i < list->PrivilegeCount; ++i) {
      // Tests the one bit, since an entry may carry other attribute flags beside it.
      if (list->Privileges[i].Luid.LowPart == 8) return (list->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0;
    }
    return false;
  };
  EXPECT_TRUE(enabled());
  // With TRUE as second argument all privileges are disabled and the new state is ignored, which
  // is why it can be null.
  ASSERT_TRUE(AdjustTokenPrivileges(token.get(), TRUE, nullptr, 0, nullptr, nullptr));
  EXPECT_FALSE(enabled());
}

TEST_F(SecurityTest, TokenGroupsShowAdministratorMembership) {
  // The call's success and the membership are two answers: the return value says the check was
  // made, isMember what it found. The null token stands for the caller's own.
  auto member = [](const char* sidText) {
    PSID sid = nullptr;
    EXPECT_TRUE(ConvertStringSidToSidA(sidText, &sid));
    BOOL isMember = FALSE;
    EXPECT_TRUE(CheckTokenMembership(nullptr, sid, &isMember));
    LocalFree(sid);
    return isMember != FALSE;
  };
  EXPECT_TRUE(IsUserAnAdmin());
  EXPECT_TRUE(member("S-1-5-32-544"));
  EXPECT_TRUE(member("S-1-1-0"));
  EXPECT_TRUE(member("S-1-5-32-545"));  // Users holds Authenticated Users
  // Guests: shows that membership is not simply granted for each built-in group.
  EXPECT_FALSE(member("S-1-5-32-546"));
  // LOCAL SERVICE is no administrator but does belong to the SERVICE group, S-1-5-6, checked last.
  sim::setHostFact("ProcessAccount", "S-1-5-19");
  EXPECT_FALSE(IsUserAnAdmin());
  EXPECT_FALSE(member("S-1-5-32-544"));
  EXPECT_TRUE(member("S-1-5-6"));
}

// A program of another account can neither take over nor squat the agent's named objects.
TEST_F(SecurityTest, NamedObjectsBelongToTheAccountThatMadeThem) {
  // Held until the test ends, so the mutex goes on existing while the process changes accounts.
  UniqueHandle mine(CreateMutexA(nullptr, FALSE, "Global\\VelunTestOwnedLock"));
  ASSERT_TRUE(mine);
  sim::setHostFact("ProcessAccount", "S-1-5-20");
  EXPECT_EQ(nullptr, CreateMutexA(nullptr, FALSE, "Global\\VelunTestOwnedLock"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  // Denied, not reported as missing: the Local and Global prefixes lead to the same object here.
  EXPECT_EQ(nullptr, OpenMutexA(SYNCHRONIZE, FALSE, "Local\\VelunTestOwnedLock"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  // A new name is open to this account, and the object then belongs to it.
  UniqueHandle squatted(CreateEventA(nullptr, TRUE, FALSE, "Global\\VelunTestSquatted"));
  ASSERT_TRUE(squatted);
  sim::setHostFact("ProcessAccount", "");
  // For its owner, creating an existing mutex gives a usable handle and sets ERROR_ALREADY_EXISTS
  // as well, so a handle alone does not mean the object is new.
  UniqueHandle again(CreateMutexA(nullptr, FALSE, "Global\\VelunTestOwnedLock"));
  EXPECT_TRUE(again);
  EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
  // The same rule the other way round: this event was made by the other account, so it is denied
  // here.
  EXPECT_EQ(nullptr, CreateEventA(nullptr, TRUE, FALSE, "Global\\VelunTestSquatted"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
}

TEST_F(SecurityTest, FileOwnerComesFromTheLinuxUser) {
  // Giving a file to another user needs root on Linux, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a file to another user";
  // The process ID in the name keeps runs at the same time apart.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("velun-owner-" + std::to_string(::getpid()));
  // The stream is a temporary and closes at the end of the statement, so the file exists before
  // its owner is changed.
  std::ofstream(file) << "x";
  ASSERT_EQ(0, ::chown(file.c_str(), 65534, 65534));
  sim::setHostFact("ComputerName", "WEB01");
  // Opens the file anew on each call, so the second change of owner is seen.
  auto ownerOf = [&file] {
    // Drive Z: leads to the root of the Linux file system, so an absolute path can simply follow
    // it.
    UniqueHandle handle(CreateFileA(("Z:" + file.string()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // owner points into the descriptor. It has to be turned into text before the descriptor is
    // released, and is not released on its own.
    EXPECT_EQ(ERROR_SUCCESS, GetSecurityInfo(handle.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                             nullptr, nullptr, &descriptor));
    LPSTR text = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidA(owner, &text));
    std::string sid = text;
    LocalFree(text);
    LocalFree(descriptor);
    return sid;
  };
  // A Linux user maps to 1000 plus the uid, here 66534 below the machine SID.
  EXPECT_EQ(sim::hostFact("MachineSid") + "-" + std::to_string(1000 + 65534), ownerOf());
  EXPECT_EQ("WEB01\\nobody", account(ownerOf()));
  ASSERT_EQ(0, ::chown(file.c_str(), 0, 0));
  // Files of uid 0 belong to the Administrators group, not to root's own SID ending in 1000.
  EXPECT_EQ("S-1-5-32-544", ownerOf());
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace win
