/*
 * Exercises the wide and narrow registry calls against a simulated Windows host: a test creates
 * keys, writes through one call, reads back through another, and compares status codes as well as
 * contents. The fixture resets the host before each test, and the exact listings expected under
 * the one shared test path depend on that reset. Its static helpers wrap the wide calls. Those
 * that create or read check for success themselves, while those that write hand the status back so
 * a test can also expect a refusal. Sizes follow the Windows conventions throughout: data in
 * bytes, names in characters, with in/out lengths that have to be set again before a call reuses
 * them.
 */
#include "win/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../support/sim_host.h"
#include "win/error.h"
#include "win/sim/host/host_control.h"
#include "win/sim/host/text.h"

namespace win {
namespace {

using sim::utf16To8;
using sim::utf8To16;

// Relative to HKEY_LOCAL_MACHINE and written without a leading backslash, since a path that begins
// with one is refused with ERROR_BAD_PATHNAME.
const std::u16string kTestKey = u"SOFTWARE\\Kovarent\\Test";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { Velun::test::resetSimHost(); }
  // Runs even when a failed ASSERT ends a test early, so host control cannot stay on and let a
  // later test write to protected keys.
  void TearDown() override { sim::setHostControl(false); }

  // Checks with EXPECT because ASSERT needs a function returning void; after a failure the test
  // goes on with whatever key holds. Ownership of the handle moves to the caller. Several tests
  // drop the result at once and rely on the key itself staying in the registry.
  static UniqueHkey create(HKEY parent, const std::u16string& path, DWORD* disposition = nullptr) {
    UniqueHkey key;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                             nullptr, key.put(), disposition));
    return key;
  }

  // The size is in bytes and counts the terminator: "value" gives (5 + 1) * 2 = 12. Leaving the
  // terminator out would store a text without one, which the size checks in the query test would
  // notice.
  static LSTATUS setText(HKEY key, const std::u16string& name, const std::u16string& text, DWORD type = REG_SZ) {
    return RegSetValueExW(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
  }

  // Returns the status unchecked, because tests use it for denied, deleted and over-long cases as
  // well as for plain writes.
  static LSTATUS setDword(HKEY key, const std::u16string& name, DWORD value) {
    return RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  }

  // Walks the indexes from 0 until the call reports no more items. Any other error is recorded as
  // a test failure, and the names gathered so far are still returned, so the loop ends either way.
  static std::vector<std::u16string> subkeys(HKEY key) {
    std::vector<std::u16string> names;
    char16_t name[256];
    for (DWORD i = 0;; ++i) {
      // Set again on each pass because the call overwrites it with the length of the name it
      // returned; a short name would otherwise shrink the room offered to the next. 256 leaves
      // space for 255 characters and the terminator.
      DWORD length = 256;
      const LSTATUS rc = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
      if (rc != ERROR_SUCCESS) {
        EXPECT_EQ(ERROR_NO_MORE_ITEMS, rc);
        return names;
      }
      // Built from the returned length, which does not count the terminator.
      names.emplace_back(name, length);
    }
  }

  // Same walk as subkeys, but with a heap buffer, as value names may be far longer than key names.
  // The unnamed default value comes back with length 0 and is still listed, as an empty string.
  static std::vector<std::u16string> valueNames(HKEY key) {
    std::vector<std::u16string> names;
    std::vector<char16_t> name(REG_MAX_VALUE_NAME_LENGTH + 1);
    for (DWORD i = 0;; ++i) {
      // Offers the full buffer on each pass, since the call replaces this with the length of the
      // name found.
      DWORD length = static_cast<DWORD>(name.size());
      const LSTATUS rc = RegEnumValueW(key, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
      if (rc != ERROR_SUCCESS) {
        EXPECT_EQ(ERROR_NO_MORE_ITEMS, rc);
        return names;
      }
      names.emplace_back(name.data(), length);
    }
  }

  // Asks for the size first, then reads into a string of just that size. A stored "value" reports
  // 12 bytes, which makes 6 characters, and dropping the terminator leaves 5.
  static std::u16string readText(HKEY key, const std::u16string& name) {
    DWORD size = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, &size));
    std::u16string text(size / 2, u'\0');
    EXPECT_EQ(ERROR_SUCCESS,
              RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()), &size));
    // Removes one terminator at most, and only if it is there, so a text stored without one keeps
    // its last character.
    if (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
  }
};

