// The domain locator and the machine's role over the simulated domain: the controllers are those
// set up with velun-host domain, found in the order they were added (the primary first).
#include "win/dc_locator.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "win/error.h"
#include "win/netapi.h"
#include "win/sim/host/case_fold.h"
#include "win/sim/accounts/domain.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/handle_object.h"
#include "win/sim/host/host_facts.h"
#include "win/sim/accounts/net_block.h"
#include "win/sim/host/text.h"

namespace win {

namespace {

// Values of the ProductType host fact that DsRoleGetPrimaryDomainInformation tells apart. Any
// other value counts as a server that is not a controller.
constexpr unsigned long kLocatorControllerProduct = 2;
constexpr unsigned long kLocatorWorkstationProduct = 1;
// Addresses of the documentation range: controllers are numbered from .10 on.
constexpr const char16_t* kLocatorAddressPrefix = u"\\\\192.0.2.";

// An open enumeration: the controllers as they were when it was opened.
struct DcEnumeration final : HandleObject {
  // Filled once by DsGetDcOpenW, so a controller added while the handle is open does not show up
  // in it.
  std::vector<std::string> controllers;
  // Index of the entry the next DsGetDcNextW call hands out; once it equals controllers.size() the
  // enumeration is exhausted.
  std::size_t next = 0;
};

// A null or empty name stands for the host's own domain; otherwise the DNS or the flat name must
// match, in any letter case. DsGetDcOpenW refuses null and empty names itself.
bool locatorNamesDomain(LPCWSTR name, const sim::DomainInfo& domain) {
  if (name == nullptr || *name == u'\0') return true;
  return sim::equalsIgnoreCase(name, sim::utf8To16(domain.dnsName)) ||
         sim::equalsIgnoreCase(name, sim::utf8To16(domain.flatName));
}

// A stable made-up domain identifier from the DNS name.
GUID locatorDomainGuid(const std::string& dnsName) {
  GUID guid{};
  std::uint32_t hash = 2166136261u;
  // FNV-1a over the bytes exactly as stored, so a change of letter case alone gives another
  // identifier. DsGetDcNameW and DsRoleGetPrimaryDomainInformation both use this function and
  // therefore agree.
  for (const char c : dnsName) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  guid.Data1 = hash;
  guid.Data2 = 0x5e1a;
  guid.Data3 = 0x4d0c;
  // Writes the four hash bytes twice, low byte first: 0x11223344 gives 44 33 22 11 44 33 22 11.
  for (int i = 0; i < 8; ++i) guid.Data4[i] = static_cast<unsigned char>(hash >> (i % 4 * 8));
  return guid;
}

}  // namespace

DWORD DsGetDcNameW(LPCWSTR ComputerName, LPCWSTR DomainName, GUID* /*DomainGuid*/, LPCWSTR /*SiteName*/,
                   ULONG Flags, PDOMAIN_CONTROLLER_INFOW* DomainControllerInfo) {
  // The two flags ask for different name forms, so both together are refused. This return comes
  // before the output is cleared, so the caller's pointer keeps its old value; the later failures
  // leave it null.
  if (DomainControllerInfo == nullptr || ((Flags & DS_RETURN_DNS_NAME) != 0 && (Flags & DS_RETURN_FLAT_NAME) != 0))
    return ERROR_INVALID_FLAGS;
  *DomainControllerInfo = nullptr;
  // The name is compared as given, without stripping leading backslashes.
  if (ComputerName != nullptr && *ComputerName != u'\0' &&
      !sim::equalsIgnoreCase(ComputerName, sim::utf8To16(sim::hostFact("ComputerName"))))
    return ERROR_NO_SUCH_DOMAIN;
  if (const DWORD fault = sim::faultFor("DsGetDcNameW", [] { return std::string(); })) return fault;
  const auto domain = sim::domainInfo();
  if (!domain || !locatorNamesDomain(DomainName, *domain)) return ERROR_NO_SUCH_DOMAIN;
  const std::vector<std::string> controllers = sim::domainControllers();
  // A domain can be set before it has any controller, and front() below needs at least one.
  if (controllers.empty()) return ERROR_NO_SUCH_DOMAIN;
  // Without the flat flag the DNS forms are returned, whether or not DS_RETURN_DNS_NAME is set.
  // For dc1.corp.example.test the controller becomes \\dc1 when flat and \\dc1.corp.example.test
  // otherwise.
  const bool flat = (Flags & DS_RETURN_FLAT_NAME) != 0;
  const std::u16string controller =
      u"\\\\" + sim::utf8To16(flat ? controllers.front().substr(0, controllers.front().find('.')) : controllers.front());
  // The first controller has position 0, so DsGetDcNextW gives it the same .10 address.
  const std::u16string address = std::u16string(kLocatorAddressPrefix) + u"10";
  const std::u16string name = sim::utf8To16(flat ? domain->flatName : domain->dnsName);
  const std::u16string forest = sim::utf8To16(domain->dnsName);
  const std::u16string site = u"Default-First-Site-Name";
  // Six texts with one terminator each; the site is written twice. For corp.example.test with dc1
  // in DNS form that is 23 + 12 + 17 + 17 + 46 + 6 = 121 units. A text added below must be counted
  // here, or NetBlock::text throws.
  sim::NetBlock block(sizeof(DOMAIN_CONTROLLER_INFOW),
                      controller.size() + address.size() + name.size() + forest.size() + 2 * site.size() + 6);
  auto* info = reinterpret_cast<DOMAIN_CONTROLLER_INFOW*>(block.data());
  info->DomainControllerName = block.text(controller);
  info->DomainControllerAddress = block.text(address);
  info->DomainControllerAddressType = DS_INET_ADDRESS;
  info->DomainGuid = locatorDomainGuid(domain->dnsName);
  info->DomainName = block.text(name);
  info->DnsForestName = block.text(forest);
  // The two DNS flags describe the form of the returned names, so they are left out for flat ones.
  info->Flags = DS_PDC_FLAG | DS_DS_FLAG | DS_WRITABLE_FLAG | (flat ? 0 : DS_DNS_CONTROLLER_FLAG | DS_DNS_DOMAIN_FLAG);
  info->DcSiteName = block.text(site);
  info->ClientSiteName = block.text(site);
  *DomainControllerInfo = info;
  return ERROR_SUCCESS;
}

DWORD DsGetDcOpenW(LPCWSTR DnsName, ULONG /*OptionFlags*/, LPCWSTR /*SiteName*/, GUID* /*DomainGuid*/,
                   LPCWSTR /*DnsForestName*/, ULONG /*DcFlags*/, HANDLE* RetGetDcContext) {
  if (DnsName == nullptr || RetGetDcContext == nullptr) return ERROR_INVALID_PARAMETER;
  *RetGetDcContext = nullptr;
  if (const DWORD fault = sim::faultFor("DsGetDcOpenW", [] { return std::string(); })) return fault;
  const auto domain = sim::domainInfo();
  if (!domain || *DnsName == u'\0' || !locatorNamesDomain(DnsName, *domain)) return ERROR_NO_SUCH_DOMAIN;
  auto enumeration = std::make_shared<DcEnumeration>();
  enumeration->controllers = sim::domainControllers();
  *RetGetDcContext = sim::registerHandle(std::move(enumeration));
  return ERROR_SUCCESS;
}

DWORD DsGetDcNextW(HANDLE GetDcContextHandle, ULONG* SockAddressCount, LPSOCKET_ADDRESS* SockAddresses,
                   LPWSTR* DnsHostName) {
  const auto enumeration = sim::handleAs<DcEnumeration>(GetDcContextHandle);
  if (!enumeration) return ERROR_INVALID_HANDLE;
  if (SockAddressCount != nullptr) *SockAddressCount = 0;
  if (SockAddresses != nullptr) *SockAddresses = nullptr;
  if (DnsHostName != nullptr) *DnsHostName = nullptr;
  // The end is tested before the fault, so an exhausted enumeration still reports
  // ERROR_NO_MORE_ITEMS.
  if (enumeration->next >= enumeration->controllers.size()) return ERROR_NO_MORE_ITEMS;
  if (const DWORD fault = sim::faultFor("DsGetDcNextW", [] { return std::string(); })) return fault;
  // Advances only after the fault check, so a call that failed there can be repeated for the same
  // controller. It advances even if the caller passed no output pointers.
  const std::size_t position = enumeration->next++;
  if (SockAddresses != nullptr) {
    // One IPv4 socket address (family, port, address) after the entry.
    sim::NetBlock block(sizeof(SOCKET_ADDRESS) + 16, 0);
    auto* address = reinterpret_cast<SOCKET_ADDRESS*>(block.data());
    auto* raw = block.data() + sizeof(SOCKET_ADDRESS);
    raw[0] = 2;  // AF_INET, little-endian family
    // The port and raw[5] stay 0 because the block starts zeroed. Position 2 gives 192.0.2.12.
    raw[4] = 192;
    raw[6] = 2;
    raw[7] = static_cast<BYTE>(10 + position);
    // Points into the same block, so freeing the SOCKET_ADDRESS frees the address bytes too.
    address->lpSockaddr = raw;
    address->iSockaddrLength = 16;
    *SockAddresses = address;
    if (SockAddressCount != nullptr) *SockAddressCount = 1;
  }
  if (DnsHostName != nullptr) {
    const std::u16string name = sim::utf8To16(enumeration->controllers[position]);
    // The host name gets a block of its own, which the caller frees separately from the address.
    sim::NetBlock block(0, name.size() + 1);
    *DnsHostName = block.text(name);
  }
  return ERROR_SUCCESS;
}

void DsGetDcCloseW(HANDLE GetDcContextHandle) {
  if (sim::handleAs<DcEnumeration>(GetDcContextHandle)) sim::releaseHandle(GetDcContextHandle);
}

DWORD DsRoleGetPrimaryDomainInformation(LPCWSTR lpServer, DSROLE_PRIMARY_DOMAIN_INFO_LEVEL InfoLevel, PBYTE* Buffer) {
  if (Buffer == nullptr || InfoLevel != DsRolePrimaryDomainInfoBasic) return ERROR_INVALID_PARAMETER;
  *Buffer = nullptr;
  // A leading backslash drops two characters, so \\HOST and HOST both match.
  if (lpServer != nullptr && *lpServer != u'\0' &&
      !sim::equalsIgnoreCase(std::u16string_view(lpServer).substr(lpServer[0] == u'\\' ? 2 : 0),
                             sim::utf8To16(sim::hostFact("ComputerName"))))
    return RPC_S_SERVER_UNAVAILABLE;
  if (const DWORD fault = sim::faultFor("DsRoleGetPrimaryDomainInformation", [] { return std::string(); }))
    return fault;
  const auto domain = sim::domainInfo();
  const unsigned long product = sim::hostFactNumber("ProductType");
  const bool workstation = product == kLocatorWorkstationProduct;
  DSROLE_MACHINE_ROLE role = workstation ? DsRole_RoleStandaloneWorkstation : DsRole_RoleStandaloneServer;
  // The controller product decides the role whether or not a domain is set. Otherwise a domain
  // turns standalone into member, keeping the workstation or server kind.
  if (product == kLocatorControllerProduct) {
    role = DsRole_RolePrimaryDomainController;
  } else if (domain) {
    role = workstation ? DsRole_RoleMemberWorkstation : DsRole_RoleMemberServer;
  }
  const std::u16string flat = sim::utf8To16(domain ? domain->flatName : "WORKGROUP");
  const std::u16string dns = domain ? sim::utf8To16(domain->dnsName) : std::u16string();
  // Room for the flat name and the DNS name twice, with three terminators: CORP and
  // corp.example.test need 4 + 34 + 3 = 41 units.
  sim::NetBlock block(sizeof(DSROLE_PRIMARY_DOMAIN_INFO_BASIC), flat.size() + 2 * dns.size() + 3);
  auto* info = reinterpret_cast<DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(block.data());
  info->MachineRole = role;
  info->DomainNameFlat = block.text(flat);
  // In a workgroup the DNS and forest pointers, the identifier and the flags stay zero from the
  // zeroed block.
  if (domain) {
    info->DomainNameDns = block.text(dns);
    info->DomainForestName = block.text(dns);
    info->DomainGuid = locatorDomainGuid(domain->dnsName);
    info->Flags = DSROLE_PRIMARY_DOMAIN_GUID_PRESENT | (role == DsRole_RolePrimaryDomainController ? DSROLE_PRIMARY_DS_RUNNING : 0);
  }
  *Buffer = block.data();
  return ERROR_SUCCESS;
}

// The structure and its texts are one calloc block, so a single free releases them all.
void DsRoleFreeMemory(PVOID Buffer) { std::free(Buffer); }

}  // namespace win
