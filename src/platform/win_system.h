// The host facade on the Windows platform.
#pragma once

#include "platform/system.h"

namespace Velun {

class WinSystem : public System {
 public:
  std::string getHostName() override;
  std::string getFullyQualifiedName() override;
  std::string getRootVolumeId() override;
  std::string getProcessorId() override;
  std::vector<std::string> getMacAddresses() override;
  std::set<std::string> getMacAddressSet() override;
  std::vector<boost::asio::ip::address> getIpAddresses(bool all) override;
  std::vector<NetworkAdapter> getNetworkAdapters(bool all) override;
  bool isServer() override;
  std::string getOperatingSystemName() override;
  std::string getCurrentUserName() override;
  std::filesystem::path getExecutableDirectory() override;
  std::filesystem::path getDataDirectory() override;
  CertificateStore& getCertificateStore() override;
  bool getFileInformation(const std::u16string& path, FileInformation& information) override;
  bool getOpenFileInformation(win::HANDLE file, FileInformation& information) override;
  std::uint32_t isProcessRunning(const std::string& programName) override;
};

// The readable name of a Windows version, as getOperatingSystemName builds it from the facts
// the system reports (kept apart so every branch can be checked without such a host).
struct WindowsVersionFacts {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::uint32_t platformId = 0;
  std::string servicePack;
  std::uint16_t suiteMask = 0;
  std::uint8_t productType = 0;
  std::uint16_t architecture = 0;
  bool hasProductInfo = false;
  std::uint32_t edition = 0;  // the product type of GetProductInfo
  int serverR2 = 0;           // the SM_SERVERR2 metric
  bool hasProductName = false;
  std::string productName;  // the registry's ProductName
};
std::string operatingSystemName(const WindowsVersionFacts& facts);

}  // namespace Velun