TEST_F(RegistryTest, CreatesMissingParentsAndReportsWhatItDid) {
  DWORD disposition = 0;
  // One call has to make the whole missing chain, not just the last part; the disposition speaks
  // for the final key.
  create(HKEY_LOCAL_MACHINE, kTestKey + u"\\Deep\\Deeper", &disposition);
  EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
  // The same key in other case and with a trailing backslash: both differences are ignored, so the
  // key is opened and not made a second time.
  create(HKEY_LOCAL_MACHINE, u"software\\KOVARENT\\test\\deep\\deeper\\", &disposition);
  EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);

  UniqueHkey parent;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\kovarent", 0, KEY_READ, parent.put()));
  EXPECT_EQ(std::vector<std::u16string>{u"Test"}, subkeys(parent.get())) << "names keep the case they were made with";

  UniqueHkey missing;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nobody", 0, KEY_READ, missing.put()));
  // A failed open leaves the holder empty, which is why it can be handed to the next call as it
  // is.
  EXPECT_FALSE(missing);
  EXPECT_EQ(ERROR_BAD_PATHNAME, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\SOFTWARE", 0, KEY_READ, missing.put()));
}

TEST_F(RegistryTest, QueryGivesTypeAndSizeFirstThenTheDataOrMoreData) {
  const UniqueHkey key = create(HKEY_LOCAL_MACHINE, kTestKey);
  ASSERT_EQ(ERROR_SUCCESS, setText(key.get(), u"Name", u"value"));

  DWORD type = 0;
  DWORD size = 0;
  // With no data buffer the call only reports type and size and succeeds. The name is given in
  // other case to show that look-up ignores it.
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(key.get(), u"NAME", nullptr, &type, nullptr, &size));
  EXPECT_EQ(REG_SZ, type);
  // Five characters and the terminator at two bytes each.
  EXPECT_EQ(12u, size);

  // Three characters are 6 bytes, half of the 12 needed.
  char16_t small[3];
  size = sizeof(small);
  EXPECT_EQ(ERROR_MORE_DATA,
            RegQueryValueExW(key.get(), u"Name", nullptr, &type, reinterpret_cast<BYTE*>(small), &size));
  // The failed call replaced the 6 passed in with the full size, so a caller can allocate and
  // retry without asking again.
  EXPECT_EQ(12u, size);
  EXPECT_EQ(u"value", readText(key.get(), u"name"));

  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(key.get(), u"Other", nullptr, &type, nullptr, &size));
  // A data buffer without a size is refused, because the call could not know how much it may
  // write.
  EXPECT_EQ(ERROR_INVALID_PARAMETER,
            RegQueryValueExW(key.get(), u"Name", nullptr, &type, reinterpret_cast<BYTE*>(small), nullptr));
}

TEST_F(RegistryTest, ValuesListInCreationOrderAndSubkeysInNameOrder) {
  const UniqueHkey key = create(HKEY_LOCAL_MACHINE, kTestKey);
  // The empty name is the key's default value. It takes its place in the order like the others.
  for (const char16_t* name : {u"zeta", u"Alpha", u"", u"mid"}) ASSERT_EQ(ERROR_SUCCESS, setDword(key.get(), name, 1));
  ASSERT_EQ(ERROR_SUCCESS, setDword(key.get(), u"ALPHA", 2));  // rewriting keeps place and first spelling
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(key.get(), u"MID"));
  ASSERT_EQ(ERROR_SUCCESS, setDword(key.get(), u"Mid", 3));
  // Deleting "mid" also dropped its spelling, so the value made afterwards is listed as "Mid",
  // whereas the rewritten "Alpha" kept its first form.
  EXPECT_EQ((std::vector<std::u16string>{u"zeta", u"Alpha", u"", u"Mid"}), valueNames(key.get()));

  for (const char16_t* name : {u"beta", u"Alpha", u"_x", u"Gamma", u"delta"}) create(key.get(), name);
  // Order ignores case by comparing upper-case forms, and "_x" shows it: '_' is 0x5F, after 'Z'
  // (0x5A) but before 'a' (0x61). Comparing lower-case forms would put "_x" first.
  EXPECT_EQ((std::vector<std::u16string>{u"Alpha", u"beta", u"delta", u"Gamma", u"_x"}), subkeys(key.get()));
}

