// A failed logon whose user name holds TABs, shaped to read as a successful logon on another host
// to a collector that splits at TAB, through the whole agent to rsyslog in each TAB-delimited
// format: one line with the fields of a plain record, the user name whole with blanks for TABs.
// The same with the other delimiters a destination may have ("|", ",", a blank, a text of its
// own): a user name holding the destination's delimiter adds no field.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../destinations/peers.h"
#include "agent_harness.h"
#include "sequence_check.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

// The name only labels failures; the number is what the destination's settings receive as its
// format.
struct FieldsFormat {
  const char* name;
  unsigned number;
};
// The order matters: the format at index i belongs to destination i + 1 and to the receiver at
// index i, and the checks at the end pair them by that index.
const FieldsFormat kFieldsFormats[] = {{"VELUN", 0}, {"SYSLOG", 1}, {"SYSLOG_ALT", 2}, {"SYSLOG_5424", 5}};

// Serves both the waiting, where an empty result means that the record has not arrived yet, and
// the checks, which count and read the lines found.
std::vector<std::string> fieldsLinesWith(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> found;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
               [&text](const std::string& line) { return line.find(text) != std::string::npos; });
  return found;
}

// Counts separators and adds one, so empty fields count too: "a\t\tb" has three fields, and a line
// without a TAB has one.
std::size_t fieldCount(const std::string& line) { return std::count(line.begin(), line.end(), '\t') + 1; }

TEST(RoadFields, AUserNameWithTabsAddsNoFieldInTheTabDelimitedFormats) {
  AgentHost host;
  ASSERT_TRUE(host.cacheOnDriveC());
  // Failed logons of the Security log, any user.
  std::vector<AgentHost::LocalValue> values{
      {"Config", "Audit", "dword", "1"},
      {"Objective", "Objective1", "sz", "0,4,4,4,0,1,0,0,0,0\t8\t32\t4625\t**\t0\t*\t0\t0\t*\t0\t0"}};
  std::vector<std::unique_ptr<test::Rsyslog>> rsyslogs;
  for (const auto& format : kFieldsFormats) {
    rsyslogs.push_back(std::make_unique<test::Rsyslog>(test::Rsyslog::TCP));
    ASSERT_TRUE(rsyslogs.back()->ready()) << format.name;
    // Taken after the push, so that destinations are numbered from 1 while the receivers' index
    // starts at 0.
    const unsigned n = static_cast<unsigned>(rsyslogs.size());
    for (auto&& v : AgentHost::destinationValues(n, rsyslogs.back()->port(), 1, format.number)) values.push_back(v);
  }
  // Every destination goes into one list that is set before the agent starts, so a single run of
  // the agent serves all formats with the same records.
  ASSERT_TRUE(host.setLocal(values));

  AgentProcess agent(host, {"-c"});
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  // True only when each receiver holds a line with the text: one format arriving early must not
  // end the wait for the others.
  auto reachedAll = [&](const std::string& text) {
    return std::all_of(rsyslogs.begin(), rsyslogs.end(),
                       [&text](const auto& rsyslog) { return !fieldsLinesWith(rsyslog->lines(), text).empty(); });
  };
  // A plain failed logon first: its lines give each format's field count.
  const std::string plain = "10.0.0.9";
  // The probe may be written more than once before all receivers show it, so the checks below ask
  // only for at least one plain line and take the first.
  ASSERT_TRUE(test::probeUntilSeen(
      [&] {
        return host.tool({"evt", "template", "Microsoft-Windows-Security-Auditing", "4625", "--write",
                          "TargetDomainName=", "IpAddress=" + plain})
                   .exitCode == 0;
      },
      [&] { return reachedAll(plain); }))
      << agent.log();
  // Three TABs: left as they are, they would give the line three fields more than a plain record
  // has. The address differs from the probe's, so that the two kinds of line can be told apart.
  const std::string forged = "evil\tN/A\tSuccess Audit\tDC01";
  const auto written = host.tool({"evt", "template", "Microsoft-Windows-Security-Auditing", "4625", "--write",
                                  "TargetUserName=" + forged, "TargetDomainName=", "IpAddress=10.1.2.3"});
  ASSERT_EQ(written.exitCode, 0) << written.err;
  ASSERT_TRUE(test::waitUntil([&] { return reachedAll("10.1.2.3"); }, 10s)) << agent.log();

  for (std::size_t i = 0; i < rsyslogs.size(); ++i) {
    SCOPED_TRACE(kFieldsFormats[i].name);
    const auto lines = rsyslogs[i]->lines();
    const auto plainLines = fieldsLinesWith(lines, plain);
    const auto forgedLines = fieldsLinesWith(lines, "10.1.2.3");
    ASSERT_FALSE(plainLines.empty());
    // This record was written once, unlike the probe, so a second line would be a repeat.
    ASSERT_EQ(forgedLines.size(), 1u);
    const std::string& line = forgedLines.front();
    // Compared with a plain line of the same receiver, not with a fixed number, since the count
    // may differ from format to format.
    EXPECT_EQ(fieldCount(line), fieldCount(plainLines.front())) << line;
    // The TABs on both sides show that the whole name, with blanks inside, stands in a single
    // field.
    EXPECT_NE(line.find("\tevil N/A Success Audit DC01\t"), std::string::npos) << line;
    // The record's real outcome must still have its own field beside the "Success Audit" within
    // the name.
    EXPECT_NE(line.find("\tFailure Audit\t"), std::string::npos) << line;
  }
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
}

