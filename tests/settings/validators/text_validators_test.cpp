/*
 * Fixes the accepted forms and exact refusal texts of the validators for tokens, hex hashes, GUIDs
 * and event source ids. The values sit on both sides of each limit, and where a validator has two
 * rules, a value that breaks only the second shows which message it gives. The event source text
 * case also compares the thrown message with the logged one, which are worded differently.
 */
#include <gtest/gtest.h>

#include "base/logging.h"
#include "settings/validators/event_source_id_validator.h"
#include "settings/validators/guid_validator.h"
#include "settings/validators/hex_hash_validator.h"
#include "settings/validators/tokens_validator.h"
#include "../../support/log_capture.h"
#include "validator_test_support.h"

namespace Velun {
namespace {

using test::validationMessage;

TEST(TokensValidatorTest, ExactCaseSensitiveTokens) {
  // One validator serves all three checks, since validationMessage sets the new value before each
  // validation.
  TokensValidator modes({"ANY", "STRICT"});
  EXPECT_EQ(validationMessage(modes, "STRICT"), std::nullopt);
  EXPECT_EQ(validationMessage(modes, "any"), "Invalid token:'any' ");
  EXPECT_EQ(validationMessage(modes, ""), "Invalid token:'' ");
}

TEST(HexHashValidatorTest, LengthThenDigits) {
  const std::string sha256(64, 'a');
  EXPECT_EQ(validationMessage(HexHashValidator(), sha256), std::nullopt);
  // 22 digits and 42 zeros make the 64 that the default length demands, in mixed case.
  EXPECT_EQ(validationMessage(HexHashValidator(), "0123456789ABCDEFabcdef" + std::string(42, '0')), std::nullopt);
  // The agent key is checked this way: its messages never show the value.
  EXPECT_EQ(validationMessage(HexHashValidator(), "abc"), "HexHashValidator::validate: Invalid hash length: ****");
  // Still 64 characters, so the length check passes and the final g is what fails.
  const std::string bad = std::string(63, 'a') + "g";
  EXPECT_EQ(validationMessage(HexHashValidator(), bad),
            "HexHashValidator::validate: non hex characters are not permitted: ****");
  // The argument counts bytes: 20 bytes are written as 40 hex digits.
  EXPECT_EQ(validationMessage(HexHashValidator(20), std::string(40, 'F')), std::nullopt);
}

TEST(GUIDValidatorTest, CanonicalFormsWithOrWithoutBraces) {
  const std::string uuid = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  // Text after the GUID and an opening brace without its partner are accepted too, so a pass does
  // not mean the whole string is a GUID.
  for (const std::string& good : {uuid, "{" + uuid + "}", std::string("6f9619ff-8b86-d011-b42d-00c04fc964ff"),
                                  uuid + "trailing text", "{" + uuid})
    EXPECT_EQ(validationMessage(GUIDValidator(), good), std::nullopt) << good;
  // The third value has 38 characters, as many as a braced GUID, but lacks the last digit: length
  // alone is not enough.
  for (const std::string& bad : {uuid.substr(0, 35), std::string("6F9619FF+8B86-D011-B42D-00C04FC964FF"),
                                 "{" + uuid.substr(0, 35) + "}x", std::string("")})
    EXPECT_EQ(validationMessage(GUIDValidator(), bad), "Invalid GUID/UUID") << bad;
}

TEST(EventSourceIdValidatorTest, TypeIsZeroOneOrTwo) {
  for (const char* good : {"0", "1", "2"}) EXPECT_EQ(validationMessage(EventSourceIdTypeValidator(), good), std::nullopt);
  EXPECT_EQ(validationMessage(EventSourceIdTypeValidator(), "3"), "Invalid Event Source ID Type");
  // A negative number still parses, so it gets the range message and not the one for text.
  EXPECT_EQ(validationMessage(EventSourceIdTypeValidator(), "-1"), "Invalid Event Source ID Type");
  EXPECT_EQ(validationMessage(EventSourceIdTypeValidator(), "two"), "Event Source ID Type is not a number");
}

TEST(EventSourceIdValidatorTest, TextCharacterSetAndLength) {
  test::LogCapture log;
  EXPECT_EQ(validationMessage(EventSourceIdTextValidator(), ""), std::nullopt);
  EXPECT_EQ(validationMessage(EventSourceIdTextValidator(), "web-01,a:b&c_d~e!f@g%h/i.j*k?l+m(n)o^p$"), std::nullopt);
  EXPECT_EQ(validationMessage(EventSourceIdTextValidator(), std::string(128, 'x')), std::nullopt);
  // This must come before the refusals, because the capture accumulates: accepted texts log
  // nothing.
  EXPECT_TRUE(log.records().empty());

  const std::string tooLong(129, 'x');
  EXPECT_EQ(validationMessage(EventSourceIdTextValidator(), tooLong),
            "Event Source Id Text is too long (more than 128 characters): " + tooLong);
  EXPECT_TRUE(log.contains("EventSourceIdTextValidator: Text is too long (more than 128 characters): " + tooLong));
  for (const std::string bad : {"web server", "a#b", "a\\b", "a[b]", "caf\xC3\xA9"}) {
    EXPECT_EQ(validationMessage(EventSourceIdTextValidator(), bad), "Invalid character in Event Source Id text: " + bad);
    EXPECT_TRUE(log.contains("EventSourceIdTextValidator: Invalid character in Event Source Id text: " + bad));
  }
  // The capture lets every level through, so an extra record of lower severity would fail here.
  for (const auto& record : log.records()) {
    EXPECT_EQ(record.channel, "---");
    EXPECT_EQ(record.severity, Severity::error);
  }
}

}  // namespace
}  // namespace Velun
