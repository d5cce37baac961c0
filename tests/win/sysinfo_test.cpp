/*
 * Checks the calls that report computer name, version and hardware against the facts of a
 * simulated host, and the conversion between SYSTEMTIME and FILETIME. Tests in the fixture start
 * from a reset host, set the facts they need with setHostFact and read them back through the
 * Windows calls, so one test's facts don't reach the next. The time conversion uses no host facts
 * and stands outside the fixture.
 */
#include "win/sysinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "../support/sim_host.h"
#include "win/error.h"
#include "win/sim/host/host_facts.h"

namespace win {
namespace {

class SysinfoTest : public ::testing::Test {
 protected:
  void SetUp() override { Velun::test::resetSimHost(); }
};

TEST_F(SysinfoTest, ComputerNameFollowsTheBufferConvention) {
  sim::setHostFact("ComputerName", "WEB01");
  // A size of 0 and no buffer ask for the length: the call fails, but writes the size it needs.
  DWORD size = 0;
  EXPECT_FALSE(GetComputerNameExA(ComputerNamePhysicalNetBIOS, nullptr, &size));
  EXPECT_EQ(ERROR_MORE_DATA, GetLastError());
  EXPECT_EQ(6u, size);  // the name and its NUL

  // Five bytes would hold WEB01 but not its NUL, so the call fails and asks for 6 again.
  char small[5];
  size = sizeof(small);
  EXPECT_FALSE(GetComputerNameExA(ComputerNamePhysicalNetBIOS, small, &size));
  EXPECT_EQ(6u, size);

  char buffer[16];
  size = sizeof(buffer);
  ASSERT_TRUE(GetComputerNameExA(ComputerNamePhysicalNetBIOS, buffer, &size));
  // On success the size leaves out the NUL, so the same name counts 5 here and 6 after a failure.
  EXPECT_EQ(5u, size);
  EXPECT_STREQ("WEB01", buffer);

  char16_t wide[16];
  // The wide call counts characters, not bytes; sizeof(wide) would claim 32 where there is room
  // for 16.
  size = 16;
  ASSERT_TRUE(GetComputerNameExW(ComputerNameNetBIOS, wide, &size));
  EXPECT_EQ(u"WEB01", std::u16string(wide, size));
}

TEST_F(SysinfoTest, FullyQualifiedNameJoinsHostAndDomain) {
  sim::setHostFact("DnsHostName", "web01");
  sim::setHostFact("DnsDomain", "corp.example");
  char buffer[64];
  DWORD size = sizeof(buffer);
  ASSERT_TRUE(GetComputerNameExA(ComputerNamePhysicalDnsFullyQualified, buffer, &size));
  EXPECT_STREQ("web01.corp.example", buffer);

  sim::setHostFact("DnsDomain", "");  // back to the default, which follows the Linux host
  sim::setHostFact("DnsHostName", "web02");
  size = sizeof(buffer);
  ASSERT_TRUE(GetComputerNameExA(ComputerNameDnsHostname, buffer, &size));
  EXPECT_STREQ("web02", buffer);
}

TEST_F(SysinfoTest, DefaultVersionIsWindowsServer2022) {
  OSVERSIONINFOEXA version{};
  version.dwOSVersionInfoSize = sizeof(version);
  ASSERT_TRUE(GetVersionExA(&version));
  EXPECT_EQ(10u, version.dwMajorVersion);
  EXPECT_EQ(0u, version.dwMinorVersion);
  EXPECT_EQ(20348u, version.dwBuildNumber);
  EXPECT_EQ(VER_PLATFORM_WIN32_NT, version.dwPlatformId);
  EXPECT_EQ(VER_NT_SERVER, version.wProductType);
  EXPECT_STREQ("", version.szCSDVersion);
  // The major version sits in the lowest byte, the minor in the next and the build number from bit
  // 16 up: 20348 * 65536 + 10 = 1333526538.
  EXPECT_EQ(10u | (0u << 8) | (20348u << 16), GetVersion());

  DWORD edition = 0;
  ASSERT_TRUE(GetProductInfo(10, 0, 0, 0, &edition));
  EXPECT_EQ(PRODUCT_STANDARD_SERVER, edition);

  SYSTEM_INFO system{};
  GetNativeSystemInfo(&system);
  EXPECT_EQ(PROCESSOR_ARCHITECTURE_AMD64, system.wProcessorArchitecture);
  EXPECT_GE(system.dwNumberOfProcessors, 1u);
}

TEST_F(SysinfoTest, ConfiguredOlderVersionIsReported) {
  sim::setHostFact("MajorVersion", "5");
  sim::setHostFact("MinorVersion", "2");
  sim::setHostFact("BuildNumber", "3790");
  sim::setHostFact("CSDVersion", "Service Pack 2");
  // The text is read as a decimal number, 128 + 2, and has to reach wSuiteMask unchanged.
  sim::setHostFact("SuiteMask", "130");  // enterprise and datacenter bits
  sim::setHostFact("ServerR2", "1");
  sim::setHostFact("ProcessorArchitecture", "0");

  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  ASSERT_TRUE(GetVersionExW(&version));
  EXPECT_EQ(5u, version.dwMajorVersion);
  EXPECT_EQ(3790u, version.dwBuildNumber);
  EXPECT_EQ(u"Service Pack 2", std::u16string(version.szCSDVersion));
  EXPECT_EQ(130, version.wSuiteMask);
  // This fact shows through a system metric, not through the version record.
  EXPECT_EQ(1, GetSystemMetrics(SM_SERVERR2));
  SYSTEM_INFO system{};
  GetNativeSystemInfo(&system);
  EXPECT_EQ(PROCESSOR_ARCHITECTURE_INTEL, system.wProcessorArchitecture);

  // A fact is checked when it's set: a number that doesn't parse and an unknown name both throw
  // here, not at a later read.
  EXPECT_THROW(sim::setHostFact("MajorVersion", "ten"), std::invalid_argument);
  EXPECT_THROW(sim::setHostFact("NoSuchFact", "1"), std::invalid_argument);
}

TEST_F(SysinfoTest, VersionRecordMustCarryItsSize) {
  OSVERSIONINFOA version{};
  // Claims the size of the longer record for a short one. A call that believed it would write past
  // the end of version, so it must refuse.
  version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);
  EXPECT_FALSE(GetVersionExA(&version));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  version.dwOSVersionInfoSize = sizeof(version);
  EXPECT_TRUE(GetVersionExA(&version));
}

TEST_F(SysinfoTest, GeneratedIdentifiersStayTheSame) {
  const std::string serial = sim::hostFact("VolumeSerial");
  const std::string sid = sim::hostFact("MachineSid");
  // A generated value must be kept after its first read, or the second would differ.
  EXPECT_EQ(serial, sim::hostFact("VolumeSerial"));
  EXPECT_EQ(sid, sim::hostFact("MachineSid"));
  // With position 0, rfind can only match at the very start, which makes this a prefix test.
  EXPECT_EQ(0u, sid.rfind("S-1-5-21-", 0));
}

TEST(SystemTime, ConvertsBothWays) {
  // The day of the week comes before the day of the month, so 4 is Thursday and 29 the date.
  const SYSTEMTIME leapDay{2024, 2, 4, 29, 12, 34, 56, 789};
  FILETIME fileTime{};
  ASSERT_TRUE(SystemTimeToFileTime(&leapDay, &fileTime));
  // 2024-02-29T12:34:56.789Z is 1709210096.789 s after 1970.
  const std::uint64_t ticks = (std::uint64_t{fileTime.dwHighDateTime} << 32) | fileTime.dwLowDateTime;
  // FILETIME counts steps of 100 ns from 1601. The first number is 1970 in that count, the second
  // is 1709210096.789 s times 10,000,000.
  EXPECT_EQ(116444736000000000ull + 17092100967890000ull, ticks);
  SYSTEMTIME back{};
  ASSERT_TRUE(FileTimeToSystemTime(&fileTime, &back));
  EXPECT_EQ(2024, back.wYear);
  EXPECT_EQ(2, back.wMonth);
  EXPECT_EQ(29, back.wDay);
  EXPECT_EQ(4, back.wDayOfWeek);  // a Thursday
  EXPECT_EQ(12, back.wHour);
  EXPECT_EQ(34, back.wMinute);
  EXPECT_EQ(56, back.wSecond);
  EXPECT_EQ(789, back.wMilliseconds);

  // 2023 has no 29 February; the date must be refused, not carried over to 1 March.
  const SYSTEMTIME noSuchDay{2023, 2, 0, 29, 0, 0, 0, 0};
  EXPECT_FALSE(SystemTimeToFileTime(&noSuchDay, &fileTime));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

}  // namespace
}  // namespace win
