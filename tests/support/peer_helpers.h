// Small helpers for the tests that hand rendered lines to real peers: temporary directories,
// commands with captured output, free loopback ports and plain sockets.
//
// Ports: a test that starts a listener by port number (the agent's console through WebPort, a
// collector told its port, a peer started again on the port it had) takes the number from
// freeLoopbackPort(), or holds it with HeldPort until the listener starts. Never bind port 0 and
// pass the number on: the kernel picks such a port from its range for outgoing connections, where
// any process's connection may take it before the listener binds it. A peer that binds port 0
// itself and reports the port it got needs neither.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace Velun::test {

// A fresh directory under the system's temporary directory, removed with its contents.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& text);

// Runs the command with `input` on its standard input; its standard output without the final
// line feeds.
std::string runWithInput(const std::string& command, const std::string& input);

// 127.0.0.1 with the port.
sockaddr_in loopbackAddress(unsigned short port);

// A port on 127.0.0.1 for a listener to be started by number: free for both UDP and TCP a moment
// ago, never handed out before in this process, and outside the kernel's range for the local ports
// of outgoing connections (/proc/sys/net/ipv4/ip_local_port_range), so that no connection of
// another process takes it before the listener binds it.
unsigned short freeLoopbackPort();

// A TCP port on 127.0.0.1 bound and not listening: connections to it are refused, and no other
// program (a peer of a test running beside) can take it until it is released. Picked as
// freeLoopbackPort() picks, for the listener that a test starts on it after release().
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  unsigned short port() const { return port_; }
  // Lets it go, for the peer that is to listen on it next.
  void release();

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// Whether a TCP connection to the port on 127.0.0.1 is accepted now.
bool acceptsConnections(unsigned short port);

void sendUdp(unsigned short port, const std::string& datagram);
// Connects (retrying until the deadline) and writes the text; false when no connection came.
bool sendTcp(unsigned short port, const std::string& text, std::chrono::milliseconds patience);

// A child process started with execv and stopped (SIGTERM, then SIGKILL) when this goes.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments);
  ~ChildProcess();
  bool running() const;
  // Sends the signal to the child (SIGSTOP, SIGCONT to stall and resume a peer).
  bool signal(int signalNumber) const;

 private:
  // -1 once reaped: the number may go to another process, which no later signal must reach.
  mutable int pid_ = -1;
};

}  // namespace Velun::test