TEST_F(RegistryTest, KeepsTheDocumentedNameLimits) {
  const UniqueHkey key = create(HKEY_LOCAL_MACHINE, kTestKey);
  const std::u16string longest(REG_MAX_KEY_NAME_LENGTH, u'k');
  create(key.get(), longest);
  UniqueHkey refused;
  // One character over the limit is refused outright, not cut short; the listing below finds a
  // single subkey.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegCreateKeyExW(key.get(), (longest + u"k").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                                     nullptr, refused.put(), nullptr));

  char16_t name[256];
  DWORD length = REG_MAX_KEY_NAME_LENGTH;  // one short of the terminator
  // The capacity passed in has to include the terminator, so a name of the greatest length does
  // not fit into a buffer of that same length.
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExW(key.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr));
  length = 256;
  EXPECT_EQ(ERROR_SUCCESS, RegEnumKeyExW(key.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr));
  // The length handed back leaves the terminator out, unlike the capacity passed in.
  EXPECT_EQ(REG_MAX_KEY_NAME_LENGTH, length);
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExW(key.get(), 1, name, &length, nullptr, nullptr, nullptr, nullptr));

  const std::u16string longestValue(REG_MAX_VALUE_NAME_LENGTH, u'v');
  EXPECT_EQ(ERROR_SUCCESS, setDword(key.get(), longestValue, 1));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, setDword(key.get(), longestValue + u"v", 1));
  DWORD data = 0;
  // Both buffers are too small for this value: 2 bytes offered for a 4-byte DWORD, and 300
  // characters for a name of the greatest length.
  DWORD size = 2;
  length = 300;
  std::vector<char16_t> valueName(300);
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueW(key.get(), 0, valueName.data(), &length, nullptr, nullptr,
                                           reinterpret_cast<BYTE*>(&data), &size));
  // The over-long name left nothing behind; only the accepted value is listed.
  EXPECT_EQ(std::vector<std::u16string>{longestValue}, valueNames(key.get()));
}

TEST_F(RegistryTest, StoresLargeValuesWhole) {
  const UniqueHkey key = create(HKEY_LOCAL_MACHINE, kTestKey);
  const std::u16string big(1024 * 1024, u'x');  // 2 MiB of UTF-16
  // With its terminator the text is 1,048,577 characters, or 2,097,154 bytes, and has to come back
  // without being cut or split.
  ASSERT_EQ(ERROR_SUCCESS, setText(key.get(), u"Big", big));
  EXPECT_EQ(big, readText(key.get(), u"Big"));
}

