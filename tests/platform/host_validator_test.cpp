#include "platform/host_validator.h"

#include <gtest/gtest.h>

#include "../settings/validators/validator_test_support.h"

#include <optional>
#include <string>

namespace Velun {
namespace {

using test::startsWith;

std::optional<std::string> check(Validatable&& validator, const std::string& value) {
  return test::validationMessage(validator, value);
}

struct HostCase {
  std::string value;
  std::optional<std::string> message;  // exact message; nothing when valid
};

TEST(HostValidatorTest, AddressOrHostNameRules) {
  const HostCase cases[] = {
      {"", std::nullopt},
      {"192.168.1.10", std::nullopt},
      {"collector.example", std::nullopt},
      {"collector.example.", std::nullopt},
      {"collector.example..", std::nullopt},
      {"  collector.example ", std::nullopt},
      {"under_score-1.example", std::nullopt},
      {".collector.example", "Input ip/hostname cannot start with '.' character"},
      {"a..b", "Empty segment found at index 2"},
      {"-a.b", "Invalid first character in segment at index 0"},
      {"a.b-", "Invalid last character in segment at index 3"},
      {"ab.c*d", "Invalid character in segment at index 4"},
      {std::string(64, 'a') + ".b", "Invalid segment length at index 0"},
      {"a." + std::string(63, 'b'), std::nullopt},
      {std::string(256, 'a'), "Input ip/hostname length exceeds 255 characters."},
      {"   ", "Input ip/hostname is empty."},
      // A blank inside a name would only fail later, when the name is resolved.
      {"a b.c", "Invalid character in segment at index 1"},
      {"collector .example", "Invalid last character in segment at index 9"},
      {"192.168. 1.10", "Invalid first character in segment at index 8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(HostValidator(HostValidator::ADDRESS_OR_HOSTNAME, HostValidator::IPV4, false), c.value),
              c.message)
        << "value '" << c.value << "'";
  }
}

TEST(HostValidatorTest, AddressOnlyModesNameTheFamilyTheyTried) {
  EXPECT_TRUE(startsWith(check(HostValidator(HostValidator::ADDRESS, HostValidator::IPV4, false), "collector.example"),
                         "Invalid IPv4 address: collector.example: "));
  EXPECT_TRUE(startsWith(check(HostValidator(HostValidator::ADDRESS, HostValidator::IPV4, false), "10.0 .0.1"),
                         "Invalid IPv4 address: 10.0 .0.1: "));
  // Both families: a malformed IPv6 text falls through to the IPv4 parser and its message.
  EXPECT_TRUE(startsWith(check(HostValidator(HostValidator::ADDRESS, HostValidator::IPV6_OR_IPV4, false), "fe80::1::2"),
                         "Invalid IPv4 address: fe80::1::2: "));
  EXPECT_TRUE(startsWith(check(HostValidator(HostValidator::ADDRESS, HostValidator::IPV6, false), "fe80::1::2"),
                         "Invalid IPv6 paddress: fe80::1::2: "));
  EXPECT_EQ(check(HostValidator(HostValidator::ADDRESS, HostValidator::IPV6_OR_IPV4, false), "fe80::1"), std::nullopt);
  EXPECT_EQ(check(HostValidator(HostValidator::ADDRESS, HostValidator::IPV6_OR_IPV4, false), "10.1.2.3"), std::nullopt);
  // Host names only: an address is checked as a name and its labels are digits.
  EXPECT_EQ(check(HostValidator(HostValidator::HOSTNAME, HostValidator::IPV4, false), "10.1.2.3"), std::nullopt);
  // An unknown family is not checked.
  EXPECT_EQ(check(HostValidator(HostValidator::ADDRESS, 7, false), "%%%"), std::nullopt);
}

TEST(HostValidatorTest, ResolvesOnlyWhenAsked) {
  EXPECT_EQ(check(HostValidator(HostValidator::HOSTNAME, HostValidator::IPV4, true), "localhost"), std::nullopt);
  EXPECT_EQ(check(HostValidator(HostValidator::HOSTNAME, HostValidator::IPV4, false), "nothing.invalid"), std::nullopt);
}

TEST(HostValidatorTest, ListChecksEveryElement) {
  EXPECT_EQ(check(HostValidatorList(false, ",", true), "10.0.0.1, 10.0.0.2"), std::nullopt);
  EXPECT_EQ(check(HostValidatorList(false, ",", true), "10.0.0.1,"), "Empty or null IP/Hostname:  ");
  EXPECT_EQ(check(HostValidatorList(false, ",", true), ",10.0.0.1"), "Empty or null IP/Hostname:  ");
  EXPECT_EQ(check(HostValidatorList(false, ",", true), ""), "Empty IP/Hostname list");
  EXPECT_EQ(check(HostValidatorList(false, ",", false), ""), std::nullopt);
  EXPECT_EQ(check(HostValidatorList(false, ",;", true), "a.example;b.example,c.example"), std::nullopt);
  EXPECT_EQ(check(HostValidatorList(false, ",", true), "10.0.0.1,a..b"), "Empty segment found at index 2");
  EXPECT_EQ(check(HostValidatorList(false, ",", true), "10.0.0.1,a b"), "Invalid character in segment at index 1");
}

}  // namespace
}  // namespace Velun
