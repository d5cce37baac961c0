// The console client's worker: its thread body, the console list, the request queue and its
// timers, URLs, credentials and the certificate check.
#include "remote/remote_handler.h"

#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <random>
#include <sstream>

#include <boost/asio/post.hpp>
#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>

#include "remote/curl/curl_library.h"
#include "platform/certificate_store.h"
#include "platform/system.h"
#include "remote/json_reply.h"
#include "remote/log_channels.h"
#include "remote/log_text.h"
#include "remote/remote_handler_transport.h"
#include "base/logging.h"
#include "base/timing.h"
#include "settings/store/formatter.h"
#include "settings/validators/guid_validator.h"
#include "platform/common/validation_exception.h"

namespace Velun {

namespace {

// Long enough for any interval a console may name; keeps the arithmetic of due times in range.
constexpr std::int64_t MAX_DELAY_SECONDS = 366LL * 24 * 3600;

// Applies the same scaling as the request timers, so that transfer limits and queue delays keep
// their proportion to each other.
std::chrono::milliseconds scaledMillis(std::chrono::milliseconds production) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(timing::scaled(production));
}

std::string utcText(timing::TimePoint time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(time));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

}  // namespace

RemoteHandler::RemoteHandler() : transport_(std::make_unique<Transport>()) {}

RemoteHandler::~RemoteHandler() {
  // The worker must be gone before the transport it runs on.
  if (isRunning()) stop();
}

Curl::Easy& RemoteHandler::request() {
  if (transport_->easy) return *transport_->easy;
  transport_->multi = std::make_unique<Curl::Multi>(transport_->io);
  auto easy = std::make_unique<Curl::Easy>(*transport_->multi);
  CURL* handle = easy->handle();
  const auto& curl = curlLibrary();
  // libcurl reads these options as variadic arguments of type long, hence the casts. The total
  // limit of 35 s leaves 5 s for the exchange itself after the slowest permitted connect of 30 s,
  // before scaling.
  curl.easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(scaledMillis(std::chrono::milliseconds(35000)).count()));
  curl.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(scaledMillis(std::chrono::milliseconds(30000)).count()));
  // Installed once, so that no request of the client ever goes out without the check.
  easy->setVerifyCallback([this](X509_STORE_CTX* context) { return verifyServerCertificate(context); });
  // Stored last: if a step above throws, easy stays empty and the next call builds the pair again
  // instead of using a handle without its certificate check.
  transport_->easy = std::move(easy);
  return *transport_->easy;
}

bool RemoteHandler::transferInFlight() const { return transport_->easy && transport_->easy->isBusy(); }

// ---- Thread ----------------------------------------------------------------------------------

void RemoteHandler::run() {
  VELUN_LOG(REMOTE_CHANNEL, debug) << "Thread Started...";
  setMasterConfigError(statusHtml("Pending..."));
  remoteToken_ = getRemoteToken();
  // The token becomes part of request URLs unescaped, so an unsuitable one is dropped here. Only
  // the member is cleared; the stored setting is not touched by this step.
  if (!isUrlSafeToken(remoteToken_)) {
    VELUN_LOG(REMOTE_CHANNEL, error) << "The stored console token holds characters outside the URL-safe set; connecting afresh";
    remoteToken_.clear();
  }
  VELUN_LOG(REMOTE_CHANNEL, trace) << "Remote Token: " << (remoteToken_.empty() ? "(none)" : REDACTED);
  VELUN_LOG(REMOTE_CHANNEL, trace) << "Local Token: " << REDACTED;
  while (isRunning()) {
    // Each cycle starts from the console list as the settings give it, with nothing left over
    // from the previous cycle that could start a second chain of requests.
    consoles_.clear();
    cancelRequestTimers();
    dropQueuedRequests();
    for (const auto& console : getRemoteServers()) {
      if (console.unavailableReason.empty()) {
        consoles_.push_back(console);
      } else {
        VELUN_LOG(REMOTE_CHANNEL, warning) << "Console " << console.host << ":" << console.port
                                    << " not used: " << console.unavailableReason;
      }
    }
    // Gives the context its first work, either a posted RequestAPIVersion or a wake-up timer.
    // Without any, io.run() would return at once and this loop would spin.
    connectNextServer();
    if (!runContext() && isRunning()) {
      // A failure that repeats at once must not turn the loop into a spin.
      cancelRequestTimers();
      queueRequest(Request::WAKE_UP, [this] { wakeUp(); }, 30);
      runContext();
    }
  }
  stopTransfers();
  VELUN_LOG(REMOTE_CHANNEL, debug) << "Thread Stopped";
}

