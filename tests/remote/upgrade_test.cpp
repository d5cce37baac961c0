// Self-update against the console stand-in: a signed release downloaded in chunks, verified and
// its installer started; every kind of bad release refused with a log line and nothing started.
#include <gtest/gtest.h>

#include <iostream>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "../support/log_capture.h"
#include "../support/sim_host.h"
#include "platform/common/digest.h"
#include "release_signer.h"
#include "remote_fixture.h"
#include "base/timing.h"
#include "win/file_system.h"

namespace Velun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ConsoleStandIn;
using test::eventually;


std::vector<std::string> recordedLines(const fs::path& path) {
  std::vector<std::string> all;
  std::istringstream text(test::readFile(path));
  for (std::string line; std::getline(text, line);) all.push_back(line);
  return all;
}

// What a release case changes from a good release of 5.9.0.
struct ReleaseCase {
  const char* name;
  std::string version = "5.9.0";
  std::string executable = "VelunSetup.exe";
  bool otherKey = false;
  bool alterAfterSigning = false;
  // The handler checks with the program's own key, the test signer's key and salt being only
  // in the local key's KeyMaterial section.
  bool signerOnlyInTheLocalKey = false;
  std::string trailing{};       // text after the code line
  std::string behaviour{};      // more stand-in behaviour
  std::vector<std::vector<std::string>> local{};  // more local settings
  std::vector<std::vector<std::string>> remote{}; // values in the key remote management writes
  const char* log = "";         // the line that tells why (empty: installed)
  const char* notice = "";      // the failure notice the console gets (empty: none)
};

// Stand-in behaviour whose downloads after the first `good` ones all get the bad answer: the
// console asks for the upgrade again at later pings, and a retry must meet the same fault rather
// than a good release that would then be installed.
std::string badDownloads(int good, const std::string& bad) {
  std::string list;
  for (int i = 0; i < good; ++i) list += "null, ";
  for (int i = 0; i < 12; ++i) list += (i ? ", " : "") + bad;
  return R"(, "overrides": {"download": [)" + list + "]}";
}

class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::resetSimHost();
    test::trustConsoleCa();
    // Transfers may take 1.75 s (of 35 s), which a loaded machine needs.
    timing::setScale(0.05);
    fs::create_directories(win::toNativePath("C:\\updates"));
  }
  void TearDown() override {
    handler.reset();
    if (HasFailure()) {
      for (const auto& record : log.records()) std::cerr << "[" << record.channel << "] " << record.message << "\n";
    }
    timing::setScale(1.0);
  }

  // An installer script that records its arguments and working directory, padded to `size`.
  std::string payload(std::size_t size) const {
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record().string() + "'\npwd >> '" +
                         record().string() + "'\nexit 0\n";
    script.resize(std::max(size, script.size()), '#');
    return script;
  }
  fs::path record() const { return files.path() / "installer-record"; }

  // Runs one upgrade case to its end: the installer started, or the refusal logged.
  void run(const ReleaseCase& c) {
    const std::string installer = payload(600 * 1024);  // three chunks
    const fs::path payloadPath = files.path() / "payload";
    test::writeFile(payloadPath, installer);
    std::string body = "PRODUCT_NAME=Velun Agent\nPRODUCT_NAME_STATIC=kv-agent-Windows-\nEXECUTABLE_NAME=" +
                       c.executable + "\nVERSION=" + c.version + "\nBUILD_DATE=2026-12-01\nSHA256=" +
                       sha256Hex(installer) + "\nSHA512=" + sha512Hex(installer) + "\n";
    std::unique_ptr<test::ReleaseSigner> stranger;
    if (c.otherKey) stranger = std::make_unique<test::ReleaseSigner>();
    const test::ReleaseSigner& signing = c.otherKey ? *stranger : test::releaseSigner();
    std::string metadata = signing.sign(body) + c.trailing;
    if (c.alterAfterSigning) metadata.replace(metadata.find("2026-12-01"), 10, "2026-12-02");
    const fs::path metaPath = files.path() / "meta";
    test::writeFile(metaPath, metadata);
    const std::string behaviour =
        R"({"action": "upgrade", "upgradeVersion": ")" + c.version + R"(", "files": {")" + sha256Hex(metadata) +
        R"(": ")" + metaPath.string() + R"(", ")" + sha512Hex(installer) + R"(": ")" + payloadPath.string() +
        R"("}, "release": {"status": "success", "data": {"manifest-version": 1, "release": {"version": ")" + c.version +
        R"(", "staticName": "KV-AGENT-WINDOWS-", "metaHash": [{"SHA256": ")" + sha256Hex(metadata) + R"("}]}}})" +
        c.behaviour + "}";
    console = std::make_unique<ConsoleStandIn>(test::ConsoleCertificates::get().console.certificate,
                                               test::ConsoleCertificates::get().console.key);
    console->setBehaviourJson(behaviour);
    auto local = test::consoleSettings(console->port());
    local.push_back({"State", "AgentID", test::AGENT_ID});
    if (c.signerOnlyInTheLocalKey) {
      local.push_back({"KeyMaterial", "ReleasePublicKey", test::releaseSigner().publicKeyPem()});
      local.push_back({"KeyMaterial", "ReleaseSalt", test::TEST_RELEASE_SALT});
    }
    local.insert(local.end(), c.local.begin(), c.local.end());
    boost::property_tree::ptree remote;
    for (const auto& entry : c.remote) remote.put(entry[0] + "." + entry[1], entry[2]);
    RegistrySource(test::REMOTE_KEY).write(remote);
    agent = std::make_unique<test::AgentUnderTest>(local);
    handler = c.signerOnlyInTheLocalKey
                  ? std::make_unique<ZorvHandler>(service, agent->settings())
                  : std::make_unique<ZorvHandler>(service, agent->settings(),
                                                  ReleaseVerification{test::releaseSigner().publicKeyPem(),
                                                                      test::TEST_RELEASE_SALT});
    handler->start();
  }

  // Descriptors of this process open on the update folder.
  static int openUpdateFiles() {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(entry.path(), ec).string().find("velun-update") != std::string::npos) ++n;
    }
    return n;
  }

  test::LogCapture log;
  test::TemporaryDirectory files;
  test::ServiceDouble service;
  std::unique_ptr<ConsoleStandIn> console;
  std::unique_ptr<test::AgentUnderTest> agent;
  std::unique_ptr<ZorvHandler> handler;
};

