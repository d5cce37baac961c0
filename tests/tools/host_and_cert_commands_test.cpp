// velun-host host and cert, run as their own processes on this test's host root.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/child_process.h"
#include "host_tool.h"
#include "../support/sim_host.h"
#include "../support/test_pki.h"
#include "win/crypt.h"
#include "win/sim/host/host_facts.h"
#include "win/sysinfo.h"

namespace {

using Velun::test::ProcessResult;
using Velun::test::hostTool;
using Velun::test::TestPki;

// Runs the host and cert commands of velun-host as separate processes and checks that this process
// then sees the result through the Windows calls. The two sides share nothing but the test's host
// root, which is reset before each test: the tool stores a fact or a certificate there, and the
// next call here reads it. The tool's own listings are checked against the same state. Exit code 2
// marks an argument the tool does not accept, and 1 a certificate that is not there to remove.
class HostAndCertCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { Velun::test::resetSimHost(); }
};

TEST_F(HostAndCertCommandsTest, HostFactsReachThePrograms) {
  ASSERT_EQ(0, hostTool({"host", "set", "ComputerName", "WEB01"}).exitCode);
  ASSERT_EQ(0, hostTool({"host", "set", "MajorVersion", "6"}).exitCode);
  ASSERT_EQ(0, hostTool({"host", "set", "ProductName", "Windows Server 2008 R2 Standard"}).exitCode);
  char name[16];
  // Passes the capacity in: 16 is the longest NetBIOS name, 15 characters, plus the terminator.
  win::DWORD size = sizeof(name);
  ASSERT_TRUE(win::GetComputerNameExA(win::ComputerNameNetBIOS, name, &size));
  EXPECT_STREQ("WEB01", name);
  win::OSVERSIONINFOA version{};
  // GetVersionExA tells the structure's variant by this size, so it must be set before the call.
  version.dwOSVersionInfoSize = sizeof(version);
  ASSERT_TRUE(win::GetVersionExA(&version));
  EXPECT_EQ(6u, version.dwMajorVersion);

  const ProcessResult shown = hostTool({"host", "show"});
  EXPECT_EQ(0, shown.exitCode);
  EXPECT_NE(std::string::npos, shown.out.find("ComputerName\tWEB01\n"));
  EXPECT_NE(std::string::npos, shown.out.find("ProductName\tWindows Server 2008 R2 Standard\n"));
  // Nothing here sets this fact, so the expected value comes from the host itself.
  EXPECT_NE(std::string::npos, shown.out.find("VolumeSerial\t" + win::sim::hostFact("VolumeSerial") + "\n"));

  // An empty value drops the setting, and the major version goes from 6 back to 10.
  ASSERT_EQ(0, hostTool({"host", "set", "MajorVersion", ""}).exitCode);
  EXPECT_TRUE(win::GetVersionExA(&version));
  EXPECT_EQ(10u, version.dwMajorVersion);
  EXPECT_EQ(2, hostTool({"host", "set", "MajorVersion", "ten"}).exitCode);
  EXPECT_EQ(2, hostTool({"host", "set", "Unknown", "1"}).exitCode);
}

TEST_F(HostAndCertCommandsTest, CertificatesWithAndWithoutKeys) {
  TestPki pki;
  const auto ca = pki.makeCa("Tool Root");
  const auto leaf = pki.issue("leaf", ca, {"/CN=leaf.example", "", "serverAuth", 30, true});
  const auto stray = pki.issue("stray", ca, {"/CN=stray.example", "", "serverAuth", 30});

  const ProcessResult root = hostTool({"cert", "add", ca.certificate.string(), "--store", "ROOT"});
  ASSERT_EQ(0, root.exitCode) << root.err;
  const ProcessResult added =
      hostTool({"cert", "add", leaf.certificate.string(), "--key", leaf.key.string(), "--friendly-name", "Console"});
  ASSERT_EQ(0, added.exitCode) << added.err;
  // The output starts with the SHA-1 thumbprint: 20 bytes, so 40 hex digits.
  const std::string thumbprint = added.out.substr(0, 40);
  // The key belongs to the other certificate, so the pair must be refused. The empty list after
  // the removal below also shows that nothing of it was stored.
  EXPECT_NE(0, hostTool({"cert", "add", stray.certificate.string(), "--key", leaf.key.string()}).exitCode);

  const ProcessResult listed = hostTool({"cert", "list"});
  EXPECT_EQ(0, listed.exitCode);
  // Position 0 means that this certificate is the first line of the list.
  EXPECT_EQ(0u, listed.out.find(thumbprint + "\tleaf.example\tConsole\t"));
  EXPECT_NE(std::string::npos, listed.out.find("\tkey\n"));
  EXPECT_NE(std::string::npos, hostTool({"cert", "list", "--store", "ROOT"}).out.find("\tTool Root\t\t"));

  // The key is usable by the host's own calls.
  win::UniqueCertStore store(
      win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_A, 0, 0, win::CERT_SYSTEM_STORE_LOCAL_MACHINE, "MY"));
  // A null previous context asks for the first certificate, here the leaf.
  win::UniqueCertContext certificate(win::CertEnumCertificatesInStore(store.get(), nullptr));
  ASSERT_TRUE(certificate);
  win::HCRYPTPROV_OR_NCRYPT_KEY_HANDLE provider = 0;
  win::DWORD keySpec = 0;
  win::BOOL callerFree = win::FALSE;
  // The compare flag checks the private key against the certificate's public key, so success also
  // proves that the two belong together.
  EXPECT_TRUE(win::CryptAcquireCertificatePrivateKey(certificate.get(), win::CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr,
                                                     &provider, &keySpec, &callerFree));
  win::CryptReleaseContext(provider, 0);

  std::string separated;
  // Puts a colon before each pair but the first, so "ab12" becomes "ab:12", and "AB:12" after the
  // next line. The tool must accept this form as the same thumbprint.
  for (std::size_t i = 0; i < 40; i += 2) separated += (i ? ":" : "") + thumbprint.substr(i, 2);
  for (char& c : separated) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(0, hostTool({"cert", "remove", separated}).exitCode);
  EXPECT_EQ("", hostTool({"cert", "list"}).out);
  // The certificate is already gone, so a well-formed thumbprint finds nothing and exits with 1;
  // the malformed one below exits with 2.
  EXPECT_EQ(1, hostTool({"cert", "remove", thumbprint}).exitCode);
  EXPECT_EQ(2, hostTool({"cert", "remove", "abc"}).exitCode);
}

}  // namespace