// Narrow calls take UTF-8 and rest on the wide calls: names and texts beyond ASCII come back as written.
TEST_F(RegistryTest, NarrowCallsRoundTripUtf8NamesAndTexts) {
  // These names and texts mix characters of one, two, three and four UTF-8 bytes. The emoji takes
  // four bytes in UTF-8 and a surrogate pair in UTF-16, so byte and character counts differ
  // between the two sets of calls.
  const std::string keyName = "Überwachung 日本";
  const std::string valueName = "Größe";
  const std::string text = "naïve 😀";
  // The length is given because a plain C string would end at the first NUL. It is 8 bytes for the
  // four Cyrillic letters, 1 for NUL, 4 for "zwei" and 2 for the closing NULs: 15.
  const std::string multi = std::string("один\0zwei\0\0", 15);

  UniqueHkey key;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("SOFTWARE\\Kovarent\\" + keyName).c_str(), 0, nullptr,
                                           0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr));
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExA(key.get(), valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>(text.size() + 1)));
  ASSERT_EQ(ERROR_SUCCESS,
            RegSetValueExA(key.get(), "Liste", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                           static_cast<DWORD>(multi.size())));

  // The wide calls see the same names and texts in UTF-16.
  UniqueHkey wide;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, (u"SOFTWARE\\Kovarent\\" + utf8To16(keyName)).c_str(), 0,
                                         KEY_READ, wide.put()));
  // Written as UTF-8 through the narrow call and read as UTF-16 through the wide one, so this
  // fails if bytes are stored without conversion.
  EXPECT_EQ(utf8To16(text), readText(wide.get(), utf8To16(valueName)));
  EXPECT_EQ((std::vector<std::u16string>{utf8To16(valueName), u"Liste"}), valueNames(wide.get()));

  // The narrow calls give UTF-8 back, with sizes in UTF-8 bytes.
  DWORD type = 0;
  DWORD size = 0;
  // Case is ignored beyond ASCII too: Ö matches ö, while ß stands for itself.
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key.get(), "GRÖßE", nullptr, &type, nullptr, &size));
  // Matching goes character by character, so ß is not widened to SS and this is a different name.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(key.get(), "GRÖSSE", nullptr, &type, nullptr, &size));
  // Asks again after the failed look-up, because this size decides how large the read buffer is.
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key.get(), "größe", nullptr, &type, nullptr, &size));
  EXPECT_EQ(text.size() + 1, size);
  std::string read(size, '\0');
  // One byte short is enough for a refusal, and the size needed is again written over the one
  // passed in.
  DWORD shortSize = size - 1;
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(key.get(), valueName.c_str(), nullptr, &type,
                                              reinterpret_cast<BYTE*>(read.data()), &shortSize));
  EXPECT_EQ(size, shortSize);
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key.get(), valueName.c_str(), nullptr, &type,
                                            reinterpret_cast<BYTE*>(read.data()), &size));
  // The data read includes the stored terminator, so the expected text needs one as well.
  EXPECT_EQ(text + '\0', read);

  char name[64];
  // For the narrow calls this capacity counts bytes, not characters.
  DWORD length = sizeof(name);
  std::string data(64, '\0');
  size = static_cast<DWORD>(data.size());
  // Index 1 is the second value created, "Liste"; values are listed in the order they were made.
  ASSERT_EQ(ERROR_SUCCESS,
            RegEnumValueA(key.get(), 1, name, &length, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size));
  EXPECT_EQ("Liste", std::string(name, length));
  EXPECT_EQ(REG_MULTI_SZ, type);
  // The buffer is larger than the data, so only the bytes reported in size are compared, embedded
  // NULs included.
  EXPECT_EQ(multi, data.substr(0, size));

  UniqueHkey parent;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\kovarent", 0, KEY_READ, parent.put()));
  length = sizeof(name);
  ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExA(parent.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(keyName, std::string(name, length));

  DWORD maxName = 0;
  DWORD maxData = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            &maxName, &maxData, nullptr, nullptr));
  // The narrow call gives its maxima in UTF-8 bytes: "Größe" takes 7, and the 15 bytes of the list
  // exceed the 12 of the text with its terminator.
  EXPECT_EQ(valueName.size(), maxName);
  EXPECT_EQ(multi.size(), maxData);
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            &maxName, &maxData, nullptr, nullptr));
  // The wide call counts the same name as 5 characters. The list is 11 UTF-16 units, so its data
  // size is 22 bytes.
  EXPECT_EQ(5u, maxName);
  EXPECT_EQ(utf8To16(multi).size() * 2, maxData);
}

