// Account look-ups and SACL reads as the event-log readers and the audit-entry walks make them,
// on a temporary host root of its own. Peers in the same run: the Linux look-up of a user by id
// (getpwuid_r) and a bare stat of the audited file.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_host.h"
#include "win/acl.h"
#include "win/error.h"
#include "win/handle.h"
#include "win/memory.h"
#include "win/process.h"
#include "win/security.h"
#include "win/sim/host/host_facts.h"
#include "win/sim/host/host_root.h"

namespace {

using namespace win;

std::vector<BYTE> sidOf(const std::string& text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidA(text.c_str(), &sid)) std::abort();
  std::vector<BYTE> bytes(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
  LocalFree(sid);
  return bytes;
}

// The readers' call: 256-byte name and domain buffers.
void lookUp(benchmark::State& state, const std::string& sidText) {
  std::vector<BYTE> sid = sidOf(sidText);
  for (auto _ : state) {
    char name[256];
    char domain[256];
    DWORD nameSize = sizeof(name);
    DWORD domainSize = sizeof(domain);
    SID_NAME_USE use{};
    if (!LookupAccountSidA(nullptr, sid.data(), name, &nameSize, domain, &domainSize, &use))
      state.SkipWithError("look-up failed");
    benchmark::DoNotOptimize(name);
  }
  state.SetItemsProcessed(state.iterations());
}

void lookupWellKnown(benchmark::State& state) { lookUp(state, "S-1-5-18"); }
BENCHMARK(lookupWellKnown);

void lookupMachineAccount(benchmark::State& state) { lookUp(state, sim::hostFact("MachineSid") + "-500"); }
BENCHMARK(lookupMachineAccount);
BENCHMARK(lookupMachineAccount)->Threads(4);

void lookupLinuxUser(benchmark::State& state) { lookUp(state, sim::hostFact("MachineSid") + "-1000"); }
BENCHMARK(lookupLinuxUser);

// The peer: what the Linux user database answers for the same account.
void peerGetpwuid(benchmark::State& state) {
  std::vector<char> buffer(16384);
  for (auto _ : state) {
    passwd entry{};
    passwd* found = nullptr;
    ::getpwuid_r(0, &entry, buffer.data(), buffer.size(), &found);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(peerGetpwuid);

const char* const kAudited = "C:\\Audited\\file.txt";

void prepareAuditedFile() {
  const auto folder = sim::driveCRoot() / "Audited";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "file.txt") << "x";
  UniqueHandle token;
  OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.put());
  TOKEN_PRIVILEGES privileges{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
  LookupPrivilegeValueA(nullptr, SE_SECURITY_NAME, &privileges.Privileges[0].Luid);
  AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr);
  std::vector<BYTE> everyone = sidOf("S-1-1-0");
  std::vector<DWORD> acl(8);
  InitializeAcl(reinterpret_cast<PACL>(acl.data()), 28, ACL_REVISION);
  AddAuditAccessAceEx(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, 0, 0x01140000, everyone.data(), TRUE, TRUE);
  char name[] = "C:\\Audited\\file.txt";
  if (SetNamedSecurityInfoA(name, SE_FILE_OBJECT, SACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                            reinterpret_cast<PACL>(acl.data())) != ERROR_SUCCESS) {
    std::abort();
  }
}

// The audit-entry walk's read: the SACL of a file by name, the descriptor released after.
void readFileSacl(benchmark::State& state) {
  prepareAuditedFile();
  for (auto _ : state) {
    PACL sacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(kAudited, SE_FILE_OBJECT, SACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, &sacl,
                              &descriptor) != ERROR_SUCCESS ||
        sacl == nullptr || sacl->AceCount != 1) {
      state.SkipWithError("read failed");
    }
    LocalFree(descriptor);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(readFileSacl);

void peerStat(benchmark::State& state) {
  const std::string path = (sim::driveCRoot() / "Audited" / "file.txt").string();
  for (auto _ : state) {
    struct stat status {};
    benchmark::DoNotOptimize(::stat(path.c_str(), &status));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(peerStat);

}  // namespace

int main(int argc, char** argv) { return Velun::bench::runOnTemporaryHost(argc, argv); }
