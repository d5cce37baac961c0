// Self-update of a 100 MB release from the console stand-in on 127.0.0.1: chunks of 256 KiB
// decoded and written in place, the file renamed, hashed (SHA-256 and SHA-512, twice: by the
// manifest and through the handle the installer starts from) and started. The peer figure is
// curl fetching the same chunks from the same stand-in in the same run. Peak RSS shows that the
// release never sits in memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include "../../tests/remote/release_signer.h"
#include "../../tests/remote/remote_fixture.h"
#include "../../tests/support/sim_host.h"
#include "remote/hash_store.h"
#include "win/file_system.h"

namespace {

using namespace Velun;
namespace fs = std::filesystem;

// Equals 104,857,600 bytes, which CHUNK divides exactly into 400 pieces, so no download ends in a
// short chunk.
constexpr std::size_t RELEASE_BYTES = 100u << 20;
// Used only to build the curl peer's requests; the agent's handler is not given this value.
constexpr std::uint32_t CHUNK = 262144;

// ru_maxrss is a high-water mark for the whole process, in KiB on Linux, and it does not fall when
// memory is freed. A difference between two calls therefore shows only growth beyond the earlier
// peak.
long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Release100 {
  Release100() {
    test::resetSimHost();
    test::trustConsoleCa();
    fs::create_directories(win::toNativePath("C:\\updates"));
    // Written and hashed in pieces, so the bench itself holds no copy of the release.
    std::ofstream out(payload, std::ios::binary);
    // The payload is a shell script whose only effect is to create the record file, which is how
    // the benchmark sees that it was started. Its exit comes before the padding, so the shell
    // stops there.
    std::string block = "#!/bin/sh\necho started > '" + record.string() + "'\nexit 0\n";
    StreamDigests digests(HashStore::ALL_KINDS);
    std::size_t written = 0;
    while (written < RELEASE_BYTES) {
      // The first round pads the script with '#' to 1 MiB; clear() empties the block, so the other
      // 99 rounds are pure padding. The min() keeps the last piece from passing RELEASE_BYTES.
      block.resize(std::min<std::size_t>(1u << 20, RELEASE_BYTES - written), '#');
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      digests.update(block);
      written += block.size();
      block.clear();
    }
    out.close();
    const auto sums = digests.finish();
    sha512 = sums.at(hashTypeSha512);
    // The metadata carries the payload's digests, so it can be signed only after the payload is
    // complete.
    const std::string metadata = signer.sign(
        "PRODUCT_NAME=Velun Agent\nPRODUCT_NAME_STATIC=kv-agent-Windows-\nEXECUTABLE_NAME=VelunSetup.exe\n"
        "VERSION=5.9.0\nBUILD_DATE=2026-12-01\nSHA256=" + sums.at(hashTypeSha256) + "\nSHA512=" + sha512 + "\n");
    test::writeFile(meta, metadata);
    // The digest covers the text returned by sign(), since those are the bytes served.
    StreamDigests metaDigest(hashTypeSha256);
    metaDigest.update(metadata);
    const std::string metaSha256 = metaDigest.finish().at(hashTypeSha256);
    // The agent is led from metaHash to the metadata by SHA-256, and from there to the payload by
    // SHA-512; "files" maps both digests to paths. The paths are spliced into the JSON unescaped,
    // so they must hold no quotes or backslashes.
    console.setBehaviourJson(R"({"action": "upgrade", "upgradeVersion": "5.9.0", "files": {")" + metaSha256 +
                             R"(": ")" + meta.string() + R"(", ")" + sha512 + R"(": ")" + payload.string() +
                             R"("}, "release": {"status": "success", "data": {"manifest-version": 1, "release": {"version": "5.9.0", "staticName": "KV-AGENT-WINDOWS-", "metaHash": [{"SHA256": ")" +
                             metaSha256 + R"("}]}}}})");
  }

  test::TemporaryDirectory directory;
  fs::path payload = directory.path() / "payload";
  fs::path meta = directory.path() / "meta";
  fs::path record = directory.path() / "record";
  test::ReleaseSigner signer;
  std::string sha512;
  test::ConsoleStandIn console{test::ConsoleCertificates::get().console.certificate,
                               test::ConsoleCertificates::get().console.key};
};

// Built on the first call and shared by both benchmarks. Each calls it ahead of its timed loop, so
// making the payload is not measured.
Release100& release() {
  static Release100* made = new Release100;
  return *made;
}

void BM_AgentDownloadVerifyStart(benchmark::State& state) {
  auto& r = release();
  // Taken after release(), so that memory used to build the payload does not count as growth.
  const long before = peakRssKiB();
  for (auto _ : state) {
    // A record left by an earlier iteration would end the wait below at once, before anything was
    // downloaded.
    fs::remove(r.record);
    fs::remove_all(win::toNativePath("C:\\updates\\velun-update"));
    auto local = test::consoleSettings(r.console.port());
    local.push_back({"State", "AgentID", "11111111-2222-4333-8444-555555555555"});
    // Must be the key of the signer that signed the metadata.
    local.push_back({"KeyMaterial", "ReleasePublicKey", r.signer.publicKeyPem()});
    local.push_back({"KeyMaterial", "ReleaseSalt", test::TEST_RELEASE_SALT});
    test::AgentUnderTest agent(local);
    test::ServiceDouble service;
    ZorvHandler handler(service, agent.settings());
    handler.start();
    if (!test::eventually([&] { return fs::exists(r.record); }, std::chrono::minutes(5))) {
      state.SkipWithError("the installer was not started");
    }
    handler.stop();
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peakRssKiB()) / 1024;
  state.counters["rss_growth_MiB"] = static_cast<double>(peakRssKiB() - before) / 1024;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * RELEASE_BYTES));
}

void BM_CurlDownloadPeer(benchmark::State& state) {
  auto& r = release();
  const fs::path config = r.directory.path() / "curl.cfg";
  {
    // The inner scope closes the file, so curl reads a complete configuration.
    std::ofstream out(config);
    const std::string url = "https://127.0.0.1:" + std::to_string(r.console.port()) + "/api/v1/tok-1/" +
                            test::AGENT_TOKEN + "/download/" + r.sha512;
    // Runs for index 0 to 399; 400 * 262144 equals RELEASE_BYTES and ends the loop. "next" starts
    // a new transfer with fresh options, which is why the certificate, user and headers are
    // repeated each time.
    for (std::size_t index = 0; index * CHUNK < RELEASE_BYTES; ++index) {
      if (index > 0) out << "next\n";
      out << "url = \"" << url << "\"\nrequest = \"GET\"\nheader = \"Content-Type: application/json\"\n"
          << "data = \"{\\\"index\\\": \\\"" << index << "\\\", \\\"chunkSize\\\": \\\"" << CHUNK << "\\\"}\"\n"
          << "cacert = \"" << test::ConsoleCertificates::get().ca.certificate.string() << "\"\n"
          << "user = \"Velun:" << test::CONSOLE_KEY << "\"\nhttp1.0\noutput = \"/dev/null\"\nsilent\n";
    }
  }
  for (auto _ : state) {
    if (std::system(("curl -K '" + config.string() + "'").c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * RELEASE_BYTES));
}

// Real time is reported because the work happens largely outside the benchmark's own thread.
BENCHMARK(BM_AgentDownloadVerifyStart)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlDownloadPeer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
