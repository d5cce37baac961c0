// remote/: the management-console client, its stores, manifests and release checks; curl/ holds
// the libcurl transfers and the loader that maps libcurl at the first of them. It may use
// settings/, events/, platform/ and everything below them.
//
// The management-console client: one worker thread that keeps the agent in touch with one
// console at a time over HTTPS. It learns the console's interface version, obtains a token
// (connect or reconnect), pings on the console's schedule, registers the agent, pulls and
// acknowledges the configuration and hands upgrade orders on. Everything the client needs of the
// agent itself is an abstract operation that ZorvHandler supplies.
//
// All transfers, timers and reply handlers run on the worker's own I/O context, one at a time,
// through one request object; the members take no lock. Each reply handler names exactly one
// next step: another request at once, or one queued on the timer of its request type. A request
// whose timer falls due while a transfer is in flight waits for that transfer to finish, so no
// acknowledgement or download chunk is cut off by a ping.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/types.h>

#include "destinations/destination_configuration.h"
#include "remote/request.h"
#include "platform/common/version.h"
#include "base/thread.h"
#include "settings/store/config_error.h"

namespace Curl {
class Easy;
}

namespace Velun {

struct ReplyTexts;

// The outcome of a configuration apply: applied exactly when there are no errors; stored when
// the values the checks accepted were stored although others were refused (the errors name
// those), so that the configuration is in force without them.
struct ConfigApplyResult {
  std::vector<ConfigError> errors;
  bool applied = false;
  bool stored = false;
};

class RemoteHandler : public Thread {
 public:
  using ConsoleList = std::vector<ConsoleServerConfiguration>;

  RemoteHandler();
  ~RemoteHandler() override;

  // The host's addresses as a JSON array of strings (indented).
  virtual std::string getIpAddressesJson();

  // Pure helpers of the request cycle.
  static bool isValidUuid(const std::string& text);
  static bool isValidConfigGroupName(const std::string& text);
  static std::string statusHtml(const std::string& text);
  static std::int64_t jitterInterval(std::uint64_t seconds);
  static std::string localTimeText(std::int64_t secondsSinceEpoch);
  // True, or throws: the parse error of a text that is no version, ValidationException for 0.0.0.
  static bool checkMasterConfigVersion(const std::string& text);
  // Tokens are accepted only in the URL-safe set (letters, digits, "-", "_", ".", "~"; at most
  // 512), so that a token cannot change what a request URL addresses.
  static bool isUrlSafeToken(const std::string& token);

 protected:
  // ---- What the agent supplies ----
  virtual ConsoleList getRemoteServers() = 0;
  virtual std::string getAgentHeaderJson() = 0;
  virtual std::string getLocalToken() = 0;
  virtual std::string getRemoteToken() = 0;
  virtual bool isCertificateCheckStrict() = 0;
  virtual void setRemoteToken(const std::string& token) = 0;
  virtual void startUpgrade(const std::string& version) = 0;
  virtual ConfigApplyResult applyConfiguration(const Version& apiVersion,
                                               const boost::property_tree::ptree& configuration) = 0;
  // Asks the service to restart its components; called once the acknowledgement of an applied
  // configuration has completed.
  virtual void requestRestart() = 0;
  virtual std::string getAgentId() = 0;
  virtual std::string getAgentsPathSegment() = 0;
  virtual void setAgentId(const std::string& id) = 0;
  virtual void setMasterConfigId(const std::string& id) = 0;
  virtual void setConfigGroupId(const std::string& id) = 0;
  virtual void setConfigGroupName(const std::string& name) = 0;
  virtual bool saveSettings() = 0;
  virtual void setMasterConfigName(const std::string& name) = 0;
  virtual void setMasterConfigVersion(const std::string& version) = 0;
  virtual void setLastMasterConfigCheckTime(const std::string& time) = 0;
  virtual void setLastMasterConfigApplyTime(const std::string& time) = 0;
  virtual void setMasterConfigError(const std::string& html) = 0;
  // Called on the worker thread after every transfer was cancelled at stop.
  virtual void onTransfersStopped() {}

