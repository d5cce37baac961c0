// The console client's configuration pull: the request, the checks of the reply, the hand-over
// to the apply and the acknowledgement of its outcome.
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>

#include "remote/curl/easy.h"
#include "remote/json_reply.h"
#include "remote/log_channels.h"
#include "remote/log_text.h"
#include "remote/remote_handler.h"
#include "remote/reply_reading.h"
#include "base/logging.h"
#include "base/utf8_sequence.h"
#include "base/timing.h"

namespace Velun {

namespace pt = boost::property_tree;

namespace {

// Compared without regard to case with configGroup.ID. A match ends the pull in sync and applies
// nothing, even when hasConfigChanged is true.
const std::string UNMANAGED_GROUP = "2C3DCF44-C11D-4BED-AF61-C7487CA23F0F";
// When hasConfigChanged is false, this group leaves configurationInSync_ as it was, while other
// groups set it. An agent not yet in sync therefore goes on claiming 0.0.0.
const std::string UNSETTLED_GROUP = "39839374-F83B-4C8A-889E-172B7D213BDC";
constexpr std::int64_t CONFIG_RETRY_SECONDS = 24;

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(timing::now().time_since_epoch()).count();
}

// Until a configuration has been applied, the agent claims none, so the console sends one.
std::string claimNoVersion(const std::string& header) {
  // Matches a version of one to three parts: "1.4.2" is taken as 1., 4. and 2, and the member
  // becomes "0.0.0". The pattern expects exactly one space after the colon; a header spaced
  // otherwise comes back unchanged, still claiming its version.
  static const boost::regex pattern(R"re("masterConfigVersion": "(\d+.)?(\d+.)?(\*|\d+)")re", boost::regex::perl);
  return boost::regex_replace(header, pattern, R"("masterConfigVersion": "0.0.0")");
}

// A reason may quote a value in any bytes; the body is JSON, which is UTF-8: each invalid part
// becomes U+FFFD.
std::string validUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // A positive length is a valid sequence to copy, a negative one the size of an invalid part to
    // skip. If a lone 0xFF gives -1, the bytes a, 0xFF, b become a, U+FFFD, b: three bytes turn
    // into five, and the string grows past what was reserved. The loop relies on a length other
    // than zero to move on.
    const int length = utf8SequenceAt(p, end);
    if (length > 0) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
      p += length;
    } else {
      out += "\xEF\xBF\xBD";
      p += -length;
    }
  }
  return out;
}

std::string acknowledgementBody(const ConfigApplyResult& result) {
  boost::json::array errors;
  // An applied result is reported by an empty settingErrors array; the member is there in either
  // case.
  if (!result.applied) {
    for (const auto& error : result.errors) {
      boost::json::object entry;
      // Just the low byte goes out: a code of 261 (0x105) is sent as 5.
      entry["settingErrorCode"] = static_cast<std::uint64_t>(error.code & 0xff);
      entry["settingErrorTime"] = error.time;
      // A code names only the section: the console also hears which value failed, and why.
      if (!error.key.empty()) {
        entry["settingErrorKey"] = validUtf8(error.key);
        entry["settingErrorReason"] = validUtf8(error.reason);
      }
      errors.push_back(std::move(entry));
    }
  }
  boost::json::object body;
  body["settingErrors"] = std::move(errors);
  return boost::json::serialize(body);
}

}  // namespace

// Sends one of two requests: the stored acknowledgement if one is still pending, else the
// configuration pull. In the first case SettingAcknowledgeResult comes back here once the console
// has taken it, so the pull is delayed, not lost.
void RemoteHandler::RequestConfig() {
  if (pendingAcknowledgement_) {
    // The console must hear how its last configuration went before it is asked for the next.
    acknowledgementResend_ = true;
    sendAcknowledgement(*pendingAcknowledgement_);
    return;
  }
  // Fetched once, so that the value in the URL is the same one redactTokens removes from the log
  // line.
  const std::string local = getLocalToken();
  const std::string url = makeAgentUrl("/config", getAgentsPathSegment(), local, getAgentId());
  VELUN_LOG(REMOTE_CHANNEL, debug) << "RequestConfig: " << redactTokens(url, {&remoteToken_, &local});
  std::string body = getAgentHeaderJson();
  if (!configurationInSync_) body = claimNoVersion(body);
  request().renewHandle();
  request().setJsonRequest(body, "GET");
  request().addHeader("Content-Type", "application/json");
  request().setUrl(url);
  // Records the time of asking, not of an answer: a pull that fails counts as a check too.
  setLastMasterConfigCheckTime(localTimeText(nowSeconds()));
  perform(&RemoteHandler::ConfigResult);
}

