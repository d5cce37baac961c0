/*
 * Checks how a registry path is split into root, middle and last key, and how the validator
 * applies its root, length and existence rules. The splitting and root tests work on text alone,
 * while the existence test first puts a key into a simulated host registry and then looks it up.
 */
#include "settings/validators/registry_path_validator.h"

#include <gtest/gtest.h>

#include "../../support/sim_host.h"
#include "platform/win_registry.h"
#include "validator_test_support.h"

namespace Velun {
namespace {

using test::validationMessage;

TEST(RegistryPathValidatorTest, SplitsRootMiddleAndLast) {
  struct Case {
    std::string path;
    std::string root, middle, last;
  };
  // Only a full root name in upper case is taken as root; "HKLM" and "hkey_users" stay ordinary
  // keys. A lone key that is no root becomes the last part, not the middle.
  const Case cases[] = {
      {"HKEY_LOCAL_MACHINE", "HKEY_LOCAL_MACHINE", "", ""},
      {"SOFTWARE", "", "", "SOFTWARE"},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE", "HKEY_LOCAL_MACHINE", "", "SOFTWARE"},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Id", "HKEY_LOCAL_MACHINE", "SOFTWARE\\Vendor", "Id"},
      {"HKLM\\SOFTWARE\\Id", "", "HKLM\\SOFTWARE", "Id"},
      {"hkey_users\\x", "", "hkey_users", "x"},
  };
  for (const auto& c : cases) {
    const RegistryPathParts parts = splitRegistryPath(c.path);
    EXPECT_EQ(parts.root, c.root) << c.path;
    EXPECT_EQ(parts.middle, c.middle) << c.path;
    EXPECT_EQ(parts.last, c.last) << c.path;
  }
}

TEST(RegistryPathValidatorTest, RootRules) {
  RegistryPathValidator rooted;
  for (const char* good : {"", "HKEY_LOCAL_MACHINE", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor", "HKEY_CURRENT_CONFIG\\x"})
    EXPECT_EQ(validationMessage(rooted, good), std::nullopt) << good;
  EXPECT_EQ(validationMessage(rooted, "HKLM\\SOFTWARE"), "Registry Path contains invalid root key: HKLM\\SOFTWARE");
  EXPECT_EQ(validationMessage(rooted, "SOFTWARE"), "Registry Path contains invalid root key: SOFTWARE");
  // The root and its backslash take 19 characters, and 237 more make 256, one over the limit.
  const std::string tooLong = "HKEY_LOCAL_MACHINE\\" + std::string(237, 'k');
  ASSERT_EQ(tooLong.size(), 256u);
  EXPECT_EQ(validationMessage(rooted, tooLong), "Registry Path is too long (more than 255 characters): " + tooLong);
  // Dropping the first character leaves 255, which passes the length rule. The damaged root name
  // is then what gets refused, so this pins the limit from the other side.
  EXPECT_EQ(validationMessage(rooted, tooLong.substr(1)),
            "Registry Path contains invalid root key: " + tooLong.substr(1));

  RegistryPathValidator unrooted(RegistryPathValidator::NO_ROOT);
  EXPECT_EQ(validationMessage(unrooted, "SOFTWARE\\Vendor"), std::nullopt);
  EXPECT_EQ(validationMessage(unrooted, "HKEY_USERS\\S-1-5-18"),
            "Registry Path is not expected to contain the root key: HKEY_USERS");
  // With a mode of 7 neither root rule applies, and a text without a root is accepted.
  EXPECT_EQ(validationMessage(RegistryPathValidator(7), "anything at all"), std::nullopt);
}

TEST(RegistryPathValidatorTest, ExistenceCheckAsksTheRegistry) {
  // Reset comes first, so keys left by other tests cannot affect the lookups; the key created next
  // is the one they rely on.
  test::resetSimHost();
  ASSERT_TRUE(WinRegistry(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\ValidatorTest\\Present").createKey());
  RegistryPathValidator validator;
  validator.enableExistenceCheck();
  EXPECT_EQ(validationMessage(validator, "HKEY_LOCAL_MACHINE\\SOFTWARE\\ValidatorTest\\Present"), std::nullopt);
  // The lookup ignores letter case, and the parent key exists because creating "Present" created
  // it too.
  EXPECT_EQ(validationMessage(validator, "HKEY_LOCAL_MACHINE\\software\\validatortest"), std::nullopt);
  EXPECT_EQ(validationMessage(validator, "HKEY_LOCAL_MACHINE\\SOFTWARE\\ValidatorTest\\Missing"),
            "Registry Path HKEY_LOCAL_MACHINE\\SOFTWARE\\ValidatorTest\\Missing does not exists.");
  // A root on its own passes the existence check, with no key below it named.
  EXPECT_EQ(validationMessage(validator, "HKEY_LOCAL_MACHINE"), std::nullopt);
}

}  // namespace
}  // namespace Velun
