// Settings trees as pretty-printed JSON in which every value is a string.
#pragma once

#include <cstddef>

#include "settings/store/formatter.h"

namespace Velun {

class JSONFormatter : public Formatter {
 public:
  // Documents come from outside: they are bounded before any tree is built from them.
  static constexpr std::size_t MAX_DOCUMENT_BYTES = 1024 * 1024;
  static constexpr std::size_t MAX_TEXT_BYTES = 64 * 1024;

  // maxDepth: the objects and arrays one inside the other that a document may hold; a settings
  // tree has two (the document and its sections).
  explicit JSONFormatter(std::size_t maxDepth = 2) : maxDepth_(maxDepth) {}

  // Failures are logged and thrown as FormatterException.
  void write(const boost::property_tree::ptree& tree, std::ostream& stream) override;
  // Numbers, true, false and null become their text. A document larger than
  // MAX_DOCUMENT_BYTES, nested deeper than maxDepth or holding a name or value longer than
  // MAX_TEXT_BYTES is refused before it is parsed.
  void read(boost::property_tree::ptree& tree, std::istream& stream) override;

 private:
  std::size_t maxDepth_;
};

}  // namespace Velun
