/*
 * Checks the spelling of settings and registry names and the test for adapter addresses to skip.
 * It also gives out the address of a constant as this file sees it, for comparison in another test
 * file.
 */
#include "constants/settings_names.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace Velun {

// Seen from another test file, to show the program holds one instance of a constant.
const std::string* sectionConfigInSettingsNamesTest() { return &SECTION_CONFIG; }

namespace {

// Names with a number are put together from parts, so a change to one part shows up here:
// "Destination", "1" and "Host" give Destination1Host.
TEST(SettingsNames, TextsWithUnusualSpellingAndComposedNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {KEY_FILE_CHECK_PAST, "filecheckpast"},
      {KEY_CLIENT_NAME, "Clientname"},
      {KEY_SYSLOG_TAG_TERMINATOR, "SyslogTAGTerminator"},
      {KEY_SYSLOG_DYNAMIC_CRITIC, "SyslogDynamicCritic"},
      {KEY_DESTINATION + "1" + KEY_HOST, "Destination1Host"},
      {KEY_VDQ + "1" + KEY_VDQ_PORT, "VDQ1Port"},
      {REGPATH_MAKER, "SOFTWARE\\Kovarent"},
      {REGPATH_POLICIES_MAKER, "SOFTWARE\\Policies\\Kovarent"},
      {REGPATH_SUPER_GROUP_POLICY, "SOFTWARE\\Policies\\Kovarent\\Super Group Policy"},
      {REGPATH_SUPER_GROUP_POLICY_5, "SOFTWARE\\Policies\\Kovarent\\Super Group Policy\\5.0.0.0"},
      {REGPATH_MAKER + "\\AuditService-" + REGPATH_REMOTE_SUFFIX, "SOFTWARE\\Kovarent\\AuditService-Remote"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

TEST(SettingsNames, SkippedAdapterAddressesAreTestedNumerically) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},     {"127.200.3.4", true},  {"169.254.0.1", true},
      {"169.254.255.255", true}, {"0.0.0.0", true},    {"169.5.1.1", false},
      {"169.255.0.1", false},  {"10.127.0.1", false},  {"192.168.1.20", false},
      {"1.0.0.0", false},      {"", false},            {"localhost", false},
      {"fe80::1", false},
  };
  for (const auto& [address, skipped] : cases) {
    EXPECT_EQ(isSkippedAdapterAddress(address), skipped) << address;
  }
}

}  // namespace
}  // namespace Velun
