// The receivers the destination tests deliver to, each on 127.0.0.1 with a port chosen at run
// time and stopped with its object: rsyslog (UDP, TCP, TLS inputs), openssl s_server, the
// Python collector of the token exchange, and small in-process listeners for the cases a real
// collector does not make on purpose (closing at once, never answering).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/peer_helpers.h"
#include "../support/test_pki.h"

namespace Velun::test {

// Polls the condition until it holds or the time is up.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The lines of a file, without their line ends.
std::vector<std::string> fileLines(const std::filesystem::path& path);
// Adds to `lines` the line ends of the file after the byte offset `counted`, which moves to the
// file's end: an output that a test polls often is read once, however large it grows.
void countLinesAfter(const std::filesystem::path& path, std::uint64_t& counted, std::size_t& lines);

// A program run in the background: its standard input is a pipe the test writes to, its
// output goes to a file. Stopped (SIGTERM, then SIGKILL) with the object.
class PeerProcess {
 public:
  PeerProcess(const std::vector<std::string>& argv, const std::filesystem::path& output);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  void write(const std::string& text);
  void stop();
  bool running() const;
  // Sends the signal to the program (SIGSTOP, SIGCONT to stall and resume a peer).
  bool signal(int signalNumber) const;
  int pid() const { return pid_; }

 private:
  // -1 once reaped: the number may go to another process, which no later signal must reach.
  mutable int pid_ = -1;
  int input_ = -1;
};

// A certificate authority, a collector certificate for "localhost" and 127.0.0.1 issued by
// it, and a self-signed one, made once per test process.
struct TestCertificates {
  static const TestCertificates& get();
  TestPki pki;
  TestPki::Issued ca;
  TestPki::Issued collector;
  TestPki::Issued selfSigned;
};

// Puts the certificate (a PEM file) among the simulated host's trusted roots.
void trustRoot(const std::filesystem::path& pem);

// rsyslog in the foreground with the test's own configuration; every message's raw text goes
// to a file, one line each.
class Rsyslog {
 public:
  enum Input { UDP, TCP, TLS };
  // A port of 0 takes a free one; a given port lets a test restart a receiver in its place.
  explicit Rsyslog(Input input, unsigned short port = 0);
  ~Rsyslog();
  unsigned short port() const { return port_; }
  // Waits until the input accepts (TCP, TLS) or a moment has passed (UDP).
  bool ready();
  std::vector<std::string> lines() const;
  bool waitForLines(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void stop();
  // Stalls the receiver (it reads nothing, its connections stay open) and lets it go on.
  void pause();
  void resume();
  // How many lines it has written so far; reads only what came since the last call, so that a
  // test can poll a large output often.
  std::size_t lineCount() const;
  // The last whole line it has written (empty when none yet): reads only the file's tail, so
  // that a test can ask often while a large output grows.
  std::string lastLine() const;

 private:
  TemporaryDirectory directory_;
  Input input_;
  mutable std::uint64_t counted_ = 0;
  mutable std::size_t lineCount_ = 0;
  unsigned short port_;
  std::unique_ptr<ChildProcess> process_;
};

// openssl s_server with a certificate; what it receives goes to a file. Its commands ("K" key
// update, "q" end of the connection) go through write().
class OpensslServer {
 public:
  OpensslServer(const TestPki::Issued& certificate, const std::vector<std::string>& extra = {});
  unsigned short port() const { return port_; }
  bool ready();
  std::string output() const;
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void command(const std::string& line) { process_->write(line + "\n"); }

 private:
  TemporaryDirectory directory_;
  unsigned short port_;
  std::unique_ptr<PeerProcess> process_;
};

// The Python collector (tests/destinations/peers/tls_auth_collector.py).
class PythonCollector {
 public:
  struct Options {
    std::string mode = "auth";
    std::string authKey;
    int closeFirst = 0;
    int closeNotifyAfter = 0;
    int stallAfter = 0;  // stops reading, connection left open, after this many lines
    unsigned short port = 0;
    std::string constant;
    std::string iv;
    std::string associatedData;
  };
  explicit PythonCollector(const Options& options);
  unsigned short port() const { return port_; }
  std::vector<std::string> events() const;
  std::vector<std::string> log() const;
  bool waitForLog(const std::string& text, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool waitForEvents(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::size_t countLog(const std::string& text) const;
  void stop() { process_.reset(); }

 private:
  TemporaryDirectory directory_;
  unsigned short port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

// An in-process TCP listener on 127.0.0.1 that accepts on its own thread and does what it is
// told with each connection.
class TcpListener {
 public:
  enum Behaviour {
    CLOSE,     // accepts and closes at once
    SILENT,    // accepts, never reads, never writes
    CHATTY,    // accepts, writes a stream of bytes, never reads
    NEVER_ACCEPT,  // a full backlog: the connection never completes
  };
  explicit TcpListener(Behaviour behaviour);
  ~TcpListener();
  unsigned short port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void run();

  Behaviour behaviour_;
  int listener_ = -1;
  int filler_ = -1;
  unsigned short port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::vector<int> open_;
  std::thread thread_;
};

}  // namespace Velun::test
