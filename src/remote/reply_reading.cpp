/*
 * Takes a console reply through the checks its handlers share, in a fixed order: transfer, status,
 * JSON. The first that fails is logged with the caller's texts and ends the reading, so the tree
 * is filled only by a reply that passes them all.
 */
#include "remote/reply_reading.h"

#include <boost/property_tree/ptree.hpp>

#include "remote/curl/easy.h"
#include "remote/json_reply.h"
#include "remote/log_channels.h"
#include "remote/log_text.h"

namespace Velun {

void reportReplyStatus(const ReplyTexts& texts, int status, const std::string& body) {
  // The body is searched too, because a reply with another status may carry the 401 page as its
  // text; the log line still shows the actual status.
  if (status == 401 || body.find("401 Authorization Required") != std::string::npos) {
    VELUN_LOG_AT(REMOTE_CHANNEL, texts.credentialsSeverity)
        << texts.failedRequest << status << " : " << "Authentication Expiry or wrong credentials, Authorization Required";
    return;
  }
  VELUN_LOG(REMOTE_CHANNEL, error) << texts.failedRequest << status << texts.separator << boundedText(body);
}

bool readReply(const ReplyTexts& texts, const boost::system::error_code& error, Curl::Easy& request,
               int acceptedStatus, boost::property_tree::ptree& reply) {
  if (error) {
    VELUN_LOG(REMOTE_CHANNEL, error) << texts.failedConnect << error.message();
    return false;
  }
  VELUN_LOG_AT(REMOTE_CHANNEL, texts.receivedSeverity) << texts.received;
  const int status = request.getResponseCode();
  if (status != acceptedStatus) {
    reportReplyStatus(texts, status, request.getResponseBody());
    return false;
  }
  try {
    reply = jsonToTree(request.getResponseBody());
  } catch (const boost::property_tree::ptree_error& failure) {
    VELUN_LOG(REMOTE_CHANNEL, error) << texts.failedReading << failure.what();
    return false;
  }
  return true;
}

}  // namespace Velun
