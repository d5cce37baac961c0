// The audit policy, the security of objects and the accounts as velun-host, auditpol.exe and a
// program on the host see them: each a process of its own on this test's host root.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/child_process.h"
#include "host_tool.h"
#include "../support/sim_host.h"
#include "win/acl.h"
#include "win/audit_policy.h"
#include "win/error.h"
#include "win/handle.h"
#include "win/memory.h"
#include "win/process.h"
#include "win/registry.h"
#include "win/security.h"
#include "win/sim/host/host_facts.h"
#include "win/sim/host/host_root.h"
#include "win/sim/security/sid.h"

// Inside namespace win, so the file can share a unity batch without a using-directive.
namespace win {
namespace {
using Velun::test::ProcessResult;
using Velun::test::hostTool;

// Checks that the audit policy, the SACLs and the accounts are one state, whether it is changed by
// this process through the Windows calls, by velun-host or by auditpol.exe. Each test makes a
// change on one side and reads it on another: contains looks for a whole line in the tool's
// output, and setting asks the API for one subcategory. The order within a test matters, because a
// change of policy, privileges or process account stays in force for the steps after it.
// enableSecurityPrivilege comes before this process writes audit policy or a SACL, since Windows
// demands that privilege for both.
constexpr GUID kFileSystem = {0x0cce921d, 0x69ae, 0x11d9, {0xbe, 0xd3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}};
constexpr GUID kRegistry = {0x0cce921e, 0x69ae, 0x11d9, {0xbe, 0xd3, 0x50, 0x50, 0x54, 0x50, 0x30, 0x30}};

// Matches whole lines only. The newline put before the text lets its first line match too: "b" is
// found in "a\nb\n" but not in "a\nbc\n".
bool contains(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Enables SeSecurityPrivilege; the error AdjustTokenPrivileges leaves.
DWORD enableSecurityPrivilege() {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.put())) return GetLastError();
  TOKEN_PRIVILEGES privileges{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
  // Fills in the LUID that the initializer above left at zero.
  LookupPrivilegeValueA(nullptr, SE_SECURITY_NAME, &privileges.Privileges[0].Luid);
  if (!AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr)) return GetLastError();
  // AdjustTokenPrivileges also returns TRUE when the account does not hold the privilege and then
  // leaves ERROR_NOT_ALL_ASSIGNED, so the last error decides even after success.
  return GetLastError();
}

ULONG setting(const GUID& subcategory) {
  PAUDIT_POLICY_INFORMATION policy = nullptr;
  // 99 lies outside the combinations of audit flags, so a failed query cannot pass for a setting.
  if (!AuditQuerySystemPolicy(&subcategory, 1, &policy)) return 99;
  // Copied out first, because AuditFree releases the memory that policy points to.
  const ULONG value = policy->AuditingInformation;
  AuditFree(policy);
  return value;
}

// auditpol.exe run the way the agent runs it: the C runtime's spawn with an argument vector.
int auditpol(const char* subcategory, const char* success, const char* failure) {
  // The quotes are part of the argument: _spawnv joins its arguments with spaces and does not
  // quote them, so a name such as "file system" would otherwise fall apart into two.
  const std::string argument = std::string("/subcategory:\"") + subcategory + "\"";
  const char* const argv[] = {"C:\\Windows\\system32\\auditpol.exe", "/set", argument.c_str(), success, failure,
                              nullptr};
  // With _P_WAIT the call returns the exit code of the finished program.
  return static_cast<int>(_spawnv(_P_WAIT, "C:\\Windows\\system32\\auditpol.exe", argv));
}

class SecurityCommandsTest : public ::testing::Test {
 protected:
  // The variable is set in this process's environment, from which the programs it starts inherit
  // it.
  void SetUp() override {
    Velun::test::resetSimHost();
    ::setenv("VELUN_HOST_TOOL", VELUN_HOST_PROGRAM, 1);
  }
};

TEST_F(SecurityCommandsTest, AuditPolicyIsOneStateForTheCallsAuditpolAndTheTool) {
  ASSERT_EQ(ERROR_SUCCESS, enableSecurityPrivilege());
  AUDIT_POLICY_INFORMATION entry{kFileSystem, POLICY_AUDIT_EVENT_SUCCESS, {}};
  ASSERT_TRUE(AuditSetSystemPolicy(&entry, 1));
  EXPECT_TRUE(contains(hostTool({"audit", "show"}).out, "Object Access\tFile System\tSuccess"));

  // auditpol keeps the outcome it is not told about and changes the one it is.
  EXPECT_EQ(0, auditpol("Registry", "/success:enable", "/failure:disable"));
  EXPECT_EQ(POLICY_AUDIT_EVENT_SUCCESS, setting(kRegistry));
  // The name is given in lower case and must still find File System, whose setting turns from
  // success to failure.
  EXPECT_EQ(0, auditpol("file system", "/success:disable", "/failure:enable"));
  EXPECT_EQ(POLICY_AUDIT_EVENT_FAILURE, setting(kFileSystem));
  const ProcessResult shown = hostTool({"audit", "show"});
  EXPECT_TRUE(contains(shown.out, "Object Access\tRegistry\tSuccess"));
  EXPECT_TRUE(contains(shown.out, "Object Access\tFile System\tFailure"));

  // The tool's classic write reaches the API's query, and the subcategories.
  ASSERT_EQ(0, hostTool({"audit", "classic", "ObjectAccess", "5"}).exitCode);
  EXPECT_TRUE(contains(hostTool({"audit", "show"}).out, "2\tObjectAccess\tSuccess"));
  // File System stood at failure, so success here shows that the category write replaced the
  // setting of its subcategory.
  EXPECT_EQ(POLICY_AUDIT_EVENT_SUCCESS, setting(kFileSystem));

  // An unknown subcategory, an account without the privilege and an injected fault each end
  // auditpol with an error and change nothing.
  EXPECT_EQ(87, auditpol("No Such Thing", "/success:enable", "/failure:enable"));
  ASSERT_EQ(0, hostTool({"fault", "add", "AuditSetSystemPolicy", "--error", "5"}).exitCode);
  // The error of the injected fault comes back as auditpol's exit code.
  EXPECT_EQ(5, auditpol("Registry", "/success:disable", "/failure:disable"));
  ASSERT_EQ(0, hostTool({"host", "set", "ProcessAccount", "S-1-5-20"}).exitCode);
  // An exit status keeps only the low eight bits: 1314, the error for a privilege not held,
  // arrives as 1314 - 5 * 256 = 34.
  EXPECT_EQ(1314 & 0xFF, auditpol("Registry", "/success:disable", "/failure:disable"));
  ASSERT_EQ(0, hostTool({"host", "set", "ProcessAccount", ""}).exitCode);
  // Registry was at success before the two refused calls, and either of them would have switched
  // it off.
  EXPECT_EQ(POLICY_AUDIT_EVENT_SUCCESS, setting(kRegistry));
}

TEST_F(SecurityCommandsTest, SaclsWrittenByOneProcessAreReadByAnother) {
  const auto folder = win::sim::driveCRoot() / "Audited";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "secret.txt") << "x";
  ASSERT_EQ(ERROR_SUCCESS, enableSecurityPrivilege());

