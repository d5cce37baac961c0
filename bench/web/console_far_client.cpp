// A client a round trip away from an HTTPS server on 127.0.0.1 while a flood from a few addresses
// keeps the server as busy as it lets it be (the tests' flood: one thread with epoll, each
// connection the server ends replaced at once). Asks for the path the given number of times, one
// request after the other, each answer of the server's flights a round trip late, and prints one
// line: how many were answered with 200, how long they took, and how fast the flood connected.
// With 0 flood addresses, the same without a flood. The floods: half-started hellos (hello), whole
// records of part of a hello (record), one hello resuming a session replayed (resumed), slow bodies
// (body) and headers (headers) on twice the console's places with a byte or line every 4 s, and
// both dripped every 10-15 ms on just over its places (drip), bodies dripped 200 bytes every
// 10-15 ms (13-20 KB/s) on just over its places (quick), and whole handshakes resuming one session
// then silence (silent). Each try comes from an address the server has not met (127.100.0.1 on),
// as a first-time user's.
//
//   console_far_client <port> <path> <flood addresses> <round trip ms> <tries>
//                      [hello|record|resumed|body|headers|drip|quick|silent]
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/web/server/console_fast_flood.h"

namespace {

using Velun::test::FastConsoleFlood;

// The flood's i-th address: 127.0.0.2 to 127.0.0.251, then 127.0.1.2 and on.
std::string floodAddress(std::size_t i) {
  return "127.0." + std::to_string(i / 250) + "." + std::to_string(2 + i % 250);
}

FastConsoleFlood::Step stepNamed(const std::string& name) {
  if (name == "body") return FastConsoleFlood::Step::BodyDrip;
  if (name == "headers") return FastConsoleFlood::Step::HeadersDrip;
  if (name == "record") return FastConsoleFlood::Step::PartialHelloRecord;
  if (name == "resumed") return FastConsoleFlood::Step::ReplayedResumption;
  if (name == "silent") return FastConsoleFlood::Step::SilentHandshake;
  return FastConsoleFlood::Step::HalfStartedTls;
}

// The i-th first-time client's address.
std::string firstTimeAddress(int i) {
  return "127." + std::to_string(100 + i / 62500) + "." + std::to_string(i / 250 % 250) + "." + std::to_string(1 + i % 250);
}

bool answeredOk(const std::string& reply) {
  const std::string line = reply.substr(0, reply.find('\r'));
  return line.find(" 200 ") != std::string::npos;
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr,
                 "usage: %s <port> <path> <flood addresses> <round trip ms> <tries> "
                 "[hello|record|resumed|body|headers|drip|quick|silent]\n",
                 argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::string path = argv[2];
  const auto addresses = static_cast<std::size_t>(std::atoi(argv[3]));
  const std::chrono::milliseconds roundTrip(std::atoi(argv[4]));
  const int tries = std::atoi(argv[5]);
  const std::string step = argc > 6 ? argv[6] : "hello";
  std::vector<std::string> sources;
  for (std::size_t i = 0; i < addresses; ++i) sources.push_back(floodAddress(i));

  // Twice the console's places, as the tests flood it, or just over them for the fast drips; none
  // for a measurement without the flood.
  std::optional<FastConsoleFlood> flood;
  std::optional<FastConsoleFlood> second;
  if (!sources.empty() && step == "drip") {
    using namespace std::chrono_literals;
    flood.emplace(port, FastConsoleFlood::Step::BodyDrip, sources, 131, 10ms);
    second.emplace(port, FastConsoleFlood::Step::HeadersDrip, sources, 131, 10ms);
  } else if (!sources.empty() && step == "quick") {
    using namespace std::chrono_literals;
    flood.emplace(port, FastConsoleFlood::Step::FastBodyDrip, sources, 262, 10ms);
  } else if (!sources.empty()) {
    flood.emplace(port, stepNamed(step), sources, 512);
  }
  if (flood) std::this_thread::sleep_for(std::chrono::seconds(3));
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  int served = 0;
  std::vector<double> took;
  for (int i = 0; i < tries; ++i) {
    const auto began = std::chrono::steady_clock::now();
    const bool ok = answeredOk(Velun::test::requestFromAfar(context, firstTimeAddress(i), port, path, roundTrip));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    if (ok) {
      ++served;
      took.push_back(ms);
    }
  }
  SSL_CTX_free(context);
  std::printf("served %d of %d, median %.0f ms, 90th percentile %.0f ms", served, tries, percentile(took, 0.5),
              percentile(took, 0.9));
  if (flood) {
    const double rate = flood->openedPerSecond() + (second ? second->openedPerSecond() : 0);
    const std::size_t ended = flood->closedByConsole() + (second ? second->closedByConsole() : 0);
    std::printf("; flood from %zu addresses: %.0f connections a second, %zu ended by the server", addresses, rate, ended);
  }
  std::printf("\n");
  return 0;
}
