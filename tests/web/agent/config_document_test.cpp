// The configuration document over HTTP, on settings in memory: the export, an import that
// restarts the components once, refused documents and methods.
#include <gtest/gtest.h>

#include <string>

#include "constants/settings_names.h"
#include "page_site.h"

namespace Velun {
namespace {

using http::server::reply;
using http::server::request;

// Sends hand-built requests for the configuration document straight to the site's request handler
// and checks the reply together with the settings and the service's restart count. The main test
// works as one sequence: it exports, tries the refusals, then edits the exported text and imports
// it, so later steps depend on the earlier ones having changed nothing. The last import is the one
// that claims the restart, after which the site takes no more requests.
class ConfigDocumentRouteTest : public test::AgentSiteTest {
 protected:
  reply send(std::int32_t method, const std::string& body, const std::string& type = "application/json") {
    request req;
    req.method = method;
    req.uri = req.path = "/api/v2/config";
    req.remoteAddress = "127.0.0.1";
    req.contentType = type;
    req.content = body;
    if (!cookie.empty()) req.cookies["Windows"] = cookie;
    reply rep;
    site->handleRequest(req, rep);
    return rep;
  }
};

TEST_F(ConfigDocumentRouteTest, ExportImportAndRefusals) {
  build(false, {{SECTION_NETWORK, KEY_RATE_LIMIT, "1000"}});
  const reply exported = send(request::GET, "");
  // Stops the test here on failure, since the refusals and the import below reuse the exported
  // text.
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.contentType, "application/json; charset=utf-8");
  EXPECT_NE(exported.content.find("\"APIVersion\""), std::string::npos) << exported.content.substr(0, 500);
  EXPECT_NE(exported.content.find("\"RateLimit\": \"1000\""), std::string::npos);

  struct Case {
    const char* what;
    std::int32_t method;
    std::string body;
    std::string type;
    int status;
    std::string content;
  };
  // The status alone does not tell a refusal: plain text is answered with 200 and a message. Its
  // body is the valid export, so only the content type can be the reason.
  const Case refusals[] = {
      {"plain text from another page", request::POST, exported.content, "text/plain", 200, "must be sent as application"},
      {"a document without a version", request::POST, "{}", "application/json", 500, ""},
      {"PUT", request::PUT, exported.content, "application/json", 400, ""},
      {"DELETE", request::DELETE, "", "application/json", 400, ""},
  };
  for (const Case& c : refusals) {
    const reply answer = send(c.method, c.body, c.type);
    EXPECT_EQ(answer.status, c.status) << c.what << "\n" << answer.content;
    EXPECT_NE(answer.content.find(c.content), std::string::npos) << c.what << "\n" << answer.content;
    EXPECT_EQ(agent->settings->getString(SECTION_NETWORK, KEY_RATE_LIMIT), "1000") << c.what;
    EXPECT_EQ(service->restarts, 0) << c.what;
  }

  std::string wanted = exported.content;
  // 19 is the length of the text replaced, quotes included: 11 for the name, 2 for the colon and
  // blank, 6 for the value.
  wanted.replace(wanted.find("\"RateLimit\": \"1000\""), 19, "\"RateLimit\": \"2000\"");
  // An apply that fails leaves no restart claimed: the next import applies.
  site->applyError = "disk full";
  EXPECT_EQ(send(request::POST, wanted).status, 500);
  EXPECT_EQ(service->restarts, 0);
  site->applyError.clear();
  // The same document again: had the failed attempt kept its claim on the restart, this post would
  // get 503.
  const reply imported = send(request::POST, wanted);
  EXPECT_EQ(imported.status, 200);
  EXPECT_EQ(imported.content, "No content");
  EXPECT_EQ(service->restarts, 1);
  EXPECT_EQ(agent->settings->getString(SECTION_NETWORK, KEY_RATE_LIMIT), "2000");
  EXPECT_EQ(stored(SECTION_NETWORK, KEY_RATE_LIMIT), "2000");
  // The restart is under way: the hook answers everything with 503.
  EXPECT_EQ(send(request::POST, wanted).status, 503);
  EXPECT_EQ(service->restarts, 1);
}

TEST_F(ConfigDocumentRouteTest, NeedsALoginWhenThePasswordIsOn) {
  build(true);
  // Export and import are both closed without a login. Without a password "{}" is refused with 500
  // for its missing version, so the 302 also shows that the login is checked before the document.
  for (const std::int32_t method : {request::GET, request::POST}) {
    const reply answer = send(method, "{}");
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.location, "/auth/login");
  }
}

}  // namespace
}  // namespace Velun
