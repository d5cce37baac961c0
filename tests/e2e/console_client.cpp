/*
 * Drives the web console by running curl once for each request and picking values out of the raw
 * response text. The runs share nothing but the cookie jar file, which carries the session from
 * one to the next, so a login has to come before requests that need it. Each run's timings are
 * taken off its standard error and collected in served_.
 */
#include "console_client.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

namespace Velun::e2e {

namespace {

// Curl's timings of a request, on a line of their own on its standard error.
constexpr const char* kTimesMarker = "curl times: ";

std::string nonceOf(const std::string& page) {
  const std::string marker = "name=\"nonce\" value=\"";
  const auto at = page.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  return page.substr(start, page.find('"', start) - start);
}

}  // namespace

ConsoleClient::ConsoleClient(const test::TemporaryDirectory& directory, unsigned short port, std::string source)
    : jar_((directory.path() / "cookies.txt").string()),
      base_("https://127.0.0.1:" + std::to_string(port)),
      source_(std::move(source)) {}

test::ProcessResult ConsoleClient::request(const std::string& path, const std::vector<std::string>& form) const {
  // The jar is both read (-b) and written (-c). Curl's limit of 20 seconds is below the 30 given
  // to the process, so curl can report a timeout itself.
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-k", "-i", "--max-time", "20", "-b", jar_, "-c", jar_};
  if (!source_.empty()) argv.insert(argv.end(), {"--interface", source_});
  for (const auto& field : form) {
    // Curl encodes what follows the first '=', so a password holding '&' or '=' arrives whole.
    argv.push_back("--data-urlencode");
    argv.push_back(field);
  }
  argv.push_back("-w");
  argv.push_back(std::string("%{stderr}") + kTimesMarker + "%{time_connect} %{time_appconnect} %{time_total}\n");
  argv.push_back(base_ + path);
  auto result = test::runProcess(argv, std::chrono::seconds(30));
  const auto at = result.err.rfind(kTimesMarker);
  if (at != std::string::npos) {
    std::istringstream times(result.err.substr(at + std::strlen(kTimesMarker)));
    double connected = 0;
    double secured = 0;
    double total = 0;
    if (times >> connected >> secured >> total && connected > 0) {
      // The TLS time is 0 when the handshake did not finish, which the max keeps from going
      // negative. Times of 0.002, 0.010 and 0.015 give 0.008 secured and 0.013 answered.
      served_.push_back({std::max(secured - connected, 0.0), total - connected});
    }
    result.err.erase(at, result.err.find('\n', at) + 1 - at);
  }
  return result;
}

bool ConsoleClient::answers(std::chrono::seconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    // Any HTTP status counts as an answer, because curl without -f exits with 0 on error pages
    // too.
    if (request("/auth/login").exitCode == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string ConsoleClient::logIn(const std::string& user, const std::string& password) const {
  const std::string nonce = nonceOf(request("/auth/login").out);
  if (nonce.empty()) return {};
  return headerOf(request("/auth/validate", {"nonce=" + nonce, "username=" + user, "password=" + password}).out,
                  "Location");
}

bool ConsoleClient::restart() const {
  return request("/restart").out.find("Applying Settings!") != std::string::npos;
}

std::string statusLine(const std::string& response) { return response.substr(0, response.find('\r')); }

std::string headerOf(const std::string& response, const std::string& name) {
  // The leading line break keeps "Location" from matching inside "Content-Location". The 4 added
  // below covers that break, the colon and the space.
  const auto at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 4;
  return response.substr(start, response.find('\r', start) - start);
}

}  // namespace Velun::e2e
