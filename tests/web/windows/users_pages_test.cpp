/*
 * Checks the account and group reports of the Windows site, which runs here over a simulated host.
 * A test puts accounts, domain facts and directory entries into that host, builds the site,
 * requests a path and compares the tab-separated text it gets back. The simulated state lives
 * outside the site, so it survives a rebuild with buildWindows, while the fixture's SetUp resets
 * it. Faults go in after the site is built, so that they strike the request and not the
 * construction. DomainGroupsTest adds a prepared domain, and the tests near the end call the SID
 * helpers directly, without a page.
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win/com.h"
#include "win/dc_locator.h"
#include "win/error.h"
#include "win/sim/accounts/accounts.h"
#include "win/sim/accounts/domain.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/host_facts.h"
#include "win/sim/security/sid.h"
#include "windows_site_fixture.h"

namespace Velun::test {
namespace {

// Expected lines take their SIDs and the computer name from the simulated host itself, so the
// tests hold whatever values it hands out.
class UsersPagesTest : public WindowsPageTest {
 protected:
  static std::string sidOf(const char* name) { return win::sim::accountSidOf(name); }
  static std::string computer() { return win::sim::hostFact("ComputerName"); }
};

TEST_F(UsersPagesTest, PageLinksEveryReportInANewTab) {
  buildWindows();
  const reply page = get("/UsersAndMembers");
  EXPECT_EQ(200, page.status);
  // rfind with position 0 yields 0 just when the text begins with the prefix, so a charset after
  // the media type is accepted. The same idiom checks the first line of a report further down.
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
  // The tab, the carriage return and the line feed are replaced one for one, so
  // "first\tline\r\nsecond" is expected as "first line  second", with two blanks before the last
  // word. Left in, they would split the account's line into extra fields or lines.
  win::sim::addLocalAccount("alice", win::SidTypeUser, "first\tline\r\nsecond");
  win::sim::addLocalAccount("bob", win::SidTypeUser, "");
  struct Case {
    const char* maxAgeFact;
    const char* maxAge;
  };
  // With the empty fact the host's default of 3628800 seconds applies, which is 42 days of 86400
  // seconds. 4294967295 has all 32 bits set, and the report has to print it as -1 and not as a
  // large positive number.
  for (const Case& c : {Case{"", "3628800"}, Case{"4294967295", "-1"}}) {
    SCOPED_TRACE(c.maxAge);
    win::sim::setHostFact("MaxPasswordAge", c.maxAgeFact);
    buildWindows();
    const reply report = get("/LocalUsers");
    EXPECT_EQ(200, report.status);
    EXPECT_EQ(0u, report.contentType.rfind("text/plain", 0)) << report.contentType;
    // The four numbers that end an account's line. The second is the maximum password age and the
    // fourth the last logon, 0 here because no logon was set for these accounts.
    const std::string numbers = std::string("\t0:") + c.maxAge + ":-1:0\n";
    // The whole report is compared, so order counts: built-in accounts first, then added ones in
    // the order they were added. A disabled account has one more field, ACCOUNTDISABLE, between
    // its SID and the numbers.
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
  // A group can be a member too. It is listed under its own authority, BUILTIN, while alice gets
  // the computer's name.
  win::sim::addGroupMember("Auditors", "Administrators");
  buildWindows();
  const reply report = get("/LocalGroupMembers");
  EXPECT_EQ(200, report.status);
  EXPECT_EQ(0u, report.contentType.rfind("text/plain", 0)) << report.contentType;
  // The leading newline ties a match to the start of a line, and one is put before the report so
  // that its first line can match as well. An empty comment shows as "-", an empty member list as
  // nothing after the tab, and unlike in the user report a tab inside a comment is kept.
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
    // A new site and an empty cookie for each path: the reason found on the front page then comes
    // from this request and not from the one before.
    buildWindows();
    const reply report = get(path);
    EXPECT_EQ("/", location(report));
    EXPECT_NE(std::string::npos, get("/").content.find("No domain controller could be found for this domain."));
  }
}

TEST_F(UsersPagesTest, DomainReportsOnADomainController) {
  // The host now acts as a domain controller, which is what lets the two reports answer here where
  // the previous test is sent back to the front page.
  win::sim::setHostFact("ProductType", "2");
  win::sim::addLocalAccount("alice", win::SidTypeUser, "");
  win::sim::addLocalAccount("bob", win::SidTypeUser, "");
  win::sim::addGroupMember("None", "alice");
  win::sim::addGroupMember("None", "bob");
  buildWindows();
  // A controller given no domain (velun-host domain) has the workgroup's name as its flat name.
  const std::string server = "SERVER: WORKGROUP\n";
  // Without a directory the user report ends after the server line.
  EXPECT_EQ(server, get("/DomainUsers").content);
  const reply groups = get("/DomainGroupMembers");
  EXPECT_EQ(0u, groups.contentType.rfind("text/plain", 0)) << groups.contentType;
  EXPECT_EQ(server + "None\tOrdinary users\talice,bob\n", groups.content);

  // The group listing is refused after the server line has been written, so that line stays in
  // front of the message. The message has no newline at its end, and the comparison is exact.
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

TEST_F(UsersPagesTest, DomainUsersTakeTheLatestLogonOfEveryController) {
  win::sim::setDomain("CORP", "corp.example.test");
  for (const char* dc : {"dc1.corp.example.test", "dc2.corp.example.test", "dc3.corp.example.test"})
    win::sim::addDomainController(dc);
  win::sim::setDomainMixed(1);
  for (const char* user : {"alice", "bob", "carol"}) win::sim::addLocalAccount(user, win::SidTypeUser, "");
  // Controllers keep their own logon times, and the report has to take the largest: of 1000, 5000
  // and 2000 it shows 5000 for alice. Carol is known to the first controller alone and bob to
  // none, so 700 and 0 are expected for them in every case below, whichever controllers can be
  // reached.
  win::sim::setDomainLastLogon("dc1.corp.example.test", "alice", 1000);
  win::sim::setDomainLastLogon("dc2.corp.example.test", "alice", 5000);
  win::sim::setDomainLastLogon("dc3.corp.example.test", "alice", 2000);
  win::sim::setDomainLastLogon("dc1.corp.example.test", "carol", 700);
  // File time counts steps of 100 nanoseconds from 1601, while the report shows seconds from 1970.
  // A stamp of epoch + 9000 * 10000000 therefore reads as 9000, directly comparable with the
  // controllers' times.
  constexpr std::uint64_t epoch = 116444736000000000;  // 1970 in file time
  struct Case {
    const char* label;
    win::sim::Fault fault;
    std::uint64_t directoryStamp;  // alice's lastLogonTimestamp (0: none)
    const char* alice;             // alice's last logon as the report shows it
  };
  // The last number of a fault is how many matching calls pass before it strikes: with 1,
  // DsGetDcNextW delivers the first controller and then fails, which leaves alice at 1000. The
  // directory's stamp counts only when it is later, so 9000 beats 5000 but 4000 does not.
  const Case cases[] = {
      {"every controller", {}, 0, "5000"},
      {"the directory's later time", {}, epoch + 9000 * 10000000ull, "9000"},
      {"the directory's earlier time", {}, epoch + 4000 * 10000000ull, "5000"},
      // A search the directory refuses leaves the controllers' time.
      {"search refused", {0, "IDirectorySearch::ExecuteSearch", "", 0x80070005, 0, 0}, epoch + 9000 * 10000000ull,
       "5000"},
      // The enumeration fails after the first controller: the set keeps what it found.
      {"listing stops", {0, "DsGetDcNextW", "", win::ERROR_NOT_ENOUGH_MEMORY, 1, 1}, 0, "1000"},
      // No controller located: the primary controller's own time.
      {"no locator", {0, "DsGetDcNameW", "", win::ERROR_NO_SUCH_DOMAIN, 1, 0}, 0, "1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The hosts' accounts stay as they are between cases, but alice's directory entry is given
    // again. The third case can expect 5000 only if the new stamp of 4000 takes over from the 9000
    // of the case before.
    win::sim::addDirectoryUser({"alice", "CN=Alice", c.directoryStamp, {}});
    buildWindows();
    // The first three cases carry a default Fault, whose empty operation means that nothing is to
    // fail.
    if (!c.fault.operation.empty()) win::sim::addFault(c.fault);
    const reply report = get("/DomainUsers");
    EXPECT_EQ(200, report.status);
    const std::string& text = report.content;
    EXPECT_EQ(0u, text.rfind("SERVER: CORP\n", 0)) << text;
    for (const std::string& line : {"\nalice\t ()\t" + sidOf("alice") + "\t0:3628800:-1:" + c.alice + "\n",
                                    "\nbob\t ()\t" + sidOf("bob") + "\t0:3628800:-1:0\n",
                                    "\ncarol\t ()\t" + sidOf("carol") + "\t0:3628800:-1:700\n",
                                    "\nGuest\t (Built-in account for guest access to the computer/domain)\t" +
                                        sidOf("Guest") + "\tACCOUNTDISABLE\t0:3628800:-1:0\n"}) {
      EXPECT_NE(std::string::npos, text.find(line)) << line << text;
    }
    win::sim::clearFaults();
  }
  // The role cannot be read: the line names the primary controller.
  win::sim::addFault({0, "DsRoleGetPrimaryDomainInformation", "", win::ERROR_ACCESS_DENIED, 1, 0});
  EXPECT_EQ(0u, get("/DomainUsers").content.rfind("SERVER: \\\\DC1\n", 0));
  win::sim::clearFaults();
  // A name with filter characters is looked up as itself: only then does the directory answer.
  win::sim::addLocalAccount("pat(1)", win::SidTypeUser, "");
  // Parentheses have a meaning of their own in an LDAP filter, so the name must be escaped there.
  // No controller has a logon for this user, which makes the directory the sole source of the
  // 7000.
  win::sim::addDirectoryUser({"pat(1)", "CN=Pat", epoch + 7000 * 10000000ull, {}});
  EXPECT_NE(std::string::npos,
            get("/DomainUsers").content.find("\npat(1)\t ()\t" + sidOf("pat(1)") + "\t0:3628800:-1:7000\n"));
  // No directory: the server line alone.
  win::sim::setDomainDirectory(false);
  EXPECT_EQ("SERVER: CORP\n", get("/DomainUsers").content);
}

class DomainGroupsTest : public UsersPagesTest {
 protected:
  void SetUp() override {
    // The base SetUp resets the simulated host, so it has to run before the domain is filled in;
    // called later, it would wipe these entries.
    UsersPagesTest::SetUp();
    win::sim::setDomain("CORP", "corp.example.test");
    win::sim::addDomainController("dc1.corp.example.test");
    win::sim::addLocalAccount("alice", win::SidTypeUser, "");
    win::sim::addGroupMember("None", "alice");
    win::sim::addDirectoryGroup({"Auditors", "They read the logs"});
    win::sim::addDirectoryGroup({"Readers", ""});
    // The directory holds group membership as SIDs, and the report has to turn them back into
    // names.
    win::sim::addDirectoryUser({"alice", "CN=Alice Example", 0, {sidOf("Administrators"), sidOf("Users")}});
    win::sim::addDirectoryUser({"bob", "CN=Bob", 0, {sidOf("Users")}});
    buildWindows();
  }
  void TearDown() override {
    win::sim::clearFaults();
    // The last mixed-mode case leaves the version at 4. The empty value brings back the default.
    win::sim::setHostFact("MajorVersion", "");
    UsersPagesTest::TearDown();
  }
  // What the directory method prints for the entries above: an empty description becomes "-", and
  // users appear under their common name without the "CN=".
  static constexpr const char* groupLines = "Auditors\tThey read the logs\nReaders\t-\n";
  static constexpr const char* userLines = "Alice Example\tAdministrators,Users\nBob\tUsers\n";
};

// The directory method is used only if the attribute reads exactly 0, a directory answers and the
// version is not 4. In the other cases the network method lists the group "None" with its members.
// The two outputs share just the server line, so the text shows which method ran.
TEST_F(DomainGroupsTest, MixedModeChoosesTheMethod) {
  struct Case {
    const char* label;
    int ntMixedDomain;  // -1: not set
    bool directory;
    const char* majorVersion;  // "": the default
    std::string expected;
  };
  const std::string network = "SERVER: CORP\nNone\tOrdinary users\talice\n";
  const Case cases[] = {
      {"native domain reads 0", 0, true, "", std::string("SERVER: CORP\n") + groupLines + "\n-\n\n" + userLines},
      {"mixed domain reads 1", 1, true, "", network},
      {"attribute not set", -1, true, "", network},
      {"no directory", 0, false, "", network},
      // Version 4 systems have no directory to ask.
      {"version 4", 0, true, "4", network},
  };
  // SetUp built the site once and it serves all the cases, so the choice must be made anew on each
  // request and not remembered from the first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    win::sim::setDomainMixed(c.ntMixedDomain);
    win::sim::setDomainDirectory(c.directory);
    win::sim::setHostFact("MajorVersion", c.majorVersion);
    const reply report = get("/DomainGroupMembers");
    EXPECT_EQ(0u, report.contentType.rfind("text/plain", 0)) << report.contentType;
    EXPECT_EQ(c.expected, report.content);
  }
}

// No call sets the mixed flag here, so the cases rely on a newly set domain reading as native;
// otherwise the network method would answer and the directory faults would go unnoticed. The text
// in a fault narrows it to calls with that argument, which is how the group search can fail while
// the user search works.
TEST_F(DomainGroupsTest, DirectoryMethodFailures) {
  struct Case {
    const char* label;
    win::sim::Fault fault;
    std::string expected;
  };
  const std::string server = "SERVER: CORP\n";
  const Case cases[] = {
      // The group search is refused: no group lines, the users still follow the separator.
      {"group search refused",
       {0, "IDirectorySearch::ExecuteSearch", "(&(objectCategory=group))", 0x80070005, 0, 0},
       server + "\n-\n\n" + userLines},
      {"user search refused",
       {0, "IDirectorySearch::ExecuteSearch", "(&(objectCategory=person)(objectClass=user))", 0x80070005, 0, 0},
       server + groupLines + "\n-\n\n"},
      // Loading a user's token groups fails: the listing ends there.
      {"token groups not loaded", {0, "IADs::GetInfoEx", "", 0x80070005, 0, 0}, server + groupLines + "\n-\n\n"},
      // The naming context cannot be read (after the mixed-mode check): groups and users skipped.
      {"no naming context", {0, "IADs::Get", "defaultNamingContext", 0x80070005, 0, 1}, server + "\n-\n\n"},
      // The root cannot be opened (after the mixed-mode check): the server line alone.
      {"no root", {0, "ADsOpenObject", "LDAP://rootDSE", 0x8007203A, 0, 1}, server},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    win::sim::addFault(c.fault);
    EXPECT_EQ(c.expected, get("/DomainGroupMembers").content);
    win::sim::clearFaults();
  }
}

TEST_F(DomainGroupsTest, SidBytesAndNames) {
  const auto administrators = win::sim::sidFromText(sidOf("Administrators"));
  ASSERT_TRUE(administrators);
  EXPECT_EQ("Administrators", WindowsVelunAgentWebSite::SidToName(administrators->data()));
  const auto unknown = win::sim::sidFromText("S-1-5-21-1-2-3-4242");
  // An unknown SID gives an empty name and no error.
  EXPECT_EQ("", WindowsVelunAgentWebSite::SidToName(unknown->data()));

  struct Case {
    const char* label;
    win::VARTYPE type;
    win::ULONG elements;
    bool copied;
  };
  // An array is copied if it holds bytes and has between 1 and 16384 of them. The rows sit on both
  // edges: 0 and 16385 are refused, 16384 is still accepted.
  const Case cases[] = {{"a SID", win::VT_UI1, 16, true},      {"no bytes", win::VT_UI1, 0, false},
                        {"too many", win::VT_UI1, 16385, false}, {"the most", win::VT_UI1, 16384, true},
                        {"not bytes", win::VT_I4, 4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    win::VariantHolder value;
    value.value.vt = win::VT_ARRAY | c.type;
    value.value.parray = win::SafeArrayCreateVector(c.type, 0, c.elements);
    ASSERT_NE(nullptr, value.value.parray);
    // Marking the last element lets the check below prove that the copy reaches the end of the
    // array and does not merely report the right size.
    if (c.type == win::VT_UI1 && c.elements > 0) static_cast<std::uint8_t*>(value.value.parray->pvData)[c.elements - 1] = 7;
    std::uint8_t* bytes = nullptr;
    std::uint32_t size = 0;
    EXPECT_EQ(c.copied ? win::S_OK : win::E_FAIL, WindowsVelunAgentWebSite::VarToBytes(&value.value, &bytes, &size));
    EXPECT_EQ(c.copied ? c.elements : 0u, size);
    if (c.copied) {
      EXPECT_EQ(7, bytes[size - 1]);
    }
    // The copied bytes belong to the caller, who releases them with free. A pointer that is still
    // null needs no special case.
    std::free(bytes);
  }
  std::uint32_t size = 0;
  std::uint8_t* bytes = nullptr;
  win::VariantHolder empty;
  EXPECT_EQ(win::E_FAIL, WindowsVelunAgentWebSite::VarToBytes(&empty.value, &bytes, &size));
  EXPECT_EQ(win::E_FAIL, WindowsVelunAgentWebSite::VarToBytes(nullptr, &bytes, &size));
}

TEST_F(DomainGroupsTest, LongGroupListsStayOneLine) {
  std::string expected = "Bob\t";
  std::vector<std::string> sids;
  // Names run from 100 to 159, so all have 189 characters: 9 in front and 180 times g. With 59
  // commas and the four characters of "Bob\t" the line comes to 11403, well above the 10240
  // checked below.
  for (int i = 0; i < 60; ++i) {
    const std::string name = "Group " + std::to_string(100 + i) + std::string(180, 'g');
    sids.push_back(win::sim::addLocalAccount(name, win::SidTypeAlias, ""));
    expected += (i == 0 ? "" : ",") + name;
  }
  win::sim::addDirectoryUser({"bob", "CN=Bob", 0, sids});
  const std::string report = get("/DomainGroupMembers").content;
  const std::size_t start = report.find("Bob\t");
  ASSERT_NE(std::string::npos, start) << report;
  EXPECT_GT(expected.size(), 10240u);
  // substr runs to the end of the report, so Bob's line must be complete, unbroken and the last
  // one.
  EXPECT_EQ(expected + "\n", report.substr(start));
}

TEST_F(UsersPagesTest, SidOfAnAccount) {
  win::sim::addLocalAccount("alice", win::SidTypeUser, "");
  struct Case {
    const char* account;
    std::uint32_t size;
    bool found;
    std::string text;
  };
  // The size includes the terminating zero. With 4, "Unknown" is cut to "Unk"; with 8 it just
  // fits, while alice's SID does not and gives way to it. The upper-case row shows that names are
  // matched without regard to case.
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
    // The buffer starts with other text, so a call that fails without writing anything would be
    // noticed.
    char text[256] = "untouched";
    std::uint32_t size = c.size;
    EXPECT_EQ(c.found, WindowsVelunAgentWebSite::GetUserSid(c.account, text, &size));
    EXPECT_EQ(c.text, std::string(text));
  }
}

}  // namespace
}  // namespace Velun::test
