#include "browser_user.h"

#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace Velun::e2e {

namespace {

using namespace std::chrono_literals;

// As long as the one-off checks may take (runProcess's time-out in console_attack.h).
constexpr auto ANSWER_PATIENCE = 180s;

bool appears(const std::filesystem::path& file, std::chrono::seconds patience, const test::ChildProcess& node) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!std::filesystem::exists(file)) {
    if (!node.running() || std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Chromium run by root raises the priority of its own threads (nice -8), so that on a machine the
// tests keep busy its renderers would take the processor ahead of the agent they wait for; an
// operator's browser runs on a machine of its own, or as a user who cannot do that. Run by root,
// it is started without the right to raise a priority, where the machine lets it give that right up
// (a container may withhold the right to drop rights).
const std::vector<std::string> WITHOUT_PRIORITY_RIGHT = {"--bounding-set=-sys_nice", "--inh-caps=-sys_nice"};

bool dropsPriorityRight() {
  static const bool drops = [] {
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) return false;
    std::vector<std::string> check = {"/usr/bin/setpriv"};
    check.insert(check.end(), WITHOUT_PRIORITY_RIGHT.begin(), WITHOUT_PRIORITY_RIGHT.end());
    check.push_back("/bin/true");
    return test::runProcess(check).exitCode == 0;
  }();
  return drops;
}

std::string browserProgram() { return dropsPriorityRight() ? "/usr/bin/setpriv" : "/usr/bin/node"; }

std::vector<std::string> browserArguments(const std::filesystem::path& profile, const std::filesystem::path& work) {
  std::vector<std::string> arguments;
  if (dropsPriorityRight()) {
    arguments = WITHOUT_PRIORITY_RIGHT;
    arguments.push_back("/usr/bin/node");
  }
  arguments.insert(arguments.end(), {std::string(VELUN_TEST_SOURCE_DIR) + "/tests/web/agent/agent_browser_user.js",
                                     profile.string(), work.string()});
  return arguments;
}

}  // namespace

BrowserUser::BrowserUser() : node_(browserProgram(), browserArguments(profile_.path(), work_.path())) {}

BrowserUser::~BrowserUser() {
  // The browser closes itself: killed, its Chromium would outlive it.
  test::writeFile(work_.path() / "stop", "");
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (node_.running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
}

bool BrowserUser::ready(std::chrono::seconds patience) { return appears(work_.path() / "ready", patience, node_); }

test::ProcessResult BrowserUser::logIn(std::uint16_t port, const std::string& password) {
  return ask("login", port, password);
}

test::ProcessResult BrowserUser::postConfiguration(std::uint16_t port, const std::string& password) {
  return ask("post", port, password);
}

test::ProcessResult BrowserUser::ask(const std::string& check, std::uint16_t port, const std::string& password) {
  const std::string n = std::to_string(++asked_);
  // The password is the tests' own and holds no character JSON would escape.
  test::writeFile(work_.path() / (n + ".asking"), "{\"check\": \"" + check + "\", \"url\": \"https://127.0.0.1:" +
                                                    std::to_string(port) + "\", \"password\": \"" + password + "\"}");
  std::filesystem::rename(work_.path() / (n + ".asking"), work_.path() / (n + ".ask"));
  test::ProcessResult result;
  if (!appears(work_.path() / (n + ".json"), ANSWER_PATIENCE, node_)) {
    result.err = node_.running() ? "no answer from the browser in time" : "the browser has ended";
    return result;
  }
  result.exitCode = 0;
  result.out = test::readFile(work_.path() / (n + ".json"));
  return result;
}

}  // namespace Velun::e2e
