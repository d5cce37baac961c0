// A client of the agent program's console through curl, with a cookie jar as a browser keeps one:
// one request per call, the status line and headers (-i) with the body.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../../support/child_process.h"
#include "../../support/peer_helpers.h"
#include "page_nonce.h"

namespace Velun::e2e {

class ConsoleClient {
 public:
  ConsoleClient(const test::TemporaryDirectory& directory, unsigned short port)
      : jar_((directory.path() / "cookies.txt").string()), base_("https://127.0.0.1:" + std::to_string(port)) {}

  // The form fields are sent url-encoded as a POST.
  test::ProcessResult request(const std::string& path, const std::vector<std::string>& form = {}) const {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-k", "-i", "--max-time", "20", "-b", jar_, "-c", jar_};
    for (const auto& field : form) {
      argv.push_back("--data-urlencode");
      argv.push_back(field);
    }
    argv.push_back(base_ + path);
    return test::runProcess(argv, std::chrono::seconds(30));
  }

  // Asks until the console answers (it starts with the components), at most the time given.
  bool answers(std::chrono::seconds within) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      if (request("/auth/login").exitCode == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Loads the login page and posts it with its nonce: where the console sends the browser then
  // (empty when it did not answer).
  std::string logIn(const std::string& user, const std::string& password) const {
    const std::string nonce = nonceOf(request("/auth/login").out);
    return headerOf(request("/auth/validate", {"nonce=" + nonce, "username=" + user, "password=" + password}).out,
                    "Location");
  }

  static std::string statusLine(const std::string& response) { return response.substr(0, response.find('\r')); }

  static std::string headerOf(const std::string& response, const std::string& name) {
    const auto at = response.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const auto start = at + name.size() + 4;
    return response.substr(start, response.find('\r', start) - start);
  }

  // The nonce of the login page.
  static std::string nonceOf(const std::string& page) { return test::loginPageNonce(page); }

 private:
  std::string jar_;
  std::string base_;
};

}  // namespace Velun::e2e
