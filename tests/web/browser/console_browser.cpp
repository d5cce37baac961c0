/*
 * Serves a console site to a real browser and prepares what the browser's scripts walk through.
 * The constructor starts a TLS server and waits for its port, run() passes the resulting address
 * to a Node script in a child process, and the destructor stops the server. The free functions
 * work on the site itself: one flattens its routes into a single string, the other puts a prepared
 * statistics page on it, borrowing the clock meanwhile.
 */
#include "console_browser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "../../support/recording_destination.h"
#include "base/timing.h"
#include "destinations/destination_statistics.h"
#include "events/delivery/listed_destination.h"
#include "web/agent/agent_web_site.h"
#include "web/server/web_resources.h"
#include "web/server/web_server.h"
#include "web/server/web_site.h"

namespace Velun::test {

std::string ConsoleBrowser::missing() {
  const std::filesystem::path driver = std::filesystem::path(VELUN_TEST_SOURCE_DIR) / "node_modules/puppeteer-core";
  if (!std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists("/usr/bin/node") ||
      !std::filesystem::exists(driver)) {
    return "Chromium, Node or puppeteer-core is missing (scripts/setup installs them)";
  }
  return {};
}

ConsoleBrowser::ConsoleBrowser(WebSite& site) {
  TestPki::Options options;
  // The subject and the IP alternative name both match the host in baseUrl(), so the certificate
  // fits the address the browser opens.
  options.subject = "/CN=127.0.0.1";
  options.subjectAltNames = "IP:127.0.0.1";
  options.rsa = true;
  const auto certificate = pki_.selfSigned("console", options);
  server_ = std::make_unique<WebServer>("0", site, 0, "127.0.0.1", "Web");
  server_->tlsContext().use_certificate_chain_file(certificate.certificate.string());
  server_->tlsContext().use_private_key_file(certificate.key.string(), boost::asio::ssl::context::pem);
  server_->start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // boundPort() stays 0 until the server listens, so this polls every 5 ms for at most 10 s;
  // without it baseUrl() could name port 0.
  while (server_->boundPort() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(server_->boundPort(), 0) << "the console did not start listening";
}

ConsoleBrowser::~ConsoleBrowser() { server_->stop(); }

std::string ConsoleBrowser::baseUrl() const { return "https://127.0.0.1:" + std::to_string(server_->boundPort()); }

ProcessResult ConsoleBrowser::run(const std::string& script, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"/usr/bin/node", std::string(VELUN_TEST_SOURCE_DIR) + "/tests/web/" + script,
                                   baseUrl(), profile_.path().string()};
  // In the script, process.argv[2] is the base URL, [3] the profile directory, and these begin at
  // [4].
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runProcess(argv, std::chrono::seconds(300));
}

std::string routeList(const WebSite& site) {
  std::vector<std::string> paths = site.routePaths();
  // The other paths keep their order: "/a", "/restart", "/b" becomes "/a,/b,/restart".
  std::stable_partition(paths.begin(), paths.end(), [](const std::string& path) { return path != "/restart"; });
  std::string list;
  for (const std::string& path : paths) list += (list.empty() ? "" : ",") + path;
  return list;
}

void showStatisticsWithHistory(AgentWebSite& site, boost::asio::io_context& io) {
  timing::TimePoint then = timing::now() - std::chrono::hours(1);
  timing::setNowSource([&then] { return then; });
  auto destination = std::make_shared<RecordingDestination>(io, "collector");
  for (int minute = 0; minute < 60; ++minute) {
    then += std::chrono::minutes(1);
    destination->statistics().update(1500);
    destination->statistics().update(0);
  }
  // The source refers to the local variable then, so it must be dropped before this function
  // returns.
  timing::setNowSource({});
  // The captured shared pointer keeps the destination alive for later requests.
  site.addHandler("/stats", [&site, destination](const http::server::request&, http::server::reply& rep,
                                                 WebSite::SessionPtr session) {
    rep.content = site.renderPage(site.statisticsContent({{true, 1, destination}}), session,
                                  webTemplate("templates/agent/statistics_scripts.html"));
  });
}

}  // namespace Velun::test
