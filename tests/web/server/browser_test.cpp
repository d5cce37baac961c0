// A real browser against the console: headless Chromium, driven by a small Node script.
#include <gtest/gtest.h>

#include <filesystem>

#include "../../support/child_process.h"
#include "../../support/peer_helpers.h"
#include "console_server.h"

namespace Velun::test {
namespace {

// The script is given the console's address and password, and its run is checked from three sides:
// what it printed, what the site recorded as saved, and the screenshot it left.
TEST(BrowserTest, LoginAndFormPostWithoutScriptErrors) {
  const std::filesystem::path chromium = "/usr/bin/chromium";
  const std::filesystem::path driver = std::filesystem::path(VELUN_TEST_SOURCE_DIR) / "node_modules/puppeteer-core";
  if (!std::filesystem::exists(chromium) || !std::filesystem::exists("/usr/bin/node") ||
      !std::filesystem::exists(driver)) {
    // This returns from the test, so no server or browser is started.
    GTEST_SKIP() << "Chromium, Node or puppeteer-core is missing (scripts/setup installs them): the browser test "
                    "is skipped";
  }
  ConsoleServer console;
  TemporaryDirectory profile;
  const std::filesystem::path screenshot = std::filesystem::path(VELUN_TEST_BINARY_DIR) / "web-console.png";
  // A screenshot left by an earlier run would otherwise satisfy the checks at the end.
  std::filesystem::remove(screenshot);
  const ProcessResult result =
      runProcess({"/usr/bin/node", std::string(VELUN_TEST_SOURCE_DIR) + "/tests/web/browser/console_check.js",
                  console.url(""), TestSite::PASSWORD, screenshot.string(), profile.path().string()},
                 std::chrono::seconds(120));
  // Stops here on failure, since the checks below read the output and effects of a finished run.
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("\"ok\":true"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\"errors\":[]"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("FontAwesome"), std::string::npos) << "the icon font's style sheet applies: " << result.out;
  const auto saved = console.site().saved();
  // Exactly one save: a form posted twice would fail here even with the right values.
  EXPECT_EQ(saved.saves, 1);
  EXPECT_EQ(saved.name, "browser host");
  EXPECT_EQ(saved.level, "2");
  EXPECT_EQ(saved.enabled, 1);
  EXPECT_NE(saved.tree.find("logon.failure"), std::string::npos) << saved.tree;
  // Fatal, because file_size() throws for a file that does not exist.
  ASSERT_TRUE(std::filesystem::exists(screenshot));
  EXPECT_GT(std::filesystem::file_size(screenshot), 1000u);
}

}  // namespace
}  // namespace Velun::test
