// The libcurl transfers on an I/O context, against the console stand-in: outcomes, cancellation,
// the certificate function, request clearing, waiting on a silent peer without spinning, and what
// the machine's own TLS set-up (its trusted roots, its protocol settings) and libcurl's signal
// handling may not change.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "../support/peer_helpers.h"
#include "../support/run_command.h"
#include "remote/curl/curl_library.h"
#include "remote/curl/curl_error.h"
#include "remote/curl/easy.h"
#include "remote/curl/multi.h"
#include "remote_fixture.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;
using Curl::Easy;
using Curl::Multi;

struct Outcome {
  bool done = false;
  boost::system::error_code error;
};

class CurlTransferTest : public ::testing::Test {
 protected:
  CurlTransferTest()
      : console(test::ConsoleCertificates::get().console.certificate, test::ConsoleCertificates::get().console.key) {
    easy.setVerifyCallback([](X509_STORE_CTX*) { return true; });
    Velun::curlLibrary().easy_setopt(easy.handle(), CURLOPT_TIMEOUT_MS, 10000L);
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(console.port()) + path; }
  Easy::Handler recordInto(Outcome& outcome) {
    return [&outcome](const boost::system::error_code& error) {
      outcome.done = true;
      outcome.error = error;
    };
  }
  // Starts the transfer on the context's own thread, as the console client does.
  void performOnContext(Outcome& outcome) {
    boost::asio::post(io, [this, &outcome] { easy.perform(recordInto(outcome)); });
  }
  // Runs the context until the stand-in has received the route `count` times.
  bool runUntilReceived(const std::string& route, std::size_t count) {
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (console.count(route) < count && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
    return console.count(route) >= count;
  }
  void runUntil(const Outcome& outcome, std::chrono::milliseconds limit = 15s) {
    io.restart();  // a context that ran out of work stays stopped until restarted
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!outcome.done && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
  }

  test::ConsoleStandIn console;
  boost::asio::io_context io;
  Multi multi{io};
  Easy easy{multi};
};

TEST_F(CurlTransferTest, OutcomesReachTheHandler) {
  Outcome ok;
  easy.setUrl(url("/api/version"));
  performOnContext(ok);
  runUntil(ok);
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(easy.getResponseCode(), 200);
  EXPECT_NE(easy.getResponseBody().find("\"version\": 2"), std::string::npos);

  console.setBehaviourJson(R"({"overrides": {"version": [null, {"status": 401, "body": "401 Authorization Required"}]}})");
  Outcome denied;
  performOnContext(denied);
  runUntil(denied);
  EXPECT_FALSE(denied.error);
  EXPECT_EQ(easy.getResponseCode(), 401);
  EXPECT_EQ(easy.getResponseBody(), "401 Authorization Required");

  Outcome refused;
  easy.setUrl("https://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/");
  performOnContext(refused);
  runUntil(refused);
  ASSERT_TRUE(refused.error);
  EXPECT_STREQ(refused.error.category().name(), "curlcode");
  EXPECT_EQ(refused.error.value(), CURLE_COULDNT_CONNECT);
  EXPECT_EQ(Curl::curlcodeCategory().message(0), "No error");
}

TEST_F(CurlTransferTest, WithoutACertificateFunctionEveryHandshakeFails) {
  easy.setVerifyCallback(nullptr);
  Outcome outcome;
  easy.setUrl(url("/api/version"));
  performOnContext(outcome);
  runUntil(outcome);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(console.requests().size(), 0u);
}

TEST_F(CurlTransferTest, CancellationCompletesWithOperationAborted) {
  Outcome idle;
  easy.cancel();
  io.poll();
  EXPECT_FALSE(idle.done);

  console.setBehaviourJson(R"({"overrides": {"version": [{"stall": 5}]}})");
  Outcome first;
  Outcome second;
  easy.setUrl(url("/api/version"));
  performOnContext(first);
  ASSERT_TRUE(runUntilReceived("version", 1));
  performOnContext(second);
  runUntil(second);
  EXPECT_EQ(first.error, boost::asio::error::operation_aborted);
  EXPECT_FALSE(second.error);
  EXPECT_EQ(easy.getResponseCode(), 200);

  Outcome pending;
  console.setBehaviourJson(R"({"overrides": {"version": [null, null, {"stall": 5}]}})");
  performOnContext(pending);
  ASSERT_TRUE(runUntilReceived("version", 3));
  multi.stop();
  runUntil(pending);
  EXPECT_EQ(pending.error, boost::asio::error::operation_aborted);
}

TEST_F(CurlTransferTest, ClearedRequestGoesAsAPlainGet) {
  easy.setJsonRequest(R"({"a": 1})", "POST");
  easy.setUrl(url("/api/version"));
  Outcome posted;
  performOnContext(posted);
  runUntil(posted);
  easy.renewHandle();
  Outcome plain;
  easy.setUrl(url("/api/version"));
  performOnContext(plain);
  runUntil(plain);
  const auto requests = console.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"a": 1})");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
}

