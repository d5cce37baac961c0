/*
 * Holds the digest helpers to the system's checksum tools and to fixed vectors, then covers the
 * UTF-16 forms, hex output and use from a second thread. The SHA3-512 helper returns an expected
 * value that has to be unwrapped, so the last test pins how that type reports an error.
 */
#include "platform/common/digest.h"

#include <thread>

#include <gtest/gtest.h>

#include "shell.h"

namespace Velun {
namespace {

std::string sampleBytes() {
  std::string bytes = "line one\r\nzweite Zeile \xC3\xA4\xC3\xB6\xC3\xBC\n";
  // 7 and 256 share no factor, so 1000 steps pass through every byte value, zero included, and the
  // text is long enough to span several hash blocks.
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
  return bytes;
}

TEST(DigestTest, EqualsTheSystemTools) {
  for (const std::string& bytes : {std::string(), std::string("abc"), sampleBytes()}) {
    const test::TempFile file(bytes);
    const std::string path = "'" + file.path() + "'";
    EXPECT_EQ(sha1Hex(bytes), test::firstWord(test::runCommand("sha1sum " + path)));
    EXPECT_EQ(sha256Hex(bytes), test::firstWord(test::runCommand("sha256sum " + path)));
    EXPECT_EQ(sha512Hex(bytes), test::firstWord(test::runCommand("sha512sum " + path)));
    // "-r" prints "<digest> *<file>" like the coreutils tools.
    EXPECT_EQ(sha3_512Hex(bytes).value(), test::firstWord(test::runCommand("openssl dgst -sha3-512 -r " + path)));
  }
}

TEST(DigestTest, FixedVectors) {
  EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha3_512Hex("").value(),
            "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
            "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26");
  EXPECT_EQ(sha512Hex("abc").size(), 128u);
}

TEST(DigestTest, WideFormsHashLittleEndianCodeUnits) {
  EXPECT_EQ(sha1HexW(u"A"), sha1Hex(std::string("A\0", 2)));
  // U+1F600 is the surrogate pair D83D DE00, hashed low byte first as 3D D8 00 DE. The explicit
  // length keeps the zero bytes in the string.
  EXPECT_EQ(sha512HexW(u"\u00e4\U0001F600"), sha512Hex(std::string("\xE4\x00\x3D\xD8\x00\xDE", 6)));
}

TEST(DigestTest, ToHexWritesTwoLowerCaseDigitsPerByte) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(toHex(std::span<const std::uint8_t>(bytes)), "000fa0ff");
  EXPECT_EQ(toHex(std::string_view()), "");
}

TEST(DigestTest, ChecksumIsStableAcrossThreads) {
  const std::string expected = sha3_512Hex("payload").value();
  std::string seen;
  std::thread worker([&] { seen = sha3_512Hex("payload").value(); });
  // The join orders the worker's write to `seen` before the read below.
  worker.join();
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(sha3_512Hex("payload").value(), expected);  // the reused context starts afresh
}

TEST(ExpectedTest, ReadingTheValueOfAnErrorRaisesBadExpectedAccess) {
  const backports::expected<std::string, std::uint64_t> failed = backports::unexpected(std::uint64_t{42});
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), 42u);
  try {
    (void)failed.value();
    FAIL() << "no exception";
  } catch (const backports::bad_expected_access& e) {
    EXPECT_STREQ(e.what(), "Bad expected access");
    // The handler catches the base type, which knows nothing of the error's type; the cast
    // recovers the value. The assertion after it ends the test before a null pointer could be
    // read.
    const auto* typed = dynamic_cast<const backports::bad_expected_access_of<std::uint64_t>*>(&e);
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->error(), 42u);
  }
  const backports::expected<std::string, std::uint64_t> ok = std::string("text");
  EXPECT_TRUE(ok);
  EXPECT_EQ(*ok, "text");
  EXPECT_EQ(failed.value_or("fallback"), "fallback");
}

}  // namespace
}  // namespace Velun
