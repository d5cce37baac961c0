// Scans of the simulated registry into a registry baseline store: values of every kind recorded
// by the size and checksum of their data text, one row per change of values and keys, long
// names, the exclusions, and a starting key that is missing (never created, the scan discarded).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "../support/sim_host.h"
#include "fim/registry_scan_directive.h"
#include "fim/registry_scanner.h"
#include "fim/store/registry_store.h"
#include "../support/run_command.h"
#include "fim_test_support.h"
#include "platform/common/text_conversion.h"
#include "win/error.h"
#include "win/registry.h"

namespace FIM {
namespace {

using test::guid;

const std::string kRegistryRoot = "HKEY_LOCAL_MACHINE\\SOFTWARE\\FimTest";

class RegistryScanTest : public ::testing::Test {
 protected:
  void SetUp() override { Velun::test::resetSimHost(); }

  std::shared_ptr<RegistryScanner> makeScanner(const std::string& key, const std::string& exclusions = "") {
    auto directive = std::make_shared<RegistryScanDirective>();
    EXPECT_TRUE(directive->parse(test::registryDirective(key + "\\*", "*", guid(1), "@hourly", exclusions), "5"));
    return std::make_shared<RegistryScanner>(directive,
                                             std::make_shared<RegistryStore>(storeDir_.windowsPath("baseline")));
  }

  static void setValue(const std::string& key, const std::string& name, win::DWORD type, const std::string& data) {
    win::HKEY handle = nullptr;
    ASSERT_EQ(win::ERROR_SUCCESS, win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, Velun::toWide(key).c_str(), 0, nullptr,
                                                       0, win::KEY_ALL_ACCESS, nullptr, &handle, nullptr));
    EXPECT_EQ(win::ERROR_SUCCESS,
              win::RegSetValueExW(handle, Velun::toWide(name).c_str(), 0, type,
                                  reinterpret_cast<const win::BYTE*>(data.data()), static_cast<win::DWORD>(data.size())));
    win::RegCloseKey(handle);
  }

  static bool keyExists(const std::string& key) {
    win::HKEY handle = nullptr;
    if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, Velun::toWide(key).c_str(), 0, win::KEY_READ, &handle) !=
        win::ERROR_SUCCESS) {
      return false;
    }
    win::RegCloseKey(handle);
    return true;
  }

  std::string rows(const std::string& sql) const { return test::sqliteQuery(storeDir_.native("baseline"), sql); }

 private:
  test::TreeDir storeDir_;
};

std::string wideText(const std::u16string& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2) + std::string(2, '\0');
}

