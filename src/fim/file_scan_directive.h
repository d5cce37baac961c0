// The scan of a directory tree: the watch rule (directory filter, file-name filter, and the root
// and patterns derived from them) and the exclusions, a wildcard text matched against file names.
#pragma once

#include "fim/scan_directive.h"
#include "filewalk/file_watch_directive.h"

namespace FIM {

class FileScanDirective : public ScanDirective, public Velun::FileWatchDirective {
 public:
  // Matching names without regard to case; every setFilters adds it.
  static constexpr std::uint32_t CASE_INSENSITIVE = 0x40;

  FileScanDirective();
  FileScanDirective(const FileScanDirective& other);

  std::string describe() const override;
  bool parse(const std::string& text, const std::string& syslogDefault) override;
  void check(const std::string& text) const override;
  std::shared_ptr<ScanDirective> clone() const override;

  // Stores the exclusions and sets the watch rule with the features and CASE_INSENSITIVE.
  void setFilters(std::uint32_t features, const std::string& dirFilter, const std::string& fileFilter,
                  const std::string& exclusions);

 private:
  // The field check with one of the two patterns; the match groups.
  std::vector<std::string> checkedFields(const std::string& text, const std::string& pattern) const;
};

}  // namespace FIM
