/*
 * Exercises the registry wrapper from end to end: key creation and deletion, typed reads, name
 * listing, access refusals and text conversion. Each test starts from a freshly reset simulated
 * host, gets a handle to the service's own key and stores values through the wrapper's setters or,
 * for shapes those do not write, straight through the system call. It then reads them back and
 * checks both the returned flag and what became of the output argument. Many outputs are filled
 * with an old value first, so that a read which leaves them untouched is noticed.
 */
#include "platform/win_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/sim_host.h"
#include "win/error.h"

namespace win {
namespace {

using Velun::WinRegistry;
const std::string kKey = "SOFTWARE\\Kovarent\\AuditService";

class WinRegistryTest : public ::testing::Test {
 protected:
  // The simulated registry outlives a single test, so without this reset keys left by one test
  // would break the checks of the next that a key is missing.
  void SetUp() override { Velun::test::resetSimHost(); }

  WinRegistry registry_{HKEY_LOCAL_MACHINE, kKey};

  // Passing true creates the key when it is missing, which it is after SetUp. A function that
  // returns a value cannot use ASSERT_TRUE, so after a failure here the test goes on with an empty
  // handle.
  WinRegistry::KeyHandle ownKey() {
    WinRegistry::KeyHandle key = registry_.open(true);
    EXPECT_TRUE(key);
    return key;
  }

  // Goes past the wrapper to store any type and length. The size counts bytes, two for each UTF-16
  // unit, and must include a terminator if one is to be stored. A failed ASSERT leaves only this
  // helper, not the calling test.
  static void setRaw(HKEY key, const std::u16string& name, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size));
  }
};

TEST_F(WinRegistryTest, NamesRootKeysExactly) {
  EXPECT_EQ(HKEY_USERS, WinRegistry::rootKeyFromName("HKEY_USERS"));
  EXPECT_EQ(HKEY_LOCAL_MACHINE, WinRegistry::rootKeyFromName("hkey_users")) << "root names are case-sensitive";
  // An unknown name yields HKEY_LOCAL_MACHINE, so this holds whether the short form is known or
  // falls back.
  EXPECT_EQ(HKEY_LOCAL_MACHINE, WinRegistry::rootKeyFromName("HKLM"));
  EXPECT_EQ("HKEY_CURRENT_CONFIG", WinRegistry::rootKeyName(HKEY_CURRENT_CONFIG));
  // 0x42 is none of the predefined root handles, so the name falls back to the local machine as
  // well.
  EXPECT_EQ("HKEY_LOCAL_MACHINE", WinRegistry::rootKeyName(reinterpret_cast<HKEY>(std::uintptr_t{0x42})));
}

TEST_F(WinRegistryTest, CreatesTestsAndDeletesKeys) {
  EXPECT_FALSE(registry_.keyExists());
  EXPECT_FALSE(registry_.open(false));
  EXPECT_TRUE(registry_.createKey());
  EXPECT_TRUE(registry_.createKey()) << "an existing key counts as created";
  EXPECT_TRUE(registry_.keyExists());

  // One call creates the whole chain: neither Config nor Config\Deep exists before it. The next
  // check finds the middle key by a lower-case path, as key names ignore case.
  EXPECT_TRUE(registry_.createKey("Config\\Deep\\Deeper"));
  EXPECT_TRUE(registry_.keyExists("config\\deep"));
  EXPECT_TRUE(registry_.createKey("Status"));

  EXPECT_TRUE(registry_.deleteKey("Config")) << "three levels of subkeys go with it";
  EXPECT_FALSE(registry_.keyExists("Config"));
  EXPECT_TRUE(registry_.keyExists("Status"));
  EXPECT_TRUE(registry_.deleteKey("Config")) << "a key that is already gone counts as deleted";

  EXPECT_TRUE(registry_.deleteKey());
  EXPECT_FALSE(registry_.keyExists());
  EXPECT_TRUE(registry_.deleteKey());
  EXPECT_FALSE(registry_.deleteKey("Status")) << "the own key is gone, so its subkey cannot be reached";
}

