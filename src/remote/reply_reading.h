// The steps every console reply handler takes before it reads its members: the transfer's
// outcome, the HTTP status and its report, the JSON body.
#pragma once

#include <string>

#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/system/error_code.hpp>

#include "base/logging.h"

namespace Curl {
class Easy;
}

namespace Velun {

struct ReplyTexts {
  const char* received;
  Severity receivedSeverity;
  std::string failedConnect;  // followed by the error's message
  const char* failedRequest;  // followed by the status
  const char* separator;      // between the status and the body
  Severity credentialsSeverity;
  const char* failedReading;  // followed by the reader's message
};

// The status report: the credentials text for a 401 (or a body naming one), else the bounded and
// escaped body.
void reportReplyStatus(const ReplyTexts& texts, int status, const std::string& body);

// Logs the transfer failure or the unexpected status, else reads the body into the tree; false
// when the handler must take its failure path. A body that is not JSON is logged with the
// reading prefix.
bool readReply(const ReplyTexts& texts, const boost::system::error_code& error, Curl::Easy& request,
               int acceptedStatus, boost::property_tree::ptree& reply);

}  // namespace Velun