bool RemoteHandler::runContext() {
  auto& io = transport_->io;
  // A context that was stopped or ran out of work stays in the stopped state, and run() would then
  // return immediately; each cycle therefore needs the restart.
  io.restart();
  // A stop that came before the restart has already been undone by it.
  if (!isRunning()) return true;
  try {
    io.run();
    return true;
  } catch (const std::exception& error) {
    VELUN_LOG("---", error) << "RemoteHandler: Input/output service failure: " << error.what();
    return false;
  }
}

void RemoteHandler::onStop() {
  VELUN_LOG(REMOTE_CHANNEL, debug) << "Shutdown request received";
  // io_context::stop may be called from any thread. It makes io.run() return without working off
  // what is still queued; stopTransfers deals with that remainder.
  transport_->io.stop();
}

void RemoteHandler::connectNextServer() {
  if (!isRunning()) return;
  if (consoles_.empty()) {
    sleepWithoutConsole();
    return;
  }
  // The console moves from the list to current_, from which URLs, credentials and the certificate
  // check take their data. Each entry is thus tried once per cycle, and when the list is used up
  // the worker sleeps.
  current_ = consoles_.front();
  consoles_.erase(consoles_.begin());
  // Posted instead of called, so the request starts inside io.run(), where runContext catches its
  // exceptions, and after the handler that asked for the next console has returned.
  boost::asio::post(transport_->io, [this] { RequestAPIVersion(); });
}

void RemoteHandler::sleepWithoutConsole() {
  VELUN_LOG(REMOTE_CHANNEL, debug) << "No Remote Set/Available, sleeping";
  queueRequest(Request::WAKE_UP, [this] { wakeUp(); }, 300);
}

// Needs no action of its own: once this timer has fired and no other work remains, io.run()
// returns and the loop in run() reads the console list again.
void RemoteHandler::wakeUp() { VELUN_LOG(REMOTE_CHANNEL, debug) << "Thread woke up"; }

// ---- Request queue ---------------------------------------------------------------------------

void RemoteHandler::queueRequest(std::int32_t type, std::function<void()> action, std::int64_t delaySeconds) {
  if (!isRunning()) return;
  VELUN_LOG(REMOTE_CHANNEL, trace) << "Queuing Retry in " << delaySeconds << " seconds";
  // Converting a huge number of seconds to a finer clock unit would overflow. A delay of
  // 1000000000000, for example, becomes 31622400, which is 366 days. A negative delay gives a due
  // time in the past and so runs as soon as possible.
  delaySeconds = std::clamp<std::int64_t>(delaySeconds, -MAX_DELAY_SECONDS, MAX_DELAY_SECONDS);
  auto entry = std::make_shared<Request>();
  entry->type = type;
  entry->action = std::move(action);
  entry->due = timing::now() + timing::scaled(std::chrono::seconds(delaySeconds));
  queue_.insert(entry);
  scheduleNextRequest();
}

void RemoteHandler::scheduleNextRequest() {
  if (!isRunning()) return;
  if (queue_.empty()) {
    VELUN_LOG(REMOTE_CHANNEL, error) << "No request queued";
    return;
  }
  // Takes the entry that RequestOrder puts first and moves it from the queue to a timer; from then
  // on the timer's handler holds the only copy of the action that will run.
  const std::shared_ptr<Request> next = *queue_.begin();
  queue_.erase(queue_.begin());
  VELUN_LOG(REMOTE_CHANNEL, trace) << "scheduleNextRequest: requestType " << next->type << " to run at (UTC) "
                            << utcText(next->due);
  // Timers are kept per request type. Setting the expiry cancels a wait still pending on the same
  // timer, so a newer request replaces an older one of its type and leaves other types alone.
  auto& timer = transport_->timer(next->type);
  const auto wait = next->due - timing::now();
  // The remaining time is handed over as a steady-clock duration, so a later change of the system
  // time does not shift the request. An overdue request gets zero, yet still runs from the context
  // and not inside this call.
  timer.expires_after(wait.count() > 0 ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait)
                                       : std::chrono::steady_clock::duration::zero());
  timer.async_wait([this, type = next->type, action = next->action](const boost::system::error_code& error) {
    // A cancelled or replaced wait still completes, but with an error; the test keeps its action
    // from running.
    if (!error) onRequestTimer(type, action);
  });
}

