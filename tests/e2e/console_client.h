// The agent's web console as a browser drives it, through curl: a cookie jar of its own, the
// login with the login page's nonce, and the restart that applies the settings.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "../support/child_process.h"
#include "../support/peer_helpers.h"

namespace Velun::e2e {

class ConsoleClient {
 public:
  // A client from 127.0.0.1, or from the source address (127.0.0.x) when one is given.
  ConsoleClient(const test::TemporaryDirectory& directory, unsigned short port, std::string source = {});

  // Status line and headers (-i) and body of one request; a form makes it a POST.
  test::ProcessResult request(const std::string& path, const std::vector<std::string>& form = {}) const;
  // Asks until the console answers (it starts with the components), at most the time given.
  bool answers(std::chrono::seconds within) const;
  // Loads the login page and posts it with its nonce: where the console sends the browser then
  // (empty when it did not answer).
  std::string logIn(const std::string& user, const std::string& password) const;
  // Logs in as the console's user with the password: true when the console took it.
  bool login(const std::string& password) const { return logIn("Velun", password) == "/"; }
  // Applies the settings as the console's restart does: true when the page said it does.
  bool restart() const;
  // Curl's timings of one request, in seconds from the connection made (the kernel's handshake,
  // which needs nothing of the console): to the TLS session set up, which takes the console's
  // accept and its side of the handshake, and to the reply's last byte. Curl's own start, which a
  // busy machine makes slow, is in neither.
  struct Served {
    double secured = 0;
    double answered = 0;
  };
  // One for each request made so far that got its connection.
  const std::vector<Served>& served() const { return served_; }

 private:
  std::string jar_;
  std::string base_;
  std::string source_;
  mutable std::vector<Served> served_;
};

// The status line of a response ("HTTP/1.0 200 OK").
std::string statusLine(const std::string& response);
// The value of a header of a response, or "".
std::string headerOf(const std::string& response, const std::string& name);

}  // namespace Velun::e2e
