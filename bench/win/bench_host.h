// The main of the layer's benchmarks: each runs on a temporary host root of its own, removed at
// the end, so no benchmark touches the user's simulated host.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

namespace Velun::bench {

// Runs the registered benchmarks; `ready` runs once the host root is set, before any of them.
inline int runOnTemporaryHost(int argc, char** argv, const std::function<void()>& ready = {}) {
  char root[] = "/tmp/velun-bench-host-XXXXXX";
  if (::mkdtemp(root) == nullptr) return 1;
  ::setenv("VELUN_HOST_ROOT", root, 1);
  if (ready) ready();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}

}  // namespace Velun::bench
