// The arithmetic of the two groups (checked against Python's integers), the reading of a
// collector's public value, and the encrypted, self-checking lines of the exchange.
#include <gtest/gtest.h>

#include "../support/log_capture.h"
#include "../support/run_command.h"
#include "constants/security_constants.h"
#include "destinations/diffie_hellman.h"
#include "destinations/diffie_hellman_message.h"
#include "platform/common/digest.h"
#include "platform/common/aes256_cipher.h"

namespace Velun {
namespace {

using test::LogCapture;
using test::runPython;

// The key used by all message tests below; KeysAgreeWithPython recomputes it independently.
const std::string key = tokenKey("the shared authentication key", TEXT_SILENT_EXPORT_KEY_CONSTANT);

std::string upper(std::string text) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(DiffieHellman, GroupArithmeticAgreesWithPython) {
  const std::uint64_t max64 = ~std::uint64_t{0};
  EXPECT_EQ(DiffieHellmanLegacy::modulus(), max64);
  EXPECT_EQ(DiffieHellmanLegacy::modPow(5, 0), 1u);
  // The base equals the modulus here, so it reduces to 0 and so does any positive power of it.
  EXPECT_EQ(DiffieHellmanLegacy::modPow(max64, 7), 0u);
  for (const std::uint64_t exponent : {std::uint64_t{1}, std::uint64_t{65537}, max64 - 1, std::uint64_t{0x123456789abcdefULL}}) {
    // Compared as decimal text because that is what Python prints; its integers have no width to
    // overflow.
    EXPECT_EQ(toDecimal(DiffieHellmanLegacy::modPow(5, exponent)),
              runPython("print(pow(5, " + std::to_string(exponent) + ", 2**64-1))"));
  }
  // A private key of 1 becomes 2^64 in the 1024-bit group; the largest stays.
  const DiffieHellman1024 small(UInt1024(1));
  EXPECT_EQ(toDecimal(small.getPublicKey()), runPython("print(pow(5, 2**64, 2**1024-1))"));
  const DiffieHellman1024 largest(DiffieHellman1024::modulus());
  EXPECT_EQ(toDecimal(largest.getPublicKey()), runPython("print(pow(5, 2**1024-1, 2**1024-1))"));
  // Sets bit 1000 as well as some low bits, so an exponentiation that looked only at the low 64
  // bits of the exponent would give a different result. The shift binds tighter than the |.
  const UInt1024 exponent = UInt1024(1) << 1000 | UInt1024(12345);
  EXPECT_EQ(toDecimal(DiffieHellman1024::modPow(UInt1024(987654321), exponent)),
            runPython("print(pow(987654321, 2**1000 | 12345, 2**1024-1))"));
}

TEST(DiffieHellman, BothSidesAgreeOnTheSecret) {
  DiffieHellman1024 agent;
  DiffieHellman1024 collector;
  EXPECT_NE(agent.getPublicKey(), collector.getPublicKey()) << "keys come from the random generator";
  // The secret reads 0 until a peer's public value has been supplied.
  EXPECT_EQ(agent.getSharedSecret(), 0);
  // Each side raises the other's public value to its own private key, and 5^(ab) equals 5^(ba)
  // whichever exponent comes first. The result is also stored, as the next check shows.
  EXPECT_EQ(agent.computeSharedSecret(collector.getPublicKey()), collector.computeSharedSecret(agent.getPublicKey()));
  EXPECT_NE(agent.getSharedSecret(), 0);
  DiffieHellmanLegacy first;
  DiffieHellmanLegacy second;
  EXPECT_EQ(first.computeSharedSecret(second.getPublicKey()), second.computeSharedSecret(first.getPublicKey()));
}

TEST(DiffieHellman, PublicValuesAsCollectorsSendThem) {
  const std::string max1024 = toDecimal(DiffieHellman1024::modulus());
  // An empty optional means that the group refuses the text.
  struct Case {
    std::string text;
    std::optional<std::string> legacy;
    std::optional<std::string> wide;
  };
  // A value of -1 wraps to all ones, which is the modulus of either group. 18446744073709551616 is
  // 2^64, one more than 64 bits can hold, so the legacy group refuses it while the wide one takes
  // it as it stands. A single sign and leading zeros are accepted; a second sign, a space, a
  // letter or a missing digit is not.
  const std::vector<Case> cases = {
      {"12345", "12345", "12345"},
      {"+5", "5", "5"},
      {"007", "7", "7"},
      {"-1", "18446744073709551615", max1024},
      {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", std::nullopt, "18446744073709551616"},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"--1", std::nullopt, std::nullopt},
      {"1a", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto legacy = parsePublicValue<std::uint64_t>(c.text);
    const auto wide = parsePublicValue<UInt1024>(c.text);
    EXPECT_EQ(legacy ? std::optional(toDecimal(*legacy)) : std::nullopt, c.legacy) << c.text;
    EXPECT_EQ(wide ? std::optional(toDecimal(*wide)) : std::nullopt, c.wide) << c.text;
  }
  // The 1024-bit group keeps the low 1024 bits of a longer value.
  const std::string longer = runPython("print(2**1024 + 99)");
  // Unlike the 64-bit reader, the wide one does not refuse an overflow: 2^1024 + 99 loses its top
  // bit and leaves 99.
  EXPECT_EQ(toDecimal(*parsePublicValue<UInt1024>(longer)), "99");
}

TEST(DiffieHellmanMessage, EncryptsAndChecksItsLines) {
  LogCapture log;
  // With true the constructor builds an outgoing line around a token; with false it decrypts and
  // checks a received one.
  const DiffieHellmanMessage sent("123456789", key, true);
  ASSERT_TRUE(sent.valid);
  EXPECT_EQ(sent.token, "123456789");
  EXPECT_EQ(sent.uuid.size(), 36u);
  // The hash covers the token directly followed by the uuid, with no separator between them.
  EXPECT_EQ(sent.messageHash, sha256Hex(sent.token + sent.uuid));
  EXPECT_EQ(sent.message.back(), '\n');
  EXPECT_EQ(sent.message.find_first_not_of("0123456789ABCDEF\n"), std::string::npos);
  EXPECT_NE(DiffieHellmanMessage("123456789", key, true).message, sent.message) << "a new uuid every time";
  // Reading ends at the newline, so bytes that arrive behind the line do not spoil it.
  const DiffieHellmanMessage received(sent.message + "trailing bytes", key, false);
  ASSERT_TRUE(received.valid);
  EXPECT_EQ(received.token, "123456789");
  EXPECT_EQ(received.uuid, sent.uuid);

  // Six hex digits are 3 bytes, where AES-256 needs 32. The message reports this through valid and
  // stays empty instead of throwing.
  const DiffieHellmanMessage shortKey("1", "ABCDEF", true);
  EXPECT_FALSE(shortKey.valid);
  EXPECT_TRUE(shortKey.message.empty());
  for (const auto& record : log.records()) {
    EXPECT_EQ(record.message.find(key), std::string::npos) << "no key in the log: " << record.message;
  }
}

TEST(DiffieHellmanMessage, ReceivedLinesFailTheirChecks) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string hash = sha256Hex("42" + uuid);
  // Builds what a peer would send, so the cases can choose plain text that the sending constructor
  // would not produce.
  auto line = [](const std::string& plain) { return AES256EncryptString(plain, key, "") + "\n"; };
  struct Case {
    std::string what;
    std::string received;
    bool valid;
    // Left empty when the case expects no particular log line.
    std::string logged;
  };
  // The plain text is token, uuid and hash on lines of their own; empty lines are skipped, and
  // fewer or more pieces are refused. The NUL case passes the length 4 because the literal would
  // otherwise end at its NUL, and it is split in two so that \0 and the 2 are not read as one
  // octal escape. The missing-piece message masks the token but prints the uuid. The hash
  // comparison is case-sensitive.
  const std::vector<Case> cases = {
      {"blank lines between the values", line("\n42\n\n" + uuid + "\n\n" + hash + "\n"), true, ""},
      {"NUL characters inside a value", line(std::string("4\0" "2\n", 4) + uuid + "\n" + hash), true, ""},
      {"two pieces", line("42\n" + uuid), false,
       "One of the required information missing from DiffieHellmanMessage token => **** : uuid => " + uuid},
      {"a fourth piece", line("42\n" + uuid + "\n" + hash + "\nmore"), false, "Invalid DiffieHellmanMessage : more"},
      {"an upper-case hash", line("42\n" + uuid + "\n" + upper(hash)), false,
       "DiffieHellmanMessage message hash does not match"},
      {"an empty cipher", "\n", false, "Cannot decrypt token : "},
      {"a length that is no multiple of 32", "ABC\n", false, "Cannot decrypt token : ABC"},
      {"another key", AES256EncryptString("42\n" + uuid + "\n" + hash, tokenKey("other", TEXT_SILENT_EXPORT_KEY_CONSTANT), "") + "\n",
       false, "Cannot decrypt token : "},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const DiffieHellmanMessage message(c.received, key, false);
    EXPECT_EQ(message.valid, c.valid) << c.what;
    if (c.valid) {
      EXPECT_EQ(message.token, "42") << c.what;
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged)) << c.what;
    }
    // Failed decryptions are the likeliest place for a key to slip into a message, so each case
    // checks its whole log.
    for (const auto& record : log.records()) EXPECT_EQ(record.message.find(key), std::string::npos) << c.what;
  }
}

TEST(DiffieHellmanMessage, KeysAgreeWithPython) {
  // The first 32 hex characters of the SHA-256 are taken as ASCII bytes and added to the
  // constant's bytes modulo 256. For example, 'a' (97) plus 192 is 289, which leaves 33, written
  // 21. The script uses only single quotes because the shell command wraps it in double quotes.
  const std::string script = "import hashlib\n"
                             "t = hashlib.sha256(b'the shared authentication key').hexdigest()[:32].encode()\n"
                             "c = bytes.fromhex('" + TEXT_SILENT_EXPORT_KEY_CONSTANT + "')\n"
                             "print(bytes((a + b) % 256 for a, b in zip(t, c)).hex().upper())";
  EXPECT_EQ(key, test::runCommand("/usr/bin/python3 -c \"" + script + "\""));
  // Both key functions must give the same result for the same text and constant.
  EXPECT_EQ(sharedSecretKey("the shared authentication key", TEXT_SILENT_EXPORT_KEY_CONSTANT), key);
}

}  // namespace
}  // namespace Velun
