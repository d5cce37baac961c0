// The peer check of TLS connections whose certificate check is strict: against a verification
// context made here, and through real handshakes with openssl s_server on the loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "../support/sim_host.h"
#include "../support/sim_setup.h"
#include "../support/test_pki.h"
#include "platform/common/socket_bio.h"
#include "platform/win_certificate_store.h"
#include "win/crypt.h"
#include "win/error.h"

namespace Velun {
namespace {

using test::LogCapture;
using test::TestPki;

// The leaf certificates carry this name as a DNS alternative name while their common name is just
// "collector", so accepting it shows that the alternative name is what matched.
constexpr const char* kHost = "collector.test";

// The certificates are made once for the suite and only read by the tests, while the host is reset
// for each test. Collector Root is then added to the trusted roots again; Stranger Root
// deliberately stays out, and the refusals below depend on that.
class ValidationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki;
    ca_ = pki_->makeCa("Collector Root");
    stranger_ = pki_->makeCa("Stranger Root");
    // The good leaf differs from the expired one only in its lifetime and from the unknown one
    // only in its issuer, so each refusal can be traced to a single cause.
    good_ = pki_->issue("good", ca_, {"/CN=collector", std::string("DNS:") + kHost, "serverAuth", 30});
    expired_ = pki_->issue("expired", ca_, {"/CN=collector", std::string("DNS:") + kHost, "serverAuth", -1});
    unknown_ = pki_->issue("unknown", stranger_, {"/CN=collector", std::string("DNS:") + kHost, "serverAuth", 30});
    self_ = pki_->selfSigned("self", {"/CN=collector", std::string("DNS:") + kHost, "serverAuth", 30});
  }
  static void TearDownTestSuite() { delete pki_; }

  void SetUp() override {
    test::resetSimHost();
    test::addToSystemStore("ROOT", pki_->der(ca_.certificate));
  }

  // validate on a verification context of the leaf and the chain a peer would send.
  bool validate(const TestPki::Issued& leaf, const std::vector<TestPki::Issued>& sent, const std::string& host) {
    X509* certificate = TestPki::load(leaf.certificate);
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (const auto& extra : sent) sk_X509_push(chain, TestPki::load(extra.certificate));
    // An empty OpenSSL store means that OpenSSL itself trusts nothing here. A chain can be
    // accepted only through the roots of the simulated host.
    X509_STORE* empty = X509_STORE_new();
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    // Initializing the context borrows the store, the leaf and the chain and does not verify
    // anything. That is why the context is freed before the three of them.
    X509_STORE_CTX_init(context, empty, certificate, chain);
    // The first argument says that OpenSSL did not approve the chain; the verdict can still be
    // true, because the host's opinion decides.
    const bool verdict = store_.validate(false, context, host);
    X509_STORE_CTX_free(context);
    X509_STORE_free(empty);
    sk_X509_pop_free(chain, X509_free);
    X509_free(certificate);
    return verdict;
  }

  static TestPki* pki_;
  static TestPki::Issued ca_, stranger_, good_, expired_, unknown_, self_;
  WinCertificateStore store_;
};

TestPki* ValidationTest::pki_ = nullptr;
TestPki::Issued ValidationTest::ca_, ValidationTest::stranger_, ValidationTest::good_, ValidationTest::expired_,
    ValidationTest::unknown_, ValidationTest::self_;

