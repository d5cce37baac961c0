// velun-host domain, run as its own process on this test's host root.
#include <gtest/gtest.h>

#include <string>

#include "../support/sim_host.h"
#include "host_tool.h"
#include "win/sim/accounts/accounts.h"
#include "win/sim/accounts/domain.h"

namespace {

using Velun::test::ProcessResult;
using Velun::test::hostTool;

// The tool's changes stay on the host root after its process ends, so the reset on both sides
// keeps a domain from reaching another test.
class DomainCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { Velun::test::resetSimHost(); }
  void TearDown() override { Velun::test::resetSimHost(); }
};

// The order matters: "set" comes first because a controller is refused while there is no domain,
// as the next test checks.
TEST_F(DomainCommandsTest, SetsUpADomainThatTheHostSees) {
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"domain", "set", "CORP", "corp.example.test"},
        {"domain", "controller", "dc1.corp.example.test"},
        {"domain", "controller", "dc2.corp.example.test"},
        {"domain", "logon", "dc2.corp.example.test", "alice", "5000"},
        {"domain", "mixed", "1"},
        {"domain", "directory", "off"},
        {"domain", "user", "alice", "CN=Alice Example", "133000000000000000", "Administrators"},
        {"domain", "group", "Auditors", "They read the logs"}}) {
    const ProcessResult result = hostTool(command);
    // Stops at the first failed command, since the later ones build on it, and names its
    // subcommand.
    ASSERT_EQ(0, result.exitCode) << command[1] << ": " << result.err;
  }
  // Read in the test's own process, which shows that what the tool wrote reaches other processes
  // on the same root.
  const auto domain = win::sim::domainInfo();
  ASSERT_TRUE(domain);
  EXPECT_EQ("CORP", domain->flatName);
  EXPECT_EQ("corp.example.test", domain->dnsName);
  EXPECT_FALSE(domain->directory);
  EXPECT_EQ(1, domain->mixedDomain);
  EXPECT_EQ((std::vector<std::string>{"dc1.corp.example.test", "dc2.corp.example.test"}), win::sim::domainControllers());
  EXPECT_EQ(5000u, win::sim::domainLastLogon("dc2.corp.example.test", "alice"));
  // The group given as "Administrators" is shown as S-1-5-32-544, its well-known SID.
  const ProcessResult shown = hostTool({"domain", "show"});
  EXPECT_EQ("Flat\tCORP\nDns\tcorp.example.test\nDirectory\toff\nntMixedDomain\t1\n"
            "Controller\tdc1.corp.example.test\nController\tdc2.corp.example.test\n"
            "User\talice\tCN=Alice Example\t133000000000000000\tS-1-5-32-544\n"
            "Group\tAuditors\tThey read the logs\n",
            shown.out);

  EXPECT_EQ(0, hostTool({"domain", "leave"}).exitCode);
  EXPECT_EQ("Workgroup\n", hostTool({"domain", "show"}).out);
}

// In these cases 1 means a well-formed command that was refused, such as a 27-character flat name
// where NetBIOS allows 15, and 2 a wrong command line: a missing argument, a value out of range or
// an unknown subcommand.
TEST_F(DomainCommandsTest, RefusesWhatADomainCannotHold) {
  struct Case {
    std::vector<std::string> command;
    int exitCode;
  };
  const Case cases[] = {
      {{"domain", "controller", "dc1.corp.example.test"}, 1},  // no domain yet
      {{"domain", "set", "A_NAME_TOO_LONG_FOR_NETBIOS", "corp.example.test"}, 1},
      {{"domain", "set", "CORP", "corp..example"}, 1},
      {{"domain", "set", "CORP"}, 2},
      {{"domain", "mixed", "2"}, 2},
      {{"domain", "frobnicate"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[1]);
    EXPECT_EQ(c.exitCode, hostTool(c.command).exitCode);
  }
  // None of the refused commands may leave a partly set domain behind.
  EXPECT_FALSE(win::sim::domainInfo());
}

}  // namespace
