// One producer pushing through a queue group and one consumer taking front and removing.
#include <benchmark/benchmark.h>

#include <thread>

#include "bench_event.h"
#include "events/queues/event_cache.h"
#include "events/queues/queue.h"
#include "events/queues/queue_group.h"

namespace Velun::bench {
namespace {

void producerConsumer(benchmark::State& state) {
  constexpr int batch = 100000;
  EventCache cache(1);
  QueueGroup group;
  DestinationConfiguration d;
  d.network.host = "127.0.0.1";
  d.network.port = 6161;
  cache.updateQueues(group, 10000, {d});
  auto queue = group.getQueues().front();
  std::vector<std::shared_ptr<Event>> events;
  for (int i = 0; i < 64; ++i) events.push_back(windowsLikeEvent());
  for (auto _ : state) {
    std::thread consumer([&] {
      int taken = 0;
      bool full = false;
      while (taken < batch) {
        auto e = queue->front();
        if (!e) continue;
        queue->remove(e, full);
        ++taken;
      }
    });
    for (int i = 0; i < batch;) {
      if (group.push(events[i % events.size()]) != 0) ++i;
    }
    consumer.join();
  }
  // Push, front and remove: three queue operations per event.
  state.SetItemsProcessed(state.iterations() * batch * 3);
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate);
}

BENCHMARK(producerConsumer)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same operations on one thread, without any contention: the cost of the operations alone.
void uncontended(benchmark::State& state) {
  EventCache cache(1);
  QueueGroup group;
  DestinationConfiguration d;
  d.network.host = "127.0.0.1";
  cache.updateQueues(group, 10000, {d});
  auto queue = group.getQueues().front();
  auto event = windowsLikeEvent();
  bool full = false;
  for (auto _ : state) {
    group.push(event);
    auto front = queue->front();
    queue->remove(front, full);
  }
  state.SetItemsProcessed(state.iterations() * 3);
}

BENCHMARK(uncontended);

}  // namespace
}  // namespace Velun::bench
