// The agent site for the tests: a service double that counts restarts and a site whose status
// page and apply step the test controls.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <tuple>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include "../../settings/agent/agent_settings_test_support.h"
#include "page_nonce.h"
#include "constants/settings_names.h"
#include "platform/common/version.h"
#include "service/agent_service.h"
#include "settings/agent/agent_settings.h"
#include "settings/store/settings_tree.h"
#include "web/agent/agent_web_site.h"
#include "platform/common/password_auth.h"

namespace Velun::test {

using http::server::reply;
using http::server::request;

inline const std::string PASSWORD = "console password";
// 2026-Dec-11 17:51:39 UTC, a Friday.
inline const timing::TimePoint FRIDAY{std::chrono::seconds(1797011499)};

// The service as far as the pages use it: no components run, restarts are counted.
class PageService : public AgentService {
 public:
  explicit PageService(AgentSettings& settings) : AgentService(settings, components()) {}
  void restartCore() override { ++restarts; }
  std::vector<ConfigError> applyRemoteConfiguration(const boost::property_tree::ptree&, const Version&) override {
    return {};
  }
  bool coreExists() override { return false; }
  bool coreAvailable() override { return false; }
  int restarts = 0;

 private:
  static Components components() {
    Components parts;
    parts.remoteWorker = [](RemoteManagedService&, AgentSettings&) { return std::unique_ptr<Thread>(); };
    return parts;
  }
};

class PageSite : public AgentWebSite {
 public:
  PageSite(PageService* service, AgentSettings* settings) : AgentWebSite(service, settings, "Windows") {}
  void statusPage(const request&, reply& rep, SessionPtr session) override {
    rep.content = renderPage("<p>status of the agent</p>", session, scripts);
  }
  void applyConfiguration() override {
    ++applied;
    AgentWebSite::applyConfiguration();
    if (!applyError.empty()) throw std::runtime_error(applyError);
    getService()->restartCore();
  }
  int applied = 0;
  std::string applyError;
  std::string scripts;
};

// A client of the site: keeps its cookie like a browser and serves each request at the test's time.
class AgentSiteTest : public ::testing::Test {
 public:
  using Rows = std::vector<std::tuple<std::string, std::string, std::string>>;

 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    timing::setNowSource([this] { return now; });
  }
  void TearDown() override {
    site.reset();
    service.reset();
    timing::setNowSource({});
    unsetenv("TZ");
    tzset();
  }
  // The settings, the service and the site; with a console password when asked.
  void build(bool password, const Rows& rows = {}) {
    boost::property_tree::ptree tree;
    for (const auto& [section, key, value] : rows) tree.put(settingsPath(makeSettingsPath(section, key)), value);
    if (password) {
      static const std::string record = PasswordAuth(PASSWORD).toString();
      tree.put(settingsPath(makeSettingsPath(SECTION_REMOTE, KEY_ACCESS_KEY)), "1");
      tree.put(settingsPath(makeSettingsPath(SECTION_REMOTE, KEY_ACCESS_KEY_AUTH)), record);
    }
    tree.put(settingsPath(makeSettingsPath("Network", "SyslogPriority")), "5");
    agent = std::make_unique<test::WindowsAgent>(tree);
    ASSERT_TRUE(agent->load());
    // State values are the agent's own: written through the store, as the agent writes them.
    for (const auto& [section, key, value] : rows) {
      if (section == SECTION_STATE) agent->settings->setString(section, key, value);
    }
    service = std::make_unique<PageService>(*agent->settings);
    site = std::make_unique<PageSite>(service.get(), agent->settings.get());
  }
  reply get(const std::string& target, std::int32_t method = request::GET,
            std::vector<std::pair<std::string, std::string>> body = {}) {
    request req;
    req.method = method;
    req.uri = target;
    const auto question = target.find('?');
    req.path = target.substr(0, question);
    req.query = question == std::string::npos ? "" : target.substr(question + 1);
    req.remoteAddress = address;
    if (!cookie.empty()) req.cookies["Windows"] = cookie;
    if (!loginCookie.empty() && req.path.rfind("/auth", 0) == 0) req.cookies["Windows_Login"] = loginCookie;
    if (method == request::POST) {
      req.contentType = "application/x-www-form-urlencoded";
      req.postParameters = std::move(body);
    }
    reply rep;
    (served != nullptr ? served : site.get())->handleRequest(req, rep);
    for (const auto& c : rep.cookies) {
      if (c.name == "Windows") cookie = c.value;
      if (c.name == "Windows_Login") loginCookie = c.value;
    }
    return rep;
  }
  std::string location(const reply& rep) const { return rep.status == 302 ? rep.location : "<" + std::to_string(rep.status) + ">"; }
  // The nonce of the login page the client was shown last.
  std::string loginNonce(const std::string& target = "/auth/login") { return loginPageNonce(get(target).content); }
  reply login(const std::string& user, const std::string& password) {
    const std::string nonce = loginNonce();
    return get("/auth/validate", request::POST, {{"nonce", nonce}, {"username", user}, {"password", password}});
  }
  // The nonce of a form page's form ("" when the page has none).
  static std::string formNonce(const std::string& page) { return formPageNonce(page); }
  // Shows the form page, then posts the values with the page's nonce, as a browser does.
  reply postForm(const std::string& path, std::vector<std::pair<std::string, std::string>> body) {
    body.emplace_back("nonce", formNonce(get(path).content));
    return get(path, request::POST, std::move(body));
  }
  std::string stored(const std::string& section, const std::string& key) const {
    return test::treeValue(agent->lr.tree(), section, key);
  }

  timing::TimePoint now = FRIDAY;
  // The client's address and its cookies: the session's, and the login page's for the login paths
  // (empty once the console expired it).
  std::string address = "127.0.0.1";
  std::string cookie;
  std::string loginCookie;
  std::unique_ptr<test::WindowsAgent> agent;
  std::unique_ptr<PageService> service;
  std::unique_ptr<PageSite> site;
  // The site the client talks to, when a test serves another site than the fixture's own.
  AgentWebSite* served = nullptr;
};

}  // namespace Velun::test