// The fields of a line as a collector splitting at the delimiter from the left finds them.
std::vector<std::string> fieldsSplitAt(const std::string& line, const std::string& delimiter) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  // The search goes on behind the delimiter just found, so matches never overlap: "a:::b" split at
  // "::" gives "a" and ":b". The delimiter must not be empty, or the start would never move.
  for (std::size_t at = line.find(delimiter); at != std::string::npos; at = line.find(delimiter, start)) {
    fields.push_back(line.substr(start, at - start));
    start = at + delimiter.size();
  }
  // What follows the last delimiter is a field even when empty, so n delimiters always give n + 1
  // fields.
  fields.push_back(line.substr(start));
  return fields;
}

// One user name holds all four delimiters, and each destination may change only its own. That
// shows both that the delimiter is replaced and that the other characters are left alone.
TEST(RoadFields, AUserNameHoldingTheDelimiterAddsNoFieldWhateverTheDelimiter) {
  struct Destination {
    const char* delimiter;  // as the registry holds it
    const char* text;       // as it stands in the line
    FieldsFormat format;
    const char* user;  // the forged user name as its field shows it
  };
  // The expected names differ by delimiter: "|" and "," become a blank, a blank becomes "_", and
  // of "::" only the first colon becomes a blank, which is enough to break the delimiter up. The
  // doubled backslash makes the registry text start with a real backslash instead of a C++ escape.
  const Destination destinations[] = {
      {"|", "|", {"VELUN", 0}, "evil N/A,Success Audit::DC01 x"},
      {",", ",", {"SYSLOG", 1}, "evil|N/A Success Audit::DC01 x"},
      {"\\x020", " ", {"SYSLOG_ALT", 2}, "evil|N/A,Success_Audit::DC01_x"},
      {"::", "::", {"SYSLOG_5424", 5}, "evil|N/A,Success Audit :DC01 x"},
  };
  AgentHost host;
  ASSERT_TRUE(host.cacheOnDriveC());
  std::vector<AgentHost::LocalValue> values{
      {"Config", "Audit", "dword", "1"},
      {"Objective", "Objective1", "sz", "0,4,4,4,0,1,0,0,0,0\t8\t32\t4625\t**\t0\t*\t0\t0\t*\t0\t0"}};
  std::vector<std::unique_ptr<test::Rsyslog>> rsyslogs;
  for (const auto& destination : destinations) {
    rsyslogs.push_back(std::make_unique<test::Rsyslog>(test::Rsyslog::TCP));
    ASSERT_TRUE(rsyslogs.back()->ready()) << destination.format.name;
    const unsigned n = static_cast<unsigned>(rsyslogs.size());
    for (auto&& v : AgentHost::destinationValues(n, rsyslogs.back()->port(), 1, destination.format.number)) {
      values.push_back(v);
    }
    // Uses the same n as the destination's other values, so that port, format and delimiter belong
    // to one destination.
    values.push_back({"Network", "Destination" + std::to_string(n) + "Delimiter", "sz", destination.delimiter});
  }
  ASSERT_TRUE(host.setLocal(values));

  AgentProcess agent(host, {"-c"});
  ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
  auto reachedAll = [&](const std::string& text) {
    return std::all_of(rsyslogs.begin(), rsyslogs.end(),
                       [&text](const auto& rsyslog) { return !fieldsLinesWith(rsyslog->lines(), text).empty(); });
  };
  const std::string plain = "10.0.0.9";
  ASSERT_TRUE(test::probeUntilSeen(
      [&] {
        return host.tool({"evt", "template", "Microsoft-Windows-Security-Auditing", "4625", "--write",
                          "TargetDomainName=", "IpAddress=" + plain})
                   .exitCode == 0;
      },
      [&] { return reachedAll(plain); }))
      << agent.log();
  const auto written = host.tool({"evt", "template", "Microsoft-Windows-Security-Auditing", "4625", "--write",
                                  "TargetUserName=evil|N/A,Success Audit::DC01 x", "TargetDomainName=",
                                  "IpAddress=10.1.2.3"});
  ASSERT_EQ(written.exitCode, 0) << written.err;
  ASSERT_TRUE(test::waitUntil([&] { return reachedAll("10.1.2.3"); }, 10s)) << agent.log();
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();

  for (std::size_t i = 0; i < rsyslogs.size(); ++i) {
    const auto& destination = destinations[i];
    SCOPED_TRACE(std::string(destination.format.name) + " delimiter '" + destination.text + "'");
    const auto lines = rsyslogs[i]->lines();
    const auto plainLines = fieldsLinesWith(lines, plain);
    const auto forgedLines = fieldsLinesWith(lines, "10.1.2.3");
    ASSERT_FALSE(plainLines.empty());
    ASSERT_EQ(forgedLines.size(), 1u);
    // Splits at the delimiter as it stands in the line, not at its registry form, which differs
    // for the blank.
    const auto fields = fieldsSplitAt(forgedLines.front(), destination.text);
    EXPECT_EQ(fields.size(), fieldsSplitAt(plainLines.front(), destination.text).size()) << forgedLines.front();
    // An equal count alone could hide a name that was cut or altered, so one field must match the
    // expected name exactly.
    EXPECT_NE(std::find(fields.begin(), fields.end(), destination.user), fields.end()) << forgedLines.front();
  }
}

}  // namespace
}  // namespace Velun::e2e