// Ends in one of two queued requests. A reply whose basic members can't be read leads to a new
// registration, whose success queues the next pull. With those members read, the next pull is
// queued at the console's interval, even if the configuration itself was refused or malformed.
void RemoteHandler::ConfigResult(const boost::system::error_code& error) {
  if (!isRunning()) return;
  const ReplyTexts texts{"ConfigResult: response received", Severity::trace,
                         "Get config: Failed to connect to remote server: ",
                         "Get config: Failed https request from remote server, got: ", " : ", Severity::error,
                         "Get config: Invalid remote configuration received: "};
  // A failed transfer has no HTTP status. It passes the three status branches, which test for no
  // error, and is logged by readReply.
  const int status = error ? 0 : request().getResponseCode();
  pt::ptree reply;
  bool readable = false;
  bool hasChanged = false;
  std::string groupId;
  std::string groupName;
  std::uint64_t interval = 0;
  if (!error && status == 404) {
    VELUN_LOG(REMOTE_CHANNEL, error) << "Get config: Client not registered, got: 404 : Not found";
  } else if (!error && status == 406) {
    VELUN_LOG(REMOTE_CHANNEL, error) << texts.failedRequest << "406 : Not Acceptable";
  } else if (!error && status == 409) {
    VELUN_LOG(REMOTE_CHANNEL, warning) << texts.failedRequest << "409 : Service Unavailable : remote config is disabled in VDQ";
  } else if (readReply(texts, error, request(), 200, reply)) {
    try {
      hasChanged = reply.get<bool>("hasConfigChanged");
      const pt::ptree group = reply.get_child("configGroup");
      groupId = group.get<std::string>("ID");
      groupName = group.get<std::string>("Name");
      interval = reply.get<std::uint64_t>("NextCallAfter");
      // Reached when all four members were read. A missing or unconvertible one throws first, and
      // the agent registers again.
      readable = true;
    } catch (const std::exception& failure) {
      VELUN_LOG(REMOTE_CHANNEL, error) << texts.failedReading << failure.what();
    }
  }
  if (!readable) {
    VELUN_LOG(REMOTE_CHANNEL, trace) << "Get config: agent is not registered, registering";
    queueRequest(Request::REGISTER, [this] { RequestRegister(); }, CONFIG_RETRY_SECONDS);
    return;
  }

  if (boost::algorithm::iequals(groupId, UNMANAGED_GROUP)) {
    configurationInSync_ = true;
    VELUN_LOG(REMOTE_CHANNEL, trace) << "Agent is un-managed agent now";
    setConfigGroupId(groupId);
    setConfigGroupName(groupName);
  } else if (hasChanged) {
    try {
      const pt::ptree master = reply.get_child("masterConfig");
      const std::string masterId = master.get<std::string>("ID");
      const std::string documentText = reply.get<std::string>("Configuration");
      // Configuration is a text that holds a JSON document of its own, hence the second parse. It
      // comes before the setters, so a malformed document changes none of the stored group or
      // master values.
      const pt::ptree document = jsonToTree(documentText);
      setConfigGroupId(groupId);
      setConfigGroupName(groupName);
      setMasterConfigId(masterId);
      // The size has to be read here: SettingAcknowledge below reuses the same request object for
      // its own transfer.
      VELUN_LOG(REMOTE_CHANNEL, trace) << "Get config: Received JSON configurations : " << request().getResponseBody().size()
                                << " bytes";
      const pt::ptree configuration = document.get_child("Configuration");
      // A text, a number or a list there would import as nothing and be acknowledged as applied.
      if (!memberIsObject(documentText, "Configuration")) {
        throw std::runtime_error("the member Configuration of the document is not an object");
      }
      const std::string masterName = master.get<std::string>("Name");
      const std::string masterVersion = master.get<std::string>("Version");
      if (isValidUuid(masterId) && isValidConfigGroupName(masterName) && checkMasterConfigVersion(masterVersion)) {
        const ConfigApplyResult result = applyConfiguration(apiVersion_, configuration);
        // Sent whatever the outcome, so the console also hears of a configuration that was refused
        // and not stored.
        SettingAcknowledge(result);
        // A configuration stored without the values it had refused is the one in force, as the
        // acknowledgement says: the agent claims its version, so the console does not send it
        // again at every pull, and the components restart to run what was stored.
        if (result.applied || result.stored) {
          configurationInSync_ = true;
          setMasterConfigName(masterName);
          setMasterConfigVersion(masterVersion);
          if (result.applied) {
            VELUN_LOG(REMOTE_CHANNEL, info) << "Get config: Successfully loaded central config.";
          } else {
            VELUN_LOG(REMOTE_CHANNEL, warning) << "Get config: loaded central config without the " << result.errors.size()
                                               << " refused value(s) the acknowledgement names";
          }
          setLastMasterConfigApplyTime(localTimeText(nowSeconds()));
          // Comes after the name, version and apply time are set, so that the save can take them
          // in.
          saveSettings();
          // The components restart once the console has the acknowledgement.
          restartAfterAcknowledgement_ = true;
        } else {
          VELUN_LOG(REMOTE_CHANNEL, error) << "Get config: failed to load the remote settings";
        }
      } else {
        VELUN_LOG(REMOTE_CHANNEL, error) << "Get config: received invalid response, retrying";
      }
    } catch (const std::exception& failure) {
      VELUN_LOG(REMOTE_CHANNEL, error) << texts.failedReading << failure.what();
    }
  } else if (!boost::algorithm::iequals(groupId, UNSETTLED_GROUP)) {
    configurationInSync_ = true;
    VELUN_LOG(REMOTE_CHANNEL, trace) << "Get config: Master config has not changed for config group";
  }

  // Shows the retry text for as long as no pull has set the flag, for example after a refused
  // first configuration.
  setMasterConfigError(statusHtml(configurationInSync_ ? "" : "Retrying...."));
  const std::int64_t next = jitterInterval(interval);
  VELUN_LOG(REMOTE_CHANNEL, trace) << "Next RequestConfig retry in " << next << " seconds";
  queueRequest(Request::CONFIG, [this] { RequestConfig(); }, next);
}