void RemoteHandler::onRequestTimer(std::int32_t type, std::function<void()> action) {
  if (!isRunning()) return;
  if (transferInFlight()) {
    VELUN_LOG(REMOTE_CHANNEL, trace) << "Request type " << type << " waits for the transfer in flight";
    // The single request object is busy, so the action is parked. One slot per type means that a
    // second request of the same type overwrites the first.
    deferred_[type] = std::move(action);
    return;
  }
  action();
}

void RemoteHandler::runDeferred() {
  // An action that starts a transfer ends the loop; the actions left over get their turn when that
  // transfer completes, since perform calls this again. The lowest type number goes first.
  while (isRunning() && !transferInFlight() && !deferred_.empty()) {
    auto action = std::move(deferred_.begin()->second);
    // Removed before it runs, so that the action may itself change deferred_ without disturbing
    // this loop.
    deferred_.erase(deferred_.begin());
    action();
  }
}

void RemoteHandler::dropQueuedRequests() {
  queue_.clear();
  deferred_.clear();
}

void RemoteHandler::cancelRequestTimers() {
  // Cancelling only queues the completions with an error; they are delivered when the context next
  // runs.
  for (auto& [type, timer] : transport_->timers) timer->cancel();
}

// Winds the worker down once the loop in run() has ended. The order matters: timers and transfers
// are cancelled first, then the lists are emptied, and only then are the cancelled handlers run
// off.
void RemoteHandler::stopTransfers() {
  cancelRequestTimers();
  if (transport_->easy) {
    transport_->easy->cancel();
    // multi exists whenever easy does, because request() creates it first, so the one test covers
    // both.
    transport_->multi->stop();
  }
  consoles_.clear();
  dropQueuedRequests();
  // The cancelled handlers run now, while the running flag is clear, so they do nothing; a
  // later start of the worker finds no stale completion waiting.
  transport_->io.restart();
  // poll() runs the handlers that are ready and returns without waiting for more, so it cannot
  // hold up the stop.
  transport_->io.poll();
  onTransfersStopped();
}

void RemoteHandler::perform(void (RemoteHandler::*handler)(const boost::system::error_code&)) {
  perform([this, handler](const boost::system::error_code& error) { (this->*handler)(error); });
}

void RemoteHandler::perform(std::function<void(const boost::system::error_code&)> handler) {
  request().perform([this, handler = std::move(handler)](const boost::system::error_code& error) {
    // The handler goes first because it usually names the next step. If it starts another
    // transfer, runDeferred finds the object busy and the parked requests wait for that one too.
    handler(error);
    runDeferred();
  });
}

// ---- URLs, credentials, certificates ---------------------------------------------------------

std::string RemoteHandler::makeServerUrl(const std::string& path) const {
  return "https://" + current_.host + ":" + std::to_string(current_.port) + path;
}

std::string RemoteHandler::makeTokenUrl(const std::string& path, const std::string& segment) const {
  std::string url = makeServerUrl("/api/v1/" + remoteToken_);
  // An empty segment is left out together with its slash. Token "T", segment "S" and path "/p"
  // give "/api/v1/T/S/p"; without the segment the result is "/api/v1/T/p".
  if (!segment.empty()) url += "/" + segment;
  return url + path;
}

std::string RemoteHandler::makeAgentsUrl(const std::string& resource, const std::string& localToken) const {
  std::string url = makeServerUrl("/api/v1/" + remoteToken_);
  if (!localToken.empty()) url += "/" + localToken + "/" + resource;
  return url;
}

std::string RemoteHandler::makeAgentUrl(const std::string& path, const std::string& resource,
                                        const std::string& localToken, const std::string& agentId) const {
  std::string url = makeServerUrl("/api/v1/" + remoteToken_);
  // The three parts go in together or not at all, since a gap would shift the later parts to
  // another position. Token "T", local token "L", resource "R", id "7" and path "/p" give
  // "/api/v1/T/L/R/7/p"; with an empty id only "/api/v1/T/p" remains.
  if (!resource.empty() && !localToken.empty() && !agentId.empty()) {
    url += "/" + localToken + "/" + resource + "/" + agentId;
  }
  return url + path;
}

// The handle keeps its credentials from one transfer to the next, so this must run again after
// connectNextServer has changed current_. libcurl copies the strings, so the key need not outlive
// the call.
void RemoteHandler::setAuthentication() {
  CURL* handle = request().handle();
  const auto& curl = curlLibrary();
  curl.easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl.easy_setopt(handle, CURLOPT_USERNAME, "Velun");
  curl.easy_setopt(handle, CURLOPT_PASSWORD, current_.consoleKey.c_str());
}

