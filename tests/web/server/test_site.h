// A small console site for the tests: login, a form page with every kind of control, logout, a
// page that throws and a static page, built on the framework as the agent's pages will be.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/common/password_auth.h"
#include "web/server/web_site.h"

namespace Velun::test {

class TestSite : public WebSite {
 public:
  static constexpr const char* PASSWORD = "correct horse battery";

  TestSite();

  // What the form page saved last.
  struct Saved {
    std::string name;
    std::string level;
    int enabled = 0;
    std::string tree;
    std::string secret = "stored secret";
    int saves = 0;
  };
  Saved saved();

 private:
  void loginPage(const http::server::request& req, http::server::reply& rep, const SessionPtr& session);
  void formPage(const http::server::request& req, http::server::reply& rep, const SessionPtr& session);
  void logoutPage(const http::server::request& req, http::server::reply& rep, const SessionPtr& session);
  bool checkLogin(const http::server::request& req, http::server::reply& rep, const SessionPtr& session);
  std::string frame(const std::string& title, const std::string& content, const SessionPtr& session);

  PasswordAuth password_;
  std::mutex mutex_;
  Saved saved_;
};

}  // namespace Velun::test
