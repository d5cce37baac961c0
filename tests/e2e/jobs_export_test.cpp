// The silent-install export through the whole program: velun -x, run by a script, on a host whose
// settings hold a destination's token key; the file read back with Python's INI reader and its
// secrets decrypted with the cryptography package.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "constants/security_constants.h"
#include "../support/child_process.h"
#include "../support/peer_helpers.h"
#include "../support/run_command.h"
#include "agent_harness.h"

namespace Velun::e2e {
namespace {

std::string between(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return {};
  return text.substr(at + label.size(), text.find('\n', at) - at - label.size());
}

// A LocalSystem agent has no password to carry: a scripted export (no input at all) runs through,
// prints no installation key, and the owner-only file carries the key of its secrets.
TEST(JobsSilentExport, AScriptedExportRunsThroughAndItsSecretsAreDecryptedByAnInstaller) {
  AgentHost host;
  ASSERT_TRUE(host.setLocal("Network", "Destination1Host", "collector.example"));
  ASSERT_TRUE(host.setLocal("Network", "Destination1SocketType", 3u));
  // Typed in by an administrator: the agent encrypts it, the file must not carry it in clear.
  ASSERT_TRUE(host.setLocal("Network", "Destination1TLSAuthKey", "firstKey1"));
  std::filesystem::create_directories(host.driveC() / "export");

  const auto result = test::runProcess(
      {"/bin/sh", "-c", "exec " + velunPath() + " -x 'C:\\export\\silent.ini' </dev/null"}, std::chrono::seconds(60),
      host.environment());
  ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
  EXPECT_EQ(result.out.find("Please enter"), std::string::npos) << result.out;
  EXPECT_EQ(between(result.out, "Your Installation Key is: "), "") << result.out;

  const std::filesystem::path file = host.driveC() / "export" / "silent.ini";
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string text = test::readFile(file);
  EXPECT_EQ(text.find("firstKey1"), std::string::npos) << text;

  const std::string json = test::runCommand(
      "/usr/bin/python3 " VELUN_TEST_SOURCE_DIR "/tests/program/frame/silent_install_read.py " + file.string() + " - " +
      TEXT_SILENT_EXPORT_KEY_CONSTANT + " " + TEXT_SILENT_INSTALLATION_KEY_CONSTANT + " " +
      TEXT_KEY_DERIVATION_CONSTANT + " " + TEXT_AES_ASSOCIATED_DATA + " " + TEXT_AES_DEFAULT_IV + " 2>&1");
  EXPECT_NE(json.find("\"tls_auth_key\": \"firstKey1\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"account\": \"LocalSystem\""), std::string::npos) << json;
}

}  // namespace
}  // namespace Velun::e2e