// Names and data are values bound into the host's statements, never part of their text: names
// that would end a quoted string or a statement are kept as they are, and nothing else changes.
TEST_F(RegistryTest, NamesThatLookLikeStatementsStayNames) {
  const std::u16string hostile[] = {u"it's", u"x'); DROP TABLE reg_values; --", u"\"; DROP TABLE reg_keys; --",
                                    u"a' OR '1'='1", u"%_*?[]"};
  UniqueHkey parent = create(HKEY_LOCAL_MACHINE, kTestKey);
  // An unrelated value that has to survive everything done with the names below.
  ASSERT_EQ(ERROR_SUCCESS, setText(parent.get(), u"Sentinel", u"still here"));
  for (const auto& name : hostile) {
    // Each text serves as a subkey name, a value name and as data, so each place where one can be
    // stored is covered.
    UniqueHkey child = create(parent.get(), name);
    ASSERT_EQ(ERROR_SUCCESS, setText(child.get(), name, name)) << utf16To8(name);
    ASSERT_EQ(ERROR_SUCCESS, setText(parent.get(), name, u"v:" + name)) << utf16To8(name);
  }
  // Both lists are sorted by the same UTF-8 byte order before comparing, so the test checks which
  // names exist and not the order the registry lists them in.
  std::vector<std::u16string> expected(std::begin(hostile), std::end(hostile));
  std::sort(expected.begin(), expected.end(), [](const std::u16string& a, const std::u16string& b) {
    return utf16To8(a) < utf16To8(b);
  });
  auto listed = subkeys(parent.get());
  std::sort(listed.begin(), listed.end(), [](const std::u16string& a, const std::u16string& b) {
    return utf16To8(a) < utf16To8(b);
  });
  EXPECT_EQ(listed, expected);
  // Reading starts only after all names were written, so a name that damaged an earlier entry
  // would show here.
  for (const auto& name : hostile) {
    UniqueHkey child;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(parent.get(), name.c_str(), 0, KEY_READ, child.put())) << utf16To8(name);
    char16_t data[128] = {};
    DWORD size = sizeof data;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(child.get(), name.c_str(), nullptr, nullptr,
                                              reinterpret_cast<BYTE*>(data), &size));
    EXPECT_EQ(std::u16string(data), name);
    // The previous query replaced size with the number of bytes it returned, so the full capacity
    // has to be offered again.
    size = sizeof data;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(parent.get(), name.c_str(), nullptr, nullptr,
                                              reinterpret_cast<BYTE*>(data), &size));
    EXPECT_EQ(std::u16string(data), u"v:" + name);
  }
  char16_t data[64] = {};
  DWORD size = sizeof data;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(parent.get(), u"Sentinel", nullptr, nullptr, reinterpret_cast<BYTE*>(data),
                                            &size));
  EXPECT_EQ(std::u16string(data), u"still here");
  // Wildcards in a name match nothing but that name.
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(parent.get(), u"%"));
  // Given in full, the name with the wildcards is matched literally and only its own value goes.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueW(parent.get(), u"%_*?[]"));
  // With neither data nor size asked for, the query is just a test of existence; it shows that the
  // deletion above left this neighbour alone.
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(parent.get(), u"it's", nullptr, nullptr, nullptr, nullptr));
}

TEST_F(RegistryTest, ProtectedKeysAreReadOnlyToTheAgent) {
  UniqueHkey version;
  const char16_t* versionKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  // Protection applies when the key is opened: asking for one write right beside KEY_READ refuses
  // the whole open, while the plain KEY_READ below succeeds.
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, versionKey, 0, KEY_READ | KEY_SET_VALUE, version.put()));
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, versionKey, 0, KEY_READ, version.put()));
  EXPECT_EQ(u"Windows Server 2022 Standard", readText(version.get(), u"ProductName"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, setText(version.get(), u"ProductName", u"x"));

  UniqueHkey policy;
  // Making a key is itself a change to the protected area, so KEY_READ as the wanted access does
  // not help.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\Kovarent\\AuditService", 0,
                                                 nullptr, 0, KEY_READ, nullptr, policy.put(), nullptr));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies"));
  // Tests may create keys below SOFTWARE, but deleting that tree would take protected keys with
  // it, so the call as a whole is refused.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE"));

  // The host's own control tool may write there; below a protected key everything is protected.
  sim::setHostControl(true);
  create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\Kovarent\\AuditService");
  // Switched off before the checks, because the next two opens have to be judged as the agent's
  // own.
  sim::setHostControl(false);
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\Kovarent\\AuditService", 0,
                                               KEY_ALL_ACCESS, policy.put()));
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Policies\\Kovarent\\AuditService", 0, KEY_READ,
                                         policy.put()));
}

