// The agent's management-console client: the request cycle bound to the agent settings (identity,
// state values, console list, certificate policy), the configuration apply through the agent
// service, and the upgrade: release query, signed metadata, chunked download, verification and
// the start of the installer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "remote/chunk_file.h"
#include "remote/file_system_store.h"
#include "remote/release.h"
#include "remote/remote_handler.h"

namespace Velun {

class AgentSettings;
class RemoteManagedService;

class ZorvHandler : public RemoteHandler {
 public:
  // Both outlive the handler. Releases are checked with the program's own key and salt; a test
  // of the upgrade names the signer it trusts.
  ZorvHandler(RemoteManagedService& service, AgentSettings& settings,
              ReleaseVerification verification = programReleaseVerification());
  ~ZorvHandler() override;

  // The folder below Config.UpgradePath that the update works in; the agent creates it for
  // itself and deletes nothing outside it.
  static constexpr const char* UPDATE_FOLDER = "velun-update";

  std::string getProductName();
  std::string getAgentType();
  std::string getOperatingSystemType();
  std::string getHostIdentifier();
  std::string getAgentVersion();
  std::string getWebPort();
  std::string getEncryptionKey();
  std::string getMasterConfigId();
  std::string getMasterConfigVersion();
  std::string getMasterConfigName();

 protected:
  ConsoleList getRemoteServers() override;
  std::string getAgentHeaderJson() override;
  std::string getLocalToken() override;
  std::string getRemoteToken() override;
  bool isCertificateCheckStrict() override;
  void setRemoteToken(const std::string& token) override;
  void startUpgrade(const std::string& version) override;
  ConfigApplyResult applyConfiguration(const Version& apiVersion,
                                       const boost::property_tree::ptree& configuration) override;
  void requestRestart() override;
  std::string getAgentId() override;
  std::string getAgentsPathSegment() override { return "agents"; }
  void setAgentId(const std::string& id) override;
  void setMasterConfigId(const std::string& id) override;
  void setConfigGroupId(const std::string& id) override;
  void setConfigGroupName(const std::string& name) override;
  bool saveSettings() override;
  void setMasterConfigName(const std::string& name) override;
  void setMasterConfigVersion(const std::string& version) override;
  void setLastMasterConfigCheckTime(const std::string& time) override;
  void setLastMasterConfigApplyTime(const std::string& time) override;
  void setMasterConfigError(const std::string& html) override;
  void onTransfersStopped() override;

 private:
  // ---- Upgrade ----
  void RequestRelease(const std::string& version);
  void ReleaseResult(const boost::system::error_code& error);
  void RequestMetaFile();
  void MetaFileResult(const boost::system::error_code& error);
  void RequestDownload();
  void DownloadResult(const boost::system::error_code& error);
  void UpgradeFailed(const std::string& text);
  void UpgradeFailedResult(const boost::system::error_code& error);

  // Steps of the upgrade.
  void sendUpgradeRequest(const std::string& path, const std::string& body,
                          void (ZorvHandler::*handler)(const boost::system::error_code&), bool renew);
  void acceptMetaFile(const std::string& text);
  void prepareUpdateDirectory();
  void finishDownload();
  void verifyAndStart();
  // Closes the chunk file and forgets the download in progress.
  void abandonDownload();
  void reconnectLater();
  // The common start of an upgrade reply: false, after the log line and the given next step,
  // when the transfer failed or the status is not 200.
  bool upgradeReplyArrived(const boost::system::error_code& error, const char* failedConnect, const char* failedRequest,
                           const std::function<void()>& otherwise);
  const ReleaseVerification& verification() const { return verification_; }
  std::string setting(const std::string& section, const std::string& key);
  // Writes a State value in memory and notes it for the next saveSettings.
  void setState(const std::string& key, const std::string& value);

  RemoteManagedService& service_;
  AgentSettings& settings_;
  const ReleaseVerification verification_;
  // The State keys written since the last save: saveSettings writes these alone, so a value
  // changed in the local key meanwhile, by an operator or by the web console, stays as it is.
  // Only the worker thread uses it.
  std::set<std::string> unsavedState_;
  std::string partFileName_;
  Release release_;
  FileSystemStore updateStore_;
  ChunkFile chunkFile_;
  std::uint16_t chunkIndex_ = 0;
  // The chunk size of the first reply of the download; every later reply must keep it.
  std::optional<std::uint32_t> chunkSize_;
};

}  // namespace Velun
