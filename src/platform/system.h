// platform/: the agent's facade over the platform layer: host facts, registry, certificate store,
// PEM, network adapters, the checks of addresses and host names. It may use base/, constants/,
// win/ and common/.
//
// The one place where the agent asks the operating system about its host: names, hardware
// identifiers, adapters and addresses, server or workstation, the readable OS name, the
// service account, the program's directories, the certificate store, file facts and running
// processes. One process-wide instance, reached through System::instance.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/network_adapter.h"
#include "win/types.h"

namespace Velun {

class CertificateStore;

// The facts of one file, as getFileInformation fills them; times in seconds since 1970 UTC.
struct FileInformation {
  std::uint64_t fileIndex = 0;     // high half, then low half
  std::uint64_t volumeSerial = 0;  // a 32-bit value
  std::uint64_t attributes = 0;    // the Windows attribute bits
  std::uint64_t size = 0;
  std::int64_t accessTime = 0;
  std::int64_t modificationTime = 0;
  std::int64_t creationTime = 0;
  std::string owner;  // domain and name joined by "\"
};

class System {
 public:
  // The process-wide facade, created on the first call (also during start-up initialisation).
  static System& instance();

  System() = default;
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // The NetBIOS name in lower case; "localhost" when the system gives none.
  virtual std::string getHostName() = 0;
  // The DNS fully qualified name in lower case; "localhost.localdomain" when there is none.
  virtual std::string getFullyQualifiedName() = 0;
  // The serial of drive C: in decimal; throws std::runtime_error when it cannot be read.
  virtual std::string getRootVolumeId() = 0;
  // The processor signature (CPUID leaf 1, EAX) in decimal.
  virtual std::string getProcessorId() = 0;
  // The hardware address of each Ethernet and wireless adapter ("00-1A-2B-3C-4D-5E"); throws
  // std::runtime_error when the adapter list cannot be read.
  virtual std::vector<std::string> getMacAddresses() = 0;
  virtual std::set<std::string> getMacAddressSet() = 0;
  // The IPv4 addresses of getNetworkAdapters, adapter after adapter.
  virtual std::vector<boost::asio::ip::address> getIpAddresses(bool all) = 0;
  // The Ethernet and wireless adapters that have an address other than loopback (127.0.0.0/8),
  // link-local (169.254.0.0/16) or 0.0.0.0; with all false only each adapter's first address
  // is looked at. Empty when the adapter list cannot be read.
  virtual std::vector<NetworkAdapter> getNetworkAdapters(bool all) = 0;
  // Whether the host is a server or domain controller.
  virtual bool isServer() = 0;
  // "Microsoft Windows Server 2022 Standard : Standard Edition (build 20348), 64-bit" and the like.
  virtual std::string getOperatingSystemName() = 0;
  // The process's account as domain and name joined by "\"; "UNKNOWN" when it cannot be found.
  virtual std::string getCurrentUserName() = 0;
  // The Windows path of the program's directory, ending with "\"; empty when unknown.
  virtual std::filesystem::path getExecutableDirectory() = 0;
  // %APPDATA%\Velun (a Windows path); the executable directory when APPDATA is not set.
  virtual std::filesystem::path getDataDirectory() = 0;
  virtual CertificateStore& getCertificateStore() = 0;
  // Fills the record with the facts of the file at the Windows path (owner only when it can be
  // looked up); false when the file cannot be opened or read.
  virtual bool getFileInformation(const std::u16string& path, FileInformation& information) = 0;
  // The same of a file the caller has open with read access (GENERIC_READ, or
  // FILE_READ_ATTRIBUTES and READ_CONTROL), from its handle: the file is not opened again.
  virtual bool getOpenFileInformation(win::HANDLE file, FileInformation& information) = 0;
  virtual ~System() = default;
  // The identifier of another running process of that program ("svchost" finds svchost.exe,
  // any letter case); 0 when there is none. Throws std::runtime_error when the process list
  // cannot be read, which is no answer either way.
  virtual std::uint32_t isProcessRunning(const std::string& programName) = 0;

  // Built on getIpAddresses and getNetworkAdapters with every address examined; the first
  // adapter is the first of the adapter list.
  bool hasIpAddress();
  std::string getFirstIpAddress();
  std::string getFirstAdapterName();
  // The same for the first adapter whose address is static (DHCP false; unknown does not count).
  std::string getFirstStaticIpAddress();
  std::string getFirstStaticAdapterName();
};

// The host's fully qualified name (System::getFullyQualifiedName of the facade).
std::string getFullyQualifiedHostName();

}  // namespace Velun
