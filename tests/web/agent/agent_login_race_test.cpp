// Logins posted at the same time: deciding whether the console is locked, checking the password
// and counting the outcome are one step, so no check is judged once the console locks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "constants/settings_names.h"
#include "page_site.h"

namespace Velun {
namespace {

using http::server::reply;
using http::server::request;
using test::PASSWORD;

// The agent's site with password checks that the test counts and can hold in the middle.
class CheckedSite : public test::PageSite {
 public:
  using PageSite::PageSite;

  bool isUserAuthorized(const std::string& user, const std::string& password) override {
    {
      std::unique_lock lock(mutex_);
      ++checks_;
      if (holdNext_) {
        holdNext_ = false;
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
      }
    }
    return PageSite::isUserAuthorized(user, password);
  }
  int checks() {
    std::lock_guard lock(mutex_);
    return checks_;
  }
  void holdNextCheck() {
    std::lock_guard lock(mutex_);
    holdNext_ = true;
  }
  void awaitHeldCheck() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  void releaseHeldCheck() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int checks_ = 0;
  bool holdNext_ = false;
  bool held_ = false;
};

// A browser of its own, which may run beside others: its address and its cookie.
struct Browser {
  std::string address;
  std::string cookie;
  std::string loginCookie;
  std::string nonce;

  reply send(AgentWebSite& site, const std::string& target, std::vector<std::pair<std::string, std::string>> body = {}) {
    request req;
    req.method = body.empty() ? request::GET : request::POST;
    req.uri = target;
    req.path = target.substr(0, target.find('?'));
    req.remoteAddress = address;
    if (!cookie.empty()) req.cookies["Windows"] = cookie;
    if (!loginCookie.empty()) req.cookies["Windows_Login"] = loginCookie;
    if (!body.empty()) {
      req.contentType = "application/x-www-form-urlencoded";
      req.postParameters = std::move(body);
    }
    reply rep;
    site.handleRequest(req, rep);
    for (const auto& c : rep.cookies) {
      if (c.name == "Windows") cookie = c.value;
      if (c.name == "Windows_Login") loginCookie = c.value;
    }
    return rep;
  }
  // Shows the login page (the locked one, while the console is locked), to post it later.
  void openLoginPage(AgentWebSite& site, const std::string& target = "/auth/login") {
    nonce = test::loginPageNonce(send(site, target).content);
  }
  // Posts the login page shown last: where the console sends the browser.
  std::string postLogin(AgentWebSite& site, const std::string& password) {
    return send(site, "/auth/validate", {{"nonce", nonce}, {"username", "velun"}, {"password", password}}).location;
  }
};

class AgentLoginRaceTest : public test::AgentSiteTest {
 protected:
  void SetUp() override {
    AgentSiteTest::SetUp();
    build(true, {{SECTION_REMOTE, KEY_MAX_FAIL_ATTEMPT, "3"}, {SECTION_REMOTE, KEY_LOCK_TIME, "15"}});
    checked = std::make_unique<CheckedSite>(service.get(), agent->settings.get());
  }
  void TearDown() override {
    checked.reset();
    AgentSiteTest::TearDown();
  }
  std::unique_ptr<CheckedSite> checked;
};

// Twenty wrong passwords posted at once, each from its own address: three are checked, the third
// locks the console, and none of the others is judged. A right password posted during the lock
// does not log in.
TEST_F(AgentLoginRaceTest, TwentyWrongPasswordsAtOnceAreCheckedThreeTimesAndLockTheConsole) {
  std::vector<Browser> browsers(20);
  for (std::size_t i = 0; i < browsers.size(); ++i) {
    browsers[i].address = "10.4.0." + std::to_string(i + 1);
    browsers[i].openLoginPage(*checked);
  }
  std::vector<std::string> answers(browsers.size());
  std::latch together(static_cast<std::ptrdiff_t>(browsers.size()));
  std::vector<std::thread> posts;
  for (std::size_t i = 0; i < browsers.size(); ++i) {
    posts.emplace_back([&, i] {
      together.arrive_and_wait();
      answers[i] = browsers[i].postLogin(*checked, "wrong");
    });
  }
  for (std::thread& post : posts) post.join();
  EXPECT_EQ(checked->checks(), 3);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "/auth/login?failed"), 2);
  EXPECT_EQ(stored(SECTION_STATE, KEY_AGENT_LOCKED), "1");
  for (const std::string& answer : answers) {
    EXPECT_TRUE(answer == "/auth/login?failed" || answer == "/auth/login?locked" || answer == "/auth/login?retry")
        << answer;
  }

  Browser owner{"10.4.1.1", {}, {}, {}};
  owner.openLoginPage(*checked, "/auth/login?locked");
  ASSERT_FALSE(owner.nonce.empty());
  EXPECT_EQ(owner.postLogin(*checked, PASSWORD), "/auth/login?locked");
  EXPECT_EQ(checked->checks(), 3);
  EXPECT_EQ(owner.send(*checked, "/status").location, "/auth/login?locked");
}

// A right password waiting for its check while another check locks the console is not judged:
// it neither logs in nor counts, and the console stays locked.
TEST_F(AgentLoginRaceTest, ARightPasswordThatWaitedWhileTheConsoleLockedIsNotJudged) {
  Browser guesser{"10.4.0.1", {}, {}, {}};
  for (int i = 0; i < 2; ++i) {
    guesser.openLoginPage(*checked);
    ASSERT_EQ(guesser.postLogin(*checked, "wrong"), "/auth/login?failed");
  }
  guesser.openLoginPage(*checked);
  Browser owner{"10.4.1.1", {}, {}, {}};
  owner.openLoginPage(*checked);

  checked->holdNextCheck();
  std::string locking;
  std::thread third([&] { locking = guesser.postLogin(*checked, "wrong"); });
  checked->awaitHeldCheck();
  std::string waited;
  std::thread right([&] { waited = owner.postLogin(*checked, PASSWORD); });
  while (checked->loginThrottle().waiting() == 0) std::this_thread::yield();
  checked->releaseHeldCheck();
  third.join();
  right.join();

  EXPECT_EQ(locking, "/auth/login?locked");
  EXPECT_EQ(waited, "/auth/login?locked");
  EXPECT_EQ(checked->checks(), 3) << "the waiting check was not run";
  EXPECT_EQ(stored(SECTION_STATE, KEY_AGENT_LOCKED), "1");
  EXPECT_EQ(owner.send(*checked, "/status").location, "/auth/login?locked");
  // After the lock, the session is not a logged-in one: it is sent to log in.
  now += std::chrono::minutes(16);
  EXPECT_EQ(owner.send(*checked, "/auth/login?locked").location, "/auth/login");
  EXPECT_EQ(owner.send(*checked, "/status").location, "/auth/login");
}

}  // namespace
}  // namespace Velun
