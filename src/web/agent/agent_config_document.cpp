// The configuration document over HTTP ("/api/v2/config"): a GET answers the whole effective
// configuration as the JSON document, a POST imports one, saves it and restarts the components.
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "constants/settings_names.h"
#include "settings/agent/agent_json_config_formatter.h"
#include "settings/agent/agent_settings.h"
#include "settings/store/buffer_source.h"
#include "platform/common/validation_exception.h"
#include "web/agent/agent_web_site.h"

namespace Velun {

using http::server::reply;
using http::server::request;

void AgentWebSite::apiStatus(boost::property_tree::ptree& tree, bool success, const std::string& message) {
  tree.put("status", success ? "success" : "error");
  if (message.empty()) return;
  boost::property_tree::ptree list;
  boost::property_tree::ptree item;
  item.put_value(message);
  list.push_back({"", item});
  tree.add_child("msg", list);
}

void AgentWebSite::configDocumentPage(const request& req, reply& rep, SessionPtr) {
  AgentJSONConfigFormatter formatter(*settings_);
  BufferSource source(formatter);
  if (req.method == request::GET) {
    settings_->exportTo(source);
    rep.content = source.str();
    rep.setContentType("application/json; charset=utf-8");
    return;
  }
  if (req.method != request::POST) {
    rep = reply::make_stock_reply(400);
    return;
  }
  boost::property_tree::ptree answer;
  // A page of another site can post plain text without asking first; a JSON post needs the
  // browser's permission, which this console never gives.
  if (!req.isJson()) {
    apiStatus(answer, false, "The configuration document must be sent as application/json");
    rep.setJson(answer);
    return;
  }
  source.setText(req.content);
  std::string message = "Invalid Settings provided";
  const std::string previousWebCertId = settings_->getString(SECTION_CERTIFICATE, KEY_WEB_CERT_ID);
  bool imported = false;
  try {
    imported = settings_->importFrom(source, true, false);
    settings_->save();
  } catch (const ValidationException& error) {
    message = error.what();
    imported = false;
  }
  if (!imported) {
    apiStatus(answer, false, message);
    rep.setJson(answer);
    return;
  }
  lastWebCertId_ = previousWebCertId;
  rep.content = "No content";
  rep.setContentType("text/html; charset=utf-8");
  if (tryBeginRestart()) {
    // The apply step checks the console certificate the document named against the remembered one.
    applyClaimedRestart([this] { settings_->load(0); });
  } else {
    apiStatus(answer, true, "");
    rep.setJson(answer);
  }
}

}  // namespace Velun
