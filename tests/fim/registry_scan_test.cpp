// Scans of the simulated registry into a registry baseline store: values of every kind recorded
// by their exact raw bytes and type, one row per change of values and keys, long names, the
// exclusions, and a starting key that is missing (never created, the scan discarded).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "../support/sim_host.h"
#include "fim/registry_scan_directive.h"
#include "fim/registry_scanner.h"
#include "fim/store/registry_store.h"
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
  // Size and type as recorded; the type names of the events come from these numbers.
  EXPECT_EQ(rows("SELECT valuesize, keytype FROM master WHERE keyname LIKE '%\\Inner';"), "8|5");

  test::runScan(*scanner);
  EXPECT_EQ(test::takeChanges(*scanner), std::vector<std::string>{});

  setValue("SOFTWARE\\FimTest", "Plain", win::REG_SZ, wideText(u"abd"));
  // The same bytes under another type, and a string whose only change is a second terminator.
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
            (std::vector<std::string>{"CHANGE " + kRegistryRoot + "\\Plain", "CHANGE " + kRegistryRoot + "\\Terminated",
                                      "CHANGE " + kRegistryRoot + "\\Typed", "DELETE " + kRegistryRoot + "\\Gone\\Old",
                                      "DELETE " + kRegistryRoot + "\\Sub\\Inner",
                                      "NEW " + kRegistryRoot + "\\New\\Fresh"}));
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

TEST(RegistryChecksumTest, CoversTypeAndExactBytes) {
  const std::string data("a\0", 2);
  EXPECT_NE(registryValueChecksum(win::REG_SZ, data), registryValueChecksum(win::REG_BINARY, data));
  EXPECT_NE(registryValueChecksum(win::REG_SZ, data), registryValueChecksum(win::REG_SZ, "a"));
  EXPECT_EQ(registryValueChecksum(win::REG_SZ, data).size(), 128u);
}

}  // namespace
}  // namespace FIM
