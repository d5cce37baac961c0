// The disk cache as a start finds it: any bytes in a queue's file (current or earlier layout) or
// in the older shared file are loaded, what does not fit is written back, and the queue is saved
// again. Nothing may crash, and every line of the file saved is one event.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "fuzz_support.h"
#include "destinations/destination_configuration.h"
#include "events/rendering/event.h"
#include "events/queues/event_cache.h"
#include "events/queues/queue.h"
#include "events/queues/queue_group.h"
#include "win/file_system.h"

namespace {

namespace fs = std::filesystem;

const std::string PREFIX = "Windows_";

// The folder of the cache files, removed when the process ends.
class ScratchFolder {
 public:
  ScratchFolder() : path_(fs::temp_directory_path() / ("velun-cache-fuzz-" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code code;
    fs::remove_all(path_, code);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const fs::path& directory() {
  static const ScratchFolder folder;
  return folder.path();
}

Velun::DestinationConfiguration record() {
  Velun::DestinationConfiguration d;
  d.network.host = "collector";
  d.network.port = 6161;
  d.network.protocol = Velun::NetworkConfiguration::TCP;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Velun::fuzz::quietLogging();
  if (size == 0) return 0;
  const Velun::DestinationConfiguration d = record();
  std::error_code code;
  for (const auto& entry : fs::directory_iterator(directory(), code)) fs::remove_all(entry.path(), code);
  // The first byte chooses the file the rest goes into.
  const std::string names[] = {PREFIX + d.getCacheId() + ".cache", PREFIX + d.getLegacyCacheId() + ".cache",
                               PREFIX + "Event.cache"};
  const fs::path file = directory() / names[data[0] % 3];
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));

  const std::string windowsDirectory = win::toWindowsPath(directory());
  Velun::EventCache cache(1);
  Velun::QueueGroup group;
  cache.updateQueues(group, 4, {d});
  cache.load(windowsDirectory, PREFIX, "10.0.0.1", "Windows", "5.0.0");
  for (const auto& queue : group.getQueues()) {
    std::string line;
    for (auto event = queue->front(); event; event = queue->front()) {
      event->formatInto(d.format, line);
      // One event, one line on the wire.
      if (line.find('\n') != line.size() - 1 || line.find('\r') != std::string::npos) std::abort();
      bool full = false;
      queue->remove(event, full);
    }
  }
  cache.save(windowsDirectory, PREFIX);
  return 0;
}
