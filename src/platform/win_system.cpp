/*
 * Answers questions about the machine for the WinSystem methods: names and identifiers, network
 * adapters, the Windows version, the signed-in account, directories, file facts and running
 * processes. Each answer is queried afresh from the Win32 API, and only the certificate store
 * object is kept between calls. Helpers in the unnamed namespace own the raw buffers and turn
 * Windows structures into text or numbers. The Windows name is built in two stages: the version
 * facts are gathered first, then a function that makes no system calls composes the text. Failure
 * is reported differently from method to method: a placeholder text, an empty result, false or an
 * exception.
 */
#include "platform/win_system.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>

#include "constants/defaults.h"
#include "constants/settings_names.h"
#include "platform/common/text_conversion.h"
#include "platform/win_certificate_store.h"
#include "platform/win_registry.h"
#include "win/access_rights.h"
#include "win/acl.h"
#include "win/environment.h"
#include "win/error.h"
#include "win/file.h"
#include "win/handle.h"
#include "win/iphlpapi.h"
#include "win/memory.h"
#include "win/module.h"
#include "win/process.h"
#include "win/security.h"
#include "win/sysinfo.h"
#include "win/tlhelp32.h"

namespace Velun {

namespace {

constexpr win::ULONG kAdapterBufferSize = 22528;
constexpr win::DWORD kPathBufferSize = 260;
constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;

// The cast to unsigned char is required: std::tolower has undefined behaviour for negative values,
// which a plain char above 127 can be.
std::string lowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Decides which adapters count for both the MAC and the IP lists: wired Ethernet and Wi-Fi.
// Loopback, tunnel and PPP entries are dropped here.
bool isListedType(win::UINT type) { return type == win::MIB_IF_TYPE_ETHERNET || type == win::IF_TYPE_IEEE80211; }

// The adapter list in a buffer that starts at the usual size and grows to what the system asks
// for: a host with many adapters (or one whose list grows between two calls) still answers.
struct AdapterList {
  // Allocated as 64-bit units so that the structures read from it are suitably aligned. The Next
  // pointers of the list point into this same block, so nothing obtained from first() may be used
  // after the AdapterList is gone.
  std::unique_ptr<std::uint64_t[]> storage;
  win::ULONG result = win::ERROR_NOT_ENOUGH_MEMORY;
  // Meaningful only when result is ERROR_SUCCESS; after any other result the block holds no valid
  // list.
  const win::IP_ADAPTER_INFO* first() const { return reinterpret_cast<const win::IP_ADAPTER_INFO*>(storage.get()); }
};

// When the buffer is too small, GetAdaptersInfo writes the needed byte count to size, and the next
// round allocates that much. Any other result, success or failure, ends the loop. After five
// overflows in a row the overflow code stays in result, which callers treat like any other
// failure.
AdapterList readAdapterList() {
  AdapterList list;
  win::ULONG size = kAdapterBufferSize;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Rounds the byte count up to whole 64-bit units: 22528 bytes give 2816 units, 22529 would
    // give 2817.
    list.storage = std::make_unique<std::uint64_t[]>((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    list.result = win::GetAdaptersInfo(reinterpret_cast<win::IP_ADAPTER_INFO*>(list.storage.get()), &size);
    if (list.result != win::ERROR_BUFFER_OVERFLOW) break;
  }
  return list;
}

// Upper-case hexadecimal pairs joined by dashes, so the bytes 0x00, 0x1A, 0x3C become "00-1A-3C".
// The reported length is capped at the size of the address array, and a length of zero gives an
// empty text.
std::string macText(const win::IP_ADAPTER_INFO& adapter) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  const win::UINT length = std::min<win::UINT>(adapter.AddressLength, win::MAX_ADAPTER_ADDRESS_LENGTH);
  for (win::UINT i = 0; i < length; ++i) {
    if (i > 0) text += '-';
    text += digits[adapter.Address[i] >> 4];
    text += digits[adapter.Address[i] & 0xF];
  }
  return text;
}

// A FILETIME counts 100-nanosecond ticks since 1601, so 10,000,000 ticks make a second and
// fractions are cut off. For example, 116444736000000000 ticks are 11644473600 seconds, which
// gives 0, the start of 1970. Earlier times come out negative, which is why the subtraction is
// done on the signed type.
std::int64_t unixSeconds(const win::FILETIME& time) {
  // The high half must be widened before the shift, because shifting a 32-bit value by 32 is
  // undefined.
  const std::uint64_t ticks = (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / 10000000ull) - kSecondsFrom1601To1970;
}

// GetSecurityInfo hands out a descriptor that must be released with LocalFree, so neither delete
// nor free may be used on it.
struct LocalFreeDeleter {
  void operator()(void* block) const { win::LocalFree(block); }
};

// "domain\name" of a SID; nothing when it cannot be looked up. Asked for every file scanned, so
// buffers that hold any usual name are tried first, and the lengths asked for only when they are
// too short.
std::optional<std::string> accountOf(win::PSID sid) {
  constexpr win::DWORD kUsualLength = 256;
  char usualName[kUsualLength];
  char usualDomain[kUsualLength];
  win::DWORD nameLength = kUsualLength;
  win::DWORD domainLength = kUsualLength;
  win::SID_NAME_USE use{};
  if (win::LookupAccountSidA(nullptr, sid, usualName, &nameLength, usualDomain, &domainLength, &use)) {
    // After a successful look-up the lengths no longer count the terminating NUL, so they can be
    // used directly: "WORK" (4) and "backup" (6) give the 11 characters of "WORK\backup".
    std::string account;
    account.reserve(domainLength + 1 + nameLength);
    account.append(usualDomain, domainLength).append(1, '\\').append(usualName, nameLength);
    return account;
  }
  // Only a short buffer is worth a second try. In that case the failed call has already replaced
  // both lengths with the needed sizes, now including the NUL.
  if (win::GetLastError() != win::ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  if (nameLength == 0 || domainLength == 0) return std::nullopt;
  std::string name(nameLength, '\0');
  std::string domain(domainLength, '\0');
  if (!win::LookupAccountSidA(nullptr, sid, name.data(), &nameLength, domain.data(), &domainLength, &use)) {
    return std::nullopt;
  }
  // The second call has set the lengths again, this time without the NUL. Cutting both strings to
  // them keeps a stray NUL from ending up in the middle of the joined name.
  name.resize(nameLength);
  domain.resize(domainLength);
  domain.reserve(domainLength + 1 + nameLength);
  domain += '\\';
  domain += name;
  return domain;
}

std::optional<std::string> readProductName() {
  // Read access is all this needs; asking for more fails for accounts that may only read it.
  WinRegistry key(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
  const auto handle = key.openReadOnly();
  std::string text;
  // The handle closes itself on return, since getString leaves it open. A key that cannot be
  // opened and a value that cannot be read both give no name, and operatingSystemName then puts a
  // message in its place.
  if (!handle || !key.getString(handle.get(), "ProductName", text)) return std::nullopt;
  return text;
}

// Takes the edition number delivered by GetProductInfo. A number not listed gives an empty text,
// so the system name simply carries no edition.
std::string editionText(std::uint32_t edition) {
  switch (edition) {
    case 1:
      return "Ultimate Edition";
    case 2:
      return "Home Basic Edition";
    case 3:
      return "Home Premium Edition";
    case 4:
    case 10:
      return "Enterprise Edition";
    case 6:
      return "Business Edition";
    case 7:
      return "Standard Edition";
    case 8:
      return "Datacenter Edition";
    case 9:
      return "Small Business Server";
    case 11:
      return "Starter Edition";
    case 12:
      return "Datacenter Edition (core installation)";
    case 13:
      return "Standard Edition (core installation)";
    case 14:
      return "Enterprise Edition (core installation)";
    case 15:
      return "Enterprise Edition for Itanium-based Systems";
    case 17:
      return "Web Server Edition";
    case 18:
      return "Cluster Server Edition";
    case 25:
      return "Small Business Server Premium Edition";
    case 48:
      return "Professional";
    default:
      return {};
  }
}

// The version 5 names: Windows 2000, XP and Server 2003.
std::string version5Name(const WindowsVersionFacts& f) {
  const bool workstation = f.productType == win::VER_NT_WORKSTATION;
  auto suite = [&f](std::uint16_t bit) { return (f.suiteMask & bit) != 0; };
  switch (f.minor) {
    // Version 5.2 is shared by Server 2003 and the x64 edition of Windows XP, so the minor number
    // alone does not settle the name. The tests run in order and the first match wins: R2 takes
    // precedence over the suite bits.
    case 2: {
      std::string text;
      if (f.serverR2 != 0) {
        text = "Windows Server 2003 R2, ";
      } else if (suite(win::VER_SUITE_STORAGE_SERVER)) {
        text = "Windows Storage Server 2003";
      } else if (suite(win::VER_SUITE_WH_SERVER)) {
        text = "Windows Home Server";
      } else if (workstation && f.architecture == win::PROCESSOR_ARCHITECTURE_AMD64) {
        text = "Windows XP Professional x64 Edition";
      } else {
        text = "Windows Server 2003, ";
      }
      // A workstation has no server edition to add, so its name is complete here.
      if (workstation) return text;
      if (f.architecture == win::PROCESSOR_ARCHITECTURE_IA64) {
        // Here and below, the datacenter bit is tested before the enterprise bit, so a system with
        // both set is named Datacenter.
        if (suite(win::VER_SUITE_DATACENTER)) return text + "Datacenter Edition for Itanium-based Systems";
        if (suite(win::VER_SUITE_ENTERPRISE)) return text + "Enterprise Edition for Itanium-based Systems";
        return text;
      }
      if (f.architecture == win::PROCESSOR_ARCHITECTURE_AMD64) {
        if (suite(win::VER_SUITE_DATACENTER)) return text + "Datacenter x64 Edition";
        if (suite(win::VER_SUITE_ENTERPRISE)) return text + "Enterprise x64 Edition";
        return text + "Standard x64 Edition";
      }
      if (suite(win::VER_SUITE_COMPUTE_SERVER)) return text + "Compute Cluster Edition";
      if (suite(win::VER_SUITE_DATACENTER)) return text + "Datacenter Edition";
      if (suite(win::VER_SUITE_ENTERPRISE)) return text + "Enterprise Edition";
      if (suite(win::VER_SUITE_BLADE)) return text + "Web Edition";
      return text + "Standard Edition";
    }
    case 1:
      return std::string("Windows XP ") + (suite(win::VER_SUITE_PERSONAL) ? "Home Edition" : "Professional");
    case 0:
      if (workstation) return "Windows 2000 Professional";
      if (suite(win::VER_SUITE_DATACENTER)) return "Windows 2000 Datacenter Server";
      if (suite(win::VER_SUITE_ENTERPRISE)) return "Windows 2000 Advanced Server";
      return "Windows 2000 Server";
    default:
      return "Windows (Unknown Version)";
  }
}

}  // namespace

// Works on the given facts alone, so any Windows version can be tried by filling in the structure.
// Version 10.0, build 19045, product name "Windows 10 Pro", edition 48 and AMD64 give "Microsoft
// Windows 10 Pro : Professional (build 19045), 64-bit".
std::string operatingSystemName(const WindowsVersionFacts& f) {
  if (f.platformId != win::VER_PLATFORM_WIN32_NT || f.major <= 4) return "Unknown version of Windows";
  std::string name = "Microsoft ";
  if (f.major >= 6) {
    // Windows 11 still reports major version 10 and is told apart by its build number, starting at
    // 22000. This test must come before the product name, because the registry value goes on
    // saying "Windows 10" there.
    if (f.major >= 10 && f.build >= 22000) {
      name += "Windows 11 : ";
    } else if (f.hasProductName) {
      name += f.productName + " : ";
    } else {
      name += "Cannot Read Windows version from HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    }
    if (f.hasProductInfo) name += editionText(f.edition);
  } else {
    name += version5Name(f);
  }
  if (!f.servicePack.empty()) name += " " + f.servicePack;
  name += " (build " + std::to_string(f.build) + ")";
  // Version 5 names get no such suffix; their x64 variants say so in the name. Architectures other
  // than these two add nothing.
  if (f.major >= 6) {
    if (f.architecture == win::PROCESSOR_ARCHITECTURE_AMD64) name += ", 64-bit";
    if (f.architecture == win::PROCESSOR_ARCHITECTURE_INTEL) name += ", 32-bit";
  }
  return name;
}

std::string WinSystem::getHostName() {
  // A NetBIOS name has at most 15 characters, so 16 leaves room for the NUL.
  char buffer[16] = {};
  win::DWORD size = sizeof(buffer);
  if (!win::GetComputerNameExA(win::ComputerNamePhysicalNetBIOS, buffer, &size)) return "localhost";
  return lowerCase(buffer);
}

std::string WinSystem::getFullyQualifiedName() {
  win::DWORD size = 0;
  // The first call only asks for the size and is expected to fail with ERROR_MORE_DATA; anything
  // else means there is no usable size. That size includes the NUL, while the second call reports
  // the length without it, hence the resize below.
  if (win::GetComputerNameExA(win::ComputerNamePhysicalDnsFullyQualified, nullptr, &size) ||
      win::GetLastError() != win::ERROR_MORE_DATA) {
    return "localhost.localdomain";
  }
  std::string name(size, '\0');
  if (!win::GetComputerNameExA(win::ComputerNamePhysicalDnsFullyQualified, name.data(), &size)) {
    return "localhost.localdomain";
  }
  name.resize(size);
  return lowerCase(name);
}

// The serial number is given to the volume when it is formatted, so it identifies the file system
// on C: and not the disk hardware. It is returned in decimal, and callers must expect an exception
// when it cannot be read.
std::string WinSystem::getRootVolumeId() {
  win::DWORD serial = 0;
  if (!win::GetVolumeInformationA("c:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
    throw std::runtime_error("RootVolumeID Intederminate");
  }
  return std::to_string(serial);
}

std::string WinSystem::getProcessorId() {
  int registers[4] = {};
  win::cpuid(registers, 1);
  // EAX of CPUID leaf 1 holds family, model and stepping, so machines with the same processor
  // model can share this value. The unsigned cast keeps a set top bit from printing a minus sign.
  return std::to_string(static_cast<std::uint32_t>(registers[0]));
}

std::vector<std::string> WinSystem::getMacAddresses() {
  const AdapterList list = readAdapterList();
  // A machine without adapters makes GetAdaptersInfo return ERROR_NO_DATA, so it ends here as
  // well. In getNetworkAdapters the same result gives an empty list.
  if (list.result != win::ERROR_SUCCESS) throw std::runtime_error("MAC Addresses Indeterminate");
  std::vector<std::string> addresses;
  for (const win::IP_ADAPTER_INFO* adapter = list.first(); adapter != nullptr; adapter = adapter->Next) {
    if (isListedType(adapter->Type)) addresses.push_back(macText(*adapter));
  }
  return addresses;
}

// Sorts the addresses and merges duplicates; an exception from getMacAddresses passes through.
std::set<std::string> WinSystem::getMacAddressSet() {
  const std::vector<std::string> list = getMacAddresses();
  return {list.begin(), list.end()};
}

std::vector<boost::asio::ip::address> WinSystem::getIpAddresses(bool all) {
  std::vector<boost::asio::ip::address> addresses;
  for (const NetworkAdapter& adapter : getNetworkAdapters(all)) {
    addresses.insert(addresses.end(), adapter.addresses.begin(), adapter.addresses.end());
  }
  return addresses;
}

// Adapters left without a usable address are omitted. With all set to false only the first address
// entry of each adapter is considered, and if that one is skipped the adapter is left out.
std::vector<NetworkAdapter> WinSystem::getNetworkAdapters(bool all) {
  const AdapterList list = readAdapterList();
  std::vector<NetworkAdapter> adapters;
  if (list.result != win::ERROR_SUCCESS) return adapters;
  for (const win::IP_ADAPTER_INFO* info = list.first(); info != nullptr; info = info->Next) {
    if (!isListedType(info->Type)) continue;
    NetworkAdapter adapter;
    adapter.name = info->AdapterName;
    adapter.description = info->Description;
    adapter.dhcp = info->DhcpEnabled != 0;
    for (const win::IP_ADDR_STRING* entry = &info->IpAddressList; entry != nullptr; entry = entry->Next) {
      const std::string text = entry->IpAddress.String;
      // Decided on the number: loopback, link-local and the unspecified address reach no peer.
      if (!isSkippedAdapterAddress(text)) adapter.addresses.push_back(boost::asio::ip::make_address_v4(text));
      if (!all) break;
    }
    if (!adapter.addresses.empty()) adapters.push_back(std::move(adapter));
  }
  return adapters;
}

bool WinSystem::isServer() {
  win::OSVERSIONINFOEXA version{};
  // GetVersionExA reads this size to tell which structure it was given, and fails if it is not
  // set. The extended form is needed because only it carries the product type.
  version.dwOSVersionInfoSize = sizeof(version);
  return win::GetVersionExA(&version) &&
         (version.wProductType == win::VER_NT_DOMAIN_CONTROLLER || version.wProductType == win::VER_NT_SERVER);
}

std::string WinSystem::getOperatingSystemName() {
  win::OSVERSIONINFOEXA version{};
  version.dwOSVersionInfoSize = sizeof(version);
  if (!win::GetVersionExA(&version)) return "Unable to query operating system details";
  win::SYSTEM_INFO system{};
  // The native variant reports the real machine even to a 32-bit process on 64-bit Windows, where
  // GetSystemInfo would describe the emulated one.
  win::GetNativeSystemInfo(&system);
  WindowsVersionFacts facts;
  facts.major = version.dwMajorVersion;
  facts.minor = version.dwMinorVersion;
  facts.build = version.dwBuildNumber;
  facts.platformId = version.dwPlatformId;
  facts.servicePack = version.szCSDVersion;
  facts.suiteMask = version.wSuiteMask;
  facts.productType = version.wProductType;
  facts.architecture = system.wProcessorArchitecture;
  facts.serverR2 = win::GetSystemMetrics(win::SM_SERVERR2);
  // The product name and edition are used only in names from version 6 on, so older systems are
  // not asked for them.
  if (facts.major >= 6) {
    if (auto productName = readProductName()) {
      facts.hasProductName = true;
      facts.productName = *productName;
    }
    win::DWORD edition = 0;
    facts.hasProductInfo = win::GetProductInfo(facts.major, facts.minor, 0, 0, &edition) != win::FALSE;
    facts.edition = edition;
  }
  return operatingSystemName(facts);
}

std::string WinSystem::getCurrentUserName() {
  const std::string unknown = "UNKNOWN";
  win::UniqueHandle token;
  if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_READ, token.put())) return unknown;
  win::DWORD size = 0;
  // Meant to fail: with no buffer it only stores the needed size, so its result is ignored and the
  // size is checked instead.
  win::GetTokenInformation(token.get(), win::TokenUser, nullptr, 0, &size);
  if (size == 0) return unknown;
  // TOKEN_USER contains a pointer, so the buffer is made of 64-bit units; 44 bytes, for example,
  // take 6 of them. The SID it points to lies in the same buffer, which must therefore outlive the
  // account look-up.
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (!win::GetTokenInformation(token.get(), win::TokenUser, buffer.data(), size, &size)) return unknown;
  const auto* user = reinterpret_cast<const win::TOKEN_USER*>(buffer.data());
  char name[kPathBufferSize] = {};
  char domain[kPathBufferSize] = {};
  win::DWORD nameSize = kPathBufferSize;
  win::DWORD domainSize = kPathBufferSize;
  win::SID_NAME_USE use{};
  if (!win::LookupAccountSidA(nullptr, user->User.Sid, name, &nameSize, domain, &domainSize, &use)) return unknown;
  return std::string(domain) + "\\" + name;
}

std::filesystem::path WinSystem::getExecutableDirectory() {
  char buffer[kPathBufferSize] = {};
  const win::DWORD length = win::GetModuleFileNameA(nullptr, buffer, kPathBufferSize);
  // A path cut to the buffer names no directory of ours.
  if (length == 0 || length >= kPathBufferSize) return {};
  const std::string file(buffer, length);
  const auto separator = file.find_last_of("\\/");
  // The trailing separator is kept: "C:\Tools\agent.exe" gives "C:\Tools\". A file name without a
  // separator gives an empty path, as a failed query does.
  return separator == std::string::npos ? std::filesystem::path()
                                        : std::filesystem::path(file.substr(0, separator + 1));
}

std::filesystem::path WinSystem::getDataDirectory() {
  // The needed size includes the NUL, while the second call returns the length without it. A
  // variable that is set but empty thus gives 1 and then 0 and falls back to the executable's
  // directory. A length not below the needed size means the value grew between the two calls.
  const win::DWORD needed = win::GetEnvironmentVariableA("APPDATA", nullptr, 0);
  if (needed == 0) return getExecutableDirectory();
  std::string appData(needed, '\0');
  const win::DWORD length = win::GetEnvironmentVariableA("APPDATA", appData.data(), needed);
  if (length == 0 || length >= needed) return getExecutableDirectory();
  appData.resize(length);
  if (!appData.empty() && appData.back() != '\\') appData += '\\';
  return appData + TEXT_PRODUCT;
}

CertificateStore& WinSystem::getCertificateStore() {
  // Created on the first call and shared by all later ones; the reference stays valid until static
  // objects are destroyed at program exit, and the caller does not own it.
  static WinCertificateStore store;
  return store;
}

bool WinSystem::getFileInformation(const std::u16string& path, FileInformation& information) {
  const std::string name = toNarrow(path);
  // Attributes and owner only, sharing everything: the query must neither need the right to read
  // the content nor get in the way of (or be refused by) a program that has the file open.
  win::UniqueHandle file(win::CreateFileA(name.c_str(), win::FILE_READ_ATTRIBUTES | win::READ_CONTROL,
                                          win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                                          nullptr, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr));
  return file && getOpenFileInformation(file.get(), information);
}

// The caller's handle stays open and needs READ_CONTROL for the owner to be read. A missing owner
// is no failure: the other facts are filled in, the owner field keeps its previous content and the
// result is true.
bool WinSystem::getOpenFileInformation(win::HANDLE file, FileInformation& information) {
  win::BY_HANDLE_FILE_INFORMATION facts{};
  if (!win::GetFileInformationByHandle(file, &facts)) return false;
  // Together with the volume serial number this index identifies the file, so two paths to the
  // same file (hard links) give the same pair.
  information.fileIndex = (static_cast<std::uint64_t>(facts.nFileIndexHigh) << 32) | facts.nFileIndexLow;
  information.volumeSerial = facts.dwVolumeSerialNumber;
  information.attributes = facts.dwFileAttributes;
  information.size = (static_cast<std::uint64_t>(facts.nFileSizeHigh) << 32) | facts.nFileSizeLow;
  information.accessTime = unixSeconds(facts.ftLastAccessTime);
  information.modificationTime = unixSeconds(facts.ftLastWriteTime);
  information.creationTime = unixSeconds(facts.ftCreationTime);

  win::PSID owner = nullptr;
  win::PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (win::GetSecurityInfo(file, win::SE_FILE_OBJECT, win::OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                           nullptr, &descriptor) == win::ERROR_SUCCESS) {
    // The owner SID lies inside the descriptor: it is released only after the look-up.
    std::unique_ptr<void, LocalFreeDeleter> release(descriptor);
    if (auto account = accountOf(owner)) information.owner = std::move(*account);
  }
  return true;
}

// Expects the name without ".exe" and ignores case. Returns the id of the first match in the
// snapshot, or 0 for none, which is unambiguous because id 0 belongs to the system's idle process.
std::uint32_t WinSystem::isProcessRunning(const std::string& programName) {
  const std::string wanted = lowerCase(programName + ".exe");
  win::UniqueHandle snapshot(win::CreateToolhelp32Snapshot(win::TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    throw std::runtime_error("Process list indeterminate : error code " + std::to_string(win::GetLastError()));
  }
  const win::DWORD self = win::GetCurrentProcessId();
  win::PROCESSENTRY32 entry{};
  // Process32First fails unless the size is set beforehand.
  entry.dwSize = sizeof(entry);
  for (win::BOOL more = win::Process32First(snapshot.get(), &entry); more;
       more = win::Process32Next(snapshot.get(), &entry)) {
    // The calling process is passed over, so a program can look for another running instance of
    // itself. The entry holds the bare file name without a path, so copies in different
    // directories match alike.
    if (entry.th32ProcessID != self && lowerCase(entry.szExeFile) == wanted) return entry.th32ProcessID;
  }
  return 0;
}

}  // namespace Velun