bool RemoteHandler::verifyServerCertificate(X509_STORE_CTX* context) {
  // A handshake without a server certificate is refused even when the strict check is switched
  // off.
  if (X509_STORE_CTX_get0_cert(context) == nullptr) return false;
  if (!isCertificateCheckStrict()) {
    VELUN_LOG(REMOTE_CHANNEL, trace) << "Accepting the console's certificate unchecked (ANY set)";
    return true;
  }
  const bool accepted = System::instance().getCertificateStore().validate(false, context, current_.host);
  if (!accepted) VELUN_LOG(REMOTE_CHANNEL, error) << "The certificate of console " << current_.host << " was refused";
  return accepted;
}

// An empty token passes, which run() relies on: it stands for "no token yet" and must not be
// logged as a bad one.
bool RemoteHandler::isUrlSafeToken(const std::string& token) {
  if (token.size() > 512) return false;
  return std::all_of(token.begin(), token.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
  });
}

// ---- Helpers ---------------------------------------------------------------------------------

bool RemoteHandler::isValidUuid(const std::string& text) {
  GUIDValidator validator;
  validator.setValue(text);
  try {
    validator.validate();
    return true;
  } catch (const ValidationException& error) {
    // Only a ValidationException counts as "not a UUID"; other exceptions reach the caller.
    VELUN_LOG(REMOTE_CHANNEL, trace) << "Invalid uuid received: " << boundedText(text) << ", exception: " << error.what();
    return false;
  }
}

bool RemoteHandler::isValidConfigGroupName(const std::string& text) {
  if (text.empty()) {
    VELUN_LOG("---", error) << "isValidConfigGroupName: group name is empty";
    return false;
  }
  if (text.size() > 255) {
    VELUN_LOG("---", error) << "isValidConfigGroupName: group name cannot be more than 255 characters";
    return false;
  }
  for (const unsigned char c : text) {
    const bool permitted = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == '.' || c == ' ';
    if (!permitted) {
      VELUN_LOG("---", error) << "isValidConfigGroupName: invalid config group name : " << boundedText(text)
                              << " : permitted characters are A-Z a-z 0-9 _ -";
      return false;
    }
  }
  return true;
}

std::string RemoteHandler::statusHtml(const std::string& text) {
  // An empty text means that there is no error to show.
  if (text.empty()) return "<p style=\"color:green;\">ACTIVE</p>";
  return "<p style=\"color:red;\">" + text + "</p>";
}

std::int64_t RemoteHandler::jitterInterval(std::uint64_t seconds) {
  // Intervals beyond the signed 32-bit range are clamped so the bounds stay in range.
  const std::int64_t n = static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, 0x7fffffff));
  const std::int64_t half = n / 2;
  std::random_device device;
  std::mt19937 generator(device());
  // Draws evenly from about half to one and a half times the interval, both ends included: 60
  // gives 30 to 90, 5 gives 3 to 7, while 0 and 1 come back unchanged. The largest bound,
  // 3221225470, needs the 64-bit type.
  std::uniform_int_distribution<std::int64_t> draw(n - half, n + half);
  return draw(generator);
}

std::string RemoteHandler::localTimeText(std::int64_t secondsSinceEpoch) {
  const std::time_t seconds = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char text[25];
  // Uses the host's time zone and puts the day first, unlike utcText. The result has 19 characters
  // for a four-digit year, which fits the buffer with its terminator.
  std::strftime(text, sizeof text, "%d-%m-%Y %H:%M:%S", &parts);
  return text;
}

bool RemoteHandler::checkMasterConfigVersion(const std::string& text) {
  if (Version(text) == Version(0, 0, 0)) throw ValidationException("invalid version for MasterConfig");
  return true;
}

std::string RemoteHandler::getIpAddressesJson() {
  boost::property_tree::ptree list;
  for (const auto& address : System::instance().getIpAddresses(true)) {
    boost::property_tree::ptree element;
    element.put_value(address.to_string());
    // Children with empty keys are how a property tree represents a JSON array; a named key would
    // turn the list into an object.
    list.push_back({"", element});
  }
  try {
    return treeToJson(list);
  } catch (const boost::property_tree::json_parser::json_parser_error& error) {
    throw FormatterException(std::string("JSONFormatter: write: Failed to write json: ") + error.what());
  }
}

}  // namespace Velun
