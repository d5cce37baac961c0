// The INI reader over any text: a tree or an ini_parser_error, never a crash; the tree it gives
// can be dumped.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "settings/store/ini_parser.h"
#include "settings/store/settings_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
  boost::property_tree::ptree tree;
  try {
    Velun::read_ini(text, tree);
  } catch (const boost::property_tree::ini_parser_error&) {
    return 0;
  }
  (void)Velun::ptreeToString(tree, 0);
  return 0;
}
