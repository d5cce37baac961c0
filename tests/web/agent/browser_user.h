// A user's browser open before a test's floods start, as an operator's is: headless Chromium,
// launched once, asked again and again to log in (or log in and post a configuration form), each
// time in a fresh browser context, as a first-time user. Starting Chromium on a machine the floods
// keep busy is none of the console's business, so the tests no longer do it while a flood lasts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "../../support/child_process.h"
#include "../../support/peer_helpers.h"

namespace Velun::e2e {

class BrowserUser {
 public:
  BrowserUser();
  ~BrowserUser();
  BrowserUser(const BrowserUser&) = delete;
  BrowserUser& operator=(const BrowserUser&) = delete;

  // Whether the browser runs, waited for as long as the patience.
  bool ready(std::chrono::seconds patience);
  // The check's JSON line (agent_browser_user.js), as the one-off checks print it: the login
  // through the console on 127.0.0.1 at the port, or the login and the destination form's post.
  test::ProcessResult logIn(std::uint16_t port, const std::string& password);
  test::ProcessResult postConfiguration(std::uint16_t port, const std::string& password);

 private:
  test::ProcessResult ask(const std::string& check, std::uint16_t port, const std::string& password);

  test::TemporaryDirectory profile_;
  test::TemporaryDirectory work_;
  test::ChildProcess node_;
  int asked_ = 0;
};

}  // namespace Velun::e2e
