// One file integrity scan of a directory, as the scheduler would start it, into the baseline
// store in the given directory: the first run makes the baseline (its changes are taken and
// committed, as the driver would), a later run rescans the unchanged tree and compares it.
// Prints the scan's wall time and the CPU time the process spent meanwhile (every thread: the
// scan's and the store's checkpoints), the time of the comparison and commit, and the number of
// changes.
// For profiling the scan alone; the agent's figures are run_scan_bench.sh's, which times the
// program.
//
//   fim_scan_bench <tree> <store directory>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fim/file_scan_directive.h"
#include "fim/file_scanner.h"
#include "fim/store/file_store.h"
#include "base/logging.h"

namespace {

double benchCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string benchWindowsPath(const std::filesystem::path& native) {
  std::string path = "Z:" + std::filesystem::absolute(native).lexically_normal().string();
  while (path.size() > 3 && path.back() == '/') path.pop_back();
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <tree> <store directory>\n", argv[0]);
    return 2;
  }
  // As the agent runs by default: the statement traces are for debugging only.
  Velun::setLoggingLevels("warning");
  // The host's own files live beside the store, not in the user's home.
  const std::filesystem::path storeDir = argv[2];
  std::filesystem::create_directories(storeDir / "host");
  ::setenv("VELUN_HOST_ROOT", (storeDir / "host").c_str(), 1);

  auto directive = std::make_shared<FIM::FileScanDirective>();
  const std::string text = "type=0,alg=1,criticality=1,2,3,4,5,6,0,0,0,0,schedule=@hourly,dirfilter=\"" +
                           benchWindowsPath(argv[1]) + "\\*\",filefilter=\"*\",exclusions=\"\",features=16,state=1,"
                           "uuid=00000000-0000-4000-8000-000000000001";
  if (!directive->parse(text, "5")) {
    std::fprintf(stderr, "directive refused: %s\n", text.c_str());
    return 1;
  }
  auto store = std::make_shared<FIM::FileStore>(benchWindowsPath(storeDir / "baseline"));
  auto scanner = std::make_shared<FIM::FileScanner>(directive, store);
  if (!scanner->isReady()) return 1;

  const auto start = std::chrono::steady_clock::now();
  const double cpuAtStart = benchCpuSeconds();
  scanner->start();
  scanner->join();
  const auto scanned = std::chrono::steady_clock::now();
  const double scanCpu = benchCpuSeconds() - cpuAtStart;

  std::size_t changes = 0;
  const auto set = scanner->fetchChanges();
  if (!set) {
    std::fprintf(stderr, "no complete scan\n");
    return 1;
  }
  for (;;) {
    changes += set->changes.size();
    if (set->lastPage) break;
    set->lastNode = set->pageEnd;
    if (!scanner->nextChanges(*set)) return 1;
  }
  if (!scanner->commitChanges(set->scanId, set->generation)) return 1;
  const auto committed = std::chrono::steady_clock::now();
  using seconds = std::chrono::duration<double>;
  std::printf("scan %.2f s (CPU %.2f s), compare and commit %.2f s, %zu changes\n", seconds(scanned - start).count(),
              scanCpu, seconds(committed - scanned).count(), changes);
  return 0;
}