TEST_F(ValidationTest, VerdictsAndTheirLogLines) {
  const std::string untrustedRoot =
      "Chain Status: CERT_TRUST_IS_UNTRUSTED_ROOT : The certificate or certificate chain is based on an untrusted "
      "root.";
  struct Case {
    const char* what;
    const TestPki::Issued& leaf;
    std::vector<TestPki::Issued> sent;
    std::string host;
    bool accepted;
    std::string logged;
  };
  // The row about letter case sends no chain, so the host must supply the root itself. A
  // stranger's root sent by the peer gains no trust and the chain counts as partial, whereas a
  // self-signed leaf ends its own chain and is reported as an untrusted root.
  const std::vector<Case> cases = {
      {"trusted chain", good_, {ca_}, kHost, true, std::string("Accepting Certificate for ") + kHost},
      {"letter case of the host", good_, {}, "Collector.TEST", true, "Accepting Certificate for Collector.TEST"},
      {"wrong host",
       good_,
       {ca_},
       "intruder.test",
       false,
       "match_pattern failed to verify certificate. Certificate common name:  collector : Given Host intruder.test"},
      {"expired",
       expired_,
       {ca_},
       kHost,
       false,
       std::string("Rejecting Certificate - Unable to build trust path for : ") + kHost +
           " : Chain Status: CERT_TRUST_IS_NOT_TIME_VALID: This certificate or one of the certificates in the "
           "certificate chain is not time-valid. : Chain Info: "},
      {"unknown root sent by the peer",
       unknown_,
       {stranger_},
       kHost,
       false,
       "Chain Status: CERT_TRUST_IS_PARTIAL_CHAIN : The certificate chain is not complete."},
      {"self-signed", self_, {}, kHost, false, untrustedRoot},
  };
  for (const Case& c : cases) {
    // A fresh capture for each row keeps a line logged by an earlier row from satisfying a later
    // one.
    LogCapture log;
    EXPECT_EQ(c.accepted, validate(c.leaf, c.sent, c.host)) << c.what;
    EXPECT_TRUE(log.contains(c.logged)) << c.what;
  }

  // A root that the host holds among its intermediates, but does not trust.
  test::addToSystemStore("CA", pki_->der(stranger_.certificate));
  LogCapture log;
  // The same leaf was refused above for a partial chain. Now the host can complete the chain from
  // its "CA" store, so the status changes to untrusted root, but the verdict stays a refusal.
  EXPECT_FALSE(validate(unknown_, {}, kHost));
  EXPECT_TRUE(log.contains(untrustedRoot));
}

TEST_F(ValidationTest, PlatformFailuresAreRefusals) {
  // This leaf is accepted when nothing fails, so the refusal comes from the injected fault alone.
  // The 8 in the log line is the value of ERROR_NOT_ENOUGH_MEMORY.
  test::injectFault("CertGetCertificateChain", win::ERROR_NOT_ENOUGH_MEMORY);
  {
    LogCapture log;
    EXPECT_FALSE(validate(good_, {}, kHost));
    EXPECT_TRUE(log.contains(std::string("Failed constructing a certificate chain for validation for : ") + kHost +
                             " : Error Code : 8"));
  }
  // The first fault was used up by one call, so the chain is built this time and the later policy
  // check is the step that fails.
  test::injectFault("CertVerifyCertificateChainPolicy", win::ERROR_NOT_ENOUGH_MEMORY);
  LogCapture log;
  EXPECT_FALSE(validate(good_, {}, kHost));
  EXPECT_TRUE(log.contains(std::string("Failed verifying certificate chain against requested policy for : ") + kHost));
  // Without a context there is nothing to check, and the answer is a refusal even though the first
  // argument reports approval by OpenSSL.
  EXPECT_FALSE(store_.validate(true, nullptr, kHost));
}

