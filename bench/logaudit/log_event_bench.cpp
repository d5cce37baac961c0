// The log event's renderings: a new event per line, as the tail road makes them, in the SYSLOG
// line and in both JSON-bodied formats, the bodies built directly and, in the same run, through
// the event's property tree (the form before direct bodies) as the peer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "events/rendering/json_body.h"
#include "destinations/output_format.h"
#include "logaudit/log_event.h"

namespace LogAudit::bench {
namespace {

class TreeOnlyLogEvent : public Event {
 public:
  using Event::Event;

 protected:
  bool fillBody(Velun::JsonBody&) const override { return false; }
};

const std::shared_ptr<const std::string>& benchPath() {
  static const auto path = std::make_shared<const std::string>(R"(C:\inetpub\logs\LogFiles\W3SVC1\u_ex240315.log)");
  return path;
}

// A generic line of 199 bytes, or an IIS W3C line, which the IIS parser reads into its fields.
std::string benchMessage(bool iis) {
  if (iis) {
    return "2024-03-15 09:08:07 10.0.0.9 GET /default.htm q=1 80 - 10.0.0.20 "
           "Mozilla/5.0+(Windows+NT+10.0;+Win64;+x64) - 200 0 0 15";
  }
  std::string line = "file 3 seq 000012345 ";
  line.resize(199, 'x');
  return line;
}

template <class T>
void renderLogEvent(benchmark::State& state) {
  const bool iis = state.range(1) != 0;
  Velun::OutputFormat format;
  format.type = static_cast<std::int32_t>(state.range(0));
  format.setDelimiter(" ");
  const std::string message = benchMessage(iis);
  const std::string type = iis ? "IISWebLog" : "GenericLog";
  std::string line;
  for (auto _ : state) {
    auto event = std::make_shared<T>(type, benchPath(), message, Event::Criticalities{1, 2, 3, 4, 5, 6}, "10.0.0.5");
    event->formatInto(format, line);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(Velun::formatTypeToString(format.type) + (iis ? " IIS" : " generic"));
}

void logFormats(benchmark::internal::Benchmark* b) {
  for (int iis = 0; iis <= 1; ++iis) {
    for (const int type : {Velun::OutputFormat::SYSLOG, Velun::OutputFormat::VELUN_V2, Velun::OutputFormat::JSON}) {
      b->Args({type, iis});
    }
  }
}

void jsonFormats(benchmark::internal::Benchmark* b) {
  for (int iis = 0; iis <= 1; ++iis) {
    for (const int type : {Velun::OutputFormat::VELUN_V2, Velun::OutputFormat::JSON}) b->Args({type, iis});
  }
}

BENCHMARK_TEMPLATE(renderLogEvent, Event)->Apply(logFormats);
BENCHMARK_TEMPLATE(renderLogEvent, TreeOnlyLogEvent)->Apply(jsonFormats);

}  // namespace
}  // namespace LogAudit::bench

BENCHMARK_MAIN();
