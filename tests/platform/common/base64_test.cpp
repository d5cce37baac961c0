/*
 * Compares the base64 helpers with the system's own tool in both directions, then fixes by hand
 * which texts the decoder refuses and how it treats padding. Samples reach the tool through a
 * temporary file, so arbitrary bytes need no shell quoting.
 */
#include "platform/common/base64.h"

#include <boost/archive/iterators/dataflow_exception.hpp>
#include <gtest/gtest.h>

#include "shell.h"

namespace Velun {
namespace {

using boost::archive::iterators::dataflow_exception;

TEST(Base64Test, EncodesLikeTheSystemToolAndRoundTrips) {
  std::string bytes;
  for (int length = 0; length <= 66; ++length) {
    const test::TempFile file(bytes);
    const std::string encoded = base64Encode(bytes);
    EXPECT_EQ(encoded, test::runCommand("base64 -w0 '" + file.path() + "'"));
    EXPECT_EQ(base64Decode(encoded), bytes);
    // Appended after the checks, so each pass sees exactly `length` bytes. The values wrap past
    // 255: 200, 237, 18 and so on.
    bytes.push_back(static_cast<char>(length * 37 + 200));
  }
}

TEST(Base64Test, DecodesTheSystemToolsOutput) {
  const std::string bytes = "any carnal pleas\xFF\x00ure.";
  const test::TempFile file(bytes);
  EXPECT_EQ(base64Decode(test::firstWord(test::runCommand("base64 -w0 '" + file.path() + "'; echo"))), bytes);
}

TEST(Base64Test, RejectsMalformedInput) {
  struct Case {
    const char* text;
    dataflow_exception::exception_code code;
  };
  // "QUJD\n" has five characters, so its length is reported and not the foreign line end.
  const Case cases[] = {
      {"QUJ", dataflow_exception::invalid_conversion},         // not a multiple of four
      {"QUJD\n", dataflow_exception::invalid_conversion},
      {"QU*D", dataflow_exception::invalid_base64_character},  // outside the alphabet
      {"QUJ DRA=", dataflow_exception::invalid_base64_character},
      {"QQ==QQ==", dataflow_exception::invalid_base64_character},  // padding inside the text
      {"Q=JD", dataflow_exception::invalid_base64_character},
      {"Q===", dataflow_exception::invalid_base64_character},      // more than two "="
      {"====", dataflow_exception::invalid_base64_character},
  };
  for (const Case& c : cases) {
    try {
      (void)base64Decode(c.text);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const dataflow_exception& e) {
      EXPECT_EQ(e.code, c.code) << c.text;
    }
  }
}

TEST(Base64Test, PaddingDropsItsBytes) {
  // Two Q digits give 010000 010000: the first eight bits are 'A', the spare four are dropped.
  EXPECT_EQ(base64Decode("QQ=="), "A");
  EXPECT_EQ(base64Decode("QUI="), "AB");
  EXPECT_EQ(base64Decode(""), "");
}

}  // namespace
}  // namespace Velun
