// The position save after each delivered event, as the destination manager's thread calls it:
// the reader base's spaced writes against the peer of one status-key write per delivered event
// (how positions were saved before), on the simulated host's registry in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "eventlog/objectives/core.h"
#include "eventlog/readers/windows_agent_event.h"
#include "settings/agent/windows_agent_configuration.h"

namespace {

class PositionReader : public Core {
 public:
  explicit PositionReader(Velun::WindowsAgentConfiguration* settings) : Core(settings, {}) {}
  std::int32_t Open(SubscriptionErrors&) override { return 0; }
  void ProcessEvents(Velun::EventBuffer<_msgcache>*) override {}
  void Close() override {}
  std::uint32_t CheckLog(const std::u16string&, std::uint32_t) override { return 1; }
};

const std::u16string kPositionName = u"LOG_TYPE_SECURITY";
const std::u16string kPositionText =
    u"<BookmarkList>\r\n  <Bookmark Channel='Security' RecordId='1234567' IsCurrent='true'/>\r\n</BookmarkList>";

void BM_SaveBookmarkSpaced(benchmark::State& state) {
  Velun::WindowsAgentConfiguration settings;
  PositionReader reader(&settings);
  auto event = std::make_shared<WindowsAgentEvent>();
  for (auto _ : state) {
    event->setWideNames(kPositionName, kPositionText);
    reader.SaveBookmark(event);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveBookmarkSpaced);

// The peer: the status key written for every delivered event.
void BM_StatusWritePerEvent(benchmark::State& state) {
  Velun::WindowsAgentConfiguration settings;
  const std::string name(kPositionName.begin(), kPositionName.end());
  const std::string text(kPositionText.begin(), kPositionText.end());
  for (auto _ : state) benchmark::DoNotOptimize(settings.setStatusString(name, text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusWritePerEvent);

}  // namespace

int main(int argc, char** argv) {
  // A host of its own: the bench never writes the machine's default simulated host.
  const auto root = std::filesystem::temp_directory_path() / ("velun-position-bench-" + std::to_string(::getpid()));
  ::setenv("VELUN_HOST_ROOT", root.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code error;
  std::filesystem::remove_all(root, error);
  if (error) std::cerr << "cannot remove " << root << ": " << error.message() << "\n";
  return 0;
}
