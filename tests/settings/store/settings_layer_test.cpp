// The layer operations the schema hooks use to check, correct and accept values.
#include "settings/store/settings_layer.h"

#include <gtest/gtest.h>

#include "../../support/log_capture.h"
#include "settings/store/settings.h"
#include "platform/common/validatable.h"
#include "platform/common/validation_exception.h"
#include "settings_test_support.h"

namespace Velun {
namespace {

using test::DigitsValidator;
using test::FakeSource;
using test::makeTree;

class SettingsLayerTest : public ::testing::Test {
 protected:
  // Every layer shares the same defaults, so the tests differ only in tree, source and flags.
  // strict makes a failed network check throw, and recordErrors makes failed checks show up in
  // configErrors().
  SettingsLayer layer(const boost::property_tree::ptree& tree, SettingsSource* source, bool strict = false,
                      bool recordErrors = false) {
    return SettingsLayer(defaults, tree, source, strict, recordErrors);
  }

  boost::property_tree::ptree defaults = makeTree({{"Network", "Port", "6161"}, {"Config", "Level", "3"}});
  // The number after the tree decides whether the source can be written: 1 for yes, 0 for no.
  FakeSource writable{{}, 1};
  FakeSource readOnly{{}, 0};
  DigitsValidator digits;
};

// Accepted means that the layer itself supplies the key. An invalid "x" becomes 6161 and stays
// accepted, because the layer did have the key. A missing key also reads as 6161 afterwards but is
// not accepted, so it cannot hide a value from a lower source. An invalid value without a default
// stays as it is.
TEST_F(SettingsLayerTest, ValidateKeyAcceptsRevertsOrFills) {
  struct Case {
    const char* name;
    boost::property_tree::ptree tree;
    std::string section, key;
    std::optional<std::string> value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"valid", makeTree({{"Network", "Port", "514"}}), "Network", "Port", "514", true},
      {"invalid reverts", makeTree({{"Network", "Port", "x"}}), "Network", "Port", "6161", true},
      {"invalid without default", makeTree({{"Network", "Other", "x"}}), "Network", "Other", "x", true},
      {"missing is filled", makeTree({}), "Network", "Port", "6161", false},
      {"missing without default", makeTree({}), "Network", "Other", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SettingsLayer l = layer(c.tree, &writable);
    l.validateKey(c.section, c.key, digits);
    EXPECT_EQ(l.getOptionalString(c.section, c.key), c.value) << c.name;
    EXPECT_EQ(l.isAccepted(c.section + "." + c.key), c.accepted) << c.name;
  }
}

// A default filled in by one check is not the layer's value for the next check of the key.
TEST_F(SettingsLayerTest, AFilledDefaultIsNeverAcceptedAsTheLayersOwn) {
  SettingsLayer policy = layer(makeTree({}), &readOnly);
  policy.validateKey("Network", "Port", digits);
  // The second check finds 6161 already in the tree, put there by the first. The layer has to
  // remember that it was filled in and must not accept it now.
  policy.validateKey("Network", "Port", digits);
  EXPECT_EQ(policy.getString("Network", "Port"), "6161");
  EXPECT_FALSE(policy.isAccepted("Network.Port"));
  // The explicit default does not change that either, since the source is read-only.
  policy.validateKeyWithDefault("Network", "Port", digits, "514");
  EXPECT_FALSE(policy.isAccepted("Network.Port"));
  // A value a schema step sets is the layer's own.
  policy.setString("Network", "Port", "515");
  policy.validateKey("Network", "Port", digits);
  EXPECT_TRUE(policy.isAccepted("Network.Port"));
}

// A writable source may take on the explicit default as its own value, so the key is accepted. A
// read-only one just shows it without accepting. When the read-only source holds the invalid "0x",
// the key is its own, so the corrected 6161 is accepted.
TEST_F(SettingsLayerTest, ExplicitDefaultIsSuppliedOnlyByAWritableSource) {
  SettingsLayer local = layer(makeTree({}), &writable);
  local.validateKeyWithDefault("Network", "Destination1Port", digits, "6161");
  EXPECT_EQ(local.getString("Network", "Destination1Port"), "6161");
  EXPECT_TRUE(local.isAccepted("Network.Destination1Port"));

  SettingsLayer policy = layer(makeTree({}), &readOnly);
  policy.validateKeyWithDefault("Network", "Destination1Port", digits, "6161");
  EXPECT_EQ(policy.getString("Network", "Destination1Port"), "6161");
  EXPECT_FALSE(policy.isAccepted("Network.Destination1Port"));

  SettingsLayer invalid = layer(makeTree({{"Network", "Destination1Port", "0x"}}), &readOnly);
  invalid.validateKeyWithDefault("Network", "Destination1Port", digits, "6161");
  EXPECT_EQ(invalid.getString("Network", "Destination1Port"), "6161");
  EXPECT_TRUE(invalid.isAccepted("Network.Destination1Port"));
}

// Each failed check adds one entry, in the order of the checks. The code follows the section: 2
// for Network and 16 for Custom.
TEST_F(SettingsLayerTest, FailuresAreRecordedWithTheirSectionCode) {
  SettingsLayer l = layer(makeTree({{"Network", "Port", "x"}, {"Custom", "Key", "y"}}), &writable, false, true);
  l.validateKey("Network", "Port", digits);
  l.validateKeyWithDefault("Custom", "Key", digits, "1");
  ASSERT_EQ(l.configErrors().size(), 2u);
  EXPECT_EQ(l.configErrors()[0].code, 2u);
  EXPECT_EQ(l.configErrors()[1].code, 16u);
}

// This check reports and leaves the decision to the caller: an invalid host and a missing one both
// give false, and neither is accepted. In a strict layer the invalid host throws instead.
TEST_F(SettingsLayerTest, NetworkKeyCheckAcceptsNothingAndRaisesOnlyWhenStrict) {
  SettingsLayer lenient = layer(makeTree({{"Network", "Destination1Host", "bad"}}), &writable);
  EXPECT_FALSE(lenient.validateNetworkKey("Destination1Host", digits));
  EXPECT_FALSE(lenient.validateNetworkKey("Destination2Host", digits));
  EXPECT_FALSE(lenient.isAccepted("Network.Destination1Host"));
  SettingsLayer strict = layer(makeTree({{"Network", "Destination1Host", "bad"}}), &writable, true);
  EXPECT_THROW(strict.validateNetworkKey("Destination1Host", digits), ValidationException);
}

TEST_F(SettingsLayerTest, SecretDefaultsStayOutOfTheLog) {
  test::LogCapture log;
  SettingsLayer l = layer(makeTree({{"Network", "Destination1TLSAuthKey", "bad"}}), &writable);
  // Two paths handle a default and both must mask it: this one replaces an invalid value, and the
  // next call fills in a missing key.
  l.validateKeyWithDefault("Network", "Destination1TLSAuthKey", digits, "SECRETDEFAULT");
  l.validateKeyWithDefault("Network", "Destination2TLSAuthKey", digits, "SECRETDEFAULT");
  EXPECT_TRUE(log.contains("reverting to default ****"));
  EXPECT_FALSE(log.contains("SECRETDEFAULT"));
}

TEST_F(SettingsLayerTest, TreeOperations) {
  SettingsLayer l = layer(makeTree({{"Network", "Destination1Format", "6"},
                                    {"Network", "Destination2Format", "1"},
                                    {"Network", "Destination4Format", "7"},
                                    {"Objective", "Objective0", "a"},
                                    {"Objective", "Objective1", "b"},
                                    {"Objective", "Objective3", "c"}}),
                          &writable);
  // Destination 3 missing is a gap, no end.
  EXPECT_EQ(l.getIndexedFormats("Destination"), (std::vector<std::uint32_t>{6, 1, 7}));
  EXPECT_EQ(l.getIndexedValues("Objective", "Objective"),
            (std::vector<std::pair<std::string, std::string>>{{"Objective0", "a"}, {"Objective1", "b"}, {"Objective3", "c"}}));
  EXPECT_TRUE(l.getIndexedValues("Missing", "Objective").empty());
  l.acceptSection("Objective");
  EXPECT_TRUE(l.isAccepted("Objective.Objective0"));
  // Erasing takes back the acceptance together with the value; otherwise the layer would claim a
  // key it no longer has.
  l.eraseKey("Objective", "Objective0");
  // Erasing from a section that does not exist must pass quietly.
  l.eraseKey("Nowhere", "Key");
  EXPECT_FALSE(l.isAccepted("Objective.Objective0"));
  EXPECT_EQ(l.getOptionalString("Objective", "Objective0"), std::nullopt);
  // A missing number reads as 0, so code that must tell 0 from missing needs getOptionalDWORD().
  EXPECT_EQ(l.getDWORD("Network", "Missing"), 0u);
  l.setDWORD("Network", "RateLimit", 1000000);
  EXPECT_EQ(l.getOptionalDWORD("Network", "RateLimit"), 1000000u);
  l.clear();
  EXPECT_TRUE(l.tree().empty());
  EXPECT_TRUE(l.acceptedKeys().empty());
}

}  // namespace
}  // namespace Velun
