// The certificate page over the simulated host's machine store: the certificates it offers, the
// preferences it saves, the self-signed certificate it makes, and the check after an import.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../../support/sim_host.h"
#include "../../support/sim_setup.h"
#include "../../support/test_pki.h"
#include "constants/settings_names.h"
#include "page_site.h"
#include "platform/certificate_store.h"
#include "platform/system.h"
#include "web/server/form.h"
#include "win/error.h"

namespace Velun {
namespace {

using http::server::reply;
using http::server::request;
using Body = std::vector<std::pair<std::string, std::string>>;

// Drives the certificate page inside the test process: a test fills the simulated machine store,
// calls build to set up the agent and its site, then sends requests and compares the HTML with the
// settings. Where a setting names a certificate, the certificate has to be made before build,
// because its thumbprint is known only then. The simulated host lives outside the fixture, so it
// is reset before and after a test to keep certificates and injected faults from reaching the next
// one.
class CertificatePageTest : public test::AgentSiteTest {
 protected:
  void SetUp() override {
    test::AgentSiteTest::SetUp();
    test::resetSimHost();
  }
  void TearDown() override {
    test::AgentSiteTest::TearDown();
    test::resetSimHost();
  }
  static CertificateStore& store() { return System::instance().getCertificateStore(); }
  // Creates a certificate with its key in the store; its thumbprint.
  static std::string withKey(const std::string& name) {
    store().createSelfSignedCertificate(name);
    // The thumbprint is looked up by name after the creation, so a test should give each
    // certificate made here a name of its own.
    return store().findByName(name, "", false).thumbprint;
  }
  // Only the DER of the certificate goes into the "MY" store; the key that selfSigned made stays
  // behind in the local pki, which leaves an entry without a private key.
  static void withoutKey(const std::string& name) {
    test::TestPki pki;
    test::addToSystemStore("MY", pki.der(pki.selfSigned(name, {"/CN=" + name, "", "serverAuth", 30}).certificate));
  }
  // The web_select control's HTML.
  std::string webSelect() {
    const std::string page = get("/certificate").content;
    // The three blanks are part of the markup being matched. When the control is missing the
    // result is an empty string, which satisfies a check that something is absent, so pair such
    // checks with one that expects text.
    const auto at = page.find("<select   name=\"web_select\"");
    return at == std::string::npos ? std::string() : page.substr(at, page.find("</select>", at) - at);
  }
  std::string value(const std::string& key) const { return agent->settings->getString(SECTION_CERTIFICATE, key); }
};

// Turns "ab cd ef" into "ab:cd:ef". An option's value keeps the thumbprint with its blanks, while
// its label shows it with colons, so the tests need both forms.
std::string colonText(std::string thumbprint) {
  for (char& c : thumbprint) {
    if (c == ' ') c = ':';
  }
  return thumbprint;
}

TEST_F(CertificatePageTest, OffersTheCertificatesWithKeysByName) {
  const char* noneUsable = "<option value=\"\" selected>The agent could not find any certificates with private keys available";
  // With false the console asks for no password, so the page is served without a login.
  build(false);
  std::string select = webSelect();
  EXPECT_NE(select.find(noneUsable), std::string::npos) << select;
  EXPECT_NE(select.find("disabled=\"disabled\""), std::string::npos) << select;

  withoutKey("lockless");
  select = webSelect();
  // The store now holds a certificate, yet the page still says that none is usable: without a
  // private key it does not count.
  EXPECT_NE(select.find(noneUsable), std::string::npos) << select;
  EXPECT_EQ(select.find("lockless"), std::string::npos) << select;

  // B is made before A, so the order expected below cannot come from the order of creation. The
  // markup in B's name shows that labels are escaped.
  const std::string b = withKey("B<b>");
  const std::string a = withKey("A");
  build(false, {{SECTION_CERTIFICATE, KEY_WEB_CERT_ID, b}});
  select = webSelect();
  // Without blanks in the thumbprint colonText would change nothing, and the label checks below
  // would not show that the page converts it.
  ASSERT_NE(b.find(' '), std::string::npos) << "the store's thumbprints separate their bytes with blanks";
  const auto first = select.find("<option value=\"" + a + "\">A (" + colonText(a) + ")</option>");
  const auto second = select.find("<option value=\"" + b + "\" selected>B&lt;b&gt; (" + colonText(b) + ")</option>");
  EXPECT_NE(first, std::string::npos) << select;
  EXPECT_NE(second, std::string::npos) << select;
  EXPECT_LT(first, second);
  EXPECT_EQ(select.find("disabled"), std::string::npos) << select;
  EXPECT_EQ(select.find("lockless"), std::string::npos) << select;

  // A store that cannot be opened leaves the rest of the page working.
  test::injectFault("CertOpenStore", win::ERROR_ACCESS_DENIED);
  const std::string page = get("/certificate").content;
  EXPECT_NE(page.find("<option value=\"\" selected>Certificate Store Unavailable</option>"), std::string::npos);
  EXPECT_NE(page.find("name=\"destination_preference_VDQ\""), std::string::npos);
}

TEST_F(CertificatePageTest, ReadOnlyKeysAreDisabledAndMarked) {
  build(false);
  agent->remote.write(test::makeTree({{"Network", "SyslogPriority", "5"},
                                      {SECTION_CERTIFICATE, KEY_DESTINATION_CERT_PREFERENCE, "STRICT"}}));
  // The remote tree was written after build, so it has to be loaded before the page can show its
  // values and mark them as read-only.
  ASSERT_TRUE(agent->load());
  const std::string page = get("/certificate").content;
  // The closing quote right after destination_preference keeps this from matching the
  // destination_preference_VDQ control.
  EXPECT_NE(page.find("name=\"destination_preference\"  id=\"destination_preference\" disabled=\"disabled\""),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("Remote</span>"), std::string::npos);
  EXPECT_NE(page.find("<option value=\"STRICT\" selected>Strict Checking - Verifies entire certificate chain</option>"),
            std::string::npos);
}

TEST_F(CertificatePageTest, SubmitSavesGenerateCreates) {
  // Each certificate made costs a key pair: one chosen, two generated.
  const std::string b = withKey("B");
  build(false);
  // postForm sends the form's nonce along; the bare posts of RefusedPostsWriteNothing lack it and
  // are turned down.
  reply answer = postForm("/certificate", {{"web_select", b},
                                           {"destination_preference", "STRICT"},
                                           {"destination_preference_VDQ", "ANY"},
                                           {"ui_submit", "Submit"}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.content.find("Certificate Settings updated successfully"), std::string::npos);
  EXPECT_NE(answer.content.find(AgentWebSite::PENDING_NOTICE), std::string::npos);
  EXPECT_EQ(value(KEY_WEB_CERT_ID), b);
  EXPECT_EQ(value(KEY_DESTINATION_CERT_PREFERENCE), "STRICT");
  EXPECT_EQ(value(KEY_DESTINATION_CERT_PREFERENCE_VDQ), "ANY");

  // Generate twice: two certificates of one name, nothing written.
  for (int i = 0; i < 2; ++i) {
    answer = postForm("/certificate", {{"web_select", ""}, {"web_generate", "Generate"}});
    // A successful generation answers with a redirect, and its message appears on the page fetched
    // next. A failed one is reported in the answer to the post itself, with status 200.
    EXPECT_EQ(location(answer), "/certificate");
  }
  // The Generate posts carried an empty web_select, which must not replace the certificate saved
  // before.
  EXPECT_EQ(value(KEY_WEB_CERT_ID), b);
  const std::string page = get("/certificate").content;
  EXPECT_NE(page.find("Self Signed certificate successfully created and installed"), std::string::npos);
  std::size_t generated = 0;
  // Counts option labels, which read name, blank, thumbprint in parentheses. Both generated
  // certificates share the name and differ only in the thumbprint, so each adds one; the label of
  // B does not match.
  for (auto at = page.find(">Velun Agent ("); at != std::string::npos; at = page.find(">Velun Agent (", at + 1)) ++generated;
  EXPECT_EQ(generated, 2u);
}

TEST_F(CertificatePageTest, RefusedPostsWriteNothing) {
  const std::string a = withKey("A");
  build(false, {{SECTION_CERTIFICATE, KEY_WEB_CERT_ID, a}});
  // No form shown in this session.
  reply answer = get("/certificate", request::POST, {{"destination_preference", "STRICT"}, {"ui_submit", "Submit"}});
  EXPECT_NE(answer.content.find("Your session has become invalid, please try again"), std::string::npos);
  // The form shown, but the post lacks its nonce.
  answer = get("/certificate", request::POST, {{"destination_preference", "STRICT"}, {"ui_submit", "Submit"}});
  // The same post as before meets a different refusal, because the session now has a form to
  // compare the nonce with.
  EXPECT_NE(answer.content.find(Form::NONCE_MISMATCH), std::string::npos);
  // build was given no value for this key, so ANY is its default, and seeing it here means that
  // neither post's STRICT was written.
  EXPECT_EQ(value(KEY_DESTINATION_CERT_PREFERENCE), "ANY");

  // A failed generation is reported on the page.
  test::injectFault("CertCreateSelfSignCertificate", win::ERROR_ACCESS_DENIED);
  answer = postForm("/certificate", {{"web_generate", "Generate"}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.content.find("Failed to create self signed certificate"), std::string::npos) << answer.content;

  // While the store shows nothing to choose, a save keeps the console's certificate.
  test::injectFault("CertOpenStore", win::ERROR_ACCESS_DENIED);
  // The post has no web_select field. Taking the missing field for an empty choice would wipe the
  // console's certificate while the store is merely out of reach.
  answer = postForm("/certificate", {{"destination_preference", "STRICT"}, {"ui_submit", "Submit"}});
  EXPECT_EQ(value(KEY_DESTINATION_CERT_PREFERENCE), "STRICT");
  EXPECT_EQ(value(KEY_WEB_CERT_ID), a);
}

TEST_F(CertificatePageTest, ImportNamingAnUnknownCertificateKeepsTheOldOne) {
  const std::string a = withKey("A");
  const std::string b = withKey("B");
  build(false, {{SECTION_CERTIFICATE, KEY_WEB_CERT_ID, a}});
  // The whole effective configuration, with another console certificate named in it.
  const auto send = [this](std::int32_t method, const std::string& body) {
    request req;
    req.method = method;
    req.uri = req.path = "/api/v2/config";
    req.remoteAddress = "127.0.0.1";
    req.contentType = "application/json";
    req.content = body;
    reply rep;
    site->handleRequest(req, rep);
    return rep;
  };
  // Exports the configuration afresh, swaps the thumbprint in the text and posts the result. The
  // export has to be new each time, since the text searched for is built from the current setting.
  const auto import = [&](const std::string& id) {
    std::string document = send(request::GET, "").content;
    const std::string current = "\"WebCertID\": \"" + value(KEY_WEB_CERT_ID) + "\"";
    EXPECT_NE(document.find(current), std::string::npos) << document;
    document.replace(document.find(current), current.size(), "\"WebCertID\": \"" + id + "\"");
    return send(request::POST, document);
  };
  // Forty hex digits are the length of a SHA-1 thumbprint, so the value looks plausible but names
  // nothing in the store.
  const reply imported = import(std::string(40, 'f'));
  EXPECT_EQ(imported.content, "No content");
  EXPECT_EQ(value(KEY_WEB_CERT_ID), a);
  EXPECT_EQ(stored(SECTION_CERTIFICATE, KEY_WEB_CERT_ID), a);
  // The import as a whole still went through and was applied once; only the unknown thumbprint
  // gave way to the old one.
  EXPECT_EQ(site->applied, 1);
  // Once a site has applied an import it answers further requests with 503 until the restart, so
  // the second import needs a new site over the same service and settings.
  site = std::make_unique<test::PageSite>(service.get(), agent->settings.get());
  import(b);
  // A thumbprint that the store does know is taken, which shows that the first one was dropped for
  // being unknown and not because imports leave this key alone.
  EXPECT_EQ(stored(SECTION_CERTIFICATE, KEY_WEB_CERT_ID), b);
}

}  // namespace
}  // namespace Velun
