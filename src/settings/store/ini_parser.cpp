/*
 * Turns INI text into a two-level property tree, line by line. Each trimmed line that is neither
 * blank nor a comment continues an open value, starts a section or adds a key, tested in that
 * order. Two pointers into the growing tree carry the state between lines: the current section and
 * the value still being continued.
 */
#include "settings/store/ini_parser.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <istream>
#include <string>

namespace Velun {

namespace {

using boost::property_tree::ptree;

class IniReader {
 public:
  explicit IniReader(std::istream& stream) : stream_(stream) {}

  ptree read() {
    std::string line;
    while (stream_.good()) {
      ++lineNumber_;
      std::getline(stream_, line);
      if (!stream_.good() && !stream_.eof()) fail("read error");
      boost::algorithm::trim(line, stream_.getloc());
      if (line.empty() || line.front() == ';' || line.front() == '#') continue;
      // Tested before '[' so that a continuation line may begin with a bracket or hold '='. Blank
      // and comment lines were skipped above and do not end a continuation.
      if (continued_ != nullptr) {
        continueValue(line);
      } else if (line.front() == '[') {
        beginSection(line);
      } else {
        addKey(line);
      }
    }
    dropEmptySection();
    return std::move(tree_);
  }

 private:
  [[noreturn]] void fail(const std::string& message) const {
    throw boost::property_tree::ini_parser_error(message, "", lineNumber_);
  }

  void continueValue(const std::string& line) {
    std::string& value = continued_->data();
    // The backslash gives way to a newline and the value stays open: "k=a\", "b\", "c" yields a, b
    // and c on three lines.
    if (line.back() == '\\') {
      value.append(line, 0, line.size() - 1);
      value += '\n';
    } else {
      value += line;
      continued_ = nullptr;
    }
  }

  // A section without keys is dropped; it is always the last child.
  void dropEmptySection() {
    if (section_ != nullptr && section_->empty()) tree_.pop_back();
    section_ = nullptr;
  }

  void beginSection(const std::string& line) {
    // Must precede the duplicate check: a section that got no keys is gone by then, so its name
    // may appear again.
    dropEmptySection();
    const std::size_t close = line.find(']');
    if (close == std::string::npos) fail("unmatched '['");
    const std::string name = boost::algorithm::trim_copy(line.substr(1, close - 1), stream_.getloc());
    // Root keys are children of the same tree, so a section may not share a name with one of them
    // either.
    if (tree_.find(name) != tree_.not_found()) fail("duplicate section name");
    section_ = &tree_.push_back(ptree::value_type(name, ptree()))->second;
    continued_ = nullptr;
  }

  // The text between the double quotes that open and close it, trimmed again; false when the
  // closing quote is missing.
  bool unquote(std::string& text) const {
    // The size test rejects a lone quote, which would otherwise count as both opening and closing.
    if (text.size() < 2 || text.back() != '"') return false;
    text = boost::algorithm::trim_copy(text.substr(1, text.size() - 2), stream_.getloc());
    return true;
  }

  void addKey(const std::string& line) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) fail("'=' character not found in line");
    if (equals == 0) fail("key expected");
    std::string key = boost::algorithm::trim_copy(line.substr(0, equals), stream_.getloc());
    std::string value = boost::algorithm::trim_copy(line.substr(equals + 1), stream_.getloc());
    if (key.front() == '"' && !unquote(key)) fail("unmatched '\"' on key ");
    ptree& container = section_ != nullptr ? *section_ : tree_;
    if (container.find(key) != container.not_found()) fail("duplicate key name");
    if (!value.empty() && value.front() == '"') {
      if (!unquote(value)) fail("unmatched '\"' on data ");
      container.push_back(ptree::value_type(key, ptree(value)));
    } else if (!value.empty() && value.back() == '\\') {
      value.back() = '\n';
      // The pointer stays valid because property tree children keep their address when siblings
      // are added.
      continued_ = &container.push_back(ptree::value_type(key, ptree(value)))->second;
    } else {
      container.push_back(ptree::value_type(key, ptree(value)));
    }
  }

  std::istream& stream_;
  ptree tree_;
  ptree* section_ = nullptr;
  ptree* continued_ = nullptr;
  unsigned long lineNumber_ = 0;
};

}  // namespace

void read_ini(std::istream& stream, boost::property_tree::ptree& tree) {
  // Assigned only after the whole stream has parsed, so an exception leaves the caller's tree
  // untouched.
  tree = IniReader(stream).read();
}

}  // namespace Velun
