/*
 * Runs a Python peer as a child process and talks to it through files in a temporary directory.
 * The constructor writes an empty behaviour, launches the script and waits for its port file.
 * After that, behaviour goes out through behaviour.json, and received requests come back from
 * requests.jsonl. The query methods keep no cache: each call parses that log again, so their
 * answers cover the peer's whole run.
 */
#include "console_standin.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/property_tree/json_parser.hpp>

namespace Velun::test {

namespace pt = boost::property_tree;

// The condition is tested before the clock, so it runs at least once even with a zero timeout.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

ConsoleStandIn::ConsoleStandIn(const std::filesystem::path& certificate, const std::filesystem::path& key) {
  writeFile(directory_.path() / "behaviour.json", "{}");
  const std::string script = std::string(VELUN_TEST_SOURCE_DIR) + "/tests/remote/peers/console_standin.py";
  // With exec the interpreter replaces the shell, so process_ holds Python itself and not a shell
  // around it.
  const std::string command = "exec /usr/bin/python3 '" + script + "' --cert '" + certificate.string() + "' --key '" +
                              key.string() + "' --state-dir '" + directory_.path().string() + "' 2>>'" +
                              (directory_.path() / "stderr").string() + "'";
  process_ = std::make_unique<ChildProcess>("/bin/sh", std::vector<std::string>{"-c", command});
  const auto portFile = directory_.path() / "port";
  if (!eventually([&] { return std::filesystem::exists(portFile); }, std::chrono::seconds(15))) {
    throw std::runtime_error("the console stand-in did not start: " + readFile(directory_.path() / "stderr"));
  }
  port_ = static_cast<unsigned short>(std::stoi(readFile(portFile)));
}

// Members go in reverse order of declaration, so process_ is destroyed while directory_ still
// exists.
ConsoleStandIn::~ConsoleStandIn() = default;

// The property_tree writer quotes every leaf value, so a 5 arrives as "5"; use setBehaviourJson
// where the JSON type matters.
void ConsoleStandIn::setBehaviour(const pt::ptree& behaviour) {
  std::ostringstream text;
  pt::write_json(text, behaviour, false);
  setBehaviourJson(text.str());
}

void ConsoleStandIn::setBehaviourJson(const std::string& json) {
  const auto target = directory_.path() / "behaviour.json";
  const auto temporary = directory_.path() / "behaviour.json.tmp";
  writeFile(temporary, json);
  // Renaming within one directory replaces the file in one step, so a reader finds either the old
  // or the new text, never half of it.
  std::filesystem::rename(temporary, target);
}

std::vector<ReceivedRequest> ConsoleStandIn::requests() const {
  std::vector<ReceivedRequest> list;
  std::istringstream lines(readFile(directory_.path() / "requests.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    pt::ptree entry;
    std::istringstream in(line);
    try {
      pt::read_json(in, entry);
    } catch (const pt::ptree_error&) {
      continue;  // a line still being written
    }
    ReceivedRequest request;
    // Only parsing is guarded above: a complete entry that lacks a field throws out of requests().
    request.route = entry.get<std::string>("route");
    request.method = entry.get<std::string>("method");
    request.path = entry.get<std::string>("path");
    request.auth = entry.get<std::string>("auth");
    request.body = entry.get<std::string>("body");
    for (const auto& type : entry.get_child("contentTypes")) request.contentTypes.push_back(type.second.data());
    request.at = entry.get<double>("at");
    list.push_back(std::move(request));
  }
  return list;
}

std::vector<std::string> ConsoleStandIn::routes() const {
  std::vector<std::string> names;
  for (const auto& request : requests()) names.push_back(request.route);
  return names;
}

std::size_t ConsoleStandIn::count(const std::string& route) const {
  std::size_t n = 0;
  for (const auto& request : requests()) n += request.route == route ? 1 : 0;
  return n;
}

// Counts from the peer's start, not from this call: with one request already logged, n = 2 needs
// just one more.
bool ConsoleStandIn::waitFor(const std::string& route, std::size_t n, std::chrono::milliseconds timeout) const {
  return eventually([&] { return count(route) >= n; }, timeout);
}

}  // namespace Velun::test
