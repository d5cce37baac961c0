// The benchmarks of the simulated host run on a host root of their own, made for the run and
// removed after it, so they neither read nor disturb a host that tests or tools use.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>

int main(int argc, char** argv) {
  char root[] = "/tmp/velun-bench-host-XXXXXX";
  if (::mkdtemp(root) == nullptr) return 1;
  ::setenv("VELUN_HOST_ROOT", root, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
