#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "../support/run_command.h"
#include "../support/sim_host.h"
#include "../support/sim_setup.h"
#include "platform/common/text_conversion.h"
#include "platform/win_system.h"
#include "win/environment.h"
#include "win/error.h"
#include "win/iphlpapi.h"
#include "win/registry.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/host_control.h"
#include "win/sim/host/host_facts.h"

namespace Velun {
namespace {

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override { test::resetSimHost(); }
  void TearDown() override { win::sim::setHostControl(false); }

  static void setFacts(std::initializer_list<std::pair<const char*, const char*>> facts) {
    for (const auto& [name, value] : facts) win::sim::setHostFact(name, value);
  }

  // Changes the registry's product name as the host's administrator does.
  static void setProductName(const std::u16string& name) {
    win::sim::setHostControl(true);
    win::UniqueHkey key;
    ASSERT_EQ(win::ERROR_SUCCESS,
              win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                                 win::KEY_SET_VALUE, key.put()));
    ASSERT_EQ(win::ERROR_SUCCESS, win::RegSetValueExW(key.get(), u"ProductName", 0, win::REG_SZ,
                                                      reinterpret_cast<const win::BYTE*>(name.c_str()),
                                                      static_cast<win::DWORD>((name.size() + 1) * 2)));
    win::sim::setHostControl(false);
  }

  WinSystem system_;
};

