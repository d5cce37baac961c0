#include "peer_helpers.h"

#include "run_command.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace Velun::test {

TemporaryDirectory::TemporaryDirectory() {
  std::random_device random;
  path_ = std::filesystem::temp_directory_path() / ("velun-test-" + std::to_string(random()) + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(path_);
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

std::string runWithInput(const std::string& command, const std::string& input) {
  TemporaryDirectory directory;
  const auto in = directory.path() / "in";
  writeFile(in, input);
  return runCommand(command + " < '" + in.string() + "'");
}

sockaddr_in loopbackAddress(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

namespace {

bool portFree(int type, unsigned short port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  auto address = loopbackAddress(port);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return free;
}

// Whether the port was handed out before by this process: a peer given it may not have bound it
// yet, so it still looks free. Never twice, so that two peers of one test never share a port.
bool handedOutBefore(unsigned short port) {
  static std::mutex mutex;
  static std::set<unsigned short> handed;
  std::lock_guard lock(mutex);
  return !handed.insert(port).second;
}

// Listener ports lie above the ports of well-known services and outside the kernel's range for
// the local ports of outgoing connections: any process's connection may take a port of that
// range between the test's pick and the listener's bind ("Address already in use").
constexpr unsigned kLowestListenerPort = 10000;

struct PortRange {
  unsigned first = 32768;
  unsigned last = 60999;
};

PortRange ephemeralPorts() {
  PortRange range;
  std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned first = 0;
  unsigned last = 0;
  if (file >> first >> last && first <= last && last <= 65535) range = {first, last};
  return range;
}

// A random port outside the ephemeral range (random, so that test processes running side by side
// seldom try the same one); 0 when the range leaves none.
unsigned short candidateListenerPort() {
  static const PortRange ephemeral = ephemeralPorts();
  const unsigned below = ephemeral.first > kLowestListenerPort ? ephemeral.first - kLowestListenerPort : 0;
  const unsigned above = 65535 - std::max(ephemeral.last, kLowestListenerPort - 1);
  if (below + above == 0) return 0;
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  const unsigned pick = std::uniform_int_distribution<unsigned>(0, below + above - 1)(generator);
  const unsigned firstAbove = std::max(ephemeral.last, kLowestListenerPort - 1) + 1;
  const unsigned port = pick < below ? kLowestListenerPort + pick : firstAbove + (pick - below);
  return static_cast<unsigned short>(port);
}

// A TCP socket bound to the port on 127.0.0.1; -1 when the port is taken.
int boundLoopbackSocket(unsigned short port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopbackAddress(port);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// The kernel's pick, for a machine whose ephemeral range leaves no other port.
unsigned short kernelPickedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopbackAddress(0);
  socklen_t length = sizeof address;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

}  // namespace

unsigned short freeLoopbackPort() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    unsigned short port = candidateListenerPort();
    if (port == 0) port = kernelPickedPort();
    if (port != 0 && portFree(SOCK_DGRAM, port) && portFree(SOCK_STREAM, port) && !handedOutBefore(port)) return port;
  }
  throw std::runtime_error("no free loopback port");
}

HeldPort::HeldPort() {
  // Picked as for a listener: a test releases it for the peer that is to listen on it next.
  for (int attempt = 0; attempt < 200 && fd_ < 0; ++attempt) {
    unsigned short port = candidateListenerPort();
    if (port == 0) port = kernelPickedPort();
    if (port == 0 || handedOutBefore(port)) continue;
    fd_ = boundLoopbackSocket(port);
    port_ = port;
  }
  if (fd_ < 0) throw std::runtime_error("no loopback port to hold");
}

HeldPort::~HeldPort() { release(); }

void HeldPort::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool acceptsConnections(unsigned short port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  auto address = loopbackAddress(port);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

void sendUdp(unsigned short port, const std::string& datagram) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  auto address = loopbackAddress(port);
  sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
  close(fd);
}

bool sendTcp(unsigned short port, const std::string& text, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    auto address = loopbackAddress(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      std::size_t sent = 0;
      while (sent < text.size()) {
        const auto n = write(fd, text.data() + sent, text.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      close(fd);
      return sent == text.size();
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> all{program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    execv(program.c_str(), argv.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // A stalled child takes its end only once it runs again.
  kill(pid_, SIGCONT);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool ChildProcess::signal(int signalNumber) const { return pid_ > 0 && kill(pid_, signalNumber) == 0; }

bool ChildProcess::running() const {
  if (pid_ <= 0) return false;
  if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

}  // namespace Velun::test
