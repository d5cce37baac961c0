// The requests of the console client's cycle (interface version, connect, reconnect, ping,
// register) and the handling of their replies.
#include <boost/date_time/posix_time/posix_time_duration.hpp>
#include <boost/date_time/posix_time/time_parsers.hpp>
#include <boost/property_tree/ptree.hpp>

#include "remote/curl/easy.h"
#include "remote/log_channels.h"
#include "remote/log_text.h"
#include "remote/remote_handler.h"
#include "remote/reply_reading.h"
#include "base/logging.h"

namespace Velun {

namespace pt = boost::property_tree;

namespace {

// The values follow the member order of ReplyTexts. The separator stands between status and body:
// a 500 with the body "busy" logs "got:500:busy" here, but "got: 500 : busy" with registerTexts,
// whose prefix and separator carry spaces.
ReplyTexts connectTexts() {
  return {"ConnectResult: response received", Severity::trace, "Connect: Failed to connect to remote server: ",
          "Connect: Failed https request from remote server, got:", ":", Severity::debug,
          "Connect: Failed reading response from remote server: "};
}

ReplyTexts reconnectTexts() {
  return {"ReconnectResult: received response", Severity::trace, "ReConnect: Failed to connect to VDQ: ",
          "ReConnect: Failed https request from remote server, got:", ":", Severity::debug,
          "ReConnect: Failed reading response from remote server: "};
}

ReplyTexts pingTexts() {
  return {"PingResult: response received", Severity::trace, "Ping: Failed to connect to remote server: ",
          "Ping: Failed https request from remote server, got:", ":", Severity::debug,
          "Ping: Failed reading response from remote server"};
}

// Wrong credentials are logged as an error here, whereas connect, reconnect and ping log them at
// debug.
ReplyTexts registerTexts() {
  return {"Register: response received", Severity::debug, "Register: Failed to connect to remote server: ",
          "Register: Failed https request from remote server, got: ", " : ", Severity::error,
          "Register: Failed reading response from remote server: "};
}

}  // namespace

// ---- Requests --------------------------------------------------------------------------------

void RemoteHandler::RequestAPIVersion() {
  // A new cycle starts here, so requests still queued from the last one must not fire into it.
  // RequestConnect and RequestReconnect do the same.
  dropQueuedRequests();
  const std::string url = makeServerUrl("/api/version");
  request().renewHandle();
  // Set after renewHandle, like the URL, so that it applies to the handle that makes this
  // transfer.
  setAuthentication();
  request().setUrl(url);
  VELUN_LOG(REMOTE_CHANNEL, debug) << "API: Finding out Remote APIVersion: " << url;
  perform(&RemoteHandler::handleAPIResult);
}

void RemoteHandler::RequestConnect() {
  dropQueuedRequests();
  const std::string url = makeServerUrl("/api/v1/connect");
  const std::string body = getAgentHeaderJson();
  VELUN_LOG(REMOTE_CHANNEL, debug) << "Connect: " << url << redactJsonBody(body);
  request().renewHandle();
  setAuthentication();
  request().setJsonRequest(body, "GET");
  request().setUrl(url);
  perform(&RemoteHandler::ConnectResult);
}

// Resumes with the remote token already held. The token is part of the URL, so it is redacted from
// the log along with the body.
void RemoteHandler::RequestReconnect() {
  dropQueuedRequests();
  const std::string url = makeTokenUrl("/reconnect", "");
  const std::string body = getAgentHeaderJson();
  VELUN_LOG(REMOTE_CHANNEL, debug) << "Reconnect: " << redactTokens(url, {&remoteToken_}) << redactJsonBody(body);
  request().renewHandle();
  setAuthentication();
  request().setJsonRequest(body, "GET");
  request().setUrl(url);
  perform(&RemoteHandler::ReconnectResult);
}

// Leaves the queued requests alone, unlike the connecting requests: a configuration pull or
// registration may be waiting on its own timer and has to survive the ping.
void RemoteHandler::RequestPing() {
  const std::string local = getLocalToken();
  const std::string url = makeTokenUrl("/ping", local);
  VELUN_LOG(REMOTE_CHANNEL, debug) << "Ping: " << redactTokens(url, {&remoteToken_, &local});
  request().renewHandle();
  setAuthentication();
  request().setUrl(url);
  perform(&RemoteHandler::PingResult);
}

// Announces the agent with its header as the body. Unlike the connecting requests and the ping, it
// makes no call to setAuthentication; its URL carries the tokens. RegisterResult expects 201, not
// 200.
void RemoteHandler::RequestRegister() {
  const std::string local = getLocalToken();
  const std::string url = makeAgentsUrl(getAgentsPathSegment(), local);
  const std::string body = getAgentHeaderJson();
  VELUN_LOG(REMOTE_CHANNEL, debug) << "RequestRegister: " << redactTokens(url, {&remoteToken_, &local});
  request().renewHandle();
  request().setJsonRequest(body, "POST");
  request().addHeader("Content-Type", "application/json");
  request().setUrl(url);
  perform(&RemoteHandler::RegisterResult);
}

// ---- Replies ---------------------------------------------------------------------------------

void RemoteHandler::handleAPIResult(const boost::system::error_code& error) {
  // During shutdown no handler may start or queue another request, so each one returns before
  // touching the reply.
  if (!isRunning()) return;
  const ReplyTexts texts{"handleAPIResult: response received", Severity::trace,
                         "API: Failed to connect to VDQ: " + current_.host + ":" + std::to_string(current_.port) + " : ",
                         "API: Failed https request from VDQ, got:", ":", Severity::debug,
                         "API: Failed reading response from VDQ: "};
  pt::ptree reply;
  if (readReply(texts, error, request(), 200, reply)) {
    try {
      if (reply.get<std::string>("status") != "success") {
        VELUN_LOG(REMOTE_CHANNEL, trace) << "API: Failed reading API packet from VDQ";
      } else {
        // The console names a single number, taken as the major part: 1 becomes 1.0.0.
        // ConfigResult later passes this version on with the configuration it applies.
        apiVersion_ = Version(reply.get<std::uint32_t>("data.version"), 0, 0);
        VELUN_LOG(REMOTE_CHANNEL, trace) << "VDQ API Version is: " << apiVersion_.toString();
        // A token from an earlier session is tried first; if that fails, ReconnectResult falls
        // back to a plain connect.
        if (hasRemoteToken()) {
          RequestReconnect();
        } else {
          RequestConnect();
        }
        return;
      }
    } catch (const pt::ptree_error& failure) {
      VELUN_LOG(REMOTE_CHANNEL, error) << texts.failedReading << failure.what();
    }
  }
  // Reached by each failure above: no transfer, a wrong status, an unreadable body or a missing
  // member. The success path has returned by then.
  connectNextServer();
}

void RemoteHandler::acceptRemoteToken(const std::string& token) {
  // Thrown as a property tree error so that takeToken handles a bad token like a missing member.
  // The check precedes the assignment, so a refused token leaves the current one in place.
  if (!isUrlSafeToken(token)) throw pt::ptree_bad_data("the token holds characters outside the URL-safe set", 0);
  remoteToken_ = token;
  setRemoteToken(remoteToken_);
}

// Shared by connect and reconnect, whose replies differ just in their log texts. True means the
// token is stored and the ping is already under way, so the caller must queue nothing; false
// leaves the choice of fallback to the caller. A null accepted text logs nothing.
bool RemoteHandler::takeToken(const ReplyTexts& texts, const boost::system::error_code& error, const char* refused,
                              bool refusedAtError, const char* accepted) {
  pt::ptree reply;
  if (!readReply(texts, error, request(), 200, reply)) return false;
  try {
    if (reply.get<std::string>("status") != "success") {
      VELUN_LOG_AT(REMOTE_CHANNEL, refusedAtError ? Severity::error : Severity::trace) << refused;
      return false;
    }
    if (accepted != nullptr) VELUN_LOG(REMOTE_CHANNEL, trace) << accepted;
    acceptRemoteToken(reply.get<std::string>("data.token"));
  } catch (const pt::ptree_error& failure) {
    VELUN_LOG(REMOTE_CHANNEL, error) << texts.failedReading << failure.what();
    return false;
  }
  // Must follow acceptRemoteToken, since the ping URL is built with the remote token.
  RequestPing();
  return true;
}

void RemoteHandler::ConnectResult(const boost::system::error_code& error) {
  if (!isRunning()) return;
  if (takeToken(connectTexts(), error, "Connect: Failed request to remote server", true, nullptr)) return;
  // Goes back to the version request, which moves on to another server if this one does not answer
  // properly.
  queueRequest(Request::API_VERSION, [this] { RequestAPIVersion(); }, 30);
}

void RemoteHandler::ReconnectResult(const boost::system::error_code& error) {
  if (!isRunning()) return;
  if (takeToken(reconnectTexts(), error, "ReConnect: Failed reconnecting to remote server, trying straight connect",
                false, "ReconnectResult: received success response")) {
    return;
  }
  // One step down from reconnect: a connect asks for a fresh token instead of resuming with the
  // old one.
  queueRequest(Request::CONNECT, [this] { RequestConnect(); }, 30);
}

// Keeps the session going. The action "none" pulls the configuration or registers, and queues the
// next ping; "upgrade" hands over to startUpgrade and queues no ping. Anything else, including a
// failed transfer or an unreadable interval, falls through to the reconnect at the end.
void RemoteHandler::PingResult(const boost::system::error_code& error) {
  if (!isRunning()) return;
  const ReplyTexts texts = pingTexts();
  pt::ptree reply;
  if (readReply(texts, error, request(), 200, reply)) {
    try {
      if (reply.get<std::string>("status") != "success") {
        VELUN_LOG(REMOTE_CHANNEL, error) << "Ping: Failed request to remote server";
      } else {
        const std::string action = reply.get<std::string>("data.actionRequired");
        const std::string nextPing = reply.get<std::string>("data.nextPing");
        std::int64_t seconds = 0;
        bool understood = true;
        try {
          // Reads a text of the form hours:minutes:seconds: "00:05:00" gives 300. Fractions are
          // dropped, so "00:00:00.5" gives 0, which atLeastOneSecond raises to 1.
          seconds = boost::posix_time::duration_from_string(nextPing).total_seconds();
        } catch (const std::exception& failure) {
          VELUN_LOG(REMOTE_CHANNEL, error) << "Ping: Failed understanding response from remote server" << failure.what();
          // Without a usable interval the action is not carried out either, and the agent
          // reconnects.
          understood = false;
        }
        if (understood) {
          seconds = atLeastOneSecond(seconds, nextPing);
          VELUN_LOG(REMOTE_CHANNEL, trace) << "Ping: Next Check in:" << seconds << " seconds";
          VELUN_LOG(REMOTE_CHANNEL, trace) << "Ping: Action:" << boundedText(action);
          if (action == "none") {
            // The agent id is part of the configuration URL, so an agent without a valid one has
            // to register first.
            if (isValidUuid(getAgentId())) {
              VELUN_LOG(REMOTE_CHANNEL, trace) << "PingResult: valid agent id, requesting configs";
              RequestConfig();
            } else {
              VELUN_LOG(REMOTE_CHANNEL, trace) << "PingResult: invalid agent id, requesting register";
              RequestRegister();
            }
            VELUN_LOG(REMOTE_CHANNEL, trace) << "PingResult: requesting ping again";
            queueRequest(Request::PING, [this] { RequestPing(); }, seconds);
            return;
          }
          if (action == "upgrade") {
            VELUN_LOG(REMOTE_CHANNEL, trace) << "PingResult: requesting upgrade";
            // The version is read just for this action. If it is missing, the throw skips the
            // return and the agent reconnects.
            startUpgrade(reply.get<std::string>("data.version"));
            return;
          }
          VELUN_LOG(REMOTE_CHANNEL, error) << "Ping: Unknown Action requested: " << boundedText(action);
        }
      }
    } catch (const pt::ptree_error& failure) {
      VELUN_LOG(REMOTE_CHANNEL, error) << texts.failedReading << failure.what();
    }
  }
  queueRequest(Request::RECONNECT, [this] { RequestReconnect(); }, 30);
}

// Puts a floor of one second under the ping interval: 0 and -10 become 1, while 45 stays 45.
std::int64_t RemoteHandler::atLeastOneSecond(std::int64_t seconds, const std::string& interval) {
  if (seconds >= 1) return seconds;
  // Each ping that finds nothing to do also pulls the configuration: without a floor a console
  // naming no interval would have both sent as fast as the transfers go.
  if (!shortPingIntervalLogged_) {
    // Keeps the warning to one per client object; otherwise a console that names such an interval
    // would have it logged at each ping.
    shortPingIntervalLogged_ = true;
    VELUN_LOG(REMOTE_CHANNEL, warning) << "Ping: the console asks for the next ping after " << boundedText(interval, 64)
                                       << "; the agent pings at most once a second";
  }
  return 1;
}

void RemoteHandler::RegisterResult(const boost::system::error_code& error) {
  if (!isRunning()) return;
  const ReplyTexts texts = registerTexts();
  const int status = error ? 0 : request().getResponseCode();
  pt::ptree reply;
  bool readable = false;
  // These refusals get a fixed text without the reply's body. The line that readReply would write
  // on arrival is therefore logged here.
  if (!error && (status == 400 || status == 406 || status == 409)) {
    VELUN_LOG(REMOTE_CHANNEL, debug) << texts.received;
    if (status == 400) VELUN_LOG(REMOTE_CHANNEL, error) << texts.failedRequest << "400 : Bad Request";
    if (status == 406) VELUN_LOG(REMOTE_CHANNEL, error) << texts.failedRequest << "406 : Not acceptable";
    if (status == 409) {
      VELUN_LOG(REMOTE_CHANNEL, warning) << texts.failedRequest << "409 : Service Unavailable : remote config is disabled in VDQ";
    }
  } else {
    readable = readReply(texts, error, request(), 201, reply);
  }
  if (readable) {
    const std::string body = boundedText(request().getResponseBody());
    VELUN_LOG(REMOTE_CHANNEL, info) << "Register: Received response : " << body;
    try {
      const std::string agentId = reply.get<std::string>("agentID");
      const std::string groupId = reply.get<std::string>("configGroupID");
      const std::string groupName = reply.get<std::string>("configGroupName");
      const std::string masterId = reply.get<std::string>("masterConfigID");
      // All four values are checked before the first is stored, so a partly valid reply can't mix
      // new ids with old ones.
      if (isValidUuid(agentId) && isValidUuid(groupId) && isValidConfigGroupName(groupName) && isValidUuid(masterId)) {
        setAgentId(agentId);
        setConfigGroupId(groupId);
        setConfigGroupName(groupName);
        setMasterConfigId(masterId);
        saveSettings();
        VELUN_LOG(REMOTE_CHANNEL, info) << "Register: Successfully registered the local client with the Server";
        VELUN_LOG(REMOTE_CHANNEL, info) << "Register: done, requesting configs";
        // The return matters: without it the success path would also queue another registration.
        queueRequest(Request::CONFIG, [this] { RequestConfig(); }, 5);
        return;
      }
      VELUN_LOG(REMOTE_CHANNEL, error) << "Register: Received invalid response, will retry to register : " << body;
    } catch (const pt::ptree_error& failure) {
      VELUN_LOG(REMOTE_CHANNEL, error) << texts.failedReading << failure.what();
    }
  }
  VELUN_LOG(REMOTE_CHANNEL, info) << "Register: failed, retrying";
  // The wait is 40 minutes, but a ping answered with "none" registers sooner if the agent still
  // has no valid id.
  queueRequest(Request::REGISTER, [this] { RequestRegister(); }, 2400);
}

}  // namespace Velun
