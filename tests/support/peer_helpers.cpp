#include "peer_helpers.h"

#include "run_command.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
  const int fd = socket(AF_INET, type, 0);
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

}  // namespace

unsigned short freeLoopbackPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    auto address = loopbackAddress(0);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    const unsigned short port = ntohs(address.sin_port);
    if (portFree(SOCK_DGRAM, port) && portFree(SOCK_STREAM, port) && !handedOutBefore(port)) return port;
  }
  throw std::runtime_error("no free loopback port");
}

HeldPort::HeldPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopbackAddress(0);
  socklen_t length = sizeof address;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no loopback port to hold");
  }
  port_ = ntohs(address.sin_port);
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

bool ChildProcess::running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

}  // namespace Velun::test