// Sends a new outcome. The resend flag is cleared because ConfigResult queues the next pull
// itself; left set, a delivered acknowledgement would start another pull at once.
void RemoteHandler::SettingAcknowledge(const ConfigApplyResult& result) {
  acknowledgementResend_ = false;
  sendAcknowledgement(acknowledgementBody(result));
}

void RemoteHandler::sendAcknowledgement(const std::string& body) {
  const std::string local = getLocalToken();
  const std::string url = makeAgentUrl("/config/acknowledge", getAgentsPathSegment(), local, getAgentId());
  VELUN_LOG(REMOTE_CHANNEL, debug) << "SettingAcknowledge: " << redactTokens(url, {&remoteToken_, &local});
  // Kept before the transfer starts, so a failure leaves it for the next RequestConfig. On a
  // resend, body refers to this same string and the assignment leaves its text unchanged.
  pendingAcknowledgement_ = body;
  request().renewHandle();
  request().setJsonRequest(body, "POST");
  request().addHeader("Content-Type", "application/json");
  request().setUrl(url);
  perform(&RemoteHandler::SettingAcknowledgeResult);
}

// Settles the pending acknowledgement, then decides what follows: a due restart comes first, then
// the pull that a resend held back. After a first send without a restart nothing is queued here,
// as ConfigResult has done it.
void RemoteHandler::SettingAcknowledgeResult(const boost::system::error_code& error) {
  if (!isRunning()) {
    VELUN_LOG(REMOTE_CHANNEL, trace) << "system shutting down";
    return;
  }
  bool delivered = false;
  if (error) {
    VELUN_LOG(REMOTE_CHANNEL, error) << "system error: " << error.message();
  } else if (const int status = request().getResponseCode(); status == 200) {
    VELUN_LOG(REMOTE_CHANNEL, info) << "success";
    delivered = true;
  } else {
    VELUN_LOG(REMOTE_CHANNEL, error) << "API response error code " << status;
  }
  if (delivered) {
    pendingAcknowledgement_.reset();
  } else {
    VELUN_LOG(REMOTE_CHANNEL, warning)
        << "SettingAcknowledge: the console did not take the acknowledgement; it goes again before the next configuration request";
  }
  // Read and cleared before the branches, so the restart path does not leave it set for a later
  // acknowledgement.
  const bool resend = acknowledgementResend_;
  acknowledgementResend_ = false;
  // The restart follows whether or not the console took the acknowledgement: the stored
  // configuration has to be loaded in both cases.
  if (restartAfterAcknowledgement_) {
    restartAfterAcknowledgement_ = false;
    requestRestart();
    return;
  }
  if (resend) {
    if (delivered) {
      // The pending text is gone by now, so this call goes on to the pull instead of sending the
      // acknowledgement again.
      RequestConfig();
    } else {
      queueRequest(Request::CONFIG, [this] { RequestConfig(); }, CONFIG_RETRY_SECONDS);
    }
  }
}

}  // namespace Velun