TEST_F(WinRegistryTest, ReadsStringsOnlyFromStringValuesOfBoundedSize) {
  const auto key = ownKey();
  // The explicit length of 7 keeps the NUL and "def" in the string; built from the literal alone
  // it would end at "abc" and the test would prove nothing.
  ASSERT_TRUE(registry_.setString(key.get(), "Text", std::string("abc\0def", 7)));
  std::string text = "old";
  ASSERT_TRUE(registry_.getString(key.get(), "Text", text));
  EXPECT_EQ("abc", text) << "written up to the first NUL";

  // Two bytes are a lone terminator, and the value after it has no data at all. Both are valid
  // empty strings, so the read succeeds and clears the old text.
  setRaw(key.get(), u"EmptyNul", REG_SZ, u"", 2);
  setRaw(key.get(), u"EmptyNone", REG_SZ, nullptr, 0);
  for (const char* name : {"EmptyNul", "EmptyNone"}) {
    text = "old";
    EXPECT_TRUE(registry_.getString(key.get(), name, text)) << name;
    EXPECT_EQ("", text) << name;
  }

  ASSERT_TRUE(registry_.setDword(key.get(), "Number", 5));
  // Filled again so that the check below shows a refused read clearing its output too.
  text = "old";
  EXPECT_FALSE(registry_.getString(key.get(), "Number", text));
  EXPECT_EQ("", text);

  // Writing 2,097,152 characters works, so the bound applies to reading: the value is refused
  // outright, not cut short.
  const std::string big(2 * 1024 * 1024, 'x');
  ASSERT_TRUE(registry_.setString(key.get(), "Big", big));
  text = "old";
  EXPECT_FALSE(registry_.getString(key.get(), "Big", text));
  EXPECT_EQ("", text);

  EXPECT_FALSE(registry_.getString(key.get(), "Missing", text));
}

TEST_F(WinRegistryTest, ReadsAnyValueAsText) {
  const auto key = ownKey();
  // The largest unsigned values would show up as -1 if they were formatted as signed numbers.
  const DWORD largest = 4294967295u;
  setRaw(key.get(), u"Dword", REG_DWORD, &largest, sizeof(largest));
  const QWORD big = 18446744073709551615ull;
  setRaw(key.get(), u"Qword", REG_QWORD, &big, sizeof(big));
  // Ten bytes are five units: a, NUL, b, NUL and the literal's own NUL, which ends the list. The
  // text expected below has four, without that last one.
  setRaw(key.get(), u"Multi", REG_MULTI_SZ, u"a\0b\0", 10);
  // Thirty bytes are 14 characters and the terminator. The variable comes back as stored, not
  // expanded.
  setRaw(key.get(), u"Expand", REG_EXPAND_SZ, u"%SystemRoot%\\x", 30);
  const unsigned char three[] = {0x41, 0x00, 0x7F};
  setRaw(key.get(), u"Binary", REG_BINARY, three, 3);

  const struct {
    std::u16string name;
    std::u16string text;
  } cases[] = {
      {u"Dword", u"4294967295"},
      {u"Qword", u"18446744073709551615"},
      {u"Multi", std::u16string(u"a\0b\0", 4)},
      {u"Expand", u"%SystemRoot%\\x"},
      {u"Binary", u"A"},  // three bytes: one UTF-16 unit, the odd byte dropped
  };
  for (const auto& c : cases) {
    std::u16string text;
    EXPECT_TRUE(registry_.getValueTextW(key.get(), c.name, text)) << Velun::wideToUtf8(c.name);
    EXPECT_EQ(c.text, text) << Velun::wideToUtf8(c.name);
  }
  std::u16string text = u"old";
  EXPECT_FALSE(registry_.getValueTextW(key.get(), u"Missing", text));
  EXPECT_EQ(u"", text);
}

