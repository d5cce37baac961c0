/*
 * Checks which auth keys and password records are accepted and what a refusal reveals. Each value
 * goes through validationMessage, which returns the exception's text, or nothing for a pass. The
 * auth key cases feed plain text and encrypted forms to the same validator, so its rules are seen
 * to apply to the decrypted key. LogCapture shows that the key stays out of the log.
 */
#include <gtest/gtest.h>

#include "../../support/log_capture.h"
#include "constants/security_constants.h"
#include "platform/common/aes256_cipher.h"
#include "settings/validators/auth_key_validator.h"
#include "settings/validators/password_auth_string_validator.h"
#include "validator_test_support.h"

namespace Velun {
namespace {

using test::validationMessage;

const std::string NOT_PERMITTED =
    "AuthKeyValidator: Invalid authkey : [ ] { } # | , . ? : ' <SPACE> \" /; not permitted : ****";
const std::string BAD_LENGTH = "AuthKeyValidator: Invalid key : Authkey must be 8-4096 characters long";

class AuthKeyValidatorTest : public ::testing::Test {
 protected:
  // The validator and the encrypting calls must share this key, or the AES256CipherAuth text could
  // not be opened and judged by its content.
  const std::string key = AES256DeriveSettingsKey("0123456789ABCDEF0123456789ABCDEF");

  std::optional<std::string> check(const std::string& value) {
    return validationMessage(AuthKeyValidator(key, TEXT_TLS_AUTH_LEGACY_KEY, TEXT_TLS_AUTH_LEGACY_IV), value);
  }
};

TEST_F(AuthKeyValidatorTest, ChecksThePlainKeyOfEveryStoredForm) {
  const std::string plain = "Abc~!@$%^*()_+=-`\\9";
  EXPECT_EQ(check(plain), std::nullopt);
  EXPECT_EQ(check(AES256CipherAuth(plain, key, false).serialize()), std::nullopt);
  EXPECT_EQ(check(AES256EncryptString(plain, TEXT_TLS_AUTH_LEGACY_KEY, TEXT_TLS_AUTH_LEGACY_IV)), std::nullopt);
  EXPECT_EQ(check(std::string(4096, 'k')), std::nullopt);

  // The stored forms are judged by what they hold.
  EXPECT_EQ(check(AES256CipherAuth("short", key, false).serialize()), BAD_LENGTH);
  // Nine characters satisfy the length rule, so only the space can cause this refusal.
  EXPECT_EQ(check(AES256EncryptString("has space", TEXT_TLS_AUTH_LEGACY_KEY, "")), NOT_PERMITTED);
}

TEST_F(AuthKeyValidatorTest, RefusalsNeverShowTheKey) {
  test::LogCapture log;
  // Seven and 4097 characters lie just outside the limits; the test above accepts exactly 4096.
  EXPECT_EQ(check("1234567"), BAD_LENGTH);
  EXPECT_EQ(check(std::string(4097, 'k')), BAD_LENGTH);
  EXPECT_TRUE(log.contains(BAD_LENGTH));
  // Each value contains "secret" for the log search below and is long enough to reach the
  // character rule. The last shows that bytes outside ASCII get the same message.
  for (const std::string bad : {"secret#key", "secret key", "secret,key", "secret.key", "secret\"key",
                                "secret/key", "secret;key", "secret[key]", "secret{key}", "secret|key", "secret?key",
                                "secret:key", "secret'key", "secret\xC3\xA9key"}) {
    EXPECT_EQ(check(bad), NOT_PERMITTED) << bad;
  }
  // The contains check above proves that the capture holds records, so this loop cannot pass on an
  // empty log.
  for (const auto& record : log.records()) EXPECT_EQ(record.message.find("secret"), std::string::npos);
}

TEST(VDQAuthKeyValidatorTest, PlainKeyRules) {
  test::LogCapture log;
  EXPECT_EQ(validationMessage(VDQAuthKeyValidator(), "ApiKey_1234"), std::nullopt);
  EXPECT_EQ(validationMessage(VDQAuthKeyValidator(), "short"),
            "VDQAuthKeyValidator: Invalid key : Apikey must be 8-4096 characters long");
  EXPECT_TRUE(log.contains("VDQAuthKeyValidator: Invalid key : Apikey must be 8-4096 characters long"));
  EXPECT_EQ(validationMessage(VDQAuthKeyValidator(), "secret api key"),
            "VDQAuthKeyValidator: Invalid key : [ ] { } # | , . ? : ' <SPACE> \" /; not permitted : ****");
  for (const auto& record : log.records()) EXPECT_EQ(record.message.find("secret"), std::string::npos);
}

TEST(PasswordAuthStringValidatorTest, AcceptsOnlyWellFormedRecordsOfTheCurrentScheme) {
  const std::string message = "PasswordAuthStringValidator::validate: Invalid password auth string: ****";
  const std::string body(256, 'A');
  // The accepted record is 0, 256 letters and 18894, 262 characters in all. The refused ones
  // change the first digit and the lengths, lack the trailing digits, or are no record at all.
  EXPECT_EQ(validationMessage(PasswordAuthStringValidator(), "0" + body + "18894"), std::nullopt);
  EXPECT_EQ(validationMessage(PasswordAuthStringValidator(), "1" + std::string(128, 'A') + "10"), message);
  EXPECT_EQ(validationMessage(PasswordAuthStringValidator(), "0" + body), message);
  EXPECT_EQ(validationMessage(PasswordAuthStringValidator(), ""), message);
  EXPECT_EQ(validationMessage(PasswordAuthStringValidator(), "plain password"), message);
}

}  // namespace
}  // namespace Velun
