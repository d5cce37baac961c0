/*
 * Tests the general settings page of the Windows site by requesting it, posting to it and reading
 * the stored settings back. A case first prepares the simulated host and the stored or policy
 * settings, then builds the site, because the page is rendered from what those hold. A sound post
 * redirects to the page and is written to the settings, while a refused one answers with status
 * 200, shows the posted values again and writes nothing. The page keeps its form in the session
 * between the request and the post, so the order of the two matters. Values supplied by a policy
 * are shown locked and survive any post.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include "constants/settings_names.h"
#include "settings/store/settings_tree.h"
#include "web/server/form.h"
#include "win/registry.h"
#include "win/sim/host/host_control.h"
#include "windows_site_fixture.h"

namespace Velun::test {
namespace {

using Body = std::vector<std::pair<std::string, std::string>>;

// Supplies the three starting points the tests combine: a host with the older agent's key,
// settings that come from a policy, and a post that touches every field.
class GeneralPageTest : public WindowsPageTest {
 protected:
  // The older agent's key, as its installation leaves it.
  static void installLumbra() {
    // Host control is switched on just for creating the key and off again afterwards, so the page
    // itself runs without it.
    win::sim::setHostControl(true);
    win::HKEY key = nullptr;
    ASSERT_EQ(0, win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Kovarent\\Lumbra", 0, nullptr, 0,
                                      win::KEY_ALL_ACCESS, nullptr, &key, nullptr));
    win::RegCloseKey(key);
    win::sim::setHostControl(false);
  }
  // Keys a group policy supplies, read by the store from then on.
  void policy(const Rows& rows) {
    // Turns each row into a path in a property tree, writes the tree as the policy store and loads
    // the settings again. Without the load, the agent would go on using the values it had read
    // before. The site has to be built first, since the agent's stores are used here.
    boost::property_tree::ptree tree;
    for (const auto& [section, key, value] : rows) tree.put(settingsPath(makeSettingsPath(section, key)), value);
    agent->sgp.write(tree);
    ASSERT_TRUE(agent->settings->load());
  }
  // A post that changes every setting: every box ticked, a size and a three-line list.
  static Body everything() {
    // The cache size must stay the last entry: the test of refused posts replaces it through
    // back(). The list has no line break at its end, which lets the tests tell posted text from
    // stored text.
    return {{"AdvancedAudit", "1"}, {"Audit", "1"},        {"AuditAll", "1"},
            {"CritAudit", "1"},     {"FileAudit", "1"},    {"EnableUSB", "1"},
            {"IISLogFlush", "1"},   {"LumbraImport", "1"}, {"TruncateList", "one\r\ntwo\r\nthree"},
            {"CacheSizeSet", "1"},  {"CacheSizeEventLog", "64"}};
  }
};

// Each case names texts that must appear on the page and texts that must not, so that a value
// shown in the wrong state is noticed as well.
TEST_F(GeneralPageTest, ShowsTheStoredSettingsAndTheirSources) {
  struct Case {
    const char* name;
    Rows rows;
    bool lumbra;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  // The second case shows how a list is displayed: each stored tab becomes a line break, and the
  // markup in an entry is escaped. Its cache size can be edited, because CacheSizeSet is 1. In the
  // third case the import box is locked, because the import is recorded as complete.
  const std::vector<Case> cases = {
      {"defaults",
       {},
       false,
       {"<h1><i class=\"fa fa-fw fa-chevron-right\"></i> General Configuration</h1>",
        // FileAudit is on by default; the cache size is locked at 0 while its switch is off.
        "name=\"FileAudit\" id=\"FileAudit\" value=\"1\" checked ",
        "name=\"CacheSizeEventLog\"  id=\"CacheSizeEventLog\"  value=\"0\" maxlength=\"10\" disabled ",
        "No Lumbra settings detected. Import will be performed when Lumbra settings are detected.",
        "<td>D</td>", "cols=\"30\"", "rows=\"10\"", "Change Configuration", "Reset Form",
        "generalCacheSizeSetChanged"},
       {"@@@"}},
      {"stored locally",
       {{"Config", "Audit", "1"},
        {"Network", "TruncateList", "C:\\a\t<script>b</script>\t"},
        {"Network", "CacheSizeSet", "1"},
        {"Network", "CacheSizeEventLog", "64"}},
       true,
       {"name=\"Audit\" id=\"Audit\" value=\"1\" checked ", "<span class='success'>LR</span>",
        ">C:\\a\r\n&lt;script&gt;b&lt;/script&gt;\r\n</textarea>",
        "value=\"64\" maxlength=\"10\" >", "<span class=\"supporting\" id=\"lumbra_import\">Lumbra settings can be "
        "imported only ONCE.</span>"},
       {"<script>b", "value=\"64\" maxlength=\"10\" disabled"}},
      {"imported already",
       {{"Config", "LumbraImport", "1"}, {"Config", "LumbraImportComplete", "1"}},
       true,
       {"name=\"LumbraImport\" id=\"LumbraImport\" value=\"1\" checked  disabled=\"1\"",
        "Lumbra settings can be imported only ONCE. Lumbra settings has already been imported."},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the simulated host first, so that a key installed for one case does not reach the
    // next. The key is then installed before the site is built, so the page finds it.
    resetSimHost();
    if (c.lumbra) installLumbra();
    buildWindows(c.rows);
    const std::string page = get("/general").content;
    for (const std::string& text : c.shown) EXPECT_NE(std::string::npos, page.find(text)) << text;
    for (const std::string& text : c.absent) EXPECT_EQ(std::string::npos, page.find(text)) << text;
  }
}

// Saves a full post and follows it to the settings and back to the page, then tries the special
// cases of the audit switches and of the list's separators.
TEST_F(GeneralPageTest, SavesAPostAndReadsItBack) {
  buildWindows({{"Network", "TruncateList", "old\t"}});
  // The stored list starts as "old", so finding only the posted entries later shows that the save
  // replaces the list and does not extend it.
  const reply saved = postForm("/general", everything());
  EXPECT_EQ("/general", location(saved));
  for (const char* key : {"AdvancedAudit", "Audit", "AuditAll", "CritAudit", "FileAudit", "EnableUSB", "IISLogFlush",
                          "LumbraImport"}) {
    EXPECT_EQ("1", written("Config", key)) << key;
  }
  // Each line break becomes one tab and a tab is added at the end: "one\r\ntwo\r\nthree" turns
  // into "one\ttwo\tthree\t".
  EXPECT_EQ("one\ttwo\tthree\t", written("Network", "TruncateList"));
  EXPECT_EQ("1", written("Network", "CacheSizeSet"));
  EXPECT_EQ("64", written("Network", "CacheSizeEventLog"));
  const std::string page = get("/general").content;
  EXPECT_NE(std::string::npos, page.find("Configuration Settings updated successfully"));
  EXPECT_NE(std::string::npos, page.find(AgentWebSite::PENDING_NOTICE));
  // The tab at the end comes back as a line break, so the text area now ends with one that the
  // post did not have.
  EXPECT_NE(std::string::npos, page.find(">one\r\ntwo\r\nthree\r\n</textarea>"));

  // Audit off: "Any event" auditing goes off with it; an empty list stays empty; a list that
  // already ends with its separator gets no second one.
  struct Case {
    Body body;
    const char* auditAll;
    const char* truncateList;
  };
  // In the first case AuditAll is posted without Audit and is stored as 0. In the second, "x\n\ty"
  // keeps its own tab next to the one made from the line break, giving "x\t\ty\t" with an empty
  // entry in the middle. In the third, AuditAll is missing from the post, which counts as
  // unticked.
  const std::vector<Case> cases = {
      {{{"AuditAll", "1"}, {"TruncateList", ""}}, "0", ""},
      {{{"Audit", "1"}, {"AuditAll", "1"}, {"TruncateList", "x\n\ty"}}, "1", "x\t\ty\t"},
      {{{"Audit", "1"}, {"TruncateList", "x\t"}}, "0", "x\t"},
  };
  // The posts go to the same site one after the other. The third case therefore also shows that a
  // missing box resets the 1 which the second case stored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.truncateList);
    EXPECT_EQ("/general", location(postForm("/general", c.body)));
    EXPECT_EQ(c.auditAll, written("Config", "AuditAll"));
    EXPECT_EQ(c.truncateList, written("Network", "TruncateList"));
  }
}

// Covers values that fail a field's check, a missing nonce, and posts for which the session holds
// no matching form.
TEST_F(GeneralPageTest, RefusesUnsoundPostsWithoutWriting) {
  struct Case {
    const char* name;
    std::string cacheSize;
    bool nonce;
    const char* message;
  };
  // 2048 exceeds the upper limit of 1024. "00000000064" would be a valid 64 as a number, but its
  // 11 characters are more than the 10 the field takes, so the length is checked on its own.
  const std::vector<Case> cases = {
      {"too large", "2048", true, "Number not in bounds. The valid range is:0 &lt;=  x  &lt;= 1024"},
      {"letters", "lots", true, "Value is not a number"},
      {"too long", "00000000064", true, "Number of characters not in bound"},
      {"no nonce", "64", false, Form::NONCE_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buildWindows();
    Body body = everything();
    // Overwrites the last entry of the full post, the cache size, and leaves the other values
    // sound, so the refusal can be put down to this one or to the nonce.
    body.back().second = c.cacheSize;
    // Requesting the page puts a form into the session and yields the nonce. The case without a
    // nonce does this as well, so that it fails for the nonce and not for a missing form.
    const std::string shown = get("/general").content;
    if (c.nonce) body.emplace_back("nonce", formNonce(shown));
    // The post is sent without postForm, so it contains a nonce only where the line above added
    // one.
    const reply refused = get("/general", request::POST, body);
    EXPECT_EQ(200, refused.status);
    EXPECT_NE(std::string::npos, refused.content.find(c.message)) << refused.content;
    // The page comes back with what was posted, and nothing is written.
    EXPECT_NE(std::string::npos, refused.content.find(">one\r\ntwo\r\nthree</textarea>"));
    // Audit was ticked in the post, so a 0 here shows that the sound values of a refused post are
    // not written either.
    EXPECT_EQ("0", written("Config", "Audit"));
    // The stored size is 5, although the page shows 0 as long as CacheSizeSet is off. The test
    // compares the stored value and not the displayed one.
    EXPECT_EQ("5", written("Network", "CacheSizeEventLog"));
    EXPECT_EQ(std::string::npos, refused.content.find(AgentWebSite::PENDING_NOTICE));
  }

  // A post without a form kept in the session: the fresh form and a warning.
  buildWindows();
  // No page was requested on the new site, so the session has no form to check the post against.
  // The values themselves are sound, but they must not be written.
  const reply lost = get("/general", request::POST, everything());
  EXPECT_EQ(200, lost.status);
  EXPECT_NE(std::string::npos, lost.content.find("Your session has become invalid, please try again"));
  EXPECT_EQ("0", written("Config", "Audit"));
  // Another page's form kept in the session is no general form either.
  get("/agentlog");
  // The form kept from /agentlog is of another kind, so the post is treated as if there were none.
  const reply other = get("/general", request::POST, everything());
  EXPECT_NE(std::string::npos, other.content.find("Your session has become invalid, please try again"));
  EXPECT_EQ("0", written("Config", "Audit"));
}

// Checks the lock in three places: on the page, in a post that ignores the disabled fields, and on
// the page that comes back after a refusal.
TEST_F(GeneralPageTest, PolicyKeysAreLockedAndKeptOnSave) {
  buildWindows();
  // The policy is applied to a site that is already built, so the page has to use the settings as
  // they are now and not a copy from the start.
  policy({{"Network", "SyslogPriority", "5"},
          {"Config", "AdvancedAudit", "1"},
          {"Network", "TruncateList", "policy\t"},
          {"Network", "CacheSizeSet", "1"},
          {"Network", "CacheSizeEventLog", "32"}});
  const std::string page = get("/general").content;
  // The ticked box is locked by a click handler that returns false, whereas the text area and the
  // size field carry the disabled attribute.
  for (const std::string& text :
       {std::string("name=\"AdvancedAudit\" id=\"AdvancedAudit\" value=\"1\" checked  onclick=\"return false\""),
        std::string("<span class='error'><i class='fa fa-exclamation-triangle'></i>SGP</span>"),
        std::string("cols=\"30\" disabled"), std::string("value=\"32\" maxlength=\"10\" disabled ")}) {
    EXPECT_NE(std::string::npos, page.find(text)) << text;
  }
  // A crafted post that changes the locked keys writes only the others.
  const std::vector<std::pair<const char*, const char*>> locked = {
      {"Config", "AdvancedAudit"}, {"Network", "TruncateList"}, {"Network", "CacheSizeSet"},
      {"Network", "CacheSizeEventLog"}};
  // The values are noted before the post, so the comparison holds whatever the store contains for
  // keys that a policy overrides.
  std::vector<std::string> before;
  for (const auto& [section, key] : locked) before.push_back(written(section, key));
  // Would change all four locked keys if they were not protected: AdvancedAudit and CacheSizeSet
  // are left out, which means unticked, and the list and the size get new values. Audit is not
  // locked and shows that the rest of the post is still saved.
  const reply saved = postForm("/general", {{"Audit", "1"}, {"TruncateList", "mine"}, {"CacheSizeEventLog", "64"}});
  EXPECT_EQ("/general", location(saved));
  EXPECT_EQ("1", written("Config", "Audit"));
  for (std::size_t i = 0; i < locked.size(); ++i) {
    EXPECT_EQ(before[i], written(locked[i].first, locked[i].second)) << locked[i].second;
  }
  // Reads the value in effect through the settings: the policy's 32, not the posted 64.
  EXPECT_EQ(32u, agent->settings->getDWORD("Network", "CacheSizeEventLog"));
  // A refused post shows the policy's size still locked.
  const reply refused = postForm("/general", {{"CacheSizeSet", "1"}, {"CacheSizeEventLog", "lots"}});
  // The refused text "lots" is shown again, but the field stays disabled, even though the post
  // claims that the size switch is on.
  EXPECT_NE(std::string::npos, refused.content.find("value=\"lots\" maxlength=\"10\" disabled ")) << refused.content;
}

}  // namespace
}  // namespace Velun::test
