// Saving and loading 100,000 cached events.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

#include "bench_event.h"
#include "events/queues/event_cache.h"
#include "events/queues/queue.h"
#include "events/queues/queue_group.h"
#include "base/logging.h"
#include "win/file_system.h"

namespace Velun::bench {
namespace {

// Serves as both the number of events pushed and the queue limit, so a full fill just fits.
constexpr std::size_t eventCount = 100000;

// The process id in the name keeps parallel runs apart. Both benchmarks of one process use the
// same path, so the destructor must remove it before the next one starts.
struct CacheDirectory {
  CacheDirectory() {
    // The cache's progress messages would swamp the figures.
    setLoggingLevel("", Severity::warning);
    native = std::filesystem::temp_directory_path() / ("velun-cache-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(native);
    windows = win::toWindowsPath(native);
  }
  ~CacheDirectory() { std::filesystem::remove_all(native); }
  std::filesystem::path native;
  std::string windows;
};

DestinationConfiguration record(std::int32_t type) {
  DestinationConfiguration d;
  d.network.host = "127.0.0.1";
  d.network.port = 6161;
  d.format = benchFormat(type, false);
  return d;
}

// Ignores the result of push, so the queue must have room for eventCount events beforehand.
void fill(QueueGroup& group) {
  for (std::size_t i = 0; i < eventCount; ++i) group.push(windowsLikeEvent());
}

void saveEvents(benchmark::State& state) {
  CacheDirectory directory;
  const auto d = record(static_cast<std::int32_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    // Empties the directory with the timer paused, so each save starts without the previous
    // iteration's files.
    std::filesystem::remove_all(directory.native);
    std::filesystem::create_directories(directory.native);
    EventCache cache(1);
    QueueGroup group;
    cache.updateQueues(group, eventCount, {d});
    fill(group);
    state.ResumeTiming();
    cache.save(directory.windows, "Windows_");
  }
  state.SetItemsProcessed(state.iterations() * eventCount);
  state.SetLabel(formatTypeToString(d.format.type));
}

void loadEvents(benchmark::State& state) {
  CacheDirectory directory;
  const auto d = record(static_cast<std::int32_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    {
      // This cache and its group go out of scope before the loading pair is made, so the events to
      // load can come only from the saved files.
      EventCache cache(1);
      QueueGroup group;
      cache.updateQueues(group, eventCount, {d});
      fill(group);
      cache.save(directory.windows, "Windows_");
    }
    EventCache cache(1);
    QueueGroup group;
    cache.updateQueues(group, eventCount, {d});
    state.ResumeTiming();
    cache.load(directory.windows, "Windows_", "10.0.0.1", "Windows", "5.0.0");
    state.PauseTiming();
    // A load that lost events would look faster than it is, so a wrong count is reported as an
    // error.
    if (group.getQueues().front()->size() != eventCount) state.SkipWithError("not every event came back");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * eventCount);
  state.SetLabel(formatTypeToString(d.format.type));
}

// Each Arg arrives as state.range(0) and becomes the format type. With three fixed iterations, the
// item count is 3 * 100,000 = 300,000.
BENCHMARK(saveEvents)->Arg(0)->Arg(7)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(loadEvents)->Arg(0)->Arg(7)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace Velun::bench