TEST_F(RegistryTest, DeletesKeysTreesAndValuesTheWindowsWay) {
  // The handle refers to C, the deepest key, and stays open while the tree above it is deleted.
  UniqueHkey key = create(HKEY_LOCAL_MACHINE, kTestKey + u"\\A\\B\\C");
  ASSERT_EQ(ERROR_SUCCESS, setDword(key.get(), u"Leaf", 1));
  // RegDeleteKeyW does not descend: A still holds B, so nothing is removed. RegDeleteTreeW is the
  // call that takes the subkeys too.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_LOCAL_MACHINE, (kTestKey + u"\\A").c_str())) << "has subkeys";
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyW(HKEY_LOCAL_MACHINE, (kTestKey + u"\\Missing").c_str()));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueW(key.get(), u"Missing"));

  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kTestKey + u"\\a").c_str()));
  DWORD size = 0;
  // A handle outlives its key. It stays a valid handle, but reading and writing through it report
  // that the key is gone, not that the handle is bad.
  EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExW(key.get(), u"Leaf", nullptr, nullptr, nullptr, &size));
  EXPECT_EQ(ERROR_KEY_DELETED, setDword(key.get(), u"Leaf", 2));

  // Opens the key that is still there, since the tree deletion took A and left its parent.
  UniqueHkey test = create(HKEY_LOCAL_MACHINE, kTestKey);
  create(test.get(), u"Child");
  ASSERT_EQ(ERROR_SUCCESS, setDword(test.get(), u"Value", 1));
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(test.get(), nullptr));  // empties the key, keeps it
  EXPECT_TRUE(subkeys(test.get()).empty());
  EXPECT_TRUE(valueNames(test.get()).empty());
  // An empty name means the key behind the handle itself. This works because the call before
  // removed its subkeys.
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyExW(test.get(), u"", KEY_WOW64_64KEY, 0));

  // Takes the handle away from its holder, which must not close it again after the explicit calls.
  // The first close succeeds although the key was deleted; the second finds the handle no longer
  // valid.
  const HKEY raw = key.release();
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(raw));
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(raw));
  // Closing a predefined key succeeds and leaves it usable, as the next call shows by naming it
  // again.
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_LOCAL_MACHINE));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""));
}

TEST_F(RegistryTest, HandlesCarryTheRightsTheyWereOpenedWith) {
  create(HKEY_LOCAL_MACHINE, kTestKey);
  UniqueHkey readOnly;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTestKey.c_str(), 0, KEY_READ, readOnly.put()));
  // The right is checked on the handle and not on the key: the same key accepts this value through
  // setOnly below.
  EXPECT_EQ(ERROR_ACCESS_DENIED, setDword(readOnly.get(), u"V", 1));
  UniqueHkey child;
  // Creating a subkey needs that right on the parent's handle, whatever access is wanted for the
  // child.
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            RegCreateKeyExW(readOnly.get(), u"Child", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, child.put(), nullptr));
  UniqueHkey setOnly;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTestKey.c_str(), 0, KEY_SET_VALUE, setOnly.put()));
  EXPECT_EQ(ERROR_SUCCESS, setDword(setOnly.get(), u"V", 1));
  DWORD size = 0;
  // Rights do not imply one another: a handle that may set values cannot read them, not even to
  // ask for a size.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegQueryValueExW(setOnly.get(), u"V", nullptr, nullptr, nullptr, &size));
  // An arbitrary number that no open call returned has to be turned down as a handle, not followed
  // as a pointer.
  EXPECT_EQ(ERROR_INVALID_HANDLE,
            RegQueryValueExW(reinterpret_cast<HKEY>(std::uintptr_t{0x1234}), u"V", nullptr, nullptr, nullptr, &size));
}

