// The management-console stand-in (peers/console_standin.py) on 127.0.0.1 over TLS, started by
// the test and stopped with this object; what it answers comes from a behaviour the test sets,
// what it received is read back request by request.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "../support/peer_helpers.h"

namespace Velun::test {

struct ReceivedRequest {
  std::string route;  // version, connect, reconnect, ping, register, config, acknowledge, release, download, upgrade
  std::string method;
  std::string path;
  std::string auth;   // "user:password" of Basic authentication
  std::string body;
  std::vector<std::string> contentTypes;
  double at = 0;  // when it arrived, in seconds of the stand-in's monotonic clock
};

class ConsoleStandIn {
 public:
  ConsoleStandIn(const std::filesystem::path& certificate, const std::filesystem::path& key);
  ~ConsoleStandIn();
  ConsoleStandIn(const ConsoleStandIn&) = delete;
  ConsoleStandIn& operator=(const ConsoleStandIn&) = delete;

  unsigned short port() const { return port_; }
  // Replaces the behaviour (a JSON object, see the stand-in's description).
  void setBehaviour(const boost::property_tree::ptree& behaviour);
  void setBehaviourJson(const std::string& json);
  std::vector<ReceivedRequest> requests() const;
  std::vector<std::string> routes() const;
  std::size_t count(const std::string& route) const;
  // Waits until the route has been asked for `count` times.
  bool waitFor(const std::string& route, std::size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  TemporaryDirectory directory_;
  std::unique_ptr<ChildProcess> process_;
  unsigned short port_ = 0;
};

// Polls until the condition holds or the time is up.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace Velun::test
