/*
 * Reads version text with one expression and writes it back in the form it was given. A missing
 * patch counts as 0 but stays unwritten: "1.2" and "1.2.0" compare equal, yet each prints as it
 * was read.
 */
#include "platform/common/version.h"

#include <stdexcept>
#include <utility>

#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

namespace Velun {

namespace {

const boost::regex& versionPattern() {
  // Group 4 captures the "-" along with the suffix, so toString appends it without adding one.
  static const boost::regex pattern(R"(^(\d+)\.(\d+)(?:\.(\d+)){0,1}(-[-_A-Za-z0-9]+){0,1}$)", boost::regex::perl);
  return pattern;
}

}  // namespace

Version::Version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch, std::string suffix)
    : major_(major), minor_(minor), patch_(patch), suffix_(std::move(suffix)) {}

Version::Version(const std::string& text) { parse(text); }

void Version::parse(const std::string& text) {
  boost::smatch parts;
  if (!boost::regex_match(text, parts, versionPattern())) throw std::runtime_error("Invalid Version:" + text);
  major_ = boost::lexical_cast<std::uint64_t>(parts.str(1));
  minor_ = boost::lexical_cast<std::uint64_t>(parts.str(2));
  hasPatch_ = parts[3].matched;
  // An unmatched group yields empty text, which lexical_cast would reject with an exception, so
  // the match is tested first.
  patch_ = hasPatch_ ? boost::lexical_cast<std::uint64_t>(parts.str(3)) : 0;
  suffix_ = parts[4].matched ? parts.str(4) : std::string();
}

std::string Version::toString() const {
  std::string text = std::to_string(major_);
  text += '.';
  text += std::to_string(minor_);
  if (hasPatch_) {
    text += '.';
    text += std::to_string(patch_);
  }
  text += suffix_;
  return text;
}

bool Version::operator==(const Version& other) const {
  return major_ == other.major_ && minor_ == other.minor_ && patch_ == other.patch_ && suffix_ == other.suffix_;
}

}  // namespace Velun