TEST_F(UpgradeTest, SignedReleaseIsDownloadedInChunksVerifiedAndInstalled) {
  const fs::path outside = win::toNativePath("C:\\updates\\keep.txt");
  test::writeFile(outside, "not the agent's");
  run({"good release"});
  ASSERT_TRUE(eventually([&] { return fs::exists(record()) && recordedLines(record()).size() == 4; }))
      << console->routes().size();
  EXPECT_EQ(recordedLines(record()),
            (std::vector<std::string>{"/suppressmsgboxes", "/upgrade", "/verysilent",
                                      win::toNativePath("C:\\updates\\velun-update").string()}));
  EXPECT_EQ(console->count("download"), 4u);
  const auto requests = console->requests();
  std::vector<std::string> chunks;
  for (const auto& request : requests) {
    if (request.route == "download") chunks.push_back(request.body);
  }
  EXPECT_NE(chunks[0].find(R"("chunkSize": "131072")"), std::string::npos);
  EXPECT_NE(chunks[3].find(R"("index": "2")"), std::string::npos);
  EXPECT_EQ(console->count("upgrade"), 0u);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(win::toNativePath("C:\\updates\\velun-update\\VelunSetup-Meta.txt")));
  EXPECT_EQ(openUpdateFiles(), 0);
}

TEST_F(UpgradeTest, BadReleasesAreRefusedAndNothingIsStarted) {
  const std::vector<ReleaseCase> cases = {
      {.name = "tampered chunk",
       .behaviour = R"(, "tamperChunk": 1)",
       .log = "Unable to find downloaded release, upgrade failed",
       .notice = "Unable to find downloaded release, upgrade failed"},
      {.name = "metadata changed after signing",
       .alterAfterSigning = true,
       .log = "MetaFile: Invalid parameters supplied by server:Verification Code does not match"},
      {.name = "signed with another key",
       .otherKey = true,
       .log = "MetaFile: Invalid parameters supplied by server:Failed to verify input:"},
      // The release key and salt are the program's own: the local key cannot name another signer.
      {.name = "signer named in the local key",
       .signerOnlyInTheLocalKey = true,
       .log = "MetaFile: Invalid parameters supplied by server:Failed to verify input:"},
      {.name = "content after the code line",
       .trailing = "EXTRA=1\n",
       .log = "content after its Verification-Code line"},
      {.name = "installer outside the folder", .executable = "..\\evil.exe", .log = "is not a plain file name"},
      {.name = "chunk at another index",
       .behaviour = badDownloads(1, R"({"status": 200, "body": {"status": "success", "data": {"chunk": "AAAA", "index": 5, "chunkSize": 262144}}})"),
       .log = "Download: chunk 5 of size 262144 received when chunk 0 was asked for",
       .notice = "Download chunk does not match the requested chunk"},
      {.name = "chunk size changing",
       .behaviour = badDownloads(2, R"({"status": 200, "body": {"status": "success", "data": {"chunk": "AAAA", "index": 1, "chunkSize": 1000}}})"),
       .log = "received when chunk 1 was asked for",
       .notice = "Download chunk does not match the requested chunk"},
      {.name = "chunk that is not base64",
       .behaviour = badDownloads(1, R"({"status": 200, "body": {"status": "success", "data": {"chunk": "*", "index": 0, "chunkSize": 262144}}})"),
       .log = "Download: Invalid parameters supplied by server",
       .notice = "Download failed, invalid data received from UpdateProvider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    fs::remove(record());
    run(c);
    ASSERT_TRUE(eventually([&] { return log.contains(c.log); })) << c.log;
    if (std::string(c.notice).empty()) {
      EXPECT_EQ(console->count("upgrade"), 0u);
    } else {
      ASSERT_TRUE(console->waitFor("upgrade"));
      // The cycle goes on after the notice: look for the notice itself.
      const auto requests = console->requests();
      const auto notice = std::find_if(requests.begin(), requests.end(),
                                       [](const test::ReceivedRequest& r) { return r.route == "upgrade"; });
      ASSERT_NE(notice, requests.end());
      EXPECT_NE(notice->body.find(c.notice), std::string::npos) << notice->body;
    }
    handler.reset();
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_EQ(openUpdateFiles(), 0);
  }
}

// The console names the version; the release is taken on its signature, whatever that version is.
TEST_F(UpgradeTest, SignedReleasesAreTakenWhateverTheirVersion) {
  const std::vector<ReleaseCase> cases = {
      {.name = "older version", .version = "5.8.0"},
      {.name = "the running version", .version = "5.8.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record());
    run(c);
    EXPECT_TRUE(eventually([&] { return fs::exists(record()); }));
    handler.reset();
  }
}

}  // namespace
}  // namespace Velun
