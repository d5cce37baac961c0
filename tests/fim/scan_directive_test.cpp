// Scan directive texts: reading, writing back, the checks of both kinds, and the registry path
// filter's derived root and patterns.
#include <gtest/gtest.h>

#include "constants/fim_patterns.h"
#include "fim/file_scan_directive.h"
#include "fim/registry_scan_directive.h"
#include "fim/schedule/schedule.h"
#include "fim_test_support.h"
#include "platform/common/validation_exception.h"

namespace FIM {
namespace {

using test::guid;

std::string checkMessage(const ScanDirective& directive, const std::string& text) {
  try {
    directive.check(text);
    return "";
  } catch (const Velun::ValidationException& error) {
    return error.what();
  }
}

TEST(ScanDirectiveTest, FileTextsReadAndWrittenBack) {
  const std::string current = "type=0,alg=1,criticality=2,5,5,5,7,8,0,0,0,0,schedule=CRON(*/15 9-17 * * 1-5),"
                              "dirfilter=\"C:\\data\",filefilter=\"*.cfg\",exclusions=\"*.tmp\",features=16,state=2,"
                              "uuid=" + guid(1);
  FileScanDirective directive;
  ASSERT_TRUE(directive.parse(current, "5"));
  EXPECT_EQ(directive.uuid, guid(1));
  EXPECT_EQ(directive.state, 2);
  EXPECT_EQ(directive.getCriticality(), (ScanDirective::Criticality{2, 5, 5, 5, 7, 8}));
  EXPECT_EQ(directive.getRootPath(), "C:\\data");
  EXPECT_EQ(directive.getExclusions(), "*.tmp");
  // Case-insensitive matching is always added; the rest of the features stays as read.
  EXPECT_EQ(directive.getFeatures() & 0x50u, 0x50u);
  const std::string written = directive.describe();
  EXPECT_EQ(written.substr(0, written.find(",features=")), current.substr(0, current.find(",features=")));
  FileScanDirective again;
  ASSERT_TRUE(again.parse(written, "5"));
  EXPECT_EQ(again.describe(), written);

  // The older form with one criticality number is written back in the current form.
  const std::string older = "type=0,alg=1,criticality=3,schedule=@midnight,dirfilter=\"C:\\data\",filefilter=\"*\","
                            "exclusions=\"\",features=0,state=1,uuid=" + guid(2);
  FileScanDirective old;
  ASSERT_TRUE(old.parse(older, "5"));
  EXPECT_NE(old.describe().find(",schedule=@midnight,"), std::string::npos);
  EXPECT_NE(old.describe().find(",0,0,0,0,schedule="), std::string::npos);
  EXPECT_EQ(ScanDirective::typeOf(older), 0);

  // A copy shares the schedule and is new.
  const auto copy = again.clone();
  EXPECT_EQ(copy->state, 2);
  EXPECT_EQ(copy->getSchedule(), again.getSchedule());
  EXPECT_EQ(copy->uuid, again.uuid);
}

TEST(ScanDirectiveTest, TextsRefused) {
  struct Case {
    std::string text;
    std::string message;  // of check; parse refuses every one
  };
  // Texts of the older form show each check's own message: a current-form text that fails is
  // reported as not matching the older form, the last one tried.
  const std::string head = "type=0,alg=1,criticality=1,schedule=@hourly,";
  const std::string tail = ",features=0,state=1,uuid=";
  const Case cases[] = {
      {"type=1,alg=1,criticality=1,2,3,4,5,6,0,0,0,0,schedule=@hourly,dirfilter=\"C:\\x\",filefilter=\"*\","
       "exclusions=\"\"" + tail + guid(1),
       "No match to re: " + std::string(Velun::REGEX_FILE_SCAN_DIRECTIVE_SINGLE)},
      {"type=1,alg=1,criticality=1,schedule=@hourly,dirfilter=\"C:\\x\",filefilter=\"*\",exclusions=\"\"" + tail +
           guid(1),
       "Incorrect Scan Directive Type"},
      {head + "dirfilter=\"C:\\x?\",filefilter=\"*\",exclusions=\"\"" + tail + guid(1),
       "dirfilter \"C:\\x?\": Input cannot contain any of '?<>|\"='"},
      {head + "dirfilter=\"C:\\x\",filefilter=\"a\\b\",exclusions=\"\"" + tail + guid(1), "FileFilter"},
      // The uuid names the database file: a path or anything but a GUID is refused.
      {head + "dirfilter=\"C:\\x\",filefilter=\"*\",exclusions=\"\"" + tail + "..\\..\\evil", "Invalid GUID/UUID"},
      {head + "dirfilter=\"C:\\x\",filefilter=\"*\",exclusions=\"\"" + tail + guid(1) + "/x", "Invalid GUID/UUID"},
      {head + "dirfilter=\"C:\\x\",filefilter=\"*\",exclusions=\"\"" + tail + "{" + guid(1) + "}", "Invalid GUID/UUID"},
      {head + "dirfilter=\"C:\\x\",filefilter=\"*\",exclusions=\"\"" + tail + guid(1) + " ", "No match"},
  };
  for (const auto& c : cases) {
    FileScanDirective directive;
    const std::string message = checkMessage(directive, c.text);
    if (c.message == "FileFilter") {
      EXPECT_NE(message.find("The file format you entered is not acceptable"), std::string::npos) << c.text;
    } else {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.text << "\n" << message;
    }
    EXPECT_FALSE(directive.parse(c.text, "5")) << c.text;
  }
  // A schedule that cannot be read passes the check but not parse.
  const std::string unreadable = "type=0,alg=1,criticality=1,2,3,4,5,6,0,0,0,0,schedule=CRON 0 0 * * *,"
                                 "dirfilter=\"C:\\x\",filefilter=\"*\",exclusions=\"\"" + tail + guid(1);
  FileScanDirective directive;
  EXPECT_EQ(checkMessage(directive, unreadable), "");
  EXPECT_FALSE(directive.parse(unreadable, "5"));
  EXPECT_EQ(ScanDirective::algorithmName(7), "Unknown");
}

TEST(ScanDirectiveTest, RegistryPathFilters) {
  struct Case {
    const char* filter;
    const char* root;
    const char* pattern;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {"SOFTWARE\\Microsoft\\Windows", "SOFTWARE\\Microsoft\\Windows", "^SOFTWARE\\\\Microsoft\\\\Windows$", 0},
      {"SOFTWARE\\Policies\\*", "SOFTWARE\\Policies", "^SOFTWARE\\\\Policies\\\\.*$", 0x10},
      {"SOFTWARE\\Run*", "SOFTWARE", "^SOFTWARE\\\\Run.*$", 0},
      {"SOFTWARE\\*Run", "SOFTWARE", "^SOFTWARE$", 0},
      {"SOFTWARE\\*\\Run", "SOFTWARE\\Run", "^SOFTWARE\\\\Run$", 0x08},
      {"*", "", "^.*$", 0x10},
      {"Run*", "", "^\\\\Run.*$", 0},
      {"\\SOFTWARE\\", "SOFTWARE", "^SOFTWARE$", 0},
  };
  for (const auto& c : cases) {
    RegistryScanDirective directive;
    directive.setFilters(win::HKEY_LOCAL_MACHINE, 0, c.filter, "*", "");
    EXPECT_EQ(directive.getRootPath(), c.root) << c.filter;
    EXPECT_EQ(directive.getPathPattern(), c.pattern) << c.filter;
    EXPECT_EQ(directive.getFeatures(), c.bits) << c.filter;
    // No exclusions text, no exclusion: the key's unnamed value is not left out.
    EXPECT_EQ(directive.getExclusionPattern(), "") << c.filter;
  }
}

TEST(ScanDirectiveTest, RegistryTextsReadAndWrittenBack) {
  const std::string text = test::registryDirective("SOFTWARE\\Policies\\*", "*", guid(3), "@midnight", "Temp*", "HKLM");
  RegistryScanDirective directive;
  ASSERT_TRUE(directive.parse(text, "5"));
  EXPECT_EQ(directive.getRootKey(), win::HKEY_LOCAL_MACHINE);
  EXPECT_EQ(directive.getRootPath(), "SOFTWARE\\Policies");
  EXPECT_EQ(directive.getExclusionPattern(), "^Temp.*$");
  // An unknown root key name is read as HKEY_LOCAL_MACHINE and written back so.
  EXPECT_NE(directive.describe().find("regrootkey=\"HKEY_LOCAL_MACHINE\""), std::string::npos);
  EXPECT_NE(directive.describe().find(",features=16,"), std::string::npos);
  RegistryScanDirective again;
  ASSERT_TRUE(again.parse(directive.describe(), "5"));
  EXPECT_EQ(again.describe(), directive.describe());
  // A file text under the registry kind.
  EXPECT_FALSE(RegistryScanDirective().parse(test::fileDirective("C:\\x", "*", guid(4)), "5"));
}

}  // namespace
}  // namespace FIM
