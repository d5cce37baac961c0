// Settings trees as pretty-printed JSON in which every value is a string.
#pragma once

#include "settings/formatter.h"

namespace Velun {

class JSONFormatter : public Formatter {
 public:
  // Failures are logged and thrown as FormatterException.
  void write(const boost::property_tree::ptree& tree, std::ostream& stream) override;
  // Numbers, true, false and null become their text.
  void read(boost::property_tree::ptree& tree, std::istream& stream) override;
};

}  // namespace Velun
