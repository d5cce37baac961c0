/*
 * Checks how an output format is read from settings and described as text: delimiters become a
 * kind number, type names and numbers convert both ways, and the text form is assembled from the
 * type and its fields. Unknown type numbers fall back to a default, while unknown names throw. The
 * tests share no state.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "destinations/output_format.h"

namespace Velun {
namespace {

TEST(OutputFormat, Delimiters) {
  struct Case {
    std::string given;
    std::int32_t kind;
    std::string delimiter;
  };
  // Kinds 0 to 3 are the built-in delimiters and 4 is custom text. The doubled backslashes make
  // literal input: the five characters \x009 are recognised as a tab, but the two characters \t
  // are kept as custom text. An empty delimiter counts as custom too.
  const Case cases[] = {{"\t", 0, "\t"},   {"\\x009", 0, "\t"}, {"\\t", 4, "\\t"}, {",", 1, ","},
                        {"|", 2, "|"},     {" ", 3, " "},       {"\\x020", 3, " "}, {"", 4, ""},
                        {";;", 4, ";;"}};
  for (const auto& c : cases) {
    OutputFormat f;
    f.setDelimiter(c.given);
    EXPECT_EQ(f.delimiterKind, c.kind) << c.given;
    EXPECT_EQ(f.getDelimiter(), c.delimiter) << c.given;
  }
  OutputFormat f;
  f.setDelimiter("##");
  f.setDelimiter(",");
  EXPECT_EQ(f.getDelimiter(), ",");
  EXPECT_EQ(f.customDelimiter, "##") << "the old custom text stays stored";
}

TEST(OutputFormat, TypeNames) {
  EXPECT_EQ(formatTypeFromString("syslog_alt"), OutputFormat::SYSLOG_ALT);
  EXPECT_EQ(formatTypeFromString("Velun_V2"), OutputFormat::VELUN_V2);
  EXPECT_EQ(formatTypeFromString("JSON"), OutputFormat::JSON);
  try {
    formatTypeFromString("SYSLOG ");
    FAIL() << "a trailing space is refused";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Unknown Format String:SYSLOG ");
  }
  // Each number from 0 to 7 must survive the trip to its name and back. Outside that range nothing
  // throws: 42 is named VELUN, and toFormatType turns -1 and 8 into 0.
  for (std::int32_t type = 0; type <= 7; ++type) EXPECT_EQ(formatTypeFromString(formatTypeToString(type)), type);
  EXPECT_EQ(formatTypeToString(42), "VELUN");
  EXPECT_EQ(toFormatType(-1), 0);
  EXPECT_EQ(toFormatType(8), 0);
  EXPECT_EQ(toFormatType(5), 5);
}

TEST(OutputFormat, TextForm) {
  OutputFormat f;
  EXPECT_EQ(f.toString(), "VELUN:v0");
  f.type = OutputFormat::VELUN_V2;
  EXPECT_EQ(f.toString(), "VELUN_V2:v0");
  f.type = OutputFormat::SYSLOG;
  f.syslogFacility = 16;
  EXPECT_EQ(f.toString(), "SYSLOG::facility:16(Local0)");
  f.type = OutputFormat::SYSLOG_ALT;
  EXPECT_EQ(f.toString(), "SYSLOG_ALT::facility:16(Local0)");
  f.type = OutputFormat::SYSLOG_5424;
  EXPECT_EQ(f.toString(), "SYSLOG_5424::facility:16(Local0)");
  f.type = OutputFormat::JSON;
  // No name exists for facility 12, so the JSON text throws. The facility stays 12 for the LEEF
  // and CEF checks below, which pass because their texts do not use it.
  f.syslogFacility = 12;
  EXPECT_THROW(f.toString(), std::out_of_range);
  f.type = OutputFormat::LEEF;
  EXPECT_EQ(f.toString(), "LEEF:Version:(1.0):DeviceVendor:(Kovarent):DeviceProduct:():DeviceVersion:():");
  f.type = OutputFormat::CEF;
  EXPECT_EQ(f.toString(), "CEF:Version:(0):DeviceVendor:(Kovarent):DeviceProduct:():DeviceVersion:():");
  f.type = 11;
  EXPECT_EQ(f.toString(), "");

  OutputFormat a, b;
  b.checksum = true;
  b.setDelimiter(",");
  EXPECT_EQ(a.toString(), b.toString()) << "the text form leaves delimiter and checksum out";
  // The identity has to differ where the text form does not, so the text form cannot stand in for
  // it when two formats are compared.
  EXPECT_NE(a.renderingIdentity(), b.renderingIdentity());
}

TEST(OutputFormat, NameTables) {
  const auto facilities = syslogFacilityNames();
  EXPECT_EQ(facilities.size(), 20u);
  EXPECT_EQ(facilities.count(12), 0u);
  EXPECT_EQ(facilities.at(10), "Authpriv");
  EXPECT_EQ(facilities.at(23), "Local7");
  const auto priorities = syslogPriorityNames();
  EXPECT_EQ(priorities.at(6), "Information");
  EXPECT_EQ(priorities.at(8), "DYNAMIC");
}

}  // namespace
}  // namespace Velun