// openssl s_server on a port of the loopback chosen at run time, for a bounded number of
// connections and at most 60 seconds.
class TlsServer {
 public:
  // Blocks until the server has printed the address it listens on, so a client may connect as soon
  // as the constructor returns. If a pipe cannot be made or the server ends early, the port stays
  // 0, which the test must check.
  TlsServer(const TestPki::Issued& leaf, const std::vector<TestPki::Issued>& chain, int connections) {
    // The server ends when its input does: it gets a pipe that stays open while the object lives.
    int out[2];
    int in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return;
    // The shell replaces itself through exec, so pid_ is the process of the timeout command, which
    // passes the destructor's SIGTERM on to openssl. The time limit also ends the server if the
    // test process dies first.
    std::string command = "exec timeout 60 openssl s_server -accept 127.0.0.1:0 -naccept " +
                          std::to_string(connections) + " -cert " + TestPki::quote(leaf.certificate) + " -key " +
                          TestPki::quote(leaf.key);
    for (const auto& extra : chain) command += " -cert_chain " + TestPki::quote(extra.certificate);
    command += " 2>/dev/null";
    pid_ = ::fork();
    // The child puts its pipe ends in place of standard input and output. If the shell cannot be
    // started it leaves through _exit, which skips the exit handlers and buffered output inherited
    // from the test process.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(in[0], 0);
      ::close(out[0]);
      ::close(in[1]);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    input_ = in[1];
    FILE* lines = ::fdopen(out[0], "r");
    char line[256];
    // The loop also ends when the server dies without an ACCEPT line, but only because the parent
    // has closed its own copy of the write end; otherwise fgets would wait forever.
    while (lines != nullptr && std::fgets(line, sizeof(line), lines) != nullptr) {
      const std::string text = line;
      if (text.rfind("ACCEPT ", 0) == 0) {
        port_ = std::stoi(text.substr(text.rfind(':') + 1));
        break;
      }
    }
    // The stream stays open after the port is known, because the server goes on printing and would
    // meet a broken pipe without a reader.
    output_ = lines;
  }
  ~TlsServer() {
    // The check is essential: pid_ is -1 when no server was started, and kill with -1 signals
    // every process the user is allowed to signal. Waiting afterwards reaps the child.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ != nullptr) std::fclose(output_);
    if (input_ >= 0) ::close(input_);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  FILE* output_ = nullptr;
  int input_ = -1;
};

struct Handshake {
  CertificateStore* store;
  std::string host;
  int calls = 0;
};
// The verification callback of OpenSSL has no parameter for user data, so handshake passes its
// state through this pointer. It is set only while a handshake runs, which limits the tests to one
// at a time.
Handshake* current = nullptr;

int verifyPeer(int preverified, X509_STORE_CTX* context) {
  // OpenSSL may call this several times in one handshake, for errors and for each certificate of
  // the chain. Returning 1 lets verification go on even after an error, and 0 aborts the
  // handshake.
  ++current->calls;
  return current->store->validate(preverified != 0, context, current->host) ? 1 : 0;
}

// Connects as a TLS client whose verification callback is the store's check.
bool handshake(int port, Handshake& state) {
  current = &state;
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, verifyPeer);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  SSL* ssl = SSL_new(context);
  // The agent's socket BIO: a peer that hangs up fails the write instead of raising SIGPIPE.
  BIO* bio = newSocketBio(fd);
  // The SSL object takes over the BIO, and one object given for both directions is released once
  // by SSL_free.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_tlsext_host_name(ssl, state.host.c_str());
  // A failed connect skips the TLS handshake but not the cleanup below, so each path releases the
  // same objects and clears the shared pointer.
  connected = connected && SSL_connect(ssl) == 1;
  if (connected) SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(context);
  current = nullptr;
  return connected;
}

TEST_F(ValidationTest, StrictHandshakesCheckTheLeafOnce) {
  // Two connections, one for each handshake below; the refused one uses up a connection as well.
  const TlsServer server(good_, {ca_}, 2);
  ASSERT_NE(0, server.port());
  {
    LogCapture log;
    Handshake accepted{&store_, kHost};
    EXPECT_TRUE(handshake(server.port(), accepted));
    EXPECT_GE(accepted.calls, 2);  // called for the root and for the leaf
    // The callback ran at least twice but only one verdict was logged, so the calls for
    // certificates above the leaf pass without a check of their own.
    EXPECT_EQ(1u, log.matching("Accepting Certificate for").size());
  }
  LogCapture log;
  Handshake refused{&store_, "intruder.test"};
  EXPECT_FALSE(handshake(server.port(), refused));
  EXPECT_EQ(1u, log.matching("match_pattern failed to verify certificate").size());
}

}  // namespace
}  // namespace Velun