TEST_F(SystemTest, HostNames) {
  setFacts({{"ComputerName", "WEB01"}, {"DnsHostName", "Web01"}, {"DnsDomain", "Corp.Example"}});
  EXPECT_EQ("web01", system_.getHostName());
  EXPECT_EQ("web01.corp.example", system_.getFullyQualifiedName());
  EXPECT_EQ("web01.corp.example", getFullyQualifiedHostName());
  test::injectFault("GetComputerNameExW", win::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ("localhost", system_.getHostName());
  test::injectFault("GetComputerNameExW", win::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ("localhost.localdomain", system_.getFullyQualifiedName());
}

TEST_F(SystemTest, VolumeAndProcessorIdentifiers) {
  win::sim::setHostFact("VolumeSerial", "3735928559");
  EXPECT_EQ("3735928559", system_.getRootVolumeId());
  test::injectFault("GetVolumeInformationW", win::ERROR_NOT_READY);
  try {
    system_.getRootVolumeId();
    FAIL() << "no failure";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ("RootVolumeID Intederminate", error.what());
  }

  // The signature's fields as the kernel reads them from the processor.
  const std::string family = test::runCommand("grep -m1 '^cpu family' /proc/cpuinfo | sed 's/.*: //'");
  if (family.empty()) GTEST_SKIP() << "no x86 processor facts";
  const unsigned signature = static_cast<unsigned>(std::stoul(system_.getProcessorId()));
  unsigned decodedFamily = (signature >> 8) & 0xF;
  unsigned model = (signature >> 4) & 0xF;
  if (decodedFamily == 6 || decodedFamily == 15) model += ((signature >> 16) & 0xF) << 4;
  if (decodedFamily == 15) decodedFamily += (signature >> 20) & 0xFF;
  EXPECT_EQ(family, std::to_string(decodedFamily));
  EXPECT_EQ(test::runCommand("grep -m1 '^model\\s' /proc/cpuinfo | sed 's/.*: //'"), std::to_string(model));
  EXPECT_EQ(test::runCommand("grep -m1 '^stepping' /proc/cpuinfo | sed 's/.*: //'"), std::to_string(signature & 0xF));
}

TEST_F(SystemTest, MacAddressesOfTheMachinesEthernetAdapters) {
  // The kernel's view: non-loopback interfaces with Ethernet hardware addresses.
  const std::string listed = test::runCommand(
      "for i in /sys/class/net/*; do [ \"$(cat $i/type)\" = 1 ] && [ ! -d $i/wireless ] && cat $i/address; done | "
      "tr a-f: A-F- | sort -u");
  std::set<std::string> expected;
  std::istringstream lines(listed);
  for (std::string line; std::getline(lines, line);) expected.insert(line);
  EXPECT_EQ(expected, system_.getMacAddressSet());
  for (const std::string& mac : system_.getMacAddresses()) {
    EXPECT_TRUE(std::regex_match(mac, std::regex("^([0-9A-F]{2}-){5}[0-9A-F]{2}$"))) << mac;
  }

  test::injectFault("GetAdaptersInfo", win::ERROR_NOT_SUPPORTED);
  EXPECT_THROW(system_.getMacAddresses(), std::runtime_error);
  test::injectFault("GetAdaptersInfo", win::ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(system_.getNetworkAdapters(true).empty());
}

TEST(OperatingSystemName, NamesOfTheVersions) {
  auto facts = [](std::uint32_t major, std::uint32_t minor, std::uint32_t build, std::uint8_t productType,
                  std::uint16_t architecture) {
    WindowsVersionFacts f;
    f.major = major;
    f.minor = minor;
    f.build = build;
    f.platformId = 2;
    f.productType = productType;
    f.architecture = architecture;
    return f;
  };
  WindowsVersionFacts eleven = facts(10, 0, 22631, 1, 9);
  eleven.hasProductInfo = true;
  eleven.edition = 48;
  EXPECT_EQ("Microsoft Windows 11 : Professional (build 22631), 64-bit", operatingSystemName(eleven));

  WindowsVersionFacts ten = eleven;
  ten.build = 19045;
  ten.hasProductName = true;
  ten.productName = "Windows 10 Pro";
  EXPECT_EQ("Microsoft Windows 10 Pro : Professional (build 19045), 64-bit", operatingSystemName(ten));
  ten.hasProductName = false;
  ten.architecture = 0;
  EXPECT_EQ(
      "Microsoft Cannot Read Windows version from HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"
      "Professional (build 19045), 32-bit",
      operatingSystemName(ten));

  WindowsVersionFacts seven = facts(6, 1, 7601, 1, 6);
  seven.servicePack = "Service Pack 1";
  seven.hasProductName = true;
  seven.productName = "Windows 7 Ultimate";
  seven.hasProductInfo = true;
  seven.edition = 1;
  EXPECT_EQ("Microsoft Windows 7 Ultimate : Ultimate Edition Service Pack 1 (build 7601)", operatingSystemName(seven));

  struct Case {
    WindowsVersionFacts facts;
    std::uint16_t suite;
    int serverR2;
    const char* name;
  };
  const Case version5[] = {
      {facts(5, 2, 3790, 3, 0), 0x2, 1, "Microsoft Windows Server 2003 R2, Enterprise Edition (build 3790)"},
      {facts(5, 2, 3790, 3, 9), 0x80, 0, "Microsoft Windows Server 2003, Datacenter x64 Edition (build 3790)"},
      {facts(5, 2, 3790, 3, 9), 0, 0, "Microsoft Windows Server 2003, Standard x64 Edition (build 3790)"},
      {facts(5, 2, 3790, 3, 6), 0x82, 0,
       "Microsoft Windows Server 2003, Datacenter Edition for Itanium-based Systems (build 3790)"},
      {facts(5, 2, 3790, 3, 0), 0x4400, 0, "Microsoft Windows Server 2003, Compute Cluster Edition (build 3790)"},
      {facts(5, 2, 3790, 3, 0), 0x400, 0, "Microsoft Windows Server 2003, Web Edition (build 3790)"},
      {facts(5, 2, 3790, 3, 0), 0x2000, 0, "Microsoft Windows Storage Server 2003Standard Edition (build 3790)"},
      {facts(5, 2, 3790, 1, 9), 0, 0, "Microsoft Windows XP Professional x64 Edition (build 3790)"},
      {facts(5, 1, 2600, 1, 0), 0x200, 0, "Microsoft Windows XP Home Edition (build 2600)"},
      {facts(5, 1, 2600, 1, 0), 0, 0, "Microsoft Windows XP Professional (build 2600)"},
      {facts(5, 0, 2195, 1, 0), 0, 0, "Microsoft Windows 2000 Professional (build 2195)"},
      {facts(5, 0, 2195, 3, 0), 0x2, 0, "Microsoft Windows 2000 Advanced Server (build 2195)"},
      {facts(5, 0, 2195, 2, 0), 0, 0, "Microsoft Windows 2000 Server (build 2195)"},
      {facts(5, 3, 1, 3, 0), 0, 0, "Microsoft Windows (Unknown Version) (build 1)"},
      {facts(4, 0, 1381, 3, 0), 0, 0, "Unknown version of Windows"},
  };
  for (Case c : version5) {
    c.facts.suiteMask = c.suite;
    c.facts.serverR2 = c.serverR2;
    EXPECT_EQ(c.name, operatingSystemName(c.facts));
  }
}

TEST_F(SystemTest, OperatingSystemOfConfiguredHosts) {
  // The default host; its product name key is one the agent may only read.
  EXPECT_EQ("Microsoft Windows Server 2022 Standard : Standard Edition (build 20348), 64-bit",
            system_.getOperatingSystemName());
  EXPECT_TRUE(system_.isServer());

  setFacts({{"BuildNumber", "22631"}, {"ProductType", "1"}, {"Edition", "48"}});
  EXPECT_EQ("Microsoft Windows 11 : Professional (build 22631), 64-bit", system_.getOperatingSystemName());
  EXPECT_FALSE(system_.isServer());

  setFacts({{"MajorVersion", "6"},
            {"MinorVersion", "1"},
            {"BuildNumber", "7601"},
            {"CSDVersion", "Service Pack 1"},
            {"Edition", "1"},
            {"ProcessorArchitecture", "0"}});
  setProductName(u"Windows 7 Ultimate");
  EXPECT_EQ("Microsoft Windows 7 Ultimate : Ultimate Edition Service Pack 1 (build 7601), 32-bit",
            system_.getOperatingSystemName());

  setFacts({{"MajorVersion", "5"},
            {"MinorVersion", "2"},
            {"BuildNumber", "3790"},
            {"CSDVersion", "Service Pack 2"},
            {"ProductType", "2"},
            {"SuiteMask", "2"},
            {"ServerR2", "1"}});
  EXPECT_EQ("Microsoft Windows Server 2003 R2, Enterprise Edition Service Pack 2 (build 3790)",
            system_.getOperatingSystemName());
  EXPECT_TRUE(system_.isServer());

  test::injectFault("GetVersionExW", win::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ("Unable to query operating system details", system_.getOperatingSystemName());
}

TEST_F(SystemTest, CurrentUser) {
  EXPECT_EQ("NT AUTHORITY\\SYSTEM", system_.getCurrentUserName());
  win::sim::setHostFact("ProcessAccount", "S-1-5-20");
  EXPECT_EQ("NT AUTHORITY\\NETWORK SERVICE", system_.getCurrentUserName());
  win::sim::setHostFact("ProcessAccount", "S-1-5-21-1-2-3-4");  // no such account
  EXPECT_EQ("UNKNOWN", system_.getCurrentUserName());
  win::sim::setHostFact("ProcessAccount", "");
  test::injectFault("OpenProcessToken", win::ERROR_ACCESS_DENIED);
  EXPECT_EQ("UNKNOWN", system_.getCurrentUserName());
}

TEST_F(SystemTest, Directories) {
  // The host reports its program in its own install folder.
  EXPECT_EQ("C:\\Program Files\\Velun\\", system_.getExecutableDirectory().string());
  EXPECT_EQ("C:\\Windows\\system32\\config\\systemprofile\\AppData\\Roaming\\Velun",
            system_.getDataDirectory().string());
  char appData[260];
  const win::DWORD length = win::GetEnvironmentVariableA("APPDATA", appData, sizeof(appData));
  ASSERT_GT(length, 0u);
  win::SetEnvironmentVariableA("APPDATA", nullptr);
  EXPECT_EQ(system_.getExecutableDirectory(), system_.getDataDirectory());
  win::SetEnvironmentVariableA("APPDATA", appData);
}

TEST_F(SystemTest, FileInformationOfARealFile) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("velun-info-" + std::to_string(::getpid()));
  std::ofstream(file) << "twelve bytes";
  struct stat status {};
  ASSERT_EQ(0, ::stat(file.c_str(), &status));
  FileInformation information;
  ASSERT_TRUE(system_.getFileInformation(toWide("Z:" + file.string()), information));
  EXPECT_EQ(static_cast<std::uint64_t>(status.st_ino), information.fileIndex);
  EXPECT_EQ(12u, information.size);
  EXPECT_EQ(status.st_mtime, information.modificationTime);
  EXPECT_EQ(status.st_atime, information.accessTime);
  EXPECT_EQ(0x20u, information.attributes);  // archive
  EXPECT_NE(0u, information.volumeSerial);
  if (::geteuid() == 0) {
    EXPECT_EQ("BUILTIN\\Administrators", information.owner);
  }

  // An owner that cannot be looked up leaves the field as it was.
  test::injectFault("LookupAccountSidW", win::ERROR_NONE_MAPPED);
  FileInformation unowned;
  unowned.owner = "before";
  ASSERT_TRUE(system_.getFileInformation(toWide("Z:" + file.string()), unowned));
  EXPECT_EQ("before", unowned.owner);
  std::filesystem::remove(file);
  EXPECT_FALSE(system_.getFileInformation(toWide("Z:" + file.string()), information));
}

TEST_F(SystemTest, ProcessRunning) {
  // A program of a name no other test uses: a copy of sleep (a link would show the target's name).
  const std::filesystem::path program =
      std::filesystem::temp_directory_path() / ("VelunSleeper" + std::to_string(::getpid()));
  std::filesystem::copy_file("/bin/sleep", program);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string name = "velunsleeper" + std::to_string(::getpid());  // another letter case
  std::uint32_t found = 0;
  for (int attempt = 0; attempt < 200 && found == 0; ++attempt) {
    found = system_.isProcessRunning(name);
    if (found == 0) ::usleep(10000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::filesystem::remove(program);
  EXPECT_EQ(static_cast<std::uint32_t>(child), found);
  EXPECT_EQ(0u, system_.isProcessRunning(name));
  EXPECT_NE(static_cast<std::uint32_t>(::getpid()), system_.isProcessRunning("platform_test"));

  // No process list is no answer: it must not read as a running process.
  test::injectFault("CreateToolhelp32Snapshot", win::ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_THROW(system_.isProcessRunning(name), std::runtime_error);
}

// A host with forty adapters, some with addresses that reach no peer: made in a network namespace
// of a user namespace, where this test runs itself again.
TEST(SystemAdapters, EveryAdapterOfABusyHost) {
  if (std::getenv("VELUN_ADAPTER_NAMESPACE") == nullptr) {
    if (std::system("unshare -rn true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no user namespaces here";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string script =
        "set -e; for i in $(seq 0 19); do ip link add a$i type veth peer name b$i; done; "
        "ip addr add 10.0.0.2/24 dev a0 valid_lft 300 preferred_lft 300; "
        "ip addr add 127.0.0.5/8 dev a1; ip addr add 169.254.10.1/16 dev a1; "
        "ip addr add 169.10.0.1/16 dev a1; ip addr add 192.168.1.20/24 dev a1; "
        "ip addr add 169.254.1.1/16 dev a2; "
        "VELUN_ADAPTER_NAMESPACE=1 exec \"$0\" --gtest_filter=SystemAdapters.EveryAdapterOfABusyHost";
    const std::string output =
        test::runCommand("timeout 120 unshare -rn sh -c '" + script + "' '" + self + "' 2>&1; echo rc=$?");
    EXPECT_NE(std::string::npos, output.find("rc=0")) << output;
    return;
  }
  test::resetSimHost();
  // More adapters than the usual buffer holds.
  win::ULONG size = 22528;
  std::vector<std::uint64_t> usual(size / 8);
  EXPECT_EQ(win::ERROR_BUFFER_OVERFLOW,
            win::GetAdaptersInfo(reinterpret_cast<win::IP_ADAPTER_INFO*>(usual.data()), &size));

  WinSystem system;
  EXPECT_EQ(40u, system.getMacAddresses().size());
  const std::vector<NetworkAdapter> all = system.getNetworkAdapters(true);
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ("a0", all[0].description);
  EXPECT_TRUE(all[0].dhcp == true);  // a leased address
  ASSERT_EQ(1u, all[0].addresses.size());
  EXPECT_EQ("10.0.0.2", all[0].addresses[0].to_string());
  EXPECT_EQ("a1", all[1].description);
  EXPECT_TRUE(all[1].dhcp == false);
  ASSERT_EQ(2u, all[1].addresses.size());  // 127/8 and 169.254/16 skipped, 169.10/16 kept
  EXPECT_EQ("169.10.0.1", all[1].addresses[0].to_string());
  EXPECT_EQ("192.168.1.20", all[1].addresses[1].to_string());

  const std::vector<NetworkAdapter> first = system.getNetworkAdapters(false);
  ASSERT_EQ(1u, first.size());  // a1's first address is loopback
  EXPECT_EQ("a0", first[0].description);

  EXPECT_EQ(3u, system.getIpAddresses(true).size());
  EXPECT_TRUE(system.hasIpAddress());
  EXPECT_EQ("10.0.0.2", system.getFirstIpAddress());
  EXPECT_EQ(all[0].name, system.getFirstAdapterName());
  EXPECT_EQ("169.10.0.1", system.getFirstStaticIpAddress());
  EXPECT_EQ(all[1].name, system.getFirstStaticAdapterName());
}

}  // namespace
}  // namespace Velun
