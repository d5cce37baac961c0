#include "platform/common/password_auth.h"

#include <gtest/gtest.h>

// The test swaps the random method to make the generator fail; the interface is deprecated in
// OpenSSL 3 but still the way to reach that path from outside.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "../../support/log_capture.h"
#include "../../support/run_command.h"

namespace Velun {
namespace {

// PBKDF2 computed by Python's own implementation, for an independent reference.
std::string pythonPbkdf2(const std::string& digest, int iterations, const std::string& salt, const std::string& password) {
  return test::runPython("import hashlib; print(hashlib.pbkdf2_hmac('" + digest + "', b'" + password + "', b'" + salt +
                         "', " + std::to_string(iterations) + ").hex().upper())");
}

// One record made once: each one costs 100500 PBKDF2 rounds.
const std::string& storedRecord() {
  static const std::string text = PasswordAuth("correct horse").toString();
  return text;
}

TEST(PasswordAuthTest, NewRecordTextForm) {
  const std::string& text = storedRecord();
  EXPECT_EQ(text.size(), 262u);
  EXPECT_EQ(text.front(), '0');
  EXPECT_EQ(text.substr(257), "18894");
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(c) || (c >= 'A' && c <= 'F'); }));
  EXPECT_NE(PasswordAuth("correct horse").toString().substr(1, 128), text.substr(1, 128)) << "a fresh salt each time";
}

TEST(PasswordAuthTest, HashIsPbkdf2OverTheSaltText) {
  PasswordAuth record;
  record.SetFromString(storedRecord());
  const std::string salt = storedRecord().substr(1, 128);
  EXPECT_EQ(storedRecord().substr(129, 128), pythonPbkdf2("sha3_512", 100500, salt, "correct horse"));
}

TEST(PasswordAuthTest, LoadsAndVerifies) {
  PasswordAuth record;
  EXPECT_FALSE(record.isSet());
  EXPECT_EQ(record.toString(), "");
  EXPECT_FALSE(record.verify(""));

  record.SetFromString(storedRecord());
  ASSERT_TRUE(record.isSet());
  EXPECT_EQ(record.getAlgorithm(), 0);
  EXPECT_EQ(record.toString(), storedRecord());
  EXPECT_TRUE(record.verify("correct horse"));
  EXPECT_FALSE(record.verify("correct horse "));
  EXPECT_FALSE(record.verify(""));

  // Digits of either case load, and the hash is compared as the bytes it spells.
  std::string lower = storedRecord();
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  record.SetFromString(lower);
  EXPECT_TRUE(record.isSet());
  EXPECT_FALSE(record.verify("correct horse")) << "the salt is hashed as its text: its case matters";
  std::string lowerHash = storedRecord();
  std::transform(lowerHash.begin() + 129, lowerHash.begin() + 257, lowerHash.begin() + 129,
                 [](char c) { return static_cast<char>(std::tolower(c)); });
  record.SetFromString(lowerHash);
  EXPECT_TRUE(record.verify("correct horse"));
  EXPECT_FALSE(record.verify("correct horsf"));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// A random source that always fails, installed for the life of the object.
class FailingRandom {
 public:
  FailingRandom() : saved_(RAND_get_rand_method()) {
    method_.bytes = [](unsigned char*, int) { return 0; };
    method_.status = [] { return 0; };
    RAND_set_rand_method(&method_);
  }
  ~FailingRandom() { RAND_set_rand_method(saved_); }

 private:
  const RAND_METHOD* saved_;
  RAND_METHOD method_{};
};
#pragma GCC diagnostic pop

TEST(PasswordAuthTest, FailedRandomSourceKeepsTheOldRecord) {
  PasswordAuth record;
  record.SetFromString(storedRecord());
  {
    FailingRandom failing;
    EXPECT_FALSE(record.change("new password"));
    EXPECT_THROW(PasswordAuth("other"), std::runtime_error);
  }
  EXPECT_EQ(record.toString(), storedRecord());
  EXPECT_TRUE(record.verify("correct horse"));
}

TEST(PasswordAuthTest, SecondSchemeRecordsVerify) {
  // Scheme 1 with a short salt and a small iteration count, as an older record could hold.
  const std::string salt(64, 'A');
  const std::string hash = pythonPbkdf2("sha3_256", 16, salt, "pw");
  ASSERT_EQ(hash.size(), 64u);
  PasswordAuth record;
  record.SetFromString("1" + salt + hash + "10");
  ASSERT_TRUE(record.isSet());
  EXPECT_EQ(record.getAlgorithm(), 1);
  EXPECT_TRUE(record.verify("pw"));
  EXPECT_FALSE(record.verify("pW"));
}

// Every byte of the hash takes part: a record that differs from the password's only late in its
// hash, in its second half or in its last digit, is refused.
TEST(PasswordAuthTest, EveryByteOfTheHashIsCompared) {
  const std::string salt(64, 'B');
  const std::string hash = pythonPbkdf2("sha3_256", 16, salt, "pw");
  ASSERT_EQ(hash.size(), 64u);
  PasswordAuth record;
  record.SetFromString("1" + salt + hash + "10");
  ASSERT_TRUE(record.verify("pw"));
  for (const std::size_t position : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{48}, std::size_t{63}}) {
    std::string changed = hash;
    changed[position] = changed[position] == '0' ? '1' : '0';
    PasswordAuth altered;
    altered.SetFromString("1" + salt + changed + "10");
    ASSERT_TRUE(altered.isSet());
    EXPECT_FALSE(altered.verify("pw")) << "digit " << position;
  }
}

TEST(PasswordAuthTest, MalformedTextsLeaveTheRecordUnsetAndStayOutOfTheLog) {
  const std::string body(256, 'A');
  struct Case {
    std::string text;
    std::string reason;  // empty: passes the form check
  };
  const Case cases[] = {
      {"", "PasswordAuth::isValidSerializedString: Empty or invalid string"},
      {"0" + body + "G", "PasswordAuth::isValidSerializedString: Empty or invalid string"},
      {"2" + body + "1", "PasswordAuth::isValidSerializedString: Invalid type"},
      {"0" + std::string(255, 'A') + "1", "PasswordAuth::isValidSerializedString: Invalid length"},
      {"0" + body + "123456789", "PasswordAuth::isValidSerializedString: Invalid length"},
      {"0" + body + "80000000", ""},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    PasswordAuth record;
    record.SetFromString(storedRecord());
    record.SetFromString(c.text);
    EXPECT_FALSE(record.isSet()) << c.text;
    EXPECT_EQ(record.toString(), "");
    EXPECT_TRUE(log.contains("PasswordAuth::SetFromString: Serialized string not valid"));
    if (!c.reason.empty()) {
      EXPECT_TRUE(log.contains(c.reason + "****")) << c.text;
    }
    for (const auto& entry : log.records()) {
      if (!c.text.empty()) {
        EXPECT_EQ(entry.message.find(c.text), std::string::npos) << "the record is a secret";
      }
    }
  }
  EXPECT_TRUE(PasswordAuth::isValidSerializedString("0" + body + "1"));
  EXPECT_TRUE(PasswordAuth::isValidSerializedString("0" + body + "7fffffff"));
  PasswordAuth largest;
  largest.SetFromString("0" + body + "7FFFFFFF");
  EXPECT_TRUE(largest.isSet());
}

}  // namespace
}  // namespace Velun