TEST_F(CurlTransferTest, WaitingOnASilentPeerDoesNotSpin) {
  console.setBehaviourJson(R"({"overrides": {"version": [{"stall": 1.5}]}})");
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  Outcome outcome;
  easy.setUrl(url("/api/version"));
  performOnContext(outcome);
  runUntil(outcome);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(outcome.error);
  const auto cpu = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  // A loop on a ready socket would burn most of the 1.5 s; waiting costs next to nothing.
  EXPECT_LT(cpu(after) - cpu(before), 400000L);
}

// Runs the current test again in a child of this executable with the environment's variables set,
// behind the command prefix; the child's output and "rc=" with its exit code.
std::string runThisTestAgain(const std::string& environment, const std::string& prefix = "") {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto* current = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(current->test_suite_name()) + "." + current->name();
  return test::runCommand("timeout 120 " + prefix + " env " + environment + " '" + self + "' --gtest_filter=" + filter +
                          " 2>&1; echo rc=$?");
}

// The certificate function decides on every certificate, against the host's own trusted roots:
// a machine without the system's bundle of trusted roots (no ca-certificates) reaches the console
// all the same. Shown in a mount namespace of a user namespace whose /etc/ssl/certs is empty.
TEST_F(CurlTransferTest, TheMachinesOwnTrustedRootsAreNeitherLoadedNorNeeded) {
  if (std::getenv("VELUN_NO_SYSTEM_ROOTS") == nullptr && std::filesystem::is_directory("/etc/ssl/certs")) {
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no user namespaces here";
    const std::string output =
        runThisTestAgain("VELUN_NO_SYSTEM_ROOTS=1", "unshare -rm sh -c 'mount -t tmpfs none /etc/ssl/certs && exec \"$@\"' sh");
    EXPECT_NE(output.find("rc=0"), std::string::npos) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    return;
  }
  EXPECT_FALSE(std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt"));
  Outcome ok;
  easy.setUrl(url("/api/version"));
  performOnContext(ok);
  runUntil(ok);
  EXPECT_FALSE(ok.error) << ok.error.message() << " " << ok.error.value();
  EXPECT_EQ(easy.getResponseCode(), 200);
}

// The console connection carries the console's key and the configuration the agent applies: a
// peer that offers only TLS 1.1 is refused, also where the machine's OpenSSL set-up allows the old
// protocols (the test runs again under such a set-up).
TEST_F(CurlTransferTest, NoProtocolBelowTls12EvenWhereTheMachineAllowsIt) {
  test::TemporaryDirectory directory;
  if (std::getenv("VELUN_LEGACY_TLS_ALLOWED") == nullptr) {
    const auto settings = directory.path() / "openssl.cnf";
    test::writeFile(settings,
                    "openssl_conf = velun_conf\n[velun_conf]\nssl_conf = velun_ssl\n[velun_ssl]\n"
                    "system_default = velun_legacy\n[velun_legacy]\nMinProtocol = TLSv1\n"
                    "CipherString = DEFAULT@SECLEVEL=0\n");
    const std::string output = runThisTestAgain("VELUN_LEGACY_TLS_ALLOWED=1 OPENSSL_CONF=" + settings.string());
    EXPECT_NE(output.find("rc=0"), std::string::npos) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  }
  const unsigned short port = test::freeLoopbackPort();
  const auto& certificates = test::ConsoleCertificates::get();
  const test::ChildProcess legacy(
      "/usr/bin/openssl", {"s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port), "-tls1_1",
                           "-cipher", "DEFAULT@SECLEVEL=0", "-cert", certificates.console.certificate.string(), "-key",
                           certificates.console.key.string()});
  ASSERT_TRUE(test::eventually([&] { return test::acceptsConnections(port); }, 15s));
  Outcome outcome;
  easy.setUrl("https://127.0.0.1:" + std::to_string(port) + "/");
  performOnContext(outcome);
  runUntil(outcome);
  ASSERT_TRUE(outcome.error) << "answered " << easy.getResponseCode();
  EXPECT_EQ(outcome.error.value(), CURLE_SSL_CONNECT_ERROR);
}

// libcurl ignores SIGPIPE around each of its calls unless told not to: the whole process, every
// other thread of the agent and any program started meanwhile, would ignore it for that moment.
// Seen from the certificate function, which runs inside such a call.
TEST_F(CurlTransferTest, TransfersLeaveTheProcessSignalsAsTheyAre) {
  bool sigpipeIgnored = false;
  bool checked = false;
  easy.setVerifyCallback([&](X509_STORE_CTX*) {
    struct sigaction action {};
    ::sigaction(SIGPIPE, nullptr, &action);
    sigpipeIgnored = sigpipeIgnored || action.sa_handler == SIG_IGN;
    checked = true;
    return true;
  });
  Outcome ok;
  easy.setUrl(url("/api/version"));
  performOnContext(ok);
  runUntil(ok);
  EXPECT_FALSE(ok.error);
  EXPECT_TRUE(checked);
  EXPECT_FALSE(sigpipeIgnored);
}

}  // namespace
}  // namespace Velun
