// Rendering a Windows-like event in each format, without and with checksum; its JSON-bodied
// lines beside the same event's body made through a property tree and beside Boost.JSON
// serialising the same members (the peers, measured in the same run).
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "bench_event.h"
#include "events/rendering/event_text.h"
#include "events/rendering/event_time.h"

namespace Velun::bench {
namespace {

// The event as every event was before it wrote its body directly: through its property tree.
class TreeOnlyEvent : public test::SampleEvent {
 public:
  using SampleEvent::SampleEvent;

 protected:
  bool fillBody(JsonBody&) const override { return false; }
};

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

// renderFresh through the property tree, for the JSON-bodied formats.
void renderFreshTree(benchmark::State& state) {
  const auto format = benchFormat(static_cast<std::int32_t>(state.range(0)), state.range(1) != 0);
  std::string line;
  for (auto _ : state) {
    auto event = windowsLikeEvent<TreeOnlyEvent>();
    event->formatInto(format, line);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(formatTypeToString(format.type) + (format.checksum ? "+checksum" : "") + " via tree");
}

// The peer: a new event as in renderFresh, and the members of its VELUN_V2 body (the fields,
// the host, both times and the source identifier) put into a Boost.JSON object and serialised.
void boostJsonPeer(benchmark::State& state) {
  std::string line;
  for (auto _ : state) {
    auto event = windowsLikeEvent();
    const auto fields = windowsLikeFields();
    // Each object is filled before it goes into its parent: adding members moves the others.
    boost::json::object system;
    system["Computer"] = windowsLikeHost();
    std::string utc, local;
    appendIsoTimestamp(utc, toCivilTime(event->getTimestamp(), true));
    appendIsoTimestamp(local, toCivilTime(event->getTimestamp(), false));
    boost::json::object created;
    created["SystemTime"] = utc;
    created["LocalTime"] = local;
    system["TimeCreated"] = std::move(created);
    boost::json::object data;
    for (const auto& [key, value] : fields) data[key] = value;
    data["EventSourceId"] = "velun-src-01";
    boost::json::object inner;
    inner["System"] = std::move(system);
    inner["Data"] = std::move(data);
    boost::json::object body;
    body["Event"] = std::move(inner);
    line = boost::json::serialize(body);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("Boost.JSON, same members");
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
BENCHMARK(renderFreshTree)->Args({6, 0})->Args({7, 0})->Args({6, 1})->Args({7, 1});
BENCHMARK(boostJsonPeer);
BENCHMARK(constructOnly);

}  // namespace
}  // namespace Velun::bench

BENCHMARK_MAIN();
