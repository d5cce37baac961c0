/*
 * Runs the console set-up against a simulated Windows host and checks which certificate it picks,
 * what it writes to the settings and log, and which address it listens on. Console bundles an
 * agent with prepared settings, a certificate store and the set-up under test; a test fills the
 * store, builds a Console, calls setup() and looks at the outcome. Calling setup() again after
 * changing a setting stands for applying new settings. Some cases connect with the openssl client
 * to see the certificate that is really served.
 */
#include "web/server/web_console_setup.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include "../../settings/agent/agent_settings_test_support.h"
#include "../../support/child_process.h"
#include "../../support/log_capture.h"
#include "../../support/peer_helpers.h"
#include "../../support/sim_host.h"
#include "../../support/sim_setup.h"
#include "../../support/test_pki.h"
#include "constants/settings_names.h"
#include "platform/win_certificate_store.h"
#include "platform/common/password_auth.h"
#include "web/server/web_server.h"
#include "web/server/web_site.h"
#include "win/crypt.h"
#include "win/sim/crypt/cert_db.h"
#include "win/sim/host/text.h"

namespace Velun {
namespace {

// A certificate in the machine's store whose private key the store keeps but will not export.
std::string addCertificateWithLockedKey(test::TestPki& pki) {
  test::TestPki::Options options;
  options.subject = "/CN=operator.example";
  options.rsa = true;
  const auto issued = pki.selfSigned("operator", options);
  test::addToSystemStore("MY", pki.der(issued.certificate));
  win::UniqueCertStore store(
      win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_A, 0, 0, win::CERT_SYSTEM_STORE_LOCAL_MACHINE, "MY"));
  // The enumeration hands over a context that the caller must free, because it is not passed back
  // in for a next step.
  win::PCCERT_CONTEXT stored = win::CertEnumCertificatesInStore(store.get(), nullptr);
  const std::string container = "operator-locked";
  win::sim::createKeyContainer(container, true);
  // The last value, false, marks the key as not exportable. The pair is still present, so the
  // failure under test comes from reading the key and not from a missing one.
  win::sim::storeKeyPair(win::sim::StoredKeyContainer{container, true, test::TestPki::readText(issued.key),
                                                      win::AT_KEYEXCHANGE, false});
  // A mutable string, as the container name in the structure is a non-const pointer. It has to
  // stay alive until the property has been set.
  std::u16string name = win::sim::utf8To16(container);
  win::CRYPT_KEY_PROV_INFO info{name.data(), nullptr, win::PROV_RSA_FULL, win::CRYPT_MACHINE_KEYSET, 0, nullptr,
                                win::AT_KEYEXCHANGE};
  // Links the certificate to the key container. Without this property the store would list the
  // certificate as having no private key.
  EXPECT_TRUE(win::CertSetCertificateContextProperty(stored, win::CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  win::CertFreeCertificateContext(stored);
  WinCertificateStore reader;
  const CertificateInfo listed = reader.findByName("operator.example", "", false);
  // Confirms the premise of the locked cases: the store reports a key, although it will not give
  // it out.
  EXPECT_TRUE(listed.hasPrivateKey);
  return listed.thumbprint;
}

struct Console {
  // Prepares an agent that allows the console, on a free port, and loads its settings; setup() is
  // left to the test. With remoteOwnsCertId the certificate ID goes into the remote tree and the
  // local one stays empty, so the value counts as set by policy. With password, console access is
  // switched on with a password record.
  explicit Console(const std::string& certId, bool remoteOwnsCertId = false, bool password = false) {
    // SyslogPriority lets the store recognise each source's layout.
    auto tree = test::makeTree({{"Network", "SyslogPriority", "5"}, {SECTION_REMOTE, KEY_ALLOW, "1"},
                                // Port 0 is out of the setting's range and reverts to the default
                                // 6161, which an agent running elsewhere on this host may hold.
                                {SECTION_REMOTE, KEY_WEB_PORT, std::to_string(test::freeLoopbackPort())},
                                {SECTION_CERTIFICATE, KEY_WEB_CERT_ID, remoteOwnsCertId ? "" : certId}});
    if (password) {
      // Static, so the record is derived once and reused by later consoles.
      static const std::string record = PasswordAuth("console password").toString();
      tree.put(settingsPath(makeSettingsPath(SECTION_REMOTE, KEY_ACCESS_KEY)), "1");
      tree.put(settingsPath(makeSettingsPath(SECTION_REMOTE, KEY_ACCESS_KEY_AUTH)), record);
    }
    agent = std::make_unique<test::WindowsAgent>(tree);
    if (remoteOwnsCertId) {
      agent->remote.write(
          test::makeTree({{"Network", "SyslogPriority", "5"}, {SECTION_CERTIFICATE, KEY_WEB_CERT_ID, certId}}));
    }
    EXPECT_TRUE(agent->load());
    setup = std::make_unique<WebConsoleSetup>(*agent->settings, store, [] {
      return std::make_shared<WebSite>("Windows");
    });
  }
  // The value in effect after local and remote settings are combined; storedCertId reads what is
  // stored locally. Comparing the two shows whether a choice was written back.
  std::string certId() const { return agent->settings->getString(SECTION_CERTIFICATE, KEY_WEB_CERT_ID); }
  std::string storedCertId() const { return test::treeValue(agent->lr.tree(), SECTION_CERTIFICATE, KEY_WEB_CERT_ID); }
  // A running server may not have bound its port yet, so this waits up to 1000 times 10 ms, about
  // 10 seconds, for a port other than 0. With no server, or one that is not running, it returns
  // false at once.
  bool serving() const {
    if (setup->server() == nullptr || !setup->server()->isRunning()) return false;
    for (int i = 0; i < 1000 && setup->server()->boundPort() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return setup->server()->boundPort() != 0;
  }

  // Members are destroyed in reverse order, so setup goes first, before the agent whose settings
  // it was given.
  WinCertificateStore store;
  std::unique_ptr<test::WindowsAgent> agent;
  std::unique_ptr<WebConsoleSetup> setup;
};

class WebConsoleSetupTest : public ::testing::Test {
 protected:
  void SetUp() override { test::resetSimHost(); }
  WinCertificateStore store;
  test::TestPki pki;
};

// Each row gives the store's content, the configured certificate and who owns that setting, then
// the expected log lines, resulting setting, serving state and number of certificates. The short
// words in certId and resultingCertId stand for IDs that are known only at run time.
TEST_F(WebConsoleSetupTest, CertificateChoiceTable) {
  enum Store { EMPTY, AGENT_CERTIFICATE, LOCKED_KEY, LOCKED_KEY_AND_AGENT };
  struct Case {
    const char* name;
    Store store;
    const char* certId;  // "agent", "locked", "missing" or ""
    bool creationFails;
    bool remoteOwnsCertId;
    std::vector<std::string> messages;
    const char* resultingCertId;  // "new", "agent", "locked", "missing" or ""
    bool serving;
    std::size_t certificates;
  };
  // A thumbprint in the store's form that no certificate has.
  std::string missing = "aa";
  // Makes 20 pairs of hex digits separated by spaces, the length of a SHA-1 thumbprint.
  for (int i = 0; i < 19; ++i) missing += " aa";
  // Messages that name a new ID stop at the opening quote, because the ID differs on each run. The
  // certificate count shows whether one was created: 2 in the locked rows means the operator's and
  // the agent's own.
  const Case cases[] = {
      {"empty store, no choice", EMPTY, "", false, false, {"Generated new self signed host certificate with ID: '"}, "new",
       true, 1},
      {"agent certificate present, no choice", AGENT_CERTIFICATE, "", false, false, {}, "agent", true, 1},
      {"chosen certificate gone, agent certificate present", AGENT_CERTIFICATE, "missing", false, false,
       {"Successfully reverted to previously created self signed certificate with ID: '"}, "agent", true, 1},
      {"chosen certificate gone, nothing to revert to", EMPTY, "missing", false, false,
       {"Failed to revert to previously created self signed certificate.",
        "Failed to find certificate with ID: '" + missing + "': Generating new self signed certificate."},
       "new", true, 1},
      // The console stays up with the agent's own certificate; the operator's choice is kept.
      {"chosen key not exportable", LOCKED_KEY, "locked", false, false,
       {"Private key for Remote Web Console Certificate specified cannot be found. Generating new self signed "
        "certificate.",
        "Generated new self signed host certificate with ID: '", "for this run; WebCertID stays '"},
       "locked", true, 2},
      {"chosen key not exportable, agent certificate present", LOCKED_KEY_AND_AGENT, "locked", false, false,
       {"Private key for Remote Web Console Certificate specified cannot be found."}, "locked", true, 2},
      {"creation fails", EMPTY, "", true, false,
       {"Unable to start Remote Web Console: Failed to create self signed certificate : error code 5"}, "", false, 0},
      {"policy-owned choice is never written back", AGENT_CERTIFICATE, "missing", false, true,
       {"WebCertID is set by 'Remote'"}, "missing", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, so each row needs its own reset to start from an empty
    // store.
    test::resetSimHost();
    std::string agentId;
    std::string lockedId;
    // The locked certificate first: its helper takes the store's first certificate.
    if (c.store == LOCKED_KEY || c.store == LOCKED_KEY_AND_AGENT) lockedId = addCertificateWithLockedKey(pki);
    if (c.store == AGENT_CERTIFICATE || c.store == LOCKED_KEY_AND_AGENT) {
      agentId = store.createSelfSignedCertificate(TEXT_AGENT_CERTIFICATE_NAME);
    }
    const std::string chosen = std::string(c.certId) == "agent"    ? agentId
                               : std::string(c.certId) == "locked" ? lockedId
                               : std::string(c.certId) == "missing" ? missing
                                                                    : "";
    // Makes the creation call fail with error 5, the code the expected message must repeat. It is
    // set after the row's own certificates are made, so that it hits only the set-up.
    if (c.creationFails) test::injectFault("CertCreateSelfSignCertificate", 5);
    Console console(chosen, c.remoteOwnsCertId);
    // After the settings load, which applies the agent's own log levels.
    test::LogCapture log;
    console.setup->setup();
    for (const std::string& message : c.messages) EXPECT_TRUE(log.contains(message)) << message;
    const std::vector<CertificateInfo> certificates = store.getCertificates();
    EXPECT_EQ(certificates.size(), c.certificates);
    const std::string result = c.resultingCertId;
    if (result == "new") {
      ASSERT_EQ(certificates.size(), 1u);
      EXPECT_EQ(console.certId(), certificates[0].thumbprint);
      EXPECT_EQ(console.storedCertId(), certificates[0].thumbprint) << "saved to the local key";
    } else if (result == "agent") {
      // With no choice, or one that is gone, the agent certificate already in the store becomes
      // the setting.
      EXPECT_EQ(console.certId(), agentId);
      EXPECT_FALSE(log.contains("Generated new self signed host certificate")) << "no second certificate";
    } else if (result == "locked") {
      EXPECT_EQ(console.certId(), lockedId) << "the operator's choice is left alone";
      EXPECT_EQ(console.storedCertId(), lockedId) << "nothing written to the local key";
      if (!agentId.empty()) {
        EXPECT_FALSE(log.contains("Generated new self signed host certificate")) << "no second one";
      }
      // The setting names the operator's certificate, yet the handshake must present the agent's
      // own, so the served subject is checked and not just the setting.
      ASSERT_TRUE(console.serving());
      const auto served = test::runProcess({"/usr/bin/openssl", "s_client", "-connect",
                                            "127.0.0.1:" + std::to_string(console.setup->server()->boundPort()), "-brief"},
                                           std::chrono::seconds(20));
      // Output and error streams are joined, so the check does not depend on which one the client
      // writes to.
      EXPECT_NE((served.out + served.err).find("CN = Velun Agent"), std::string::npos) << served.out << served.err;
    } else if (result == "missing") {
      EXPECT_EQ(console.certId(), missing);
      // The policy value stays in effect, and the agent certificate used in its place must not
      // appear in the local settings.
      EXPECT_NE(console.storedCertId(), agentId) << "nothing written to the local key";
    } else {
      EXPECT_EQ(console.certId(), "");
    }
    EXPECT_EQ(console.serving(), c.serving);
    // Key material must not reach the log in any row, including those where reading the key fails.
    for (const auto& record : log.records()) EXPECT_EQ(record.message.find("PRIVATE KEY"), std::string::npos);
  }
}

TEST_F(WebConsoleSetupTest, ServesTheChosenCertificateOnLoopbackUntilAPasswordIsSet) {
  const std::string agentId = store.createSelfSignedCertificate(TEXT_AGENT_CERTIFICATE_NAME);
  {
    Console console(agentId);
    console.setup->setup();
    EXPECT_EQ(console.setup->listenAddress(), "127.0.0.1");
    ASSERT_TRUE(console.serving());
    const auto result = test::runProcess({"/usr/bin/openssl", "s_client", "-connect",
                                          "127.0.0.1:" + std::to_string(console.setup->server()->boundPort()),
                                          "-brief"},
                                         std::chrono::seconds(20));
    EXPECT_NE((result.out + result.err).find("CN = Velun Agent"), std::string::npos) << result.out << result.err;
  }
  Console protectedConsole(agentId, false, true);
  protectedConsole.setup->setup();
  EXPECT_EQ(protectedConsole.setup->listenAddress(), "0.0.0.0");
  // stop() must also let go of the server and the site, not just close the port.
  protectedConsole.setup->stop();
  EXPECT_EQ(protectedConsole.setup->server(), nullptr);
  EXPECT_EQ(protectedConsole.setup->site(), nullptr);
}

// The loopback-only console is the safe default: said at INFO when it comes up, not again at
// each set-up of the same run (an Apply), and again once a password set meanwhile is gone.
TEST_F(WebConsoleSetupTest, TheLoopbackOnlyConsoleIsSaidOnceAtInfo) {
  const std::string notice = "No console password is set: the web console answers on 127.0.0.1 only";
  Console console("");
  // Capturing starts after the agent has loaded, since loading applies the agent's own log levels.
  test::LogCapture log;
  console.setup->setup();
  // The second call changes nothing in the settings, so the notice must not be repeated.
  console.setup->setup();
  auto said = log.matching(notice);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].severity, Severity::info);
  console.agent->settings->setDWORD(SECTION_REMOTE, KEY_ACCESS_KEY, 1);
  console.agent->settings->setString(SECTION_REMOTE, KEY_ACCESS_KEY_AUTH, PasswordAuth("console password").toString());
  console.setup->setup();
  EXPECT_EQ(console.setup->listenAddress(), "0.0.0.0");
  // Only the switch is cleared and the password record stays, so the switch alone is enough to
  // bring the console back to loopback. The count of 2 is the first notice plus this one; the
  // set-up with a password adds none.
  console.agent->settings->setDWORD(SECTION_REMOTE, KEY_ACCESS_KEY, 0);
  console.setup->setup();
  EXPECT_EQ(log.matching(notice).size(), 2u);
  console.setup->stop();
}

// Switching the console off takes effect at the next setup(), which must take down the running
// server and drop the site instead of leaving the old one up.
TEST_F(WebConsoleSetupTest, ConsoleSwitchedOff) {
  Console console("");
  console.setup->setup();
  ASSERT_TRUE(console.serving());
  console.agent->settings->setDWORD(SECTION_REMOTE, KEY_ALLOW, 0);
  console.setup->setup();
  EXPECT_EQ(console.setup->server(), nullptr);
  EXPECT_EQ(console.setup->site(), nullptr);
}

}  // namespace
}  // namespace Velun
