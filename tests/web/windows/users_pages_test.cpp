#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win/error.h"
#include "win/sim/accounts.h"
#include "win/sim/faults.h"
#include "win/sim/host_facts.h"
#include "windows_site_fixture.h"

namespace Velun::test {
namespace {

class UsersPagesTest : public WindowsPageTest {
 protected:
  static std::string sidOf(const char* name) { return win::sim::accountSidOf(name); }
  static std::string computer() { return win::sim::hostFact("ComputerName"); }
};

TEST_F(UsersPagesTest, PageLinksEveryReportInANewTab) {
  buildWindows();
  const reply page = get("/UsersAndMembers");
  EXPECT_EQ(200, page.status);
  EXPECT_EQ(0u, page.contentType.rfind("text/html", 0));
  for (const char* text :
       {"<h1><i class=\"fa fa-fw fa-chevron-right\"></i> Users and Members</h1>",
        "Retrieve local and domain users, groups and group membership from accounts local to the host.",
        "<a href=\"/LocalUsers\" target=\"_blank\"><i class=\"fa fa-fw fa-external-link\"></i> Local Users</a>",
        "<a href=\"/DomainUsers\" target=\"_blank\">", "<a href=\"/LocalGroupMembers\" target=\"_blank\">",
        "<a href=\"/DomainGroupMembers\" target=\"_blank\">", "<a href=\"/general\">General Configuration</a>"}) {
    EXPECT_NE(std::string::npos, page.content.find(text)) << text;
  }
}

TEST_F(UsersPagesTest, LocalUsersReportOneLinePerAccount) {
  win::sim::addLocalAccount("alice", win::SidTypeUser, "first\tline\r\nsecond");
  win::sim::addLocalAccount("bob", win::SidTypeUser, "");
  struct Case {
    const char* maxAgeFact;
    const char* maxAge;
  };
  for (const Case& c : {Case{"", "3628800"}, Case{"4294967295", "-1"}}) {
    SCOPED_TRACE(c.maxAge);
    win::sim::setHostFact("MaxPasswordAge", c.maxAgeFact);
    buildWindows();
    const reply report = get("/LocalUsers");
    EXPECT_EQ(200, report.status);
    EXPECT_EQ(0u, report.contentType.rfind("text/plain", 0)) << report.contentType;
    const std::string numbers = std::string("\t0:") + c.maxAge + ":-1:0\n";
    const std::string expected =
        "Administrator\t (Built-in account for administering the computer/domain)\t" + sidOf("Administrator") + numbers +
        "Guest\t (Built-in account for guest access to the computer/domain)\t" + sidOf("Guest") + "\tACCOUNTDISABLE" +
        numbers + "DefaultAccount\t (A user account managed by the system.)\t" + sidOf("DefaultAccount") +
        "\tACCOUNTDISABLE" + numbers + "WDAGUtilityAccount\t (A user account managed and used by the system.)\t" +
        sidOf("WDAGUtilityAccount") + "\tACCOUNTDISABLE" + numbers +
        // Breaks in a comment become blanks; no comment leaves the parentheses empty.
        "alice\t (first line  second)\t" + sidOf("alice") + numbers + "bob\t ()\t" + sidOf("bob") + numbers;
    EXPECT_EQ(expected, report.content);
  }
}

TEST_F(UsersPagesTest, LocalGroupsWithTheirMembers) {
  win::sim::addLocalAccount("alice", win::SidTypeUser, "");
  win::sim::addLocalAccount("Auditors", win::SidTypeAlias, "They read\tthe logs");
  win::sim::addLocalAccount("Empty group", win::SidTypeAlias, "");
  win::sim::addGroupMember("Auditors", "alice");
  win::sim::addGroupMember("Auditors", "Administrators");
  buildWindows();
  const reply report = get("/LocalGroupMembers");
  EXPECT_EQ(200, report.status);
  EXPECT_EQ(0u, report.contentType.rfind("text/plain", 0)) << report.contentType;
  for (const std::string& line :
       {"\nAdministrators\t-\t" + computer() + "\\Administrator\n",
        "\nAuditors\tThey read\tthe logs\t" + computer() + "\\alice,BUILTIN\\Administrators\n",
        std::string("\nEmpty group\t-\t\n")}) {
    EXPECT_NE(std::string::npos, ("\n" + report.content).find(line)) << line << report.content;
  }
}

TEST_F(UsersPagesTest, DomainReportsOutsideADomainGoBackWithTheReason) {
  for (const char* path : {"/DomainUsers", "/DomainGroupMembers"}) {
    SCOPED_TRACE(path);
    buildWindows();
    const reply report = get(path);
    EXPECT_EQ("/", location(report));
    EXPECT_NE(std::string::npos, get("/").content.find("No domain controller could be found for this domain."));
  }
}

TEST_F(UsersPagesTest, DomainReportsOnADomainController) {
  win::sim::setHostFact("ProductType", "2");
  win::sim::addLocalAccount("alice", win::SidTypeUser, "");
  win::sim::addLocalAccount("bob", win::SidTypeUser, "");
  win::sim::addGroupMember("None", "alice");
  win::sim::addGroupMember("None", "bob");
  buildWindows();
  const std::string server = "SERVER: \\\\" + computer() + "\n";
  // The accounts come from the directory, which this host does not have: the server alone.
  EXPECT_EQ(server, get("/DomainUsers").content);
  const reply groups = get("/DomainGroupMembers");
  EXPECT_EQ(0u, groups.contentType.rfind("text/plain", 0)) << groups.contentType;
  EXPECT_EQ(server + "None\tOrdinary users\talice,bob\n", groups.content);

  win::sim::Fault refused;
  refused.operation = "NetQueryDisplayInformation";
  refused.error = win::ERROR_ACCESS_DENIED;
  win::sim::addFault(refused);
  EXPECT_EQ(server +
                "Access Denied. Cannot query domain groups while VELUN is running with the privileges of the local "
                "administrator",
            get("/DomainGroupMembers").content);
  win::sim::clearFaults();
}

TEST_F(UsersPagesTest, SidOfAnAccount) {
  win::sim::addLocalAccount("alice", win::SidTypeUser, "");
  struct Case {
    const char* account;
    std::uint32_t size;
    bool found;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"alice", 256, true, sidOf("alice")},
      {"ALICE", 256, true, sidOf("alice")},
      {"no such account", 256, false, "Unknown"},
      {nullptr, 256, false, "Unknown"},
      {"no such account", 4, false, "Unk"},
      // Found, but the text does not fit: the account still counts as found.
      {"alice", 8, true, "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char text[256] = "untouched";
    std::uint32_t size = c.size;
    EXPECT_EQ(c.found, WindowsVelunAgentWebSite::GetUserSid(c.account, text, &size));
    EXPECT_EQ(c.text, std::string(text));
  }
}

}  // namespace
}  // namespace Velun::test
