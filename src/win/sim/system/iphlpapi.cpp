/*
 * Answers GetAdaptersInfo from the network interfaces of the Linux host. Interfaces and addresses
 * come from getifaddrs, address lifetimes from a netlink dump and gateways from the kernel's route
 * file; lifetimes are joined by interface index, gateways by interface name. The result is one
 * block in the caller's buffer, and the pointers set in it lead to other places in that block, so
 * it must not be moved after filling. The interfaces are read anew on each call, so a size learned
 * from one call can be too small for the next.
 */
#include "win/iphlpapi.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "win/error.h"
#include "win/sim/host/faults.h"

namespace win {

namespace {

// The ioctl that only wireless drivers answer.
constexpr unsigned long kWirelessNameRequest = 0x8B01;

// Both values stay in network byte order, as the socket structures deliver them.
struct Ipv4Entry {
  in_addr address{};
  in_addr mask{};
};

// An index of 0 means that no link-level entry has supplied one yet. linuxName is the key for
// finding the gateway and index the key for finding the lease.
struct Adapter {
  std::string linuxName;
  unsigned index = 0;
  unsigned short hardwareType = 0;
  std::vector<BYTE> hardwareAddress;
  std::vector<Ipv4Entry> addresses;
};

// Windows names adapters by GUID; the simulated host derives a stable one from the interface
// name so the same interface keeps its name across runs.
std::string adapterGuid(const std::string& linuxName) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  const std::string seed = "velun-adapter:" + linuxName;
  SHA1(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
  // The text uses the first 16 of the digest's 20 bytes: 32 hex digits, 4 dashes and 2 braces make
  // 38 characters, which fit with the terminator.
  char text[40];
  std::snprintf(text, sizeof(text), "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", digest[0],
                digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7], digest[8], digest[9],
                digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
  return text;
}

// Any failure, including having no socket to ask through, counts as not wireless.
bool isWireless(const std::string& linuxName) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  char request[64] = {};  // struct iwreq: the interface name leads
  // At most IFNAMSIZ - 1 characters are copied into a zeroed buffer, so the name stays terminated.
  // The space behind it takes what the kernel writes back.
  std::strncpy(request, linuxName.c_str(), IFNAMSIZ - 1);
  const bool wireless = ::ioctl(fd, kWirelessNameRequest, request) == 0;
  ::close(fd);
  return wireless;
}

UINT interfaceType(const Adapter& adapter) {
  switch (adapter.hardwareType) {
    case ARPHRD_ETHER:
      // Wireless interfaces commonly report the Ethernet hardware type too, so only the driver's
      // answer tells them apart.
      return isWireless(adapter.linuxName) ? IF_TYPE_IEEE80211 : MIB_IF_TYPE_ETHERNET;
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
      return IF_TYPE_IEEE80211;
    case ARPHRD_LOOPBACK:
      return MIB_IF_TYPE_LOOPBACK;
    case ARPHRD_PPP:
      return MIB_IF_TYPE_PPP;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_NONE:
      return IF_TYPE_TUNNEL;
    default:
      return MIB_IF_TYPE_OTHER;
  }
}

// The interfaces in index order with their hardware and IPv4 addresses.
std::vector<Adapter> readInterfaces() {
  ifaddrs* list = nullptr;
  // A failure looks like a host without interfaces, which GetAdaptersInfo reports as
  // ERROR_NO_DATA.
  if (::getifaddrs(&list) != 0) return {};
  std::map<std::string, Adapter> byName;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    // getifaddrs lists an interface once per address, so entries are merged by name: one link
    // entry and two IPv4 entries for eth0 become one adapter with two addresses.
    Adapter& adapter = byName[it->ifa_name];
    adapter.linuxName = it->ifa_name;
    // The adapter is already recorded here, so an interface without an address still appears in
    // the result.
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
      adapter.index = static_cast<unsigned>(link->sll_ifindex);
      adapter.hardwareType = link->sll_hatype;
      // Some link types have longer hardware addresses. The cap keeps the later copy into the
      // adapter's Address field within bounds.
      const std::size_t length = std::min<std::size_t>(link->sll_halen, MAX_ADAPTER_ADDRESS_LENGTH);
      adapter.hardwareAddress.assign(link->sll_addr, link->sll_addr + length);
    } else if (it->ifa_addr->sa_family == AF_INET) {
      Ipv4Entry entry;
      entry.address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
      if (it->ifa_netmask != nullptr) entry.mask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr;
      adapter.addresses.push_back(entry);
    }
  }
  ::freeifaddrs(list);
  std::vector<Adapter> adapters;
  for (auto& [name, adapter] : byName) {
    // Without a link-level entry the index is still 0 and is looked up by name. It stays 0 if the
    // interface has gone meanwhile, and then sorts first.
    if (adapter.index == 0) adapter.index = ::if_nametoindex(name.c_str());
    adapters.push_back(std::move(adapter));
  }
  std::sort(adapters.begin(), adapters.end(), [](const Adapter& a, const Adapter& b) { return a.index < b.index; });
  return adapters;
}

