// The console on 127.0.0.1 against real peers: curl and openssl s_client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "../../support/child_process.h"
#include "../../support/log_capture.h"
#include "../../support/peer_helpers.h"
#include "console_probe.h"
#include "console_server.h"
#include "console_sockets.h"
#include "base/timing.h"
#include "web/server/http/connection.h"
#include "web/server/http/connection_timing.h"

namespace Velun::test {
namespace {

ProcessResult curl(std::vector<std::string> arguments) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "20"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runProcess(argv, std::chrono::seconds(30));
}

class LiveConsoleTest : public ::testing::Test {
 protected:
  ProcessResult get(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-k", "-i", "-b", jar_.string(), "-c", jar_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(console_.url(path));
    return curl(args);
  }
  ProcessResult post(const std::string& path, const std::string& body) {
    return get(path, {"--data-raw", body});
  }
  std::string cookie() {
    const std::string jar = readFile(jar_);
    std::smatch match;
    return std::regex_search(jar, match, std::regex("Windows\\t([0-9a-f-]{36})")) ? match[1].str() : "";
  }
  static std::string nonceOf(const std::string& page) {
    std::smatch match;
    return std::regex_search(page, match, std::regex("name=\"nonce\"  id=\"nonce\"  value=\"([0-9a-f-]{36})\""))
               ? match[1].str()
               : "";
  }
  static std::string statusOf(const ProcessResult& result) { return result.out.substr(0, result.out.find("\r\n")); }
  void login() {
    const std::string nonce = nonceOf(get("/auth/login").out);
    ASSERT_EQ(statusOf(post("/auth/login", "password=correct+horse+battery&login=Submit&nonce=" + nonce)),
              "HTTP/1.0 302 Moved Temporarily");
  }

