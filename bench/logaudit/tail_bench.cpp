// The log module as the tailing bench runs it: one directive following every "*.log" file of a
// directory, its events relayed in the SYSLOG format over TCP to 127.0.0.1:<port>, as the agent
// does. Prints "ready" once the files are followed, and runs until its standard input closes.
//
// Usage: logaudit_tail_bench <directory (Windows path)> <port>
#include <iostream>
#include <memory>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "events/destination_configuration.h"
#include "events/destination_manager.h"
#include "events/event_cache.h"
#include "events/queue_group.h"
#include "logaudit/configuration.h"
#include "logaudit/driver.h"
#include "settings/ptree_source.h"
#include "settings/settings.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: logaudit_tail_bench <directory> <port>\n";
    return 2;
  }
  const std::string directory = argv[1];
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));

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
  {
    Velun::Settings::Lock lock(settings);
    Velun::Configuration::Lock moduleLock(*configuration);
    configuration->clear(moduleLock);
    configuration->load(lock, moduleLock);
  }

  Velun::DestinationConfiguration destination;
  destination.network.host = "127.0.0.1";
  destination.network.port = port;
  destination.network.protocol = Velun::NetworkConfiguration::TCP;
  destination.format.type = Velun::OutputFormat::SYSLOG;
  destination.format.setDelimiter(" ");
  Velun::EventCache cache(1);
  Velun::QueueGroup group;
  cache.updateQueues(group, 100000, {destination});
  Velun::DestinationManager manager(cache);
  manager.start();

  auto driver = std::make_shared<LogAudit::Driver>(configuration);
  driver->setEventCallback([&group](const std::shared_ptr<Velun::Event>& event) -> boost::logic::tribool {
    switch (group.push(event)) {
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