TEST_F(RegistryTest, PredefinedKeysStandForTheKeysTheyMap) {
  const UniqueHkey user = create(HKEY_CURRENT_USER, u"Software\\Kovarent");
  ASSERT_EQ(ERROR_SUCCESS, setDword(user.get(), u"V", 7));
  UniqueHkey users;
  // The value written through HKEY_CURRENT_USER is found here, so both paths lead to one stored
  // key and not to a copy.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_USERS, u".DEFAULT\\Software\\Kovarent", 0, KEY_READ, users.put()));
  DWORD value = 0;
  DWORD size = sizeof(value);
  ASSERT_EQ(ERROR_SUCCESS,
            RegQueryValueExW(users.get(), u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size));
  EXPECT_EQ(7u, value);

  UniqueHkey eventLog;
  // This key exists right after the reset; no test code creates it.
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Security",
                                         0, KEY_READ, eventLog.put()));
  UniqueHkey classes;
  // A null subkey name opens the given key itself.
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CLASSES_ROOT, nullptr, 0, KEY_READ, classes.put()));
}

TEST_F(RegistryTest, ServesSeveralThreadsAtOnce) {
  const UniqueHkey shared = create(HKEY_LOCAL_MACHINE, kTestKey);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // shared is captured by reference, as it lives until after the joins. t is copied, because the
    // loop goes on changing it while the threads run.
    threads.emplace_back([&shared, t] {
      // Makes Thread0 to Thread3. The digit is a single character, so the scheme holds for at most
      // ten threads.
      const std::u16string name = u"Thread" + std::u16string(1, static_cast<char16_t>(u'0' + t));
      const UniqueHkey own = create(shared.get(), name);
      for (DWORD i = 0; i < 100; ++i) {
        EXPECT_EQ(ERROR_SUCCESS, setDword(own.get(), u"V", i));
        // All threads write to the shared key at the same time, but each to its own value name.
        EXPECT_EQ(ERROR_SUCCESS, setDword(shared.get(), name, i));
        DWORD value = 0;
        DWORD size = sizeof(value);
        EXPECT_EQ(ERROR_SUCCESS,
                  RegQueryValueExW(own.get(), u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size));
        // No other thread writes to this key, so the value read must be the one just set; an older
        // one would mean a lost or late write.
        EXPECT_EQ(i, value);
        // The names are dropped on purpose. What counts is the check inside subkeys that a listing
        // ends properly while other threads add keys and values.
        subkeys(shared.get());
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each thread made one subkey and rewrote one value 100 times, so four of each remain.
  EXPECT_EQ(4u, subkeys(shared.get()).size());
  EXPECT_EQ(4u, valueNames(shared.get()).size());
}

TEST_F(RegistryTest, DatesKeysByTheirLastChange) {
  const UniqueHkey key = create(HKEY_LOCAL_MACHINE, kTestKey);
  // Joins the two 32-bit halves into one number that can be compared. The high half is widened
  // before the shift, since shifting a 32-bit value by 32 is undefined.
  auto lastWrite = [&] {
    FILETIME time{};
    EXPECT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, &time));
    return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  };
  const std::uint64_t created = lastWrite();
  // FILETIME counts 100 ns steps from 1601, so this bound falls near the end of 2012. A time
  // counted in another unit or from 1970 would fall below it.
  EXPECT_GT(created, 130000000000000000u) << "a FILETIME of this century";
  // Two milliseconds are 20,000 FILETIME steps, enough for the strict comparison to hold even with
  // a clock that only ticks in milliseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(ERROR_SUCCESS, setDword(key.get(), u"V", 1));
  const std::uint64_t written = lastWrite();
  EXPECT_GT(written, created);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(key.get(), u"V"));
  // Removing a value counts as a change to the key just as setting one does.
  EXPECT_GT(lastWrite(), written);
}

}  // namespace
}  // namespace win