// Interfaces whose IPv4 addresses carry a finite lifetime: a lease (DHCP) rather than an
// address configured by hand, which the kernel keeps permanently.
std::set<unsigned> leasedInterfaces() {
  // When the kernel cannot be asked, the set stays empty and the adapters are shown as not using
  // DHCP.
  std::set<unsigned> leased;
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return leased;
  struct {
    nlmsghdr header;
    ifaddrmsg message;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.message.ifa_family = AF_INET;
  if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) {
    ::close(fd);
    return leased;
  }
  std::vector<char> buffer(32768);
  bool done = false;
  // A dump can arrive in several datagrams, each with several messages, so reading goes on until
  // the kernel sends its end or error message. A failed or empty receive also ends it, keeping
  // what was found so far.
  while (!done) {
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (received <= 0) break;
    // NLMSG_NEXT reduces this count as it steps, which is how NLMSG_OK knows where the datagram
    // ends. attributeLength does the same for the attributes of one message.
    auto remaining = static_cast<unsigned>(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (header->nlmsg_type != RTM_NEWADDR) continue;
      auto* message = static_cast<ifaddrmsg*>(NLMSG_DATA(header));
      auto attributeLength = static_cast<unsigned>(IFA_PAYLOAD(header));
      for (auto* attribute = IFA_RTA(message); RTA_OK(attribute, attributeLength);
           attribute = RTA_NEXT(attribute, attributeLength)) {
        if (attribute->rta_type != IFA_CACHEINFO) continue;
        const auto* info = static_cast<const ifa_cacheinfo*>(RTA_DATA(attribute));
        // The all-ones value stands for an unlimited lifetime. With 86400 seconds the interface is
        // added; one such address is enough.
        if (info->ifa_valid != 0xFFFFFFFFu) leased.insert(message->ifa_index);
      }
    }
  }
  ::close(fd);
  return leased;
}

// The default gateway of each interface from the kernel's routing table.
std::map<std::string, in_addr> defaultGateways() {
  std::map<std::string, in_addr> gateways;
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // column titles
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string name;
    unsigned long destination = 0;
    unsigned long gateway = 0;
    fields >> name >> std::hex >> destination >> gateway;
    // Destination 0 is the default route, and gateway 0 means the route has no next hop. Of
    // several default routes on one interface, the first listed is kept.
    if (fields && destination == 0 && gateway != 0 && !gateways.count(name)) {
      // The file shows the address as the raw number held in memory, already in network order, so
      // no byte swap is needed.
      gateways[name].s_addr = static_cast<in_addr_t>(gateway);
    }
  }
  return gateways;
}

void putAddress(IP_ADDR_STRING& entry, in_addr address, in_addr mask) {
  entry.Next = nullptr;
  ::inet_ntop(AF_INET, &address, entry.IpAddress.String, sizeof(entry.IpAddress.String));
  ::inet_ntop(AF_INET, &mask, entry.IpMask.String, sizeof(entry.IpMask.String));
  entry.Context = 0;
}

// Cuts text that is too long and always terminates it. The capacity must be at least 1, or the
// subtraction would wrap around.
void putText(char* field, std::size_t capacity, const std::string& text) {
  const std::size_t length = std::min(text.size(), capacity - 1);
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

}  // namespace