TEST_F(WinRegistryTest, ReadsNumbersAndRawBytesOfTheirOwnType) {
  const auto key = ownKey();
  ASSERT_TRUE(registry_.setDwordW(key.get(), u"Number", 60));
  DWORD value = 0;
  EXPECT_TRUE(registry_.getDword(key.get(), "number", value));
  EXPECT_EQ(60u, value);
  ASSERT_TRUE(registry_.setString(key.get(), "Text", "60"));
  EXPECT_FALSE(registry_.getDword(key.get(), "Text", value));
  EXPECT_FALSE(registry_.getDwordW(key.get(), u"Text", value));

  const unsigned char bytes[] = {0x00, 0xFF, 0x10};
  setRaw(key.get(), u"Binary", REG_BINARY, bytes, 3);
  std::string raw;
  ASSERT_TRUE(registry_.getRaw(key.get(), "Binary", raw));
  EXPECT_EQ(std::string("\x00\xFF\x10", 3), raw);
  EXPECT_TRUE(registry_.valueExists(key.get(), "BINARY"));
  EXPECT_TRUE(registry_.deleteValue(key.get(), "Binary"));
  EXPECT_FALSE(registry_.valueExists(key.get(), "Binary"));
  // Unlike deleteKey, which counts a missing key as deleted, deleting a missing value reports
  // false.
  EXPECT_FALSE(registry_.deleteValue(key.get(), "Binary"));
}

// Values as others may have stored them: a string list without its final NULs keeps every
// character, and a number of another size than its type's is no number.
TEST_F(WinRegistryTest, OddlyStoredValuesAreReadWholeOrRefused) {
  const auto key = ownKey();
  // Eight bytes stop before the literal's terminator: a, NUL, b, c. The read adds the missing NUL,
  // giving five units.
  setRaw(key.get(), u"Unended", REG_MULTI_SZ, u"a\0bc", 8);
  // Here the last string is ended but the list is not. It reads the same as the complete ten-byte
  // value below, four units.
  setRaw(key.get(), u"NoListEnd", REG_MULTI_SZ, u"a\0b\0", 8);
  setRaw(key.get(), u"Whole", REG_MULTI_SZ, u"a\0b\0", 10);
  for (const auto& name : {u"Unended", u"NoListEnd", u"Whole"}) {
    std::u16string text;
    EXPECT_TRUE(registry_.getStringW(key.get(), name, text));
    // The name is a plain pointer, so it is turned into a string first; comparing it directly
    // would compare addresses.
    const std::u16string expected = std::u16string(name) == u"Unended" ? std::u16string(u"a\0bc\0", 5)
                                                                       : std::u16string(u"a\0b\0", 4);
    EXPECT_EQ(expected, text) << Velun::wideToUtf8(name);
  }
  // Padded to four bytes these would read as 60, and the eight bytes below cut to four as 1. Both
  // look plausible, so the size has to be checked.
  const unsigned char two[] = {0x3C, 0x00};
  setRaw(key.get(), u"Short", REG_DWORD, two, 2);
  const unsigned char eight[] = {1, 0, 0, 0, 0, 0, 0, 0};
  setRaw(key.get(), u"Long", REG_DWORD, eight, 8);
  for (const auto& name : {u"Short", u"Long"}) {
    DWORD value = 7;
    EXPECT_FALSE(registry_.getDwordW(key.get(), name, value)) << Velun::wideToUtf8(name);
    EXPECT_FALSE(registry_.getDword(key.get(), Velun::wideToUtf8(name), value)) << Velun::wideToUtf8(name);
  }
}

TEST_F(WinRegistryTest, ListsNamesWithinTheirBuffers) {
  const auto key = ownKey();
  const std::string longName(300, 'n');
  ASSERT_TRUE(registry_.setDword(key.get(), "First", 1));
  ASSERT_TRUE(registry_.setDword(key.get(), longName, 1));
  ASSERT_TRUE(registry_.createSubKey(key.get(), "Beta"));
  ASSERT_TRUE(registry_.createSubKeyW(key.get(), u"alpha"));

  std::vector<std::string> names{"stale"};
  EXPECT_TRUE(registry_.getValueNames(key.get(), names));
  EXPECT_EQ((std::vector<std::string>{"First", longName}), names);
  std::vector<std::u16string> wide{u"stale"};
  // False does not mean an empty list here: the name that fits is still returned, and the stale
  // entry is gone.
  EXPECT_FALSE(registry_.getValueNamesW(key.get(), wide)) << "300 characters do not fit the wide buffer";
  EXPECT_EQ(std::vector<std::u16string>{u"First"}, wide);

  EXPECT_TRUE(registry_.getSubKeyNames(key.get(), names));
  // Beta was created first, yet alpha leads: the order ignores case, whereas by character code the
  // capital B would come first.
  EXPECT_EQ((std::vector<std::string>{"alpha", "Beta"}), names);
  EXPECT_TRUE(registry_.getSubKeyNamesW(key.get(), wide));
  EXPECT_EQ((std::vector<std::u16string>{u"alpha", u"Beta"}), wide);
}

