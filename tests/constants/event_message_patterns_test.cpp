/*
 * Checks the patterns that take account, domain and process values out of Windows security event
 * texts. Each table row pairs a pattern and a message with the groups expected from it; search()
 * runs the one over the other and the test compares the results. The rows cover both CRLF and LF
 * line ends, empty values, values that contain label text, and messages in which nothing may
 * match.
 */
#include "constants/event_message_patterns.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace Velun {
namespace {

using Groups = std::optional<std::vector<std::string>>;

// Looks for the first match anywhere in the message and returns the capture groups from 1 on,
// since group 0 is the whole match. No match gives nullopt, which is not the same as a match with
// an empty value: "New Process Name:" followed by a line end gives one empty string, a message
// without that label gives nullopt.
Groups search(const boost::regex& pattern, const std::string& message) {
  boost::smatch match;
  if (!boost::regex_search(message, match, pattern)) return std::nullopt;
  std::vector<std::string> groups;
  for (std::size_t i = 1; i < match.size(); ++i) groups.push_back(match[i].str());
  return groups;
}

// The two blanks after NT AUTHORITY matter: the expected domain has none, so a pattern that keeps
// trailing blanks fails. The text has no New Process Name label, which lets it serve as a
// non-matching message too.
const std::string kLogon =
    "An account was successfully logged on.\r\n\r\n"
    "Subject:\r\n"
    "\tSecurity ID:\t\tS-1-5-18\r\n"
    "\tAccount Name:\t\tLOCAL SERVICE\r\n"
    "\tAccount Domain:\t\tNT AUTHORITY  \r\n"
    "\tLogon ID:\t\t0x3E7\r\n";

struct Case {
  const char* name;
  // Refers to the program's own constant, so the regex is made only when the loop dereferences it.
  const Lazy<boost::regex>& pattern;
  std::string message;
  Groups expected;
};

// Label text inside a value must not end it while the real label follows on its own line: "mallory
// Account Domain: FORGED" stays the account name and CORP the domain. With all labels on one line,
// the same labels do separate the values.
TEST(EventMessagePatterns, TakeWholeValuesWithinTheirLines) {
  const std::vector<Case> cases = {
      {"values with spaces stay whole", REGEX_SUBJECT_FIELDS, kLogon,
       std::vector<std::string>{"S-1-5-18", "LOCAL SERVICE", "NT AUTHORITY"}},
      {"resolved security id with a space", REGEX_SUBJECT_FIELDS,
       "Subject:\n Security ID: NT AUTHORITY\\SYSTEM\n Account Name: SYSTEM\n Account Domain: NT AUTHORITY\n",
       std::vector<std::string>{"NT AUTHORITY\\SYSTEM", "SYSTEM", "NT AUTHORITY"}},
      {"empty security id", REGEX_SUBJECT_FIELDS,
       "Subject:\n\tSecurity ID:\t\t\n\tAccount Name:\t\tbob\n\tAccount Domain:\t\tLAB\n",
       std::vector<std::string>{"", "bob", "LAB"}},
      {"empty last value does not take the next line", REGEX_SUBJECT_FIELDS,
       "Subject:\n\tSecurity ID:\tS-1-0-0\n\tAccount Name:\t-\n\tAccount Domain:\t\n\tLogon ID:\t0x0\n",
       std::vector<std::string>{"S-1-0-0", "-", ""}},
      {"a name that reads like the next label stays whole", REGEX_SUBJECT_FIELDS,
       "Subject:\r\n\tSecurity ID:\t\tS-1-5-21-9\r\n\tAccount Name:\t\tmallory Account Domain: FORGED\r\n"
       "\tAccount Domain:\t\tCORP\r\n\tLogon ID:\t\t0x3E7\r\n",
       std::vector<std::string>{"S-1-5-21-9", "mallory Account Domain: FORGED", "CORP"}},
      {"the same in the target block", REGEX_TARGET_SUBJECT_FIELDS,
       "Target Subject:\n\tSecurity ID:\tS-1-0-0\n\tAccount Name:\tx Account Domain: FORGED\n\tAccount Domain:\tLAB\n",
       std::vector<std::string>{"x Account Domain: FORGED", "LAB"}},
      {"labels on one line", REGEX_SUBJECT_FIELDS,
       "Subject: Security ID: S-1-5-18 Account Name: SYSTEM Account Domain: NT AUTHORITY",
       std::vector<std::string>{"S-1-5-18", "SYSTEM", "NT AUTHORITY"}},
      {"target block alone also serves the subject pattern", REGEX_SUBJECT_FIELDS,
       "Target Subject:\n\tSecurity ID:\tS-1-5-21-1\n\tAccount Name:\talice\n\tAccount Domain:\tLAB\n",
       std::vector<std::string>{"S-1-5-21-1", "alice", "LAB"}},
      {"no subject", REGEX_SUBJECT_FIELDS, "Process Information:\n\tNew Process Name:\tC:\\a.exe\n", std::nullopt},
      {"target subject", REGEX_TARGET_SUBJECT_FIELDS,
       "Target Subject:\r\n\tSecurity ID:\t\tS-1-5-21-1\r\n\tAccount Name:\t\tJohn Smith\r\n\tAccount Domain:\t\tLAB\r\n",
       std::vector<std::string>{"John Smith", "LAB"}},
      {"target subject needs its security id line", REGEX_TARGET_SUBJECT_FIELDS,
       "Target Subject:\n\tAccount Name:\talice\n\tAccount Domain:\tLAB\n", std::nullopt},
      {"process path with spaces", REGEX_NEW_PROCESS_NAME,
       "Process Information:\r\n\tNew Process ID:\t\t0x1f4\r\n\tNew Process Name:\tC:\\Program Files\\App\\app one.exe\r\n"
       "\tToken Elevation Type:\t%%1936\r\n",
       std::vector<std::string>{"C:\\Program Files\\App\\app one.exe"}},
      {"process name at the end of the text", REGEX_NEW_PROCESS_NAME, "New Process Name:\tC:\\x.exe",
       std::vector<std::string>{"C:\\x.exe"}},
      {"empty process name", REGEX_NEW_PROCESS_NAME, "New Process Name:\n\tToken Elevation Type:\t1\n",
       std::vector<std::string>{""}},
      {"no process name", REGEX_NEW_PROCESS_NAME, kLogon, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(search(*c.pattern, c.message), c.expected) << c.name;
}

}  // namespace
}  // namespace Velun
