// What the console-client tests share: test certificates (a console certificate issued by a CA
// that the simulated host trusts, and a self-signed one), the agent's settings over the
// simulated registry, a service double that imports received configurations into the "Remote"
// key as the agent service does, and the console stand-in.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "../settings/agent/agent_settings_test_support.h"
#include "../support/test_pki.h"
#include "console_standin.h"
#include "remote/remote_managed_service.h"
#include "remote/zorv_handler.h"
#include "settings/store/registry_source.h"

namespace Velun::test {

inline const std::string LOCAL_KEY = "SOFTWARE\\Kovarent\\AuditService";
inline const std::string REMOTE_KEY = "SOFTWARE\\Kovarent\\AuditService-Remote";
inline const std::string CONSOLE_KEY = "console-key-7f3a9c";
inline const std::string AGENT_ID = "11111111-2222-4333-8444-555555555555";
inline const std::string AGENT_TOKEN = "00-1A-2B-3C-4D-5E";  // the token is the first hardware address, upper case

struct ConsoleCertificates {
  static const ConsoleCertificates& get();
  TestPki pki;
  TestPki::Issued ca;
  TestPki::Issued console;     // localhost and 127.0.0.1, issued by the CA
  TestPki::Issued selfSigned;  // the same names, signed by itself
};

// Puts the CA into the simulated host's trusted roots.
void trustConsoleCa();

// The agent service as the console client sees it: the received configuration goes through a
// fresh settings object into the "Remote" registry key; a restart is counted, or handed to the
// test's own action.
class ServiceDouble : public RemoteManagedService {
 public:
  enum class Outcome { IMPORT, REFUSE, ERRORS, SAVE_FAILS };

  std::vector<ConfigError> applyRemoteConfiguration(const boost::property_tree::ptree& configuration,
                                                    const Version& consoleApiVersion) override;
  void restartCore() override;

  Outcome outcome = Outcome::IMPORT;
  std::vector<ConfigError> errors;  // what ERRORS answers
  std::function<void()> onRestart;
  std::atomic<int> applies{0};
  std::atomic<int> restarts{0};
};

// The agent's settings over the simulated registry's local and "Remote" keys.
class AgentUnderTest {
 public:
  // The local key's values ("Section", "Key", "value") before the first load.
  explicit AgentUnderTest(const std::vector<std::vector<std::string>>& local);
  ~AgentUnderTest();
  WindowsAgentConfiguration& settings() { return *settings_; }
  boost::property_tree::ptree storedLocal() const;
  boost::property_tree::ptree storedRemote() const;

  FakeSystem system;

 private:
  RegistrySource remote_{REMOTE_KEY, 0};
  RegistrySource local_{LOCAL_KEY};
  std::unique_ptr<WindowsAgentConfiguration> settings_;
};

// The local values of an agent that talks to the console on 127.0.0.1 at the port.
std::vector<std::vector<std::string>> consoleSettings(unsigned short port, const std::string& preference = "STRICT");

}  // namespace Velun::test