  // ---- Thread ----
  void run() override;
  void onStop() override;

  // ---- Request cycle ----
  void RequestAPIVersion();
  void RequestConnect();
  void RequestReconnect();
  void RequestPing();
  void RequestRegister();
  void handleAPIResult(const boost::system::error_code& error);
  void ConnectResult(const boost::system::error_code& error);
  void ReconnectResult(const boost::system::error_code& error);
  void PingResult(const boost::system::error_code& error);
  void RegisterResult(const boost::system::error_code& error);

  // ---- Configuration pull ----
  void RequestConfig();
  void ConfigResult(const boost::system::error_code& error);
  void SettingAcknowledge(const ConfigApplyResult& result);
  void SettingAcknowledgeResult(const boost::system::error_code& error);

  void queueRequest(std::int32_t type, std::function<void()> action, std::int64_t delaySeconds);
  void connectNextServer();
  void sleepWithoutConsole();
  void wakeUp();
  void cancelRequestTimers();
  void stopTransfers();
  void setAuthentication();

  std::string makeServerUrl(const std::string& path) const;
  std::string makeTokenUrl(const std::string& path, const std::string& segment) const;
  std::string makeAgentsUrl(const std::string& resource, const std::string& localToken) const;
  std::string makeAgentUrl(const std::string& path, const std::string& resource, const std::string& localToken,
                           const std::string& agentId) const;

  bool verifyServerCertificate(X509_STORE_CTX* context);
  bool hasRemoteToken() const { return !remoteToken_.empty(); }

  // The one request object, made (and libcurl loaded) on first use; starts its transfer with the handler, then lets a deferred request
  // run once nothing is in flight.
  Curl::Easy& request();
  // Whether the request object has a transfer in flight (false before the first request).
  bool transferInFlight() const;
  void perform(void (RemoteHandler::*handler)(const boost::system::error_code&));
  void perform(std::function<void(const boost::system::error_code&)> handler);
  const ConsoleServerConfiguration& currentConsole() const { return current_; }
  const std::string& remoteToken() const { return remoteToken_; }
  const Version& apiVersion() const { return apiVersion_; }

 private:
  struct Transport;

  // Runs the I/O context until it has no work or is stopped; false when an exception ended it.
  bool runContext();
  // Takes the token of a connect or reconnect reply and starts the ping; false when the reply
  // brought none.
  bool takeToken(const ReplyTexts& texts, const boost::system::error_code& error, const char* refused,
                 bool refusedAtError, const char* accepted);
  void scheduleNextRequest();
  void onRequestTimer(std::int32_t type, std::function<void()> action);
  void runDeferred();
  void dropQueuedRequests();
  void acceptRemoteToken(const std::string& token);
  void sendAcknowledgement(const std::string& body);
  // The console's ping interval, or one second when it names less (logged the first time).
  std::int64_t atLeastOneSecond(std::int64_t seconds, const std::string& interval);

  std::unique_ptr<Transport> transport_;
  ConsoleList consoles_;
  ConsoleServerConfiguration current_;
  bool configurationInSync_ = false;
  Version apiVersion_{1, 0, 0};
  std::string remoteToken_;
  std::set<std::shared_ptr<Request>, RequestOrder> queue_;
  // Requests that fell due while a transfer was in flight, one per type.
  std::map<std::int32_t, std::function<void()>> deferred_;
  // The acknowledgement not yet received by the console, sent again before the next
  // configuration request.
  std::optional<std::string> pendingAcknowledgement_;
  bool restartAfterAcknowledgement_ = false;
  bool acknowledgementResend_ = false;
  // A ping interval below a second was logged (once for the handler's life).
  bool shortPingIntervalLogged_ = false;
};

}  // namespace Velun
