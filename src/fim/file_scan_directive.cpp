/*
 * Reads a file scan directive from its text, checks it and writes it back as text. Both check and
 * parse go through checkedFields, trying the main pattern first and the SINGLE pattern after a
 * validation refusal. check lets the last refusal reach its caller, while parse notes it and
 * returns false.
 */
#include "fim/file_scan_directive.h"

#include <stdexcept>

#include "constants/fim_patterns.h"
#include "filewalk/watch_validators.h"
#include "platform/common/validation_exception.h"

namespace FIM {

namespace {

// Groups of the file directive text.
enum FileDirectiveGroup : std::size_t {
  // These are capture group numbers, shared by both patterns, so a group added to either pattern
  // shifts them all. FILE_UUID is the highest and is also the number given to matchFields.
  FILE_DIR_FILTER = 5,
  FILE_FILE_FILTER = 6,
  FILE_EXCLUSIONS = 7,
  FILE_FEATURES = 8,
  FILE_STATE = 9,
  FILE_UUID = 10,
};

// A refusal names the field and its value, as an operator finds them in the text.
void validateFileDirectiveText(Velun::Validatable&& validator, const char* field, const std::string& value) {
  validator.setValue(value);
  try {
    validator.validate();
  } catch (const Velun::ValidationException& error) {
    // Rethrown as the same type, because check and parse go on to the second pattern only on a
    // ValidationException.
    throw Velun::ValidationException(std::string(field) + " \"" + value + "\": " + error.what());
  }
}

}  // namespace

FileScanDirective::FileScanDirective() : ScanDirective(FILE_SCAN) {}

FileScanDirective::FileScanDirective(const FileScanDirective& other) = default;

std::shared_ptr<ScanDirective> FileScanDirective::clone() const { return std::make_shared<FileScanDirective>(*this); }

// Matching comes first because the later checks index into its groups. Exclusions pass the same
// validator as the file filter.
std::vector<std::string> FileScanDirective::checkedFields(const std::string& text, const std::string& pattern) const {
  std::vector<std::string> groups = matchFields(text, pattern, FILE_UUID, "File Scan Directive does not have enough fields");
  checkCommonFields(groups, FILE_FEATURES, FILE_UUID);
  validateFileDirectiveText(Velun::DirFilterValidator(), "dirfilter", groups[FILE_DIR_FILTER]);
  validateFileDirectiveText(Velun::FileFilterValidator(), "filefilter", groups[FILE_FILE_FILTER]);
  validateFileDirectiveText(Velun::FileFilterValidator(), "exclusions", groups[FILE_EXCLUSIONS]);
  return groups;
}

void FileScanDirective::check(const std::string& text) const {
  try {
    // The result is dropped, as only the throw matters; when both patterns refuse, the caller sees
    // the second one's message.
    checkedFields(text, Velun::REGEX_FILE_SCAN_DIRECTIVE);
  } catch (const Velun::ValidationException&) {
    checkedFields(text, Velun::REGEX_FILE_SCAN_DIRECTIVE_SINGLE);
  }
}

bool FileScanDirective::parse(const std::string& text, const std::string& syslogDefault) {
  clearRefusal();
  for (const std::string* pattern : {&Velun::REGEX_FILE_SCAN_DIRECTIVE, &Velun::REGEX_FILE_SCAN_DIRECTIVE_SINGLE}) {
    try {
      // checkedFields is const and runs before anything is stored, so text it refuses leaves the
      // directive's fields untouched.
      const std::vector<std::string> groups = checkedFields(text, *pattern);
      applyCommonFields(groups, syslogDefault, FILE_STATE, FILE_UUID);
      setFilters(toUnsigned(groups[FILE_FEATURES]), groups[FILE_DIR_FILTER], groups[FILE_FILE_FILTER],
                 groups[FILE_EXCLUSIONS]);
      // Drops the refusal the first pattern may have noted before the second one matched.
      clearRefusal();
      return true;
    } catch (const Velun::ValidationException& error) {
      // The older form next.
      noteRefusal(error.what());
    } catch (const std::runtime_error& error) {
      // Any other runtime error ends the parse at once, without trying the second pattern.
      noteRefusal(error.what());
      return false;
    }
  }
  return false;
}

// The case bit is added whatever the text says: features of 1 are set as 0x41, which is 65 in
// decimal.
void FileScanDirective::setFilters(std::uint32_t features, const std::string& dirFilter, const std::string& fileFilter,
                                   const std::string& exclusions) {
  exclusions_ = exclusions;
  set(features | CASE_INSENSITIVE, dirFilter, fileFilter);
}

std::string FileScanDirective::describe() const {
  return describeHead() + ",dirfilter=\"" + getDirFilter() + "\",filefilter=\"" + getFileFilter() +
         "\",exclusions=\"" + exclusions_ + "\",features=" + std::to_string(getFeatures()) + describeTail();
}

}  // namespace FIM
