// The log module alone in one process, for profiling: one directive following every "*.log"
// file of a directory. Its figures are not the agent's; tail_bench.sh measures the program.
//
//   logaudit_tail_bench <directory> <port>
//     relays the events in the SYSLOG format over TCP to 127.0.0.1:<port>, as the agent does;
//     prints "ready" once the files are followed and runs until its standard input closes.
//   logaudit_tail_bench <directory> count <expected events> <start file> <result file>
//     only counts the events the module hands over (no queue, no destination) and writes
//     "<events> <seconds>" to the result file once the expected number arrived, the seconds
//     counted from the moment the start file appears.
//
// The directory is a Windows path ("Z:\tmp\...").
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <boost/property_tree/ptree.hpp>

#include "destinations/destination_configuration.h"
#include "events/delivery/destination_manager.h"
#include "events/queues/event_cache.h"
#include "events/queues/queue_group.h"
#include "logaudit/configuration.h"
#include "logaudit/driver.h"
#include "settings/store/ptree_source.h"
#include "settings/store/settings.h"

namespace {

std::shared_ptr<LogAudit::Configuration> loadConfiguration(const std::string& directory) {
  boost::property_tree::ptree stored;
  stored.put("Config.filecheckpast", "1");
  stored.put("Config.IISLogFlush", "0");
  stored.put("Network.SyslogPriority", "8");
  stored.put("Log.Log1", "logtype=0logval=\"\"linetype=0lineval=\"1\"watchtype=0watchval=\"1\"dirfilter=\"" + directory +
                             "\"filefilter=\"*.log\"features=0state=1uuid=bench");
  Velun::PTreeSource source(stored, "LR");
  Velun::Settings settings;
  settings.addSource(4, &source, "LR", 5000);
  settings.load();
  auto configuration = std::make_shared<LogAudit::Configuration>(1);
  Velun::Settings::Lock lock(settings);
  Velun::Configuration::Lock moduleLock(*configuration);
  configuration->clear(moduleLock);
  configuration->load(lock, moduleLock);
  return configuration;
}

int relay(const std::string& directory, std::uint16_t port) {
  Velun::DestinationConfiguration destination;
  destination.network.host = "127.0.0.1";
  destination.network.port = port;
  destination.network.protocol = Velun::NetworkConfiguration::TCP;
  destination.format.type = Velun::OutputFormat::SYSLOG;
  destination.format.setDelimiter(" ");
  Velun::EventCache cache(1);
  Velun::QueueGroup group;
  // The queue of one network destination with the default cache size (Network CacheSize).
  cache.updateQueues(group, 500000, {destination});
  Velun::DestinationManager manager(cache);
  manager.start();

  auto driver = std::make_shared<LogAudit::Driver>(loadConfiguration(directory));
  driver->setEventCallback([&group](const std::shared_ptr<Velun::Event>& event,
                                    Velun::Offering& offering) -> boost::logic::tribool {
    switch (group.push(event, offering)) {
      case 0: return false;
      case 2: return boost::logic::indeterminate;
      default: return true;
    }
  });
  driver->start();
  driver->resume();
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  driver->stop();
  manager.stop();
  return 0;
}

int count(const std::string& directory, long expected, const std::string& startFile, const std::string& resultFile) {
  using Clock = std::chrono::steady_clock;
  std::atomic<long> events{0};
  std::atomic<Clock::rep> last{0};
  auto driver = std::make_shared<LogAudit::Driver>(loadConfiguration(directory));
  driver->setEventCallback([&](const std::shared_ptr<Velun::Event>&, Velun::Offering&) -> boost::logic::tribool {
    ++events;
    last = Clock::now().time_since_epoch().count();
    return true;
  });
  driver->start();
  driver->resume();
  std::cout << "ready" << std::endl;
  while (!std::filesystem::exists(startFile)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto started = Clock::now();
  const auto deadline = started + std::chrono::minutes(10);
  while (events < expected && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  driver->stop();
  const double seconds = std::chrono::duration<double>(Clock::duration(last.load()) - started.time_since_epoch()).count();
  std::ofstream(resultFile) << events.load() << " " << seconds << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) return relay(argv[1], static_cast<std::uint16_t>(std::stoi(argv[2])));
  if (argc == 6 && std::string(argv[2]) == "count") return count(argv[1], std::stol(argv[3]), argv[4], argv[5]);
  std::cerr << "usage: logaudit_tail_bench <directory> <port>\n"
               "       logaudit_tail_bench <directory> count <expected events> <start file> <result file>\n";
  return 2;
}
