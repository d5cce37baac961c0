#include "win/security.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/sim_host.h"
#include "win/error.h"
#include "win/file.h"
#include "win/handle.h"
#include "win/memory.h"
#include "win/process.h"
#include "win/sim/host_facts.h"
#include "win/sim/sid.h"

namespace {

using namespace win;

class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override { Velun::test::resetSimHost(); }

  // "domain\name" of a SID text, or the error of the look-up.
  static std::string account(const std::string& sidText) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidA(sidText.c_str(), &sid)) return "invalid SID";
    char name[64] = {};
    char domain[64] = {};
    DWORD nameSize = sizeof(name);
    DWORD domainSize = sizeof(domain);
    SID_NAME_USE use{};
    const BOOL found = LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use);
    const DWORD error = GetLastError();
    LocalFree(sid);
    return found ? std::string(domain) + "\\" + name : "error " + std::to_string(error);
  }

  static std::string processAccount() {
    UniqueHandle token;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()));
    DWORD size = 0;
    EXPECT_FALSE(GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    std::vector<std::uint64_t> buffer(size / 8 + 1);
    EXPECT_TRUE(GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size));
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    LPSTR text = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidA(user->User.Sid, &text));
    std::string sid = text;
    LocalFree(text);
    return sid;
  }
};

TEST_F(SecurityTest, SidTextsRoundTrip) {
  for (const char* text : {"S-1-5-18", "S-1-5-32-544", "S-1-1-0", "S-1-5-21-1004336348-1177238915-682003330-512"}) {
    const auto bytes = sim::sidFromText(text);
    ASSERT_TRUE(bytes) << text;
    EXPECT_EQ(text, sim::sidText(bytes->data()));
    EXPECT_EQ(bytes->size(), GetLengthSid(const_cast<BYTE*>(bytes->data())));
  }
  for (const char* bad : {"", "S-1", "S-2-5-18", "S-1-5-x", "X-1-5-18", "S-1-5-18-", "S-1-5-4294967296"}) {
    PSID sid = nullptr;
    EXPECT_FALSE(ConvertStringSidToSidA(bad, &sid)) << bad;
    EXPECT_EQ(ERROR_INVALID_SID, GetLastError()) << bad;
  }
}

TEST_F(SecurityTest, WellKnownAccountsAreLookedUp) {
  EXPECT_EQ("NT AUTHORITY\\SYSTEM", account("S-1-5-18"));
  EXPECT_EQ("NT AUTHORITY\\NETWORK SERVICE", account("S-1-5-20"));
  EXPECT_EQ("BUILTIN\\Administrators", account("S-1-5-32-544"));
  EXPECT_EQ("\\Everyone", account("S-1-1-0"));
  sim::setHostFact("ComputerName", "WEB01");
  EXPECT_EQ("WEB01\\Administrator", account(sim::hostFact("MachineSid") + "-500"));
  EXPECT_EQ("error " + std::to_string(ERROR_NONE_MAPPED), account("S-1-5-21-1-2-3-4"));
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
  std::u16string name(nameSize, u'\0');
  std::u16string domain(domainSize, u'\0');
  ASSERT_TRUE(LookupAccountSidW(nullptr, sid, name.data(), &nameSize, domain.data(), &domainSize, &use));
  EXPECT_EQ(6u, nameSize);
  EXPECT_EQ(u"SYSTEM", name.substr(0, nameSize));
  EXPECT_EQ(SidTypeWellKnownGroup, use);
  LocalFree(sid);
}

TEST_F(SecurityTest, ProcessTokenCarriesTheConfiguredAccount) {
  EXPECT_EQ("S-1-5-18", processAccount());
  sim::setHostFact("ProcessAccount", "S-1-5-20");
  EXPECT_EQ("S-1-5-20", processAccount());

  UniqueHandle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, token.put()));
  DWORD size = 0;
  EXPECT_FALSE(GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
}

TEST_F(SecurityTest, FileOwnerComesFromTheLinuxUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a file to another user";
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("velun-owner-" + std::to_string(::getpid()));
  std::ofstream(file) << "x";
  ASSERT_EQ(0, ::chown(file.c_str(), 65534, 65534));
  sim::setHostFact("ComputerName", "WEB01");
  auto ownerOf = [&file] {
    UniqueHandle handle(CreateFileA(("Z:" + file.string()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, GetSecurityInfo(handle.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                             nullptr, nullptr, &descriptor));
    LPSTR text = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidA(owner, &text));
    std::string sid = text;
    LocalFree(text);
    LocalFree(descriptor);
    return sid;
  };
  EXPECT_EQ(sim::hostFact("MachineSid") + "-" + std::to_string(1000 + 65534), ownerOf());
  EXPECT_EQ("WEB01\\nobody", account(ownerOf()));
  ASSERT_EQ(0, ::chown(file.c_str(), 0, 0));
  EXPECT_EQ("S-1-5-32-544", ownerOf());
  std::filesystem::remove(file);
}

TEST_F(SecurityTest, AccessListsAreNotKeptYet) {
  UniqueHandle handle(CreateFileA("Z:\\etc\\hostname", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(handle);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL sacl = nullptr;
  EXPECT_EQ(ERROR_NOT_SUPPORTED, GetSecurityInfo(handle.get(), SE_FILE_OBJECT, SACL_SECURITY_INFORMATION, nullptr,
                                                 nullptr, nullptr, &sacl, &descriptor));
}

}  // namespace
