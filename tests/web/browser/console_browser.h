// A site of the console served over TLS on 127.0.0.1 (a port chosen at run time, a fresh RSA
// certificate) and walked in headless Chromium by one of the Node scripts beside this file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../../support/child_process.h"
#include "../../support/peer_helpers.h"
#include "../../support/test_pki.h"

namespace boost::asio {
class io_context;
}

namespace Velun {
class AgentWebSite;
class WebServer;
class WebSite;
}  // namespace Velun

namespace Velun::test {

class ConsoleBrowser {
 public:
  // Why a browser test cannot run here (no Chromium, Node or its driver); empty when it can.
  static std::string missing();

  explicit ConsoleBrowser(WebSite& site);
  ~ConsoleBrowser();
  ConsoleBrowser(const ConsoleBrowser&) = delete;
  ConsoleBrowser& operator=(const ConsoleBrowser&) = delete;

  std::string baseUrl() const;
  // Runs tests/web/<script> with the base URL, a fresh profile directory and the arguments.
  ProcessResult run(const std::string& script, const std::vector<std::string>& arguments);

 private:
  TestPki pki_;
  std::unique_ptr<WebServer> server_;
  TemporaryDirectory profile_;
};

// The page paths of the site, joined by commas, "/restart" last (nothing is served after it).
std::string routeList(const WebSite& site);

// The statistics page as the site renders it, over one destination that has sent for the past
// hour (so its graph has points to draw) in place of the destination manager's: the page of a
// console without running destinations has no graph.
void showStatisticsWithHistory(AgentWebSite& site, boost::asio::io_context& io);

}  // namespace Velun::test
