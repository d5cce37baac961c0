// A settings source over a text buffer that a formatter turns into a tree and back: the JSON
// configuration document of the export switch and of the web console's configuration page.
#pragma once

#include <sstream>
#include <string>

#include "settings/store/settings_source.h"

namespace Velun {

class Formatter;

class BufferSource : public SettingsSource {
 public:
  // The formatter is not owned and must outlive the source.
  explicit BufferSource(Formatter& formatter);

  bool exists() override { return true; }
  // Reads from the buffer's read position: a second read without setText finds nothing left.
  // Formatter failures pass to the caller.
  bool read(boost::property_tree::ptree& tree, int readMode) override;
  // Replaces the buffer's text with the formatted tree; on a formatter failure it stays as it was.
  bool write(const boost::property_tree::ptree& tree) override;
  std::string describe() const override { return "BufferSource"; }

  std::string str() const { return buffer_.str(); }
  // Replaces the text and rewinds.
  void setText(const std::string& text);

 private:
  std::stringstream buffer_;
  Formatter* formatter_;
};

}  // namespace Velun