  PSID everyone = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA("S-1-1-0", &everyone));
  // Eight DWORDs give 32 aligned bytes. The ACL needs 28 of them: 8 for its header and 20 for one
  // ACE, made of a 4-byte header, a 4-byte mask and the 12-byte SID of Everyone.
  std::vector<DWORD> buffer(8);
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  ASSERT_TRUE(InitializeAcl(acl, 28, ACL_REVISION));
  ASSERT_TRUE(AddAuditAccessAceEx(acl, ACL_REVISION, CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE,
                                  ACCESS_SYSTEM_SECURITY | WRITE_DAC | SYNCHRONIZE, everyone, TRUE, TRUE));
  // The ACE holds its own copy of the SID, so the converted one can go.
  LocalFree(everyone);
  // A writable array, because the call takes the object name as a non-const pointer.
  char16_t name[] = u"C:\\Audited\\secret.txt";
  ASSERT_EQ(ERROR_SUCCESS,
            SetNamedSecurityInfoW(name, SE_FILE_OBJECT, SACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, acl));
  const ProcessResult shown = hostTool({"acl", "show", "C:\\Audited\\secret.txt"});
  EXPECT_EQ(0, shown.exitCode) << shown.err;
  // The mask is 0x01000000 | 0x00100000 | 0x00040000 for system security, synchronize and write
  // DAC; the two inherit flags 2 and 1 give 0x03.
  EXPECT_TRUE(contains(shown.out, "SACL\tAUDIT\tEveryone\tS-1-1-0\t0x01140000\t0x03\tsuccess,failure")) << shown.out;
  EXPECT_TRUE(contains(shown.out, "Owner\tBUILTIN\\Administrators\tS-1-5-32-544")) << shown.out;

  // And the other way: the tool adds an entry to a key, this process reads it.
  UniqueHkey key;
  // The key has to exist before the tool can add an entry to it.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Audited", 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, key.put(), nullptr));
  // The mask 0x10000000 is GENERIC_ALL and the flag 2 is CONTAINER_INHERIT_ACE, as checked on the
  // ACE below.
  const ProcessResult added =
      hostTool({"acl", "add-audit", "HKLM\\SOFTWARE\\Audited", "ANONYMOUS LOGON", "0x10000000", "2", "failure"});
  ASSERT_EQ(0, added.exitCode) << added.err;
  PACL sacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // This call names the hive MACHINE where the tool takes HKLM. The returned sacl points into
  // descriptor, so only descriptor is freed, and only after the last read of the ACE.
  ASSERT_EQ(ERROR_SUCCESS, GetNamedSecurityInfoW(u"MACHINE\\SOFTWARE\\Audited", SE_REGISTRY_KEY,
                                                 SACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, &sacl,
                                                 &descriptor));
  ASSERT_NE(nullptr, sacl);
  ASSERT_EQ(1, sacl->AceCount);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(sacl, 0, &ace));
  const auto* audit = static_cast<const SYSTEM_AUDIT_ACE*>(ace);
  EXPECT_EQ(SYSTEM_AUDIT_ACE_TYPE, audit->Header.AceType);
  EXPECT_EQ(FAILED_ACCESS_ACE_FLAG | CONTAINER_INHERIT_ACE, audit->Header.AceFlags);
  EXPECT_EQ(GENERIC_ALL, audit->Mask);
  // The SID lies inside the ACE from SidStart on, so the field's address is the SID. S-1-5-7 is
  // the ANONYMOUS LOGON named to the tool.
  EXPECT_EQ("S-1-5-7", win::sim::sidText(const_cast<DWORD*>(&audit->SidStart)));
  LocalFree(descriptor);
  EXPECT_EQ(1, hostTool({"acl", "show", "C:\\Audited\\missing.txt"}).exitCode);
}

