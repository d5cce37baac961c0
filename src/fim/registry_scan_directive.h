// The scan of registry values below one key: the root key, the key path filter (segments
// separated by backslashes, wildcards allowed), the value-name inclusions and the exclusions,
// and what is derived from them: the fixed key path where the walk starts and the patterns the
// walk matches key paths and value names against.
#pragma once

#include "fim/scan_directive.h"
#include "win/registry.h"

namespace FIM {

class RegistryScanDirective : public ScanDirective {
 public:
  // A segment before the last holds "*" (no effect on the walk).
  static constexpr std::uint32_t WILDCARD_SEGMENT = 0x08;
  // The last segment is exactly "*": the walk descends into subkeys.
  static constexpr std::uint32_t RECURSIVE = 0x10;

  RegistryScanDirective();
  RegistryScanDirective(const RegistryScanDirective& other);

  std::string describe() const override;
  bool parse(const std::string& text, const std::string& syslogDefault) override;
  void check(const std::string& text) const override;
  std::shared_ptr<ScanDirective> clone() const override;

  // Stores the five values and derives the rest; an empty path filter is logged and derives
  // nothing.
  void setFilters(win::HKEY rootKey, std::uint32_t features, const std::string& pathFilter,
                  const std::string& inclusions, const std::string& exclusions);
  // Derives root path, patterns and feature bits from the stored filters. An empty exclusions
  // text derives no exclusion pattern: it excludes nothing.
  void build();

  std::uint32_t getFeatures() const { return features_; }
  win::HKEY getRootKey() const { return rootKey_; }
  std::string getRootPath() const { return rootPath_; }
  std::string getPathFilter() const { return pathFilter_; }
  std::string getInclusions() const { return inclusions_; }
  std::string getPathPattern() const { return pathPattern_; }
  std::string getInclusionPattern() const { return inclusionPattern_; }
  std::string getExclusionPattern() const { return exclusionPattern_; }

 private:
  std::vector<std::string> checkedFields(const std::string& text, const std::string& pattern) const;

  std::uint32_t features_ = 0;
  win::HKEY rootKey_ = win::HKEY_LOCAL_MACHINE;
  std::string rootPath_;
  std::string pathFilter_;
  std::string inclusions_;
  std::string pathPattern_;
  std::string inclusionPattern_;
  std::string exclusionPattern_;
};

}  // namespace FIM
