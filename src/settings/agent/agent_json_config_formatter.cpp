#include "settings/agent/agent_json_config_formatter.h"

#include <sstream>

#include <boost/property_tree/ptree.hpp>

#include "constants/settings_names.h"
#include "settings/store/settings.h"

namespace Velun {

namespace pt = boost::property_tree;

namespace {

const std::string DOCUMENT_HEADER = "Header";
const std::string DOCUMENT_CONFIGURATION = "Configuration";

}  // namespace

// The document's deepest part is the header's list of supported version ranges: the document,
// "Header", the list and each range.
AgentJSONConfigFormatter::AgentJSONConfigFormatter(const Settings& settings)
    : JSONFormatter(4), settings_(&settings) {}

void AgentJSONConfigFormatter::removeLocalOnly(pt::ptree& configuration) const {
  erasePtreeSections(configuration, settings_->getLocalOnlySections());
  erasePtreeKeys(configuration, settings_->getLocalOnlyKeys());
}

void AgentJSONConfigFormatter::write(const pt::ptree& tree, std::ostream& stream) {
  pt::ptree document;
  document.put(JSON_API_VERSION, TEXT_API_VERSION);
  pt::ptree header;
  settings_->getIdentityHeader(header);
  document.add_child(DOCUMENT_HEADER, header);
  pt::ptree& configuration = document.add_child(DOCUMENT_CONFIGURATION, tree);
  removeLocalOnly(configuration);
  JSONFormatter::write(document, stream);
}

void AgentJSONConfigFormatter::read(pt::ptree& tree, std::istream& stream) {
  pt::ptree document;
  JSONFormatter::read(document, stream);
  // A document without a version fails with the tree's own missing-path error, which names the
  // member; the callers report every exception of a read alike.
  const std::string version = document.get<std::string>(JSON_API_VERSION);
  if (version != TEXT_API_VERSION) throw FormatterException("Unsupported API version:" + version);
  auto configuration = document.get_child_optional(DOCUMENT_CONFIGURATION);
  if (!configuration) throw FormatterException("No configuration provided");
  removeLocalOnly(*configuration);
  tree = *configuration;
}

std::string AgentJSONConfigFormatter::headerText() {
  pt::ptree header;
  settings_->getIdentityHeader(header);
  std::ostringstream text;
  JSONFormatter::write(header, text);
  return text.str();
}

}  // namespace Velun
