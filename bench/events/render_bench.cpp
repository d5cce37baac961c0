// Rendering a Windows-like event in each format, without and with checksum.
#include <benchmark/benchmark.h>

#include "bench_event.h"

namespace Velun::bench {
namespace {

// The same event rendered again and again into one reused buffer: for the JSON-bodied formats
// this measures the rendering around the stored body.
void renderKept(benchmark::State& state) {
  const auto format = benchFormat(static_cast<std::int32_t>(state.range(0)), state.range(1) != 0);
  auto event = windowsLikeEvent();
  std::string line;
  for (auto _ : state) {
    event->formatInto(format, line);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(formatTypeToString(format.type) + (format.checksum ? "+checksum" : ""));
}

// A new event for every line, as each event is rendered once per destination: includes the
// event's construction and, for the JSON-bodied formats, building its tree and body.
void renderFresh(benchmark::State& state) {
  const auto format = benchFormat(static_cast<std::int32_t>(state.range(0)), state.range(1) != 0);
  std::string line;
  for (auto _ : state) {
    auto event = windowsLikeEvent();
    event->formatInto(format, line);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(formatTypeToString(format.type) + (format.checksum ? "+checksum" : ""));
}

// Only the event's construction, to take it out of renderFresh's figures.
void constructOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto event = windowsLikeEvent();
    benchmark::DoNotOptimize(event.get());
  }
  state.SetItemsProcessed(state.iterations());
}

void formats(benchmark::internal::Benchmark* b) {
  for (int checksum = 0; checksum <= 1; ++checksum) {
    for (int type = 0; type <= 7; ++type) b->Args({type, checksum});
  }
}

BENCHMARK(renderKept)->Apply(formats);
BENCHMARK(renderFresh)->Apply(formats);
BENCHMARK(constructOnly);

}  // namespace
}  // namespace Velun::bench

BENCHMARK_MAIN();