  TemporaryDirectory directory_;
  std::filesystem::path jar_ = directory_.path() / "cookies";
  ConsoleServer console_;
};

TEST_F(LiveConsoleTest, CookieFlowLoginFormAndLogout) {
  const ProcessResult first = get("/form");
  EXPECT_EQ(statusOf(first), "HTTP/1.0 302 Moved Temporarily");
  EXPECT_NE(first.out.find("Location: /auth/login"), std::string::npos);
  EXPECT_NE(first.out.find("Strict-Transport-Security: max-age=31536000; includeSubDomains; preload"),
            std::string::npos);

  const ProcessResult loginPage = get("/auth/login");
  EXPECT_EQ(statusOf(loginPage), "HTTP/1.0 200 OK");
  const std::string before = cookie();
  ASSERT_FALSE(before.empty());
  std::smatch setCookie;
  ASSERT_TRUE(std::regex_search(loginPage.out, setCookie, std::regex("Set-Cookie: Windows=[^\\r]*")));
  EXPECT_NE(setCookie.str().find("; secure; HTTPOnly; SameSite=Strict"), std::string::npos) << setCookie.str();

  // A wrong password and a post without its nonce are both refused.
  const std::string nonce = nonceOf(loginPage.out);
  EXPECT_NE(post("/auth/login", "password=wrong&nonce=" + nonce).out.find("Invalid password"), std::string::npos);
  EXPECT_NE(post("/auth/login", "password=correct+horse+battery").out.find(
                "The posted form does not verify with the generated form"),
            std::string::npos);
  EXPECT_EQ(statusOf(get("/form")), "HTTP/1.0 302 Moved Temporarily");

  login();
  const std::string after = cookie();
  EXPECT_NE(after, before) << "the session id changes at login";
  EXPECT_TRUE(console_.site().sessions().find(before) == nullptr);

  const ProcessResult form = get("/form");
  ASSERT_EQ(statusOf(form), "HTTP/1.0 200 OK");
  EXPECT_EQ(form.out.find("stored secret"), std::string::npos) << "a stored secret is never rendered";
  const std::string formNonce = nonceOf(form.out);
  const ProcessResult saved =
      post("/form", "name=%3Cb%3Ehost&level=3&enabled=1&secret=&SELECTED_NODES_IDS_tree=logon.success&save=Submit&nonce=" +
                        formNonce);
  EXPECT_EQ(statusOf(saved), "HTTP/1.0 302 Moved Temporarily");
  EXPECT_EQ(console_.site().saved().name, "<b>host");
  EXPECT_EQ(console_.site().saved().level, "3");
  EXPECT_EQ(console_.site().saved().secret, "stored secret") << "an empty secret field means unchanged";
  const ProcessResult shown = get("/form");
  EXPECT_NE(shown.out.find("Configuration Settings updated successfully"), std::string::npos);
  EXPECT_NE(shown.out.find("value=\"&lt;b&gt;host\""), std::string::npos);

  // The same nonce a second time, a GET with the form's values: nothing changes.
  EXPECT_NE(post("/form", "name=replay&nonce=" + formNonce).out.find("does not verify"), std::string::npos);
  get("/form?name=viaGet&nonce=" + nonceOf(shown.out));
  EXPECT_EQ(console_.site().saved().name, "<b>host");
  EXPECT_EQ(console_.site().saved().saves, 1);

  // Logout is POST only; afterwards the old cookie leads to the login again.
  EXPECT_EQ(statusOf(get("/auth/logout")), "HTTP/1.0 404 Not Found");
  EXPECT_EQ(statusOf(post("/auth/logout", "x=1")), "HTTP/1.0 302 Moved Temporarily");
  EXPECT_EQ(console_.site().sessions().find(after), nullptr);
  EXPECT_EQ(statusOf(get("/form", {"-H", "Cookie: Windows=" + after})), "HTTP/1.0 302 Moved Temporarily");
}

TEST_F(LiveConsoleTest, StockRepliesAndStaticFiles) {
  struct Case {
    std::vector<std::string> arguments;
    std::string status;
  };
  const std::string base = console_.url("");
  const Case cases[] = {
      {{"-k", "-i", base + "/static.html"}, "HTTP/1.0 200 OK"},
      {{"-k", "-i", base + "/jquery3.5.1.min.js"}, "HTTP/1.0 200 OK"},
      {{"-k", "-i", base + "/nothing"}, "HTTP/1.0 404 Not Found"},
      {{"-k", "-i", "--path-as-is", base + "/a/../static.html"}, "HTTP/1.0 400 Bad Request"},
      {{"-k", "-i", base + "/%zz"}, "HTTP/1.0 400 Bad Request"},
      {{"-k", "-i", base + "/boom"}, "HTTP/1.0 500 Internal Server Error"},
      {{"-k", "-i", "-H", "Transfer-Encoding: chunked", "--data-raw", "x", base + "/static.html"},
       "HTTP/1.0 400 Bad Request"},
      {{"-i", "http://127.0.0.1:" + std::to_string(console_.port()) + "/form"}, "HTTP/1.0 301 Moved Permanently"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = curl(c.arguments);
    EXPECT_EQ(statusOf(result), c.status) << c.arguments.back() << " " << result.err;
  }
  const ProcessResult boom = curl({"-k", "-i", base + "/boom"});
  EXPECT_EQ(boom.out.find("Set-Cookie"), std::string::npos) << "a failed page carries no session cookie";
  const ProcessResult script = curl({"-k", "-i", base + "/jstree.min.js"});
  EXPECT_NE(script.out.find("Content-Type: application/javascript"), std::string::npos);
}

ProcessResult sClient(std::uint16_t port, const std::string& version, const std::string& cipher) {
  std::vector<std::string> argv = {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                   version, "-brief"};
  if (!cipher.empty()) argv.insert(argv.end(), {"-cipher", cipher});
  return runProcess(argv, std::chrono::seconds(20));
}

TEST(LiveConsoleTlsTest, ProtocolVersionsFollowTheRestriction) {
  struct Case {
    std::int32_t restriction;
    const char* version;
    const char* cipher;  // empty: the client's own list
    const char* suite;   // the suite agreed, when accepted
  };
  const Case cases[] = {
      {0, "-tls1_2", "", "ECDHE-RSA-AES256-GCM-SHA384"},
      {0, "-tls1_2", "DHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
      {0, "-tls1_2", "DHE-RSA-AES256-GCM-SHA384", "DHE-RSA-AES256-GCM-SHA384"},
      {0, "-tls1_2", "AES256-SHA", nullptr},
      {0, "-tls1_3", "", "TLS_AES_256_GCM_SHA384"},
      {0, "-tls1_1", "", nullptr},
      {1, "-tls1_2", "", nullptr},
      {1, "-tls1_3", "", "TLS_AES_256_GCM_SHA384"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    ConsoleServer console(c.restriction);
    const ProcessResult result = sClient(console.port(), c.version, c.cipher);
    const std::string text = result.out + result.err;
    const bool accepted = text.find("Protocol version: TLSv1.") != std::string::npos;
    EXPECT_EQ(accepted, c.suite != nullptr) << c.restriction << " " << c.version << " " << c.cipher << "\n" << text;
    if (c.suite != nullptr) {
      EXPECT_NE(text.find(std::string("Ciphersuite: ") + c.suite), std::string::npos) << text;
    }
    if (c.restriction == 1) {
      EXPECT_TRUE(log.contains("SSL set to TLS1.3 as minimum version."));
    }
  }
}

// What a TLS client that sends one text gets back, read until the console ends the connection.
struct TlsExchange {
  std::string received;
  bool closeNotify = false;  // the console ended the TLS stream with its close alert
  bool closed = false;       // the console ended the connection at all (rather than a time-out)
};

TlsExchange exchangeOverTls(std::uint16_t port, const std::string& text) {
  TlsExchange result;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  const int fd = connectSilently(port);
  const timeval patience{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, text.data(), static_cast<int>(text.size())) > 0) {
    char buffer[4096];
    while (true) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n > 0) {
        result.received.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      const int error = SSL_get_error(ssl, n);
      result.closeNotify = error == SSL_ERROR_ZERO_RETURN;
      result.closed = result.closeNotify || (error == SSL_ERROR_SYSCALL && errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    if (result.closeNotify) SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  SSL_CTX_free(context);
  ::close(fd);
  return result;
}

std::size_t statusLines(const std::string& text) {
  std::size_t count = 0;
  for (auto at = text.find("HTTP/1.0 "); at != std::string::npos; at = text.find("HTTP/1.0 ", at + 1)) ++count;
  return count;
}

// One request and one reply per connection, then the TLS close exchange: a request that asks to
// keep the connection, and a second request sent behind the first, change nothing.
TEST(LiveConsoleConnectionTest, OneRequestAndOneReplyThenTheConnectionCloses) {
  ConsoleServer console;
  const std::string first = "GET /static.html HTTP/1.1\r\nHost: console\r\n\r\n";
  const std::string kept = "GET /static.html HTTP/1.1\r\nHost: console\r\nConnection: keep-alive\r\n\r\n";
  const std::string second = "GET /nothing HTTP/1.1\r\nHost: console\r\n\r\n";
  const std::string cases[] = {first, kept, kept + second, first + second + second};
  for (const std::string& text : cases) {
    const TlsExchange exchange = exchangeOverTls(console.port(), text);
    EXPECT_TRUE(exchange.closeNotify) << "the console closes the TLS stream after its reply: " << text;
    EXPECT_EQ(statusLines(exchange.received), 1u) << exchange.received;
    EXPECT_EQ(exchange.received.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << "the first request is the one answered";
  }
  // A client that would reuse its connection opens a new one for the next request.
  const ProcessResult result = curl({"-k", "-v", "-o", "/dev/null", "-o", "/dev/null", console.url("/static.html"),
                                     console.url("/jstree_style.min.css")});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err.find("Re-using existing connection"), std::string::npos) << result.err;
}

// A client that connects and sends nothing loses its connection within seconds, not half a
// minute; one that is in the middle of its request too.
TEST(LiveConsoleDeadlineTest, ConnectionsWithoutARequestCloseWithinSeconds) {
  timing::setScale(0.2);  // a production second is 200 ms
  {
    ConsoleServer console;
    const auto start = std::chrono::steady_clock::now();
    const int silent = connectSilently(console.port());
    const int partial = connectSilently(console.port());
    ASSERT_EQ(::send(partial, "\x16\x03\x01", 3, MSG_NOSIGNAL), 3);
    EXPECT_EQ(readUntilClosed(silent, std::chrono::seconds(20)), std::string()) << "a client that sends nothing";
    EXPECT_TRUE(readUntilClosed(partial, std::chrono::seconds(20)).has_value()) << "a client that stops sending";
    const double production = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 0.2;
    EXPECT_LT(production, 15.0) << "closed after " << production << " production seconds";
    ::close(silent);
    ::close(partial);
  }
  timing::setScale(1.0);
}

// A page that takes longer than the time a request may take to arrive is answered all the same:
// that time ends with the request. At the console's own durations: the request, TLS handshake
// included, has the time it has on a busy machine in service, not a fiftieth of it.
TEST(LiveConsoleDeadlineTest, ASlowPageIsAnsweredAfterTheRequestsOwnDeadline) {
  ConsoleServer console;
  const auto pageTime =
      std::chrono::duration_cast<std::chrono::milliseconds>(http::server::REQUEST_TIMEOUT) + std::chrono::seconds(1);
  const ProcessResult page = curl({"-k", "-i", console.url("/slow?ms=" + std::to_string(pageTime.count()))});
  EXPECT_EQ(page.out.substr(0, page.out.find("\r\n")), "HTTP/1.0 200 OK") << page.err;
  EXPECT_NE(page.out.find("slow page"), std::string::npos);
}

// This process's sockets on the port: the listening one, or those it accepted (not the test's own
// ends of the connections).
std::vector<int> socketsOnPort(std::uint16_t port, bool listening) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int accepting = 0;
    socklen_t size = sizeof accepting;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 &&
        (accepting != 0) == listening) {
      found.push_back(fd);
    }
  }
  return found;
}

// A flood of connections that send nothing, from more addresses than it takes to fill every place
// within their shares, well beyond the bound: the console keeps no more than the bound, the
// oldest silent ones give way to newer ones, and a client that does send its request is answered
// at once, long before any deadline would have freed a place.
TEST(LiveConsoleFloodTest, SilentConnectionsBeyondTheBoundGiveWayToNewClients) {
  ConsoleServer console;
  const std::size_t bound = http::server::connection_manager::DEFAULT_LIMIT;
  std::vector<int> flood;
  for (std::size_t i = 0; i < bound + 200; ++i) {
    flood.push_back(connectFrom("127.0.0." + std::to_string(2 + i % 8), console.port()));
  }
  // Once the oldest silent connection has given way, the console has taken the whole flood from
  // the queue and holds no more than the bound.
  EXPECT_EQ(readUntilClosed(flood.front(), std::chrono::seconds(3)), std::string())
      << "the oldest silent connection gave way";
  // A connection that gives way is closed on its own strand, a moment after the one that took
  // its place was accepted: the count settles at the bound once the flood's last is taken.
  std::size_t held = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held = socketsOnPort(console.port(), false).size();
  } while (held > bound && std::chrono::steady_clock::now() < deadline);
  EXPECT_LE(held, bound);
  EXPECT_GT(held, bound / 2);
  const auto asked = std::chrono::steady_clock::now();
  const ProcessResult page = curl({"-k", "-i", console.url("/static.html")});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_EQ(page.out.substr(0, page.out.find("\r\n")), "HTTP/1.0 200 OK") << page.err;
  EXPECT_LT(seconds, 2.5) << "the request waited for a place";
  for (const int fd : flood) ::close(fd);
}

TEST(LiveConsoleAcceptTest, FailingAcceptsBackOff) {
  timing::setScale(0.2);  // the back-off becomes 100 ms
  {
    ConsoleServer console;
    LogCapture log;
    // A listening socket shut down makes every accept fail at once (EINVAL), as a process out of
    // descriptors does (EMFILE), without taking the descriptors the test process itself needs.
    const std::vector<int> listeners = socketsOnPort(console.port(), true);
    ASSERT_EQ(listeners.size(), 1u);
    const int listener = listeners.front();
    ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t failures = log.matching("Accepting a connection failed, pausing").size();
    EXPECT_GE(failures, 2u);
    EXPECT_LE(failures, 15u) << "no busy loop on a failing accept";
  }
  timing::setScale(1.0);
}

}  // namespace
}  // namespace Velun::test