TEST_F(SecurityCommandsTest, AccountsAddedByTheToolReachARunningProgram) {
  const ProcessResult added = hostTool({"account", "add-user", "auditor", "reads the logs"});
  ASSERT_EQ(0, added.exitCode) << added.err;
  // The first line of the output is the new account's SID.
  const std::string sidText = added.out.substr(0, added.out.find('\n'));
  PSID sid = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidA(sidText.c_str(), &sid));
  char name[64] = {};
  char domain[64] = {};
  DWORD nameSize = sizeof(name);
  DWORD domainSize = sizeof(domain);
  SID_NAME_USE use{};
  ASSERT_TRUE(LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use));
  EXPECT_EQ("auditor", std::string(name));
  EXPECT_EQ(SidTypeUser, use);

  // A program running as the account holds what the tool grants, once granted.
  ASSERT_EQ(0, hostTool({"host", "set", "ProcessAccount", sidText}).exitCode);
  // The account lacks the privilege until the grant below. Each call opens the process token
  // again, so the same running process then succeeds.
  EXPECT_EQ(ERROR_NOT_ALL_ASSIGNED, enableSecurityPrivilege());
  ASSERT_EQ(0, hostTool({"account", "grant", "auditor", "SeSecurityPrivilege"}).exitCode);
  EXPECT_EQ(ERROR_SUCCESS, enableSecurityPrivilege());
  EXPECT_FALSE(IsUserAnAdmin());
  ASSERT_EQ(0, hostTool({"account", "add-member", "Administrators", "auditor"}).exitCode);
  EXPECT_TRUE(IsUserAnAdmin());
  const ProcessResult shown = hostTool({"account", "show", "auditor"});
  EXPECT_TRUE(contains(shown.out, "Group\tS-1-5-32-544\tBUILTIN\\Administrators")) << shown.out;
  EXPECT_TRUE(contains(shown.out, "Privilege\tSeSecurityPrivilege")) << shown.out;

  ASSERT_EQ(0, hostTool({"account", "remove", "auditor"}).exitCode);
  // The earlier lookup overwrote both sizes with the lengths it returned, so they are set back to
  // the capacities.
  nameSize = sizeof(name);
  domainSize = sizeof(domain);
  EXPECT_FALSE(LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use));
  EXPECT_EQ(ERROR_NONE_MAPPED, GetLastError());
  // The built-in Administrator cannot be removed, unlike the added account.
  EXPECT_EQ(1, hostTool({"account", "remove", "Administrator"}).exitCode);
  LocalFree(sid);
}

}  // namespace
}  // namespace win
