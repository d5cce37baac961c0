// The configuration document: {"APIVersion": "2", "Header": <agent identity>, "Configuration":
// <settings sections>}. The machine-specific sections and keys of the settings never travel in
// it: they are left out of every document written and removed from every document read.
#pragma once

#include <string>

#include "settings/store/json_formatter.h"

namespace Velun {

class Settings;

class AgentJSONConfigFormatter : public JSONFormatter {
 public:
  // The settings supply the identity header and the machine-specific lists; not owned.
  explicit AgentJSONConfigFormatter(const Settings& settings);

  void write(const boost::property_tree::ptree& tree, std::ostream& stream) override;
  // Refuses a document of another API version or without "Configuration" (FormatterException).
  void read(boost::property_tree::ptree& tree, std::istream& stream) override;

  // The identity header alone, as JSON text.
  std::string headerText();

 private:
  void removeLocalOnly(boost::property_tree::ptree& configuration) const;

  const Settings* settings_;
};

}  // namespace Velun
