// A version number of the management console's interface or of a release: major.minor, an
// optional patch number and an optional suffix beginning with "-".
#pragma once

#include <cstdint>
#include <string>

namespace Velun {

class Version {
 public:
  // 0.0.0, the version of a release record not yet filled.
  Version() = default;
  Version(std::uint64_t major, std::uint64_t minor, std::uint64_t patch, std::string suffix = {});
  // Throws std::runtime_error "Invalid Version:<text>" for text that is no version, and
  // boost::bad_lexical_cast for a number wider than 64 bits.
  explicit Version(const std::string& text);

  std::uint64_t getMajor() const { return major_; }
  std::uint64_t getMinor() const { return minor_; }
  std::uint64_t getPatch() const { return patch_; }
  std::string getSuffix() const { return suffix_; }

  // major.minor, then .patch when the version has one, then the suffix.
  std::string toString() const;

  // Numbers and suffix; whether the patch was written does not count.
  bool operator==(const Version& other) const;
  bool operator!=(const Version& other) const { return !(*this == other); }

 private:
  void parse(const std::string& text);

  bool hasPatch_ = true;
  std::uint64_t major_ = 0;
  std::uint64_t minor_ = 0;
  std::uint64_t patch_ = 0;
  std::string suffix_;
};

}  // namespace Velun
