/*
 * Checks the patterns that read file and registry scan directives, each in a form with ten
 * criticality numbers and a form with one. Two builders make directive texts that differ just in
 * the part under test, and every text is tried against all four patterns. A second test looks at
 * the captured fields and at the pattern that reads the type alone.
 */
#include "constants/fim_patterns.h"

#include <gtest/gtest.h>

#include <boost/regex.hpp>
#include <string>
#include <vector>

namespace Velun {
namespace {

// The constants are pattern texts, so each call compiles one. The whole value has to fit, which is
// why a list of eleven numbers is refused and not matched in part.
bool matches(const std::string& pattern, const std::string& value) {
  return boost::regex_match(value, boost::regex(pattern));
}

const std::string kTen = "1,2,3,4,5,6,7,8,9,10";
// The separator stands only between filefilter and exclusions. One extra blank there is enough for
// a refusal, although the schedule field has blanks of its own.
std::string fileDirective(const std::string& criticality, const std::string& separator = ",") {
  return "type=0,alg=1,criticality=" + criticality + ",schedule=0 */6 * * *,dirfilter=\"C:\\data\",filefilter=\"*.*\"" +
         separator + "exclusions=\"\",features=0,state=1,uuid=9f-2";
}
std::string registryDirective(const std::string& criticality) {
  return "type=1,alg=0,criticality=" + criticality +
         ",schedule=@daily,regrootkey=\"HKEY_LOCAL_MACHINE\",pathfilter=\"SOFTWARE\\*\",inclusions=\"*\","
         "exclusions=\"Temp*\",features=0,state=1,uuid=r-1";
}

TEST(FimPatterns, CurrentAndOlderDirectiveForms) {
  struct Case {
    const char* name;
    std::string value;
    // One flag for each pattern; no row sets more than one, so the forms must not overlap.
    bool file, fileSingle, registry, registrySingle;
  };
  const std::vector<Case> cases = {
      {"file, ten numbers", fileDirective(kTen), true, false, false, false},
      {"file, one number", fileDirective("7"), false, true, false, false},
      {"file, nine numbers", fileDirective("1,2,3,4,5,6,7,8,9"), false, false, false, false},
      {"file, eleven numbers", fileDirective(kTen + ",11"), false, false, false, false},
      {"file, space after a comma", fileDirective(kTen, ", "), false, false, false, false},
      {"registry, ten numbers", registryDirective(kTen), false, false, true, false},
      {"registry, one number", registryDirective("3"), false, false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(REGEX_FILE_SCAN_DIRECTIVE, c.value), c.file) << c.name;
    EXPECT_EQ(matches(REGEX_FILE_SCAN_DIRECTIVE_SINGLE, c.value), c.fileSingle) << c.name;
    EXPECT_EQ(matches(REGEX_REGISTRY_SCAN_DIRECTIVE, c.value), c.registry) << c.name;
    EXPECT_EQ(matches(REGEX_REGISTRY_SCAN_DIRECTIVE_SINGLE, c.value), c.registrySingle) << c.name;
  }
}

TEST(FimPatterns, FieldsAndType) {
  boost::smatch match;
  const std::string tricky = "type=0,alg=0,criticality=1,schedule=@hourly,dirfilter=\"a\",filefilter=\"b\",filefilter=\"c\","
                             "exclusions=\"\",features=2,state=0,uuid=u";
  // With filefilter given twice, the dirfilter group runs on to the last place where the rest
  // still fits: group 5 takes both a and b with the key text between them, and group 6 is left
  // with c.
  ASSERT_TRUE(boost::regex_match(tricky, match, boost::regex(REGEX_FILE_SCAN_DIRECTIVE_SINGLE)));
  EXPECT_EQ(match[5].str(), "a\",filefilter=\"b");
  EXPECT_EQ(match[6].str(), "c");

  const boost::regex type(REGEX_SCAN_DIRECTIVE_TYPE);
  const std::string registry = registryDirective(kTen);
  ASSERT_TRUE(boost::regex_match(registry, match, type));
  EXPECT_EQ(match[1].str(), "1");
  const std::string letter = "type=x,alg=0";
  ASSERT_TRUE(boost::regex_match(letter, match, type));
  // The type is captured even when it is not a number, but a comma must follow it.
  EXPECT_EQ(match[1].str(), "x");
  EXPECT_FALSE(boost::regex_match(std::string("type=0;alg=0"), type));
}

}  // namespace
}  // namespace Velun