TEST_F(RegistryScanTest, EachChangeOfValuesAndKeysGivesOneRow) {
  const std::string longName(300, 'v');
  const std::string longKey = "SOFTWARE\\FimTest\\" + std::string(200, 'k');
  setValue("SOFTWARE\\FimTest", "Plain", win::REG_SZ, wideText(u"abc"));
  setValue("SOFTWARE\\FimTest", "Count", win::REG_DWORD, std::string("\x01\x00\x00\x00", 4));
  setValue("SOFTWARE\\FimTest", "Typed", win::REG_BINARY, std::string("\x01\x00\x00\x00", 4));
  setValue("SOFTWARE\\FimTest", "Terminated", win::REG_SZ, wideText(u"same"));
  setValue("SOFTWARE\\FimTest", longName, win::REG_BINARY, std::string("\x00\xff", 2));
  setValue("SOFTWARE\\FimTest\\Sub", "Inner", win::REG_MULTI_SZ, wideText(u"a") + wideText(u"b"));
  setValue("SOFTWARE\\FimTest\\Gone", "Old", win::REG_QWORD, std::string(8, '\x07'));
  setValue(longKey, "Deep", win::REG_EXPAND_SZ, wideText(u"%PATH%"));

  auto scanner = makeScanner("SOFTWARE\\FimTest");
  test::runScan(*scanner);
  const auto first = test::takeChanges(*scanner);
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(first[0], "NEW " + kRegistryRoot + "\\Count");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM master; SELECT COUNT(*) FROM scan;"), "8\n0");
  // Size (UTF-16 units of the text: "a", NUL, "b", NUL) and type as recorded; the type names of
  // the events come from these numbers.
  EXPECT_EQ(rows("SELECT valuesize, keytype FROM master WHERE keyname LIKE '%\\Inner';"), "4|5");

  test::runScan(*scanner);
  EXPECT_EQ(test::takeChanges(*scanner), std::vector<std::string>{});

  setValue("SOFTWARE\\FimTest", "Plain", win::REG_SZ, wideText(u"abd"));
  // The same bytes under another type; a string whose only change is a second terminator keeps
  // its text and gives nothing.
  setValue("SOFTWARE\\FimTest", "Typed", win::REG_DWORD, std::string("\x01\x00\x00\x00", 4));
  setValue("SOFTWARE\\FimTest", "Terminated", win::REG_SZ, wideText(u"same") + std::string(2, '\0'));
  setValue("SOFTWARE\\FimTest\\New", "Fresh", win::REG_SZ, wideText(u"x"));
  ASSERT_EQ(win::ERROR_SUCCESS, win::RegDeleteTreeW(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\FimTest\\Gone"));
  {
    win::HKEY sub = nullptr;
    ASSERT_EQ(win::ERROR_SUCCESS,
              win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\FimTest\\Sub", 0, win::KEY_ALL_ACCESS, &sub));
    EXPECT_EQ(win::ERROR_SUCCESS, win::RegDeleteValueW(sub, u"Inner"));
    win::RegCloseKey(sub);
  }
  test::runScan(*scanner);
  EXPECT_EQ(test::takeChanges(*scanner),
            (std::vector<std::string>{"CHANGE " + kRegistryRoot + "\\Plain", "CHANGE " + kRegistryRoot + "\\Typed",
                                      "DELETE " + kRegistryRoot + "\\Gone\\Old",
                                      "DELETE " + kRegistryRoot + "\\Sub\\Inner",
                                      "NEW " + kRegistryRoot + "\\New\\Fresh"}));
}

// Windows allows "\" in a value's name: value "evil\x" of the key has the path of value "x" of
// its subkey "evil", and must not read as it. Each of its changes is one row of its own node; the
// subkey's value gives none.
TEST_F(RegistryScanTest, AValueWhoseNameHoldsABackslashIsNotTheValueOfTheSubkeyItNames) {
  setValue("SOFTWARE\\FimTest\\evil", "x", win::REG_SZ, wideText(u"C:\\ok.exe"));
  auto scanner = makeScanner("SOFTWARE\\FimTest");
  test::runScan(*scanner);
  const std::string path = "NEW " + kRegistryRoot + "\\evil\\x";
  EXPECT_EQ(test::takeChanges(*scanner), std::vector<std::string>{path});

  setValue("SOFTWARE\\FimTest", "evil\\x", win::REG_SZ, wideText(u"C:\\evil.exe"));
  test::runScan(*scanner);
  EXPECT_EQ(test::takeChanges(*scanner), std::vector<std::string>{path});
  EXPECT_EQ(rows("SELECT n.valuename FROM master m JOIN node n ON n.nodeId = m.nodeId ORDER BY n.valuename;"),
            "evil\\x\nx");

  setValue("SOFTWARE\\FimTest", "evil\\x", win::REG_SZ, wideText(u"C:\\evil2.exe"));
  test::runScan(*scanner);
  EXPECT_EQ(test::takeChanges(*scanner), std::vector<std::string>{"CHANGE " + kRegistryRoot + "\\evil\\x"});

  {
    win::HKEY key = nullptr;
    ASSERT_EQ(win::ERROR_SUCCESS,
              win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\FimTest", 0, win::KEY_ALL_ACCESS, &key));
    EXPECT_EQ(win::ERROR_SUCCESS, win::RegDeleteValueW(key, u"evil\\x"));
    win::RegCloseKey(key);
  }
  test::runScan(*scanner);
  const auto deleted = scanner->fetchChanges();
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->changes.size(), 1u);
  EXPECT_EQ(deleted->changes[0].action, ACTION_DELETE);
  EXPECT_EQ(deleted->changes[0].valueName, std::optional<std::u16string>(u"evil\\x"));
  EXPECT_TRUE(scanner->commitChanges(deleted->scanId, deleted->generation));
  EXPECT_EQ(rows("SELECT keyname FROM master;"), kRegistryRoot + "\\evil\\x");
}

// A baseline an earlier build made knows no value names apart: its nodes keep their ids, so a
// scan of the same values finds no change, and each node learns its value's name.
TEST_F(RegistryScanTest, ABaselineOfAnEarlierBuildGoesOnWithoutAChange) {
  setValue("SOFTWARE\\FimTest", "Plain", win::REG_SZ, wideText(u"abc"));
  setValue("SOFTWARE\\FimTest\\Sub", "Inner", win::REG_SZ, wideText(u"def"));
  {
    auto scanner = makeScanner("SOFTWARE\\FimTest");
    test::runScan(*scanner);
    EXPECT_EQ(test::takeChanges(*scanner).size(), 2u);
  }
  // The node table as the earlier build made it (its views named no value name).
  rows("DROP VIEW updates_ext; DROP VIEW updates; DROP VIEW modifications; DROP VIEW removals; DROP VIEW additions; "
       "ALTER TABLE node DROP COLUMN valuename;");
  ASSERT_EQ(rows("SELECT COUNT(*) FROM pragma_table_info('node') WHERE name = 'valuename';"), "0");

  Velun::test::LogCapture log;
  auto scanner = makeScanner("SOFTWARE\\FimTest");
  test::runScan(*scanner);
  EXPECT_EQ(test::takeChanges(*scanner), std::vector<std::string>{});
  EXPECT_EQ(rows("SELECT n.valuename FROM master m JOIN node n ON n.nodeId = m.nodeId ORDER BY 1;"), "Inner\nPlain");
  EXPECT_EQ(log.matching("was made by an earlier build").size(), 1u);
}

TEST_F(RegistryScanTest, AMissingStartKeyIsNotCreatedAndTheScanIsDiscarded) {
  Velun::test::LogCapture log;
  auto scanner = makeScanner("SOFTWARE\\FimMissing");
  test::runScan(*scanner);
  test::runScan(*scanner);
  EXPECT_FALSE(keyExists("SOFTWARE\\FimMissing"));
  EXPECT_TRUE(scanner->isRootUnavailable());
  EXPECT_EQ(log.matching("Scan root unavailable").size(), 1u);
  EXPECT_EQ(test::takeChanges(*scanner), std::vector<std::string>{});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM scan;"), "0");

  setValue("SOFTWARE\\FimMissing", "Now", win::REG_SZ, wideText(u"here"));
  test::runScan(*scanner);
  EXPECT_FALSE(scanner->isRootUnavailable());
  EXPECT_EQ(test::takeChanges(*scanner), std::vector<std::string>{"NEW HKEY_LOCAL_MACHINE\\SOFTWARE\\FimMissing\\Now"});
}

TEST_F(RegistryScanTest, ExclusionsMatchTheWholePath) {
  setValue("SOFTWARE\\FimTest", "Keep", win::REG_SZ, wideText(u"k"));
  setValue("SOFTWARE\\FimTest\\Temp", "Skip", win::REG_SZ, wideText(u"s"));
  auto scanner = makeScanner("SOFTWARE\\FimTest", "*Temp*");
  test::runScan(*scanner);
  EXPECT_EQ(test::takeChanges(*scanner), std::vector<std::string>{"NEW " + kRegistryRoot + "\\Keep"});
}

// Every character of an exclusions text but "*" and "?" stands for itself.
TEST_F(RegistryScanTest, AnExclusionOfRegularExpressionCharactersExcludesThatNameAlone) {
  setValue("SOFTWARE\\FimTest", "v(1)+[x]{2}^$.", win::REG_SZ, wideText(u"s"));
  setValue("SOFTWARE\\FimTest", "v1x2", win::REG_SZ, wideText(u"k"));
  Velun::test::LogCapture log;
  auto scanner = makeScanner("SOFTWARE\\FimTest", "*v(1)+[x]{2}^$.");
  test::runScan(*scanner);
  EXPECT_EQ(test::takeChanges(*scanner), std::vector<std::string>{"NEW " + kRegistryRoot + "\\v1x2"});
  EXPECT_TRUE(log.matching("xclusion").empty()) << log.text();
}

// The SHA-512 that sha512sum gives of the bytes, written as octal escapes for printf.
std::string sha512Of(const std::string& octalEscapes) {
  return Velun::test::runCommand("printf '" + octalEscapes + "' | sha512sum | cut -d' ' -f1");
}

TEST_F(RegistryScanTest, SizeAndChecksumAreThoseOfTheValueText) {
  const struct {
    const char* name;
    win::DWORD type;
    std::string data;
    const char* row;  // keytype|valuesize
    const char* textBytes;
  } cases[] = {
      // Its text is the single digit 5: one code unit, two bytes.
      {"Five", win::REG_DWORD, std::string("\x05\x00\x00\x00", 4), "1|1", "\\065\\000"},
      {"Seven", win::REG_QWORD, std::string("\x07\0\0\0\0\0\0\0", 8), "3|1", "\\067\\000"},
      {"Text", win::REG_SZ, wideText(u"ab"), "2|2", "a\\000b\\000"},
      {"List", win::REG_MULTI_SZ, wideText(u"a") + wideText(u"b"), "5|4", "a\\000\\000\\000b\\000\\000\\000"},
      // Other types are their bytes, two to a unit.
      {"Bytes", win::REG_BINARY, std::string("\x01\x02\x03\x04", 4), "4|2", "\\001\\002\\003\\004"},
      // A last byte no unit holds still counts in the checksum.
      {"Odd", win::REG_BINARY, std::string("\x01\x02\x03", 3), "4|1", "\\001\\002\\003"},
      {"One", win::REG_BINARY, std::string("\x01", 1), "4|0", "\\001"},
  };
  for (const auto& c : cases) setValue("SOFTWARE\\FimTest", c.name, c.type, c.data);
  auto scanner = makeScanner("SOFTWARE\\FimTest");
  test::runScan(*scanner);
  ASSERT_EQ(test::takeChanges(*scanner).size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string where = " FROM master WHERE keyname = '" + kRegistryRoot + "\\" + c.name + "';";
    EXPECT_EQ(rows("SELECT keytype || '|' || valuesize" + where), c.row);
    EXPECT_EQ(rows("SELECT checksum" + where), sha512Of(c.textBytes));
  }

  // A change of the byte that no unit holds is a change.
  setValue("SOFTWARE\\FimTest", "One", win::REG_BINARY, std::string("\x02", 1));
  test::runScan(*scanner);
  EXPECT_EQ(test::takeChanges(*scanner), std::vector<std::string>{"CHANGE " + kRegistryRoot + "\\One"});
}

}  // namespace
}  // namespace FIM
