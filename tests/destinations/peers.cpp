/*
 * Starts the receivers that the tests deliver to and reads back what they got. Each external
 * program has a temporary directory for its files; its constructor starts it, and the tests follow
 * it by polling its output through waitUntil. Rsyslog and OpensslServer need ready() before the
 * first delivery, whereas PythonCollector waits in its constructor. TcpListener runs inside the
 * test process, on plain sockets. The TLS receivers share one set of certificates.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "win/crypt.h"

namespace Velun::test {

using namespace std::chrono_literals;

// The condition is tested before the clock, so it gets at least one try even with a timeout of
// zero, and one that already holds returns without sleeping. A slow condition can overrun the
// timeout, since it is not interrupted.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void countLinesAfter(const std::filesystem::path& path, std::uint64_t& counted, std::size_t& lines) {
  std::ifstream file(path, std::ios::binary);
  // A file that does not exist yet leaves both counters alone, so polling may begin before the
  // program has created its output.
  if (!file) return;
  file.seekg(static_cast<std::streamoff>(counted));
  char buffer[65536];
  // The last block is usually shorter than the buffer: read then reports failure although gcount
  // is above zero, and the second test keeps those bytes. The following read on the failed stream
  // gets nothing and ends the loop.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    const auto got = static_cast<std::size_t>(file.gcount());
    // Only line ends count, so a half-written line is added once its end arrives: "ab\ncd" adds
    // one line and five bytes, and a later "\n" adds the second line.
    lines += static_cast<std::size_t>(std::count(buffer, buffer + got, '\n'));
    counted += got;
  }
}

// An unfinished last line is returned as well, so this can be one entry ahead of countLinesAfter
// while a program is writing.
std::vector<std::string> fileLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream text(readFile(path));
  for (std::string line; std::getline(text, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

namespace {

std::string sourceDir() { return VELUN_TEST_SOURCE_DIR; }

}  // namespace

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::filesystem::path& output) {
  // A socket pair rather than a pipe: the test writes to it with MSG_NOSIGNAL, so a peer that
  // has ended costs a failed write, not a signal; the test process keeps SIGPIPE as the agent does.
  int pipeEnds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipeEnds) != 0) throw std::runtime_error("no socket pair");
  // execv takes pointers to writable characters and a null pointer at the end. The copies own that
  // text and are built before the fork, which leaves the child only system calls to make before
  // the new program takes over.
  std::vector<std::string> arguments = argv;
  std::vector<char*> pointers;
  for (auto& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(pipeEnds[0], 0);
    // Output and errors share one descriptor opened for appending, so they land in the file in the
    // order written. If the program cannot be started, the child exits with 127 and the
    // constructor does not report it; running() then turns false.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close(pipeEnds[1]);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  ::close(pipeEnds[0]);
  input_ = pipeEnds[1];
}

PeerProcess::~PeerProcess() { stop(); }

// The check on pid_ matters beyond tidiness: kill with -1, the value after reaping, would signal
// every process the test may reach.
bool PeerProcess::signal(int signalNumber) const { return pid_ > 0 && ::kill(pid_, signalNumber) == 0; }

void PeerProcess::write(const std::string& text) {
  if (input_ >= 0) (void)!::send(input_, text.data(), text.size(), MSG_NOSIGNAL);
}

bool PeerProcess::running() const {
  if (pid_ <= 0) return false;
  // Zero means the child has not ended, which includes one stalled by SIGSTOP. Any other result
  // means that it has been reaped here or is no longer a child, so the number is forgotten and
  // later calls to signal() and stop() leave it alone.
  if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

// Can be called repeatedly, as the destructor does after an explicit stop: both members are set to
// -1 once released. Closing the input comes first and gives the program an end of file.
void PeerProcess::stop() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // A stalled program takes its end only once it runs again.
  ::kill(pid_, SIGCONT);
  // Allows 200 rounds of 10 ms, about two seconds, for an orderly end before SIGKILL, after which
  // the wait can block because the end is certain.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

const TestCertificates& TestCertificates::get() {
  // Built on first use and never deleted, so references to the certificates stay valid until the
  // process ends, even in the destructors of static objects.
  static const TestCertificates* certificates = [] {
    auto* made = new TestCertificates;
    made->ca = made->pki.makeCa("Velun Test Root");
    made->collector = made->pki.issue("collector", made->ca, {"/CN=localhost", "DNS:localhost,IP:127.0.0.1"});
    made->selfSigned = made->pki.selfSigned("self", {"/CN=somewhere.invalid", "DNS:somewhere.invalid"});
    return made;
  }();
  return *certificates;
}

void trustRoot(const std::filesystem::path& pem) {
  test::TestPki pki;
  const auto der = pki.der(pem);
  win::UniqueCertStore store(
      win::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_A, 0, 0, win::CERT_SYSTEM_STORE_LOCAL_MACHINE, "ROOT"));
  // The store takes the DER encoding, hence the conversion above. CERT_STORE_ADD_NEW asks for a
  // refusal when the certificate is already there, and a refusal surfaces as the exception.
  if (!win::CertAddEncodedCertificateToStore(store.get(), win::X509_ASN_ENCODING, der.data(),
                                             static_cast<win::DWORD>(der.size()), win::CERT_STORE_ADD_NEW, nullptr)) {
    throw std::runtime_error("the root could not be trusted: " + pem.string());
  }
}

Rsyslog::Rsyslog(Input input, unsigned short port) : input_(input), port_(port != 0 ? port : freeLoopbackPort()) {
  const auto dir = directory_.path().string();
  const std::string portText = std::to_string(port_);
  // With escaping off, control characters such as tabs reach the output file as they were sent.
  std::string config = "global(workDirectory=\"" + dir + "\" parser.escapeControlCharactersOnReceive=\"off\"";
  if (input == TLS) {
    const auto& certificates = TestCertificates::get();
    config += " defaultNetstreamDriver=\"ossl\" defaultNetstreamDriverCAFile=\"" + certificates.ca.certificate.string() +
              "\" defaultNetstreamDriverCertFile=\"" + certificates.collector.certificate.string() +
              "\" defaultNetstreamDriverKeyFile=\"" + certificates.collector.key.string() + "\"";
  }
  config += ")\n";
  if (input == UDP) {
    config += "module(load=\"imudp\")\ninput(type=\"imudp\" address=\"127.0.0.1\" port=\"" + portText + "\")\n";
  } else if (input == TCP) {
    config += "module(load=\"imtcp\")\ninput(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + portText + "\")\n";
  } else {
    // Mode 1 makes the input TLS only, and "anon" accepts clients that present no certificate.
    config += "module(load=\"imtcp\" streamDriver.name=\"ossl\" streamDriver.mode=\"1\" streamDriver.authMode=\"anon\")\n"
              "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + portText + "\")\n";
  }
  // Flushing at the end of each transaction, without a background writer, puts lines in the file
  // promptly enough for the polling tests to see them.
  config += "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
            "action(type=\"omfile\" file=\"" + dir + "/out.log\" template=\"raw\" flushOnTXEnd=\"on\" asyncWriting=\"off\")\n";
  writeFile(directory_.path() / "rsyslog.conf", config);
  // -n keeps rsyslog in the foreground, so the child is the daemon itself and signals reach it.
  // The pid file in the test's own directory lets several instances run side by side.
  process_ = std::make_unique<ChildProcess>(
      "/usr/sbin/rsyslogd",
      std::vector<std::string>{"-n", "-f", (directory_.path() / "rsyslog.conf").string(), "-i", dir + "/rsyslog.pid"});
}

Rsyslog::~Rsyslog() { stop(); }

// Ends the process only. The directory lives on with this object, so the output can still be read
// afterwards.
void Rsyslog::stop() { process_.reset(); }

void Rsyslog::pause() {
  if (process_) process_->signal(SIGSTOP);
}

void Rsyslog::resume() {
  if (process_) process_->signal(SIGCONT);
}

std::size_t Rsyslog::lineCount() const {
  countLinesAfter(directory_.path() / "out.log", counted_, lineCount_);
  return lineCount_;
}

std::string Rsyslog::lastLine() const {
  std::ifstream file(directory_.path() / "out.log", std::ios::binary | std::ios::ate);
  if (!file) return {};
  // A line of the agent's is far shorter than this tail.
  const std::streamoff size = file.tellg();
  const std::streamoff from = std::max<std::streamoff>(0, size - 16384);
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  file.seekg(from);
  file.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  tail.resize(static_cast<std::size_t>(file.gcount()));
  // What follows the last newline is a line still being written.
  const auto end = tail.rfind('\n');
  // In "a\nb\ncd" the last newline is at 3 and the one before it at 1, which gives "b". A newline
  // at position 0 has nothing before it, and end - 1 would wrap around, so that case returns
  // early.
  if (end == std::string::npos || end == 0) return {};
  const auto before = tail.rfind('\n', end - 1);
  const std::size_t begin = before == std::string::npos ? 0 : before + 1;
  return tail.substr(begin, end - begin);
}

bool Rsyslog::ready() {
  // UDP has no handshake to probe, so a fixed pause and a look at whether the process still lives
  // must do.
  if (input_ == UDP) {
    std::this_thread::sleep_for(300ms);
    return process_ && process_->running();
  }
  return waitUntil([this] { return acceptsConnections(port_); });
}

std::vector<std::string> Rsyslog::lines() const { return fileLines(directory_.path() / "out.log"); }

// Rereads the whole file on each poll; for a large output lineCount() is the cheaper question.
bool Rsyslog::waitForLines(std::size_t count, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return lines().size() >= count; }, timeout);
}

OpensslServer::OpensslServer(const TestPki::Issued& certificate, const std::vector<std::string>& extra)
    : port_(freeLoopbackPort()) {
  // Unbuffered, so that its notices reach the file while it runs.
  std::vector<std::string> argv{"/usr/bin/stdbuf", "-o0", "/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                "-cert", certificate.certificate.string(), "-key", certificate.key.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  process_ = std::make_unique<PeerProcess>(argv, directory_.path() / "out.txt");
}

bool OpensslServer::ready() {
  // s_server prints ACCEPT once it is listening. Reading that notice avoids a probing connection,
  // which the server would treat as a client.
  return waitUntil([this] { return output().find("ACCEPT") != std::string::npos; });
}

std::string OpensslServer::output() const { return readFile(directory_.path() / "out.txt"); }

bool OpensslServer::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return output().find(text) != std::string::npos; }, timeout);
}

PythonCollector::PythonCollector(const Options& options) {
  const auto& certificates = TestCertificates::get();
  const auto dir = directory_.path();
  std::vector<std::string> argv{"/usr/bin/python3",
                                sourceDir() + "/tests/destinations/peers/tls_auth_collector.py",
                                "--cert", certificates.collector.certificate.string(),
                                "--key", certificates.collector.key.string(),
                                "--port", std::to_string(options.port),
                                "--port-file", (dir / "port").string(),
                                "--out", (dir / "events.txt").string(),
                                "--log", (dir / "log.txt").string(),
                                "--mode", options.mode,
                                "--auth-key", options.authKey,
                                "--constant", options.constant,
                                "--iv", options.iv,
                                "--aad", options.associatedData,
                                "--close-first", std::to_string(options.closeFirst),
                                "--close-notify-after", std::to_string(options.closeNotifyAfter),
                                "--stall-after", std::to_string(options.stallAfter)};
  process_ = std::make_unique<PeerProcess>(argv, dir / "stderr.txt");
  // The port file doubles as the sign that the collector is up, and the port is read from it
  // because options.port may be 0. If this throws, the members already built are destroyed, which
  // stops the process.
  if (!waitUntil([&] { return std::filesystem::exists(dir / "port"); }, 20s)) {
    throw std::runtime_error("the collector did not start: " + readFile(dir / "stderr.txt"));
  }
  port_ = static_cast<unsigned short>(std::stoi(readFile(dir / "port")));
}

std::vector<std::string> PythonCollector::events() const { return fileLines(directory_.path() / "events.txt"); }

std::vector<std::string> PythonCollector::log() const { return fileLines(directory_.path() / "log.txt"); }

std::size_t PythonCollector::countLog(const std::string& text) const {
  std::size_t count = 0;
  // Counts lines, not occurrences: a line that holds the text twice adds one.
  for (const auto& line : log()) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

bool PythonCollector::waitForLog(const std::string& text, std::size_t count, std::chrono::milliseconds timeout) const {
  // The count covers the log from its start, so waiting for a second occurrence takes a count of
  // 2, not another wait for 1.
  return waitUntil([&] { return countLog(text) >= count; }, timeout);
}

bool PythonCollector::waitForEvents(std::size_t count, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return events().size() >= count; }, timeout);
}

TcpListener::TcpListener(Behaviour behaviour) : behaviour_(behaviour) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  auto address = loopbackAddress(0);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Binding to port 0 lets the system choose, and getsockname tells which port it took, in network
  // byte order.
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  ::listen(listener_, behaviour == NEVER_ACCEPT ? 0 : 16);
  if (behaviour == NEVER_ACCEPT) {
    // One connection fills the backlog; the next handshakes go unanswered.
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    auto target = loopbackAddress(port_);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&target), sizeof target);
    return;
  }
  // Started last, when the listening socket and the port are set, since run() uses the socket at
  // once.
  thread_ = std::thread([this] { run(); });
}

TcpListener::~TcpListener() {
  stopping_ = true;
  // The thread has to end before the sockets are closed, because it still polls the listener and
  // appends to open_. With NEVER_ACCEPT no thread was started, which joinable() covers.
  if (thread_.joinable()) thread_.join();
  for (int fd : open_) ::close(fd);
  if (filler_ >= 0) ::close(filler_);
  ::close(listener_);
}

void TcpListener::run() {
  while (!stopping_) {
    pollfd entry{listener_, POLLIN, 0};
    // The 20 ms limit brings the loop back to stopping_ regularly; a bare accept could block
    // forever and hang the join.
    if (::poll(&entry, 1, 20) <= 0) continue;
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) continue;
    // Counted before the behaviour is carried out, so a test that sees the new count may still be
    // ahead of the close or the write.
    ++accepted_;
    if (behaviour_ == CLOSE) {
      ::close(connection);
    } else {
      if (behaviour_ == CHATTY) {
        const std::string noise(64 * 1024, 'x');
        (void)!::send(connection, noise.data(), noise.size(), MSG_NOSIGNAL);
      }
      // Held open until the destructor, so the sender sees a peer that stays connected and reads
      // nothing.
      open_.push_back(connection);
    }
  }
}

}  // namespace Velun::test
