// Turns a settings tree into text and back.
#pragma once

#include <iosfwd>
#include <stdexcept>

#include <boost/property_tree/ptree_fwd.hpp>

namespace Velun {

class FormatterException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual void write(const boost::property_tree::ptree& tree, std::ostream& stream) = 0;
  virtual void read(boost::property_tree::ptree& tree, std::istream& stream) = 0;
};

}  // namespace Velun
