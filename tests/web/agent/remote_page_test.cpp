// The access configuration page over settings in memory: the controls for stored states, the
// management console's rows and warnings, and posts that are saved or refused. No stored secret
// (password record, management key) ever reaches the page.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "constants/settings_names.h"
#include "page_site.h"
#include "web/server/form.h"
#include "platform/common/password_auth.h"

namespace Velun {
namespace {

using http::server::reply;
using http::server::request;
using Body = std::vector<std::pair<std::string, std::string>>;
using Rows = test::AgentSiteTest::Rows;

// Drives the access configuration page through the fixture's browser-like client and checks both
// the markup it returns and the settings left behind. Each scenario calls build, which replaces
// the agent, service and site, so a saved value from one case cannot leak into the next. Accepted
// posts are recognised by their redirect, refused ones by a 200 answer carrying the message. The
// settings are read directly for this page's section, and through the stored tree for the
// manager's section, which needs a save first.
class RemotePageTest : public test::AgentSiteTest {
 protected:
  reply post(Body body) { return postForm("/remote", std::move(body)); }
  std::string value(const std::string& key) const { return agent->settings->getString(SECTION_REMOTE, key); }
};

TEST_F(RemotePageTest, ControlsAndManagerRowsFollowTheStoredValues) {
  struct Case {
    const char* what;
    Rows rows;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"defaults",
       {},
       {"name=\"RestrictIP\"  id=\"RestrictIP\"  value=\"127.0.0.1\" maxlength=\"64009\" disabled",
        "name=\"MaxFailAttempt\"  id=\"MaxFailAttempt\"  value=\"3\" maxlength=\"1\" disabled",
        "name=\"Locktime\"  id=\"Locktime\"  value=\"15\" maxlength=\"2\" disabled", "No Password is set",
        "VDQ IP is not set", "type=\"password\"   name=\"VDQ1_AuthKey\"  id=\"VDQ1_AuthKey\"  value=\"\"",
        "Using default Authentication key PLACEHOLDER_PASSPHRASE_NOT_GIVEN.", "VDQ1_AuthKey_EYE"},
       {"You have configured Velun Agent Manager port to"}},
      {"a manager on another port with its key",
       {{SECTION_VDQ, "VDQ1IP", "manager.example"}, {SECTION_VDQ, "VDQ1Port", "6263"},
        {SECTION_REMOTE, KEY_RESTRICT, "1"}},
       {"value=\"manager.example\"",
        "You have configured Velun Agent Manager port to 6263, whereas Velun Agent Manager uses port 6262 as the default "
        "port.",
        "name=\"RestrictIP\"  id=\"RestrictIP\"  value=\"127.0.0.1\" maxlength=\"64009\""},
       {"VDQ IP is not set", "maxlength=\"64009\" disabled"}},
  };
  for (const Case& c : cases) {
    build(false, c.rows);
    const std::string page = get("/remote").content;
    for (const auto& text : c.present) EXPECT_NE(page.find(text), std::string::npos) << c.what << ": " << text;
    for (const auto& text : c.absent) EXPECT_EQ(page.find(text), std::string::npos) << c.what << ": " << text;
  }
  // A stored password shows as set, never as its record.
  build(true);
  // Building with a password also stores AccessKey as 1, so the client logs in before it asks for
  // the page; the session cookie then goes along with the next request.
  ASSERT_EQ(location(login("velun", test::PASSWORD)), "/");
  const std::string page = get("/remote").content;
  EXPECT_NE(page.find("Password is set"), std::string::npos);
  const std::string record = agent->settings->getString(SECTION_REMOTE, KEY_ACCESS_KEY_AUTH);
  // An empty record would make the substr below throw std::out_of_range, because position 1 lies
  // past its end.
  ASSERT_FALSE(record.empty());
  // A 32-character slice is enough to show a leak, even if the page held just part of the record.
  EXPECT_EQ(page.find(record.substr(1, 32)), std::string::npos);
}

TEST_F(RemotePageTest, PostsAreSavedOrRefused) {
  struct Case {
    const char* what;
    Body body;
    std::string message;  // empty: saved
    // The host list expected in the settings after the post, whether it was saved or refused.
    std::string restrictIp;
  };
  const Case cases[] = {
      {"password required without one", {{"AccessKey", "1"}, {"RestrictIP", "10.0.0.9"}},
       "You must have a password set to enable Authentication", "127.0.0.1"},
      {"too many attempts", {{"MaxFailAttempt", "7"}, {"RestrictIP", "10.0.0.9"}}, "Number not in bounds", "127.0.0.1"},
      {"a six-digit port", {{"WebPort", "123456"}, {"RestrictIP", "10.0.0.9"}}, "Number of characters not in bound",
       "127.0.0.1"},
      {"a short management key", {{"VDQ1_AuthKey", "short"}, {"RestrictIP", "10.0.0.9"}}, "Apikey must be 8-4096", "127.0.0.1"},
      {"blanks in the host list", {{"Restrict", "1"}, {"RestrictIP", "10.0.0.1 , 10.0.0.2"}}, "", "10.0.0.1,10.0.0.2"},
      {"an empty host list", {{"RestrictIP", ""}}, "", ""},
  };
  for (const Case& c : cases) {
    build(false);
    const reply answer = post(c.body);
    if (c.message.empty()) {
      // For anything but a 302, location gives the status in angle brackets, such as "<200>", so a
      // refusal fails here with a readable value.
      EXPECT_EQ(location(answer), "/remote") << c.what;
      EXPECT_NE(get("/remote").content.find(AgentWebSite::PENDING_NOTICE), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(answer.status, 200) << c.what;
      EXPECT_NE(answer.content.find(c.message), std::string::npos) << c.what;
    }
    EXPECT_EQ(value(KEY_RESTRICT_IP), c.restrictIp) << c.what;
  }

  // A new password is stored as its record; a save without one keeps it, and the management key
  // that was never shown stays as stored.
  build(false, {{SECTION_VDQ, "VDQ1IP", "manager.example"}});
  const std::string password = "a brand new console password";
  // The management key goes in empty, as a browser would send an untouched field whose value the
  // page leaves blank.
  ASSERT_EQ(location(post({{"AccessKeyAuth", password}, {"VDQ1_AuthKey", ""}})), "/remote");
  const std::string record = value(KEY_ACCESS_KEY_AUTH);
  EXPECT_EQ(record.find(password), std::string::npos);
  PasswordAuth check;
  check.SetFromString(record);
  EXPECT_TRUE(check.verify(password));
  // The post left AccessKey out, which stores 0: setting a password does not by itself turn
  // authentication on.
  EXPECT_EQ(value(KEY_ACCESS_KEY), "0");
  // The next line reads the stored tree and not the live settings, so the settings are saved
  // first.
  ASSERT_TRUE(agent->settings->save());
  const std::string storedKey = stored(SECTION_VDQ, "VDQ1AuthKey");
  // AccessKey 1 without a password in the same post is accepted here, unlike in the first case
  // above, because a record is already stored.
  ASSERT_EQ(location(post({{"AccessKey", "1"}, {"MaxFailAttempt", "5"}})), "/remote");
  ASSERT_TRUE(agent->settings->save());
  EXPECT_EQ(value(KEY_ACCESS_KEY_AUTH), record);
  EXPECT_EQ(value(KEY_ACCESS_KEY), "1");
  EXPECT_EQ(value(KEY_MAX_FAIL_ATTEMPT), "5");
  EXPECT_EQ(stored(SECTION_VDQ, "VDQ1AuthKey"), storedKey);
  EXPECT_EQ(stored(SECTION_VDQ, "VDQ1IP"), "manager.example");

  // A post without the page's nonce is refused.
  get("/remote");
  // Calls get directly, since the post helper would fetch the page and add its nonce.
  const reply forged = get("/remote", request::POST, {{"WebPort", "7000"}});
  EXPECT_NE(forged.content.find(Form::NONCE_MISMATCH), std::string::npos);
  EXPECT_NE(value(KEY_WEB_PORT), "7000");
}

}  // namespace
}  // namespace Velun
