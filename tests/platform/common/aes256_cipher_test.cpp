/*
 * Checks the AES-256-GCM text cipher, the derivation of its keys, and the stored form of secrets
 * built on both. Keys, IVs and ciphertexts are hex text; a secret is padded with zero bytes to a
 * multiple of 32 and followed by a 16-byte tag, which explains the lengths expected below.
 * Python's cryptography package processes the same inputs and must agree to the byte, so the tests
 * need a Python that has it. Refusals show as false or an empty string, and captured logs are
 * checked for their wording and for keys or secrets that must not appear in them.
 */
#include "platform/common/aes256_cipher.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <functional>


#include "../../support/log_capture.h"
#include "../../support/run_command.h"
#include "constants/security_constants.h"

namespace Velun {
namespace {

// The keys are 64 hex digits for 32 bytes. The IV is 16 bytes long rather than the 12 that are
// usual for GCM, so another implementation has to accept that length too.
const std::string KEY = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
const std::string OTHER_KEY = "FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA99887766554433221100";
const std::string IV = "0F0E0D0C0B0A09080706050403020100";

// Leaves the cipher g, the hex reader h and the default associated data ready for the one-line
// programs appended by the helpers. The associated data must equal what the C++ side uses, or the
// tag check fails.
std::string pythonPrelude() {
  return "from cryptography.hazmat.primitives.ciphers.aead import AESGCM as G; h=bytes.fromhex; "
         "g=G(h('" + KEY + "')); aad=b'" + TEXT_AES_ASSOCIATED_DATA + "'; ";
}

// Python's cryptography package is the independent implementation the cipher is checked against.
// The secret zero-padded to 32 bytes, encrypted by Python.
std::string pythonEncrypt(const std::string& secret, const std::string& iv) {
  // The expression -len(p)%32 is the number of missing bytes: a secret of 11 characters gets 21
  // zeros, one of 32 gets none. The secret is pasted between single quotes as it is, so it must
  // not contain quotes or backslashes.
  return test::runPython(pythonPrelude() + "p=b'" + secret + "'; p=p+bytes(-len(p)%32); print(g.encrypt(h('" + iv +
                "'), p, aad).hex().upper())");
}

std::string pythonDecrypt(const std::string& ciphertext, const std::string& iv) {
  // Stripping trailing zero bytes undoes the padding, so a secret that itself ended in a zero byte
  // would not survive the round trip.
  return test::runPython(pythonPrelude() + "print(g.decrypt(h('" + iv + "'), h('" + ciphertext + "'), aad).rstrip(bytes(1)).decode())");
}

TEST(AES256CipherTest, InteroperatesWithAnIndependentImplementation) {
  const std::string fromPython = pythonEncrypt("s3cret-Key!", IV);
  // The 11 characters are padded to 32 bytes, or 64 hex digits, and the 16-byte tag adds 32 more.
  ASSERT_EQ(fromPython.size(), 64u + 32u) << fromPython;
  EXPECT_EQ(AES256DecryptCipher(fromPython, KEY, IV), "s3cret-Key!");

  const std::string ours = AES256EncryptString("s3cret-Key!", KEY, IV);
  // GCM gives the same output for the same key, IV, associated data and plaintext, so the two
  // texts can be compared directly, including their upper-case digits.
  EXPECT_EQ(ours, fromPython);
  EXPECT_EQ(pythonDecrypt(ours, IV), "s3cret-Key!");

  // An empty IV is the built-in default, on both sides.
  const std::string withDefault = AES256EncryptString("token", KEY, "");
  EXPECT_EQ(pythonDecrypt(withDefault, TEXT_AES_DEFAULT_IV), "token");
  EXPECT_EQ(AES256DecryptCipher(withDefault, KEY, ""), "token");
  EXPECT_EQ(AES256DecryptCipher(withDefault, KEY, TEXT_AES_DEFAULT_IV), "token");
  // The ciphertext does not carry its IV. Decrypting with a different one fails the tag check and
  // gives an empty string, not garbled text.
  EXPECT_EQ(AES256DecryptCipher(withDefault, KEY, IV), "");
}

TEST(AES256CipherTest, AssociatedDataCanBeReplaced) {
  // Associated data is covered by the tag but not contained in the ciphertext, so the reader has
  // to supply the same value again.
  const std::string ours = AES256EncryptString("token", KEY, IV, "OTHER");
  EXPECT_EQ(test::runPython(pythonPrelude() + "print(g.decrypt(h('" + IV + "'), h('" + ours +
                            "'), b'OTHER').rstrip(bytes(1)).decode())"),
            "token");
  EXPECT_EQ(AES256DecryptCipher(ours, KEY, IV, "OTHER"), "token");
  EXPECT_EQ(AES256DecryptCipher(ours, KEY, IV), "");
  // Passing the default value explicitly must give the same result as leaving the argument out.
  EXPECT_EQ(AES256DecryptCipher(AES256EncryptString("token", KEY, IV, TEXT_AES_ASSOCIATED_DATA), KEY, IV), "token");

  // The third argument selects the direction: false encrypts a secret, true reads a stored form.
  // The associated data has to match between the two.
  const AES256CipherAuth stored("secret", KEY, false, "OTHER");
  EXPECT_TRUE(AES256CipherAuth(stored.serialize(), KEY, true, "OTHER").isValid());
  EXPECT_FALSE(AES256CipherAuth(stored.serialize(), KEY, true).isValid());
}

TEST(AES256CipherTest, WrongKeyOrDamagedTagGivesNothing) {
  const std::string secret = "correct horse battery";
  const std::string ciphertext = AES256EncryptString(secret, KEY, IV);
  std::string damagedTag = ciphertext;
  // Picking between '0' and '1' ensures that the digit really changes. The last digit belongs to
  // the tag and the first to the encrypted secret, so both parts are shown to be protected.
  damagedTag.back() = damagedTag.back() == '0' ? '1' : '0';
  std::string damagedCipher = ciphertext;
  damagedCipher.front() = damagedCipher.front() == '0' ? '1' : '0';
  for (const auto& [text, key] : {std::pair{ciphertext, OTHER_KEY}, std::pair{damagedTag, KEY},
                                  std::pair{damagedCipher, KEY}}) {
    test::LogCapture log;
    // The marker bytes must still be there after the failure: data whose tag does not match may
    // not reach the caller's buffer.
    std::vector<unsigned char> untouched{1, 2, 3};
    EXPECT_FALSE(AES256DecryptString(text, key, IV, untouched));
    EXPECT_EQ(untouched, (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_FALSE(AES256CanDecrypt(text, key, IV));
    EXPECT_EQ(AES256DecryptCipher(text, key, IV), "");
    EXPECT_TRUE(log.contains("AES256 decryption operation failed. "));
    EXPECT_TRUE(log.contains("AES256DecryptCipher: Cannot decrypt the cipher"));
    for (const auto& record : log.records()) {
      EXPECT_EQ(record.channel, "---");
      EXPECT_EQ(record.severity, Severity::debug);
      EXPECT_EQ(record.message.find(key), std::string::npos) << "no key in the log";
    }
  }
}

TEST(AES256CipherTest, PaddingAndDecryptedBytes) {
  std::vector<unsigned char> bytes;
  // The byte version hands back the padding that the text version strips, so three characters
  // return as 32 bytes.
  ASSERT_TRUE(AES256DecryptString(AES256EncryptString("abc", KEY, IV), KEY, IV, bytes));
  EXPECT_EQ(bytes.size(), 32u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "abc");
  EXPECT_TRUE(std::all_of(bytes.begin() + 3, bytes.end(), [](unsigned char b) { return b == 0; }));

  const std::string exact(64, 'x');
  // A length that is already a multiple of 32 gets no extra padding: 64 bytes give 128 digits plus
  // 32 for the tag. One byte more is padded to 96 bytes and gives 192 + 32 = 224 digits.
  EXPECT_EQ(AES256EncryptString(exact, KEY, IV).size(), 2 * 64u + 32u);
  EXPECT_EQ(AES256DecryptCipher(AES256EncryptString(exact, KEY, IV), KEY, IV), exact);
  EXPECT_EQ(AES256EncryptString(std::string(65, 'x'), KEY, IV).size(), 2 * 96u + 32u);
  // Lower-case hexadecimal decrypts like upper case.
  std::string lower = AES256EncryptString("abc", KEY, IV);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_EQ(AES256DecryptCipher(lower, std::string(KEY), "0f0e0d0c0b0a09080706050403020100"), "abc");
}

TEST(AES256CipherTest, RefusedInputsAndTheirLogLines) {
  struct Case {
    // Returns true when the input was refused. The calls are stored as functions so that each one
    // runs inside its own log capture and not while the table is being built.
    std::function<bool()> call;
    std::string logged;
  };
  std::vector<unsigned char> out;
  // Each row spoils one input and keeps the others well formed, so the expected message names the
  // check that refused it. Sixty-four letters G, for example, pass the length check and fail only
  // when decoded as hex, and 96 letters A have a valid ciphertext length, leaving the key or the
  // IV as the cause.
  const Case cases[] = {
      {[] { return AES256EncryptString("", KEY, IV).empty(); }, "Empty plaintext is given."},
      {[] { return AES256EncryptString("x", KEY.substr(1), IV).empty(); }, "Key length is different from 64 bytes."},
      {[] { return AES256EncryptString("x", KEY + "0", IV).empty(); }, "Key length is different from 64 bytes."},
      {[] { return AES256EncryptString("x", KEY, IV + "00").empty(); }, "IV length is different from 32 bytes."},
      {[] { return AES256EncryptString("x", std::string(64, 'G'), IV).empty(); }, "Error decoding hex: "},
      {[&] { return !AES256DecryptString("", KEY, IV, out); }, "Empty ciphertext length."},
      {[&] { return !AES256DecryptString(std::string(33, 'A'), KEY, IV, out); }, "Invalid ciphertext length."},
      {[&] { return !AES256DecryptString(std::string(96, 'A'), KEY + "0", IV, out); },
       "Key length is different from 64 bytes."},
      {[&] { return !AES256DecryptString(std::string(96, 'A'), KEY, "00", out); }, "iv is different from 32 bytes."},
      {[&] { return !AES256DecryptString(std::string(95, 'A') + "Z", KEY, IV, out); }, "Error decoding hex: "},
      // A tag alone holds no cipher to decrypt.
      {[&] { return !AES256DecryptString(std::string(32, 'A'), KEY, IV, out); }, "AES256 decryption operation failed. "},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    EXPECT_TRUE(c.call()) << c.logged;
    EXPECT_TRUE(log.contains(c.logged)) << c.logged;
  }
}

TEST(AES256CipherTest, DeriveKey) {
  // Each byte of the key is the sum of the secret's byte and the constant's byte at the same
  // position. A length of 32 therefore gives 64 hex digits, exactly what the cipher accepts as a
  // key.
  const std::string constant = TEXT_KEY_DERIVATION_CONSTANT;
  // "A" (0x41) plus 0xE7 is 0x28 modulo 256; missing characters count as zero bytes.
  EXPECT_EQ(AES256DeriveKey("A", 2, constant), "28D6");
  EXPECT_EQ(AES256DeriveKey("A", 32, constant), AES256DeriveKey(std::string("A") + std::string(31, '\0'), 32, constant));
  // Only as many characters as the requested length take part, so everything after the 32nd is
  // ignored and the two keys are equal.
  EXPECT_EQ(AES256DeriveKey(std::string(40, 'k'), 32, constant), AES256DeriveKey(std::string(32, 'k'), 32, constant));
  EXPECT_EQ(AES256DeriveKey("agent", 32, constant).size(), 64u);
  EXPECT_EQ(AES256DeriveSettingsKey("agent"), AES256DeriveKey("agent", 32, constant));

  test::LogCapture log;
  // These refusals are silent. The first asks for 33 bytes and is refused although its constant is
  // long enough, since 66 digits make 33 bytes; the others have no secret, a length of zero, and a
  // constant with one digit missing.
  EXPECT_EQ(AES256DeriveKey("k", 33, std::string(66, 'A')), "");
  EXPECT_EQ(AES256DeriveKey("", 32, constant), "");
  EXPECT_EQ(AES256DeriveKey("k", 0, constant), "");
  EXPECT_EQ(AES256DeriveKey("k", 32, constant.substr(1)), "");
  EXPECT_TRUE(log.records().empty());
  // Four characters are the right length for two bytes, so this constant gets past the length
  // check and fails in hex decoding, which does log.
  EXPECT_EQ(AES256DeriveKey("k", 2, "ZZZZ"), "");
  EXPECT_TRUE(log.contains("Error decoding hex: "));
}

TEST(AES256CipherAuthTest, StoredFormRoundTrip) {
  const std::string key = AES256DeriveSettingsKey("0123456789ABCDEF0123456789ABCDEF");
  const AES256CipherAuth first("secret", key, false);
  const AES256CipherAuth second("secret", key, false);
  ASSERT_TRUE(first.isValid());
  // The stored form is 32 digits of IV, 64 of padded secret and 32 of tag. A secret of 33 bytes is
  // padded to 64 and gives 32 + 128 + 32 = 192.
  EXPECT_EQ(first.serialize().size(), 128u);
  EXPECT_NE(first.serialize(), second.serialize()) << "a fresh IV each time";
  EXPECT_EQ(AES256CipherAuth(std::string(33, 's'), key, false).serialize().size(), 192u);

  const AES256CipherAuth read(first.serialize(), key, true);
  EXPECT_TRUE(read.isValid());
  EXPECT_EQ(read.getPlainText(), "secret");
  // Reading keeps the stored text as it was, IV included, so loading and saving a value does not
  // change it.
  EXPECT_EQ(read.serialize(), first.serialize());
  // The stored form is the IV followed by what the text function makes of the secret.
  EXPECT_EQ(AES256DecryptCipher(first.serialize().substr(32), key, first.serialize().substr(0, 32)), "secret");
}

TEST(AES256CipherAuthTest, RefusedStoredFormsAreNeverLogged) {
  const std::string key = AES256DeriveSettingsKey("agent-key");
  const std::string stored = AES256CipherAuth("the secret", key, false).serialize();
  // The first text is one digit short, while the second has the right length but ends in a
  // character that is not hex, so both the length and the digits are tested.
  for (const std::string& text : {stored.substr(0, 127), stored.substr(0, 127) + "x"}) {
    test::LogCapture log;
    EXPECT_FALSE(AES256CipherAuth::isValidSerializedString(text));
    const AES256CipherAuth value(text, key, true);
    EXPECT_FALSE(value.isValid());
    EXPECT_EQ(value.getPlainText(), "");
    EXPECT_EQ(value.serialize(), "");
    EXPECT_TRUE(log.contains("AES256CipherAuth::isValidSerializedString: Invalid IV or Cipher: ****"));
    EXPECT_TRUE(log.contains("AES256CipherAuth: Invalid serialized string: ****"));
    for (const auto& record : log.records()) EXPECT_EQ(record.message.find(text), std::string::npos);
  }

  test::LogCapture log;
  // The text is well formed, so it passes the form check and fails at the tag. The three messages
  // expected below come from the cipher, the text function and the class in turn. The serialized
  // form is empty as well, so an unreadable value cannot be saved again as if it were good.
  const AES256CipherAuth otherKey(stored, AES256DeriveSettingsKey("other-key"), true);
  EXPECT_FALSE(otherKey.isValid());
  EXPECT_EQ(otherKey.serialize(), "");
  EXPECT_EQ(otherKey.getPlainText(), "");
  EXPECT_TRUE(log.contains("AES256 decryption operation failed. "));
  EXPECT_TRUE(log.contains("AES256DecryptCipher: Cannot decrypt the cipher"));
  EXPECT_TRUE(log.contains("AES256CipherAuth: Couldn't decrypt - Invalid encryption key."));
  for (const auto& record : log.records()) {
    EXPECT_EQ(record.message.find(stored), std::string::npos);
    EXPECT_EQ(record.message.find("the secret"), std::string::npos);
  }

  // The key is refused for its length, nine characters instead of 64, and the value is left
  // invalid without an exception.
  const AES256CipherAuth badKey("secret", "not a key", false);
  EXPECT_FALSE(badKey.isValid());
  EXPECT_TRUE(log.contains("AES256CipherAuth: Couldn't encrypt - invalid encryption key"));
}

// A random source that fails every request, standing in for a generator that cannot serve.
int failingBytes(unsigned char*, int) { return 0; }
int failingStatus() { return 0; }

// Without a random IV a secret is not stored at all: the shared built-in IV would make equal
// secrets equal texts and reuse one IV under one key.
TEST(AES256CipherAuthTest, NoRandomIvNoStoredForm) {
  const std::string key = AES256DeriveSettingsKey("0123456789ABCDEF0123456789ABCDEF");
  // The library's method interface is the one way to make its generator fail on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  RAND_METHOD failing{};
  failing.bytes = &failingBytes;
  failing.pseudorand = &failingBytes;
  failing.status = &failingStatus;
  // The random method is set for the whole process. The previous one is remembered here and put
  // back right after the single construction, before any check runs, so that a failed expectation
  // cannot leave later tests without random bytes.
  const RAND_METHOD* original = RAND_get_rand_method();
  ASSERT_EQ(RAND_set_rand_method(&failing), 1);
  const AES256CipherAuth value("the secret", key, false);
  RAND_set_rand_method(original);
#pragma GCC diagnostic pop
  EXPECT_FALSE(value.isValid());
  EXPECT_EQ(value.serialize(), "");
  EXPECT_EQ(value.getPlainText(), "");
  EXPECT_TRUE(AES256CipherAuth("the secret", key, false).isValid()) << "the generator serves again";
}

}  // namespace
}  // namespace Velun
