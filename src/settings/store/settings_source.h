// A place from which the settings store reads a whole settings tree and to which it writes one
// back: sections are the root's children, keys are a section's children, values are texts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

namespace Velun {

// How much of a source a read takes in.
enum SettingsReadMode : int {
  READ_ALL = 0,
  // Leaves out the run-time sections ("Status", "State"); the comparison load uses it.
  READ_WITHOUT_RUNTIME_SECTIONS = 1,
};

// One key a save writes: its new text, or none when the key is to be removed.
struct SettingsChange {
  std::string section;
  std::string key;
  std::optional<std::string> value;
};

class SettingsSource {
 public:
  // Tells a source that stores typed values whether a key holds a number.
  using NumericKeyTest = std::function<bool(const std::string& section, const std::string& key)>;
  // The schema's spelling of a section (empty key) or key that differs from it only in case;
  // empty when the schema knows no such name.
  using SpellingLookup = std::function<std::string(const std::string& section, const std::string& key)>;

  explicit SettingsSource(std::uint8_t mode = 1) : mode_(mode) {}
  SettingsSource(const SettingsSource&) = delete;
  SettingsSource& operator=(const SettingsSource&) = delete;
  virtual ~SettingsSource() = default;

  // Non-zero when the store may write to the source.
  virtual std::uint8_t getMode() const { return mode_; }
  void setMode(std::uint8_t mode) { mode_ = mode; }

  // Whether the backing store is there at all.
  virtual bool exists() = 0;
  // Fills the given tree from the source.
  virtual bool read(boost::property_tree::ptree& tree, int readMode) = 0;
  // Makes the source hold exactly the given tree. Sources that cannot be written answer false.
  virtual bool write(const boost::property_tree::ptree& tree);
  // Writes these keys alone (a section left without keys goes too) and leaves everything else
  // as it is now, whoever wrote it. This form reads the source, changes the keys and writes it
  // whole; a source that can write single keys does so.
  virtual bool writeChanges(const std::vector<SettingsChange>& changes);
  // For a value the last read took in a form that is not the one the key is written in (a
  // registry value of another type): what was found and what is expected, to be said in place
  // of the value, whose bytes mean nothing as text. None for a value read in its own form.
  virtual std::optional<std::string> foreignForm(const std::string& section, const std::string& key) const;
  // The registry type code of such a value (REG_MULTI_SZ, REG_BINARY, ...); none for a value read
  // in its own form.
  virtual std::optional<std::uint32_t> foreignType(const std::string& section, const std::string& key) const;
  // A text naming the source in log lines.
  virtual std::string describe() const = 0;

  // The settings store installs its schema's knowledge of numeric keys here when the source is
  // registered; sources without typed values ignore it.
  void setNumericKeyTest(NumericKeyTest test) { numericKeyTest_ = std::move(test); }
  // Likewise the schema's spellings, for sources whose backing store ignores letter case.
  void setSpellingLookup(SpellingLookup lookup) { spellingLookup_ = std::move(lookup); }

 protected:
  bool isNumericKey(const std::string& section, const std::string& key) const {
    return numericKeyTest_ && numericKeyTest_(section, key);
  }
  // The schema's spelling of the name, or the name itself when the schema knows none.
  std::string schemaSpelling(const std::string& section, const std::string& key) const {
    std::string spelled = spellingLookup_ ? spellingLookup_(section, key) : std::string();
    return spelled.empty() ? (key.empty() ? section : key) : spelled;
  }

 private:
  std::uint8_t mode_;
  NumericKeyTest numericKeyTest_;
  SpellingLookup spellingLookup_;
};

}  // namespace Velun
