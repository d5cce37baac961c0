/*
 * Builds the surroundings of a console-client test: certificates, registry content, a settings
 * object and a service that takes configurations. AgentUnderTest writes the local values into the
 * simulated registry first and loads its settings from there, while ServiceDouble stores what it
 * receives under the remote key. The two meet only in that registry, so a test can read either key
 * back to see what was stored.
 */
#include "remote_fixture.h"

#include "../support/sim_setup.h"
#include "constants/settings_names.h"
#include "settings/store/ptree_source.h"
#include "win/sim/host/host_control.h"

namespace Velun::test {

namespace pt = boost::property_tree;

const ConsoleCertificates& ConsoleCertificates::get() {
  // Made on the first call and kept until the process ends, so tests share one CA and the
  // references handed out stay valid.
  static const ConsoleCertificates* certificates = [] {
    auto* made = new ConsoleCertificates;
    made->ca = made->pki.makeCa("console-ca");
    TestPki::Options options;
    options.subject = "/CN=localhost";
    options.subjectAltNames = "DNS:localhost,IP:127.0.0.1";
    made->console = made->pki.issue("console", made->ca, options);
    // The same options as for the issued certificate, so the two differ in their issuer and not in
    // the names they cover.
    made->selfSigned = made->pki.selfSigned("console-self", options);
    return made;
  }();
  return *certificates;
}

void trustConsoleCa() {
  const auto& certificates = ConsoleCertificates::get();
  TestPki pki;
  addToSystemStore("ROOT", pki.der(certificates.ca.certificate));
}

std::vector<ConfigError> ServiceDouble::applyRemoteConfiguration(const pt::ptree& configuration,
                                                                 const Version& /*consoleApiVersion*/) {
  // Counted before the outcome is chosen, so refused and failed attempts count too.
  ++applies;
  switch (outcome) {
    case Outcome::REFUSE: throw ValidationException("Destination1Host: not a host");
    case Outcome::ERRORS: return errors;
    case Outcome::SAVE_FAILS: return {makeConfigError(ConfigError::SAVE_FAILED)};
    case Outcome::IMPORT: break;
  }
  WindowsAgentConfiguration fresh;
  RegistrySource remote(REMOTE_KEY);
  fresh.addSource(1, &remote, SOURCE_REMOTE, 5000);
  PTreeSource received(configuration, SOURCE_REMOTE);
  if (!fresh.importFrom(received, true, true, Settings::ImportedFrom::RECEIVED)) throw ConfigurationNotImported("the document could not be imported");
  std::vector<ConfigError> found = fresh.getConfigErrors();
  // Saving is tried only when the import left no errors; a failed save is then the one error
  // returned.
  if (found.empty() && !fresh.save()) found.push_back(makeConfigError(ConfigError::SAVE_FAILED));
  return found;
}

void ServiceDouble::restartCore() {
  // Raised before the test's action runs, so the action already sees its own restart counted.
  ++restarts;
  if (onRestart) onRestart();
}

AgentUnderTest::AgentUnderTest(const std::vector<std::vector<std::string>>& local) {
  pt::ptree tree;
  // The '/' separator replaces the tree's default '.', so a dot inside a section or key name does
  // not split it.
  for (const auto& entry : local) tree.put(pt::ptree::path_type(entry[0] + "/" + entry[1], '/'), entry[2]);
  RegistrySource(LOCAL_KEY).write(tree);
  system.adapters = {{ADAPTER_A, false, {"10.0.0.5"}}};
  system.macAddresses = {AGENT_TOKEN};
  settings_ = std::make_unique<WindowsAgentConfiguration>(&system);
  settings_->addSource(1, &remote_, SOURCE_REMOTE, 0);
  settings_->addSource(4, &local_, SOURCE_LR, 0);
  settings_->load();
}

AgentUnderTest::~AgentUnderTest() = default;

pt::ptree AgentUnderTest::storedLocal() const {
  // Reads through a new source, so the result is what the registry holds and not what the settings
  // object keeps in memory.
  pt::ptree tree;
  RegistrySource(LOCAL_KEY).read(tree, READ_ALL);
  return tree;
}

pt::ptree AgentUnderTest::storedRemote() const {
  pt::ptree tree;
  RegistrySource(REMOTE_KEY).read(tree, READ_ALL);
  return tree;
}

std::vector<std::vector<std::string>> consoleSettings(unsigned short port, const std::string& preference) {
  return {
      {SECTION_VDQ, "VDQ1IP", "127.0.0.1"},
      {SECTION_VDQ, "VDQ1Port", std::to_string(port)},
      {SECTION_VDQ, "VDQ1AuthKey", CONSOLE_KEY},
      {SECTION_CERTIFICATE, KEY_DESTINATION_CERT_PREFERENCE_VDQ, preference},
      {SECTION_CONFIG, KEY_UPGRADE_PATH, "C:\\updates"},
  };
}

}  // namespace Velun::test
