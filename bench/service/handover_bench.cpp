// One producer hands ready events to the service: one network destination and one file output,
// their queues emptied outside the timed part. Beside it, the bare cost of the same two pushes
// into plain mutex-guarded deques, measured in the same run. Runs on a temporary host root.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "../events/bench_event.h"
#include "events/queues/queue.h"
#include "platform/common/version.h"
#include "service/agent_service.h"
#include "base/logging.h"
#include "settings/store/registry_source.h"
#include "settings/agent/windows_agent_configuration.h"

namespace Velun::bench {
namespace {

namespace pt = boost::property_tree;

// Agent writes its fixture under this key and then loads it back from there, so both uses must
// name the same key.
const std::string LOCAL_KEY = "SOFTWARE\\Kovarent\\AuditService";
// Below the queues' capacity: the largest event cache (1024 MB) holds 65,536 events of 16 KiB.
constexpr std::size_t BATCH = 50000;

// Fills in the core and remote configuration hooks with inert answers: no core exists, restarting
// does nothing, and a remote configuration yields no errors.
class BenchService : public AgentService {
 public:
  using AgentService::AgentService;
  void restartCore() override {}
  std::vector<ConfigError> applyRemoteConfiguration(const pt::ptree&, const Version&) override { return {}; }
  bool coreExists() override { return false; }
  bool coreAvailable() override { return false; }
};

// service is a pointer because it has to be built after the settings are loaded, which happens in
// the constructor body.
struct Agent {
  Agent() {
    setLoggingLevel("", Severity::error);
    pt::ptree tree;
    auto put = [&tree](const std::string& section, const std::string& key, const std::string& value) {
      tree.put(pt::ptree::path_type(section + "." + key, '.'), value);
    };
    put("Config", "HeartBeat", "0");
    // The queue capacity behind BATCH depends on this size; with a smaller cache, events could be
    // refused before the queues are next emptied.
    put("Network", "CacheSizeM", "1024");
    put("Network", "Destination1Host", "127.0.0.1");
    put("Network", "Destination1Port", "6161");
    put("Network", "Destination1SocketType", "1");
    put("Network", "FileOutput1FileName", "C:\\Output\\events.log");
    // The key must be filled before load(), which reads it through the registered source.
    RegistrySource(LOCAL_KEY).write(tree);
    settings.addSource(4, &local, "LR", 0);
    settings.load();
    service = std::make_unique<BenchService>(settings);
    // Has to come before the loop below, which collects the queues for empty() and for the error
    // text.
    service->setupEventQueues();
    for (const auto& [id, entry] : service->getEventCache().getQueues()) queues.push_back(entry.queue);
  }
  void empty() {
    for (const auto& queue : queues) queue->clear();
  }
  WindowsAgentConfiguration settings;
  RegistrySource local{LOCAL_KEY};
  std::unique_ptr<BenchService> service;
  std::vector<std::shared_ptr<Queue>> queues;
};

// The events are made once and reused in a ring, so the timed loops hand over shared pointers and
// do not build events.
std::vector<std::shared_ptr<Event>> readyEvents() {
  std::vector<std::shared_ptr<Event>> events;
  for (int i = 0; i < 64; ++i) events.push_back(windowsLikeEvent());
  return events;
}

void BM_HandOverToNetworkAndFile(benchmark::State& state) {
  Agent agent;
  const auto events = readyEvents();
  std::size_t queued = 0;
  Offering offering;
  for (auto _ : state) {
    // The index wraps at 64, so push 64 offers event 0 again. A refusal would make the timing
    // meaningless, so the run stops and reports each queue's fill level.
    if (!agent.service->queueEvent(events[queued % events.size()], offering)) {
      std::string text = "an event was refused after " + std::to_string(queued) + " (size/capacity";
      for (const auto& queue : agent.queues) {
        text += " " + std::to_string(queue->size()) + "/" + std::to_string(queue->capacity());
      }
      state.SkipWithError((text + ")").c_str());
      break;
    }
    // On push 50,000 the clock stops, the queues are cleared and the clock resumes, so the cost of
    // pausing is spread over a whole batch.
    if (++queued % BATCH == 0) {
      state.PauseTiming();
      agent.empty();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  // Shows how many queues the configuration produced; the comparison with the floor below assumes
  // two.
  state.counters["queues"] = static_cast<double>(agent.queues.size());
}
BENCHMARK(BM_HandOverToNetworkAndFile);

// The floor: the same two pushes of a shared pointer into two mutex-guarded deques.
void BM_BareTwoDequePush(benchmark::State& state) {
  const auto events = readyEvents();
  std::mutex networkMutex;
  std::mutex fileMutex;
  std::deque<std::shared_ptr<Event>> network;
  std::deque<std::shared_ptr<Event>> file;
  std::size_t queued = 0;
  for (auto _ : state) {
    const auto& event = events[queued % events.size()];
    {
      // Each lock is released before the next is taken, so the two mutexes are never held
      // together.
      std::lock_guard lock(networkMutex);
      network.push_back(event);
    }
    {
      std::lock_guard lock(fileMutex);
      file.push_back(event);
    }
    // Emptied at the same interval as the service's queues, so both benchmarks carry the same
    // pauses and the deques stay bounded.
    if (++queued % BATCH == 0) {
      state.PauseTiming();
      network.clear();
      file.clear();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BareTwoDequePush);

}  // namespace
}  // namespace Velun::bench

BENCHMARK_MAIN();