ULONG GetAdaptersInfo(PIP_ADAPTER_INFO adapterInfo, ULONG* size) {
  if (size == nullptr) return ERROR_INVALID_PARAMETER;
  // A nonzero fault becomes the result before the interfaces are read or the caller's size is
  // changed.
  if (const DWORD fault = sim::faultFor("GetAdaptersInfo", [] { return std::string(); })) return fault;
  std::vector<Adapter> adapters = readInterfaces();
  adapters.erase(std::remove_if(adapters.begin(), adapters.end(),
                                [](const Adapter& a) { return a.hardwareType == ARPHRD_LOOPBACK; }),
                 adapters.end());
  if (adapters.empty()) return ERROR_NO_DATA;

  // The adapters come first in the caller's buffer; the further address entries of each
  // adapter's list follow them.
  std::size_t extraEntries = 0;
  // The first address lives inside the adapter's own structure, so only the others need room:
  // adapters with 0, 1 and 3 addresses need 2 extra entries.
  for (const Adapter& adapter : adapters) {
    if (adapter.addresses.size() > 1) extraEntries += adapter.addresses.size() - 1;
  }
  const std::size_t needed = adapters.size() * sizeof(IP_ADAPTER_INFO) + extraEntries * sizeof(IP_ADDR_STRING);
  // A null buffer is the usual way to ask for the size. Nothing but the size is written in this
  // case.
  if (adapterInfo == nullptr || *size < needed) {
    *size = static_cast<ULONG>(needed);
    return ERROR_BUFFER_OVERFLOW;
  }

  const std::set<unsigned> leased = leasedInterfaces();
  const std::map<std::string, in_addr> gateways = defaultGateways();
  // Starts right behind the last adapter structure and moves on across all adapters. It cannot
  // pass the end, since the size was counted from the same list.
  auto* extra = reinterpret_cast<IP_ADDR_STRING*>(adapterInfo + adapters.size());
  const in_addr none{};
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    const Adapter& adapter = adapters[i];
    IP_ADAPTER_INFO& info = adapterInfo[i];
    // The caller's memory may hold anything. Fields not set below must read as zero, such as
    // CurrentIpAddress for an adapter without addresses.
    std::memset(&info, 0, sizeof(info));
    info.Next = i + 1 < adapters.size() ? &adapterInfo[i + 1] : nullptr;
    info.ComboIndex = adapter.index;
    info.Index = adapter.index;
    putText(info.AdapterName, sizeof(info.AdapterName), adapterGuid(adapter.linuxName));
    putText(info.Description, sizeof(info.Description), adapter.linuxName);
    info.AddressLength = static_cast<UINT>(adapter.hardwareAddress.size());
    std::copy(adapter.hardwareAddress.begin(), adapter.hardwareAddress.end(), info.Address);
    info.Type = interfaceType(adapter);
    info.DhcpEnabled = leased.count(adapter.index) ? 1 : 0;
    if (adapter.addresses.empty()) {
      putAddress(info.IpAddressList, none, none);
    } else {
      putAddress(info.IpAddressList, adapter.addresses[0].address, adapter.addresses[0].mask);
      IP_ADDR_STRING* last = &info.IpAddressList;
      for (std::size_t k = 1; k < adapter.addresses.size(); ++k) {
        putAddress(*extra, adapter.addresses[k].address, adapter.addresses[k].mask);
        // The link goes into the previous entry, which for k = 1 is the one inside the adapter
        // structure; putAddress has already ended the list at the new entry.
        last->Next = extra;
        last = extra++;
      }
      info.CurrentIpAddress = &info.IpAddressList;
    }
    const auto gateway = gateways.find(adapter.linuxName);
    putAddress(info.GatewayList, gateway == gateways.end() ? none : gateway->second, none);
    putAddress(info.DhcpServer, none, none);
    putAddress(info.PrimaryWinsServer, none, none);
    putAddress(info.SecondaryWinsServer, none, none);
    info.HaveWins = FALSE;
  }
  *size = static_cast<ULONG>(needed);
  return ERROR_SUCCESS;
}

}  // namespace win