TEST_F(WinRegistryTest, OpensSubkeysAndReportsTheError) {
  const auto key = ownKey();
  LSTATUS error = 0;
  EXPECT_FALSE(registry_.openSubKey(key.get(), "Missing", &error));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, error);
  EXPECT_TRUE(registry_.createSubKey(key.get(), "Status"));
  // The variable still holds the earlier failure, so the next check proves that success overwrites
  // it.
  EXPECT_TRUE(registry_.openSubKey(key.get(), "STATUS", &error));
  EXPECT_EQ(ERROR_SUCCESS, error);
  EXPECT_TRUE(registry_.openSubKeyW(key.get(), u"status"));
  EXPECT_TRUE(registry_.subKeyExists(key.get(), "Status"));
  EXPECT_FALSE(registry_.subKeyExists(key.get(), "Other"));
}

// Keys the agent may read but not change: the version key and the policy keys.
TEST_F(WinRegistryTest, ReadsKeysItMayNotChange) {
  // The test never creates this key or its ProductName; the simulated host has to provide them
  // after a reset.
  const WinRegistry version(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  EXPECT_FALSE(version.open()) << "reading and writing is refused";
  const auto key = version.openReadOnly();
  ASSERT_TRUE(key);
  std::string product;
  EXPECT_TRUE(version.getString(key.get(), "ProductName", product));
  EXPECT_EQ("Windows Server 2022 Standard", product);
  EXPECT_TRUE(version.keyExists());
  EXPECT_FALSE(version.setString(key.get(), "ProductName", "x"));
  EXPECT_FALSE(version.createKey("Sub"));
  // False means refused, not missing, since a missing key under an existing parent counts as
  // deleted. The next line confirms the key is still there.
  EXPECT_FALSE(WinRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\Policies").deleteKey());
  EXPECT_TRUE(WinRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\Policies").keyExists());
}

TEST_F(WinRegistryTest, ConvertsBetweenUtf8AndUtf16) {
  EXPECT_EQ(u"", Velun::utf8ToWide(""));
  EXPECT_EQ("", Velun::wideToUtf8(u""));
  // The emoji lies beyond U+FFFF, so it takes a surrogate pair in UTF-16 and four bytes in UTF-8.
  EXPECT_EQ(u"Grüße 😀", Velun::utf8ToWide("Grüße 😀"));
  EXPECT_EQ("Grüße 😀", Velun::wideToUtf8(u"Grüße 😀"));
  // The literal is split because the hex escape would otherwise take the b as another digit. The
  // byte 0xFF never occurs in UTF-8 and becomes U+FFFD.
  EXPECT_EQ(u"a\uFFFDb", Velun::utf8ToWide("a\xFF"
                                           "b"))
      << "invalid input as the system converts it";
  // 0xD800 is the first half of a surrogate pair without its second; the three bytes expected are
  // U+FFFD in UTF-8.
  EXPECT_EQ("a\xEF\xBF\xBD", Velun::wideToUtf8(std::u16string(u"a") + char16_t(0xD800)));
}

TEST_F(WinRegistryTest, DoesNotDeleteWhatAnEmptyPathWouldName) {
  ASSERT_TRUE(registry_.createKey());
  // An empty path would stand for the root itself, so deleting it would take everything below
  // along. The own key, created first, is the witness that nothing went.
  EXPECT_FALSE(registry_.deleteTree(HKEY_LOCAL_MACHINE, ""));
  EXPECT_FALSE(WinRegistry(HKEY_LOCAL_MACHINE, "").deleteKey());
  EXPECT_TRUE(registry_.keyExists());
  EXPECT_FALSE(registry_.deleteTree(HKEY_LOCAL_MACHINE, std::string(520, 'x'))) << "longer than the working path";
}

}  // namespace
}  // namespace win
