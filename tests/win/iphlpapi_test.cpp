/*
 * Holds GetAdaptersInfo against what the kernel says of the same machine. The main test asks for
 * the size, fetches the linked list of adapters and gathers their addresses by interface index,
 * which must give the same map as getifaddrs. The other test covers an injected error and a
 * missing size pointer.
 */
#include "win/iphlpapi.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../support/sim_host.h"
#include "../support/sim_setup.h"
#include "win/error.h"

namespace win {
namespace {

// The IPv4 addresses of each non-loopback interface, as the kernel reports them.
std::map<unsigned, std::set<std::string>> kernelAddresses() {
  std::map<unsigned, std::set<std::string>> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return addresses;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before its family is
    // read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof(text));
    // getifaddrs gives one entry per address, so an interface with two IPv4 addresses ends as one
    // key with two strings. One without IPv4 gets no key.
    addresses[::if_nametoindex(it->ifa_name)].insert(text);
  }
  ::freeifaddrs(list);
  return addresses;
}

class IphlpapiTest : public ::testing::Test {
 protected:
  void SetUp() override { Velun::test::resetSimHost(); }
};

TEST_F(IphlpapiTest, SizeConventionAndTheMachinesAddresses) {
  ULONG size = 0;
  ASSERT_EQ(ERROR_BUFFER_OVERFLOW, GetAdaptersInfo(nullptr, &size));
  ASSERT_GE(size, sizeof(IP_ADAPTER_INFO));
  // One byte less than a single record: the call must fail and replace this value with the full
  // size.
  ULONG small = sizeof(IP_ADAPTER_INFO) - 1;
  // Elements of 64 bits keep the records aligned, and the + 1 makes up for the remainder lost in
  // the division.
  std::vector<std::uint64_t> tooSmall(small / 8 + 1);
  EXPECT_EQ(ERROR_BUFFER_OVERFLOW, GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(tooSmall.data()), &small));
  EXPECT_EQ(size, small);

  std::vector<std::uint64_t> buffer(size / 8 + 1);
  auto* first = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
  ASSERT_EQ(ERROR_SUCCESS, GetAdaptersInfo(first, &size));

  std::map<unsigned, std::set<std::string>> listed;
  for (const IP_ADAPTER_INFO* adapter = first; adapter != nullptr; adapter = adapter->Next) {
    EXPECT_NE(MIB_IF_TYPE_LOOPBACK, adapter->Type);
    EXPECT_EQ('{', adapter->AdapterName[0]);
    EXPECT_EQ(38u, std::string(adapter->AdapterName).size());  // a braced GUID
    for (const IP_ADDR_STRING* entry = &adapter->IpAddressList; entry != nullptr; entry = entry->Next) {
      // An adapter without an address shows 0.0.0.0. It is left out because the kernel's map has
      // no entry for it either.
      if (std::string(entry->IpAddress.String) != "0.0.0.0") listed[adapter->Index].insert(entry->IpAddress.String);
    }
  }
  EXPECT_EQ(kernelAddresses(), listed);
}

TEST_F(IphlpapiTest, InjectedFailureIsReturned) {
  Velun::test::injectFault("GetAdaptersInfo", ERROR_NOT_SUPPORTED);
  ULONG size = 0;
  // Without the fault, a null buffer of size 0 would give ERROR_BUFFER_OVERFLOW, as in the test
  // above.
  EXPECT_EQ(ERROR_NOT_SUPPORTED, GetAdaptersInfo(nullptr, &size));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetAdaptersInfo(nullptr, nullptr));
}

}  // namespace
}  // namespace win
