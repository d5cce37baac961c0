// Helpers of the settings tests: a scriptable source and trees written as text.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <tuple>

#include <boost/property_tree/ptree.hpp>

#include "settings/store/settings_source.h"
#include "settings/store/settings_tree.h"
#include "platform/common/validatable.h"
#include "platform/common/validation_exception.h"

namespace Velun::test {

// A tree from (section, key, value) triples.
inline boost::property_tree::ptree makeTree(
    std::initializer_list<std::tuple<std::string, std::string, std::string>> values) {
  boost::property_tree::ptree tree;
  for (const auto& [section, key, value] : values) tree.put(settingsPath(makeSettingsPath(section, key)), value);
  return tree;
}

// Digits only: enough of a check to see values revert.
class DigitsValidator : public Validatable {
 public:
  void validate() override {
    if (value_.empty() || value_.find_first_not_of("0123456789") != std::string::npos) {
      throw ValidationException("Not a number");
    }
  }
};

// A source in memory that can be told to be missing or to fail.
class FakeSource : public SettingsSource {
 public:
  explicit FakeSource(boost::property_tree::ptree tree = {}, std::uint8_t mode = 0, std::string name = "fake")
      : SettingsSource(mode), tree_(std::move(tree)), name_(std::move(name)) {}

  bool exists() override { return present; }
  bool read(boost::property_tree::ptree& tree, int readMode) override {
    ++reads;
    lastReadMode = readMode;
    if (throwOnRead) throw std::runtime_error("backend gone");
    if (failRead) return false;
    tree = tree_;
    return true;
  }
  bool write(const boost::property_tree::ptree& tree) override {
    ++writes;
    if (throwOnWrite) throw std::runtime_error("disk full");
    if (failWrite) return false;
    tree_ = tree;
    return true;
  }
  std::string describe() const override { return "Fake:" + name_; }

  boost::property_tree::ptree& tree() { return tree_; }
  std::string value(const std::string& section, const std::string& key) const {
    return tree_.get<std::string>(settingsPath(makeSettingsPath(section, key)), "<missing>");
  }

  bool present = true;
  bool failRead = false;
  bool throwOnRead = false;
  bool failWrite = false;
  bool throwOnWrite = false;
  int reads = 0;
  int writes = 0;
  int lastReadMode = -1;

 private:
  boost::property_tree::ptree tree_;
  std::string name_;
};

}  // namespace Velun::test
