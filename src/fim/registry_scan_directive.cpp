#include "fim/registry_scan_directive.h"

#include <stdexcept>

#include "constants/fim_patterns.h"
#include "filewalk/watch_validators.h"
#include "platform/common/wildcard.h"
#include "platform/win_registry.h"
#include "base/logging.h"
#include "platform/common/validation_exception.h"

namespace FIM {

namespace {

// Groups of the registry directive text.
enum RegistryDirectiveGroup : std::size_t {
  REGISTRY_ROOT_KEY = 5,
  REGISTRY_PATH_FILTER = 6,
  REGISTRY_INCLUSIONS = 7,
  REGISTRY_EXCLUSIONS = 8,
  REGISTRY_FEATURES = 9,
  REGISTRY_STATE = 10,
  REGISTRY_UUID = 11,
};

// A refusal names the field and its value, as an operator finds them in the text.
void validateRegistryDirectiveText(Velun::Validatable&& validator, const char* field, const std::string& value) {
  validator.setValue(value);
  try {
    validator.validate();
  } catch (const Velun::ValidationException& error) {
    throw Velun::ValidationException(std::string(field) + " \"" + value + "\": " + error.what());
  }
}

std::string registryWildcard(const std::string& text) { return Velun::wildcardToRegex(text, false); }

}  // namespace

RegistryScanDirective::RegistryScanDirective() : ScanDirective(REGISTRY_SCAN) {}

RegistryScanDirective::RegistryScanDirective(const RegistryScanDirective& other) = default;

std::shared_ptr<ScanDirective> RegistryScanDirective::clone() const {
  return std::make_shared<RegistryScanDirective>(*this);
}

std::vector<std::string> RegistryScanDirective::checkedFields(const std::string& text,
                                                              const std::string& pattern) const {
  std::vector<std::string> groups =
      matchFields(text, pattern, REGISTRY_UUID, "Registry Scan Directive does not have enough fields");
  checkCommonFields(groups, REGISTRY_FEATURES, REGISTRY_UUID);
  validateRegistryDirectiveText(Velun::DirFilterValidator(), "pathfilter", groups[REGISTRY_PATH_FILTER]);
  validateRegistryDirectiveText(Velun::FileFilterValidator(), "inclusions", groups[REGISTRY_INCLUSIONS]);
  validateRegistryDirectiveText(Velun::FileFilterValidator(), "exclusions", groups[REGISTRY_EXCLUSIONS]);
  return groups;
}

void RegistryScanDirective::check(const std::string& text) const {
  try {
    checkedFields(text, Velun::REGEX_REGISTRY_SCAN_DIRECTIVE);
  } catch (const Velun::ValidationException& error) {
    VELUN_LOG("---", debug) << "Failed with V5 Schema with criticality for each destination format" << error.what();
    checkedFields(text, Velun::REGEX_REGISTRY_SCAN_DIRECTIVE_SINGLE);
  }
}

bool RegistryScanDirective::parse(const std::string& text, const std::string& syslogDefault) {
  struct Attempt {
    const std::string* pattern;
    const char* refused;
    const char* failed;
  };
  const Attempt attempts[] = {
      {&Velun::REGEX_REGISTRY_SCAN_DIRECTIVE, "Failed with V5 Schema with criticality for each destination format",
       "Runtime Errors: Failed with V5 Schema with criticality for each destination format"},
      {&Velun::REGEX_REGISTRY_SCAN_DIRECTIVE_SINGLE, "Failed with V5 Schema with old criticality format",
       "Runtime error : Failed with V5 Schema with old criticality format"},
  };
  clearRefusal();
  for (const Attempt& attempt : attempts) {
    try {
      const std::vector<std::string> groups = checkedFields(text, *attempt.pattern);
      applyCommonFields(groups, syslogDefault, REGISTRY_STATE, REGISTRY_UUID);
      setFilters(Velun::WinRegistry::rootKeyFromName(groups[REGISTRY_ROOT_KEY]), toUnsigned(groups[REGISTRY_FEATURES]),
                 groups[REGISTRY_PATH_FILTER], groups[REGISTRY_INCLUSIONS], groups[REGISTRY_EXCLUSIONS]);
      clearRefusal();
      return true;
    } catch (const Velun::ValidationException& error) {
      VELUN_LOG("---", debug) << text << attempt.refused << error.what();
      noteRefusal(error.what());
    } catch (const std::runtime_error& error) {
      VELUN_LOG("---", debug) << text << attempt.failed << error.what();
      noteRefusal(error.what());
      return false;
    }
  }
  return false;
}

void RegistryScanDirective::setFilters(win::HKEY rootKey, std::uint32_t features, const std::string& pathFilter,
                                       const std::string& inclusions, const std::string& exclusions) {
  rootKey_ = rootKey;
  features_ = features;
  pathFilter_ = pathFilter;
  inclusions_ = inclusions;
  exclusions_ = exclusions;
  if (pathFilter_.empty()) {
    VELUN_LOG("---", error) << "No path filter specified";
    return;
  }
  try {
    build();
  } catch (const std::runtime_error& error) {
    VELUN_LOG("---", error) << "Registry Scan directive error: " << error.what();
  }
}

void RegistryScanDirective::build() {
  std::string root;
  std::string rest = pathFilter_;
  for (std::size_t slash = rest.find('\\'); slash != std::string::npos; slash = rest.find('\\')) {
    const std::string segment = rest.substr(0, slash);
    rest.erase(0, slash + 1);
    if (segment.find('*') != std::string::npos) {
      features_ |= WILDCARD_SEGMENT;
    } else if (root.empty()) {
      root = segment;
    } else {
      root += "\\" + segment;
    }
  }
  const std::size_t star = rest.find('*');
  if (star != std::string::npos) {
    if (rest == "*") {
      features_ |= RECURSIVE;
      pathPattern_ = registryWildcard(root.empty() ? "*" : root + "\\*");
    } else if (star + 1 == rest.size()) {
      pathPattern_ = registryWildcard(root + "\\" + rest);
    } else {
      pathPattern_ = registryWildcard(root);
    }
  } else if (rest.find('%') != std::string::npos) {
    pathPattern_ = registryWildcard(root + "\\" + rest);
  } else {
    if (!rest.empty()) root += (root.empty() || root.back() == '\\') ? rest : "\\" + rest;
    pathPattern_ = registryWildcard(root);
  }
  rootPath_ = root;
  inclusionPattern_ = registryWildcard(inclusions_);
  exclusionPattern_ = exclusions_.empty() ? std::string() : registryWildcard(exclusions_);
}

std::string RegistryScanDirective::describe() const {
  return describeHead() + ",regrootkey=\"" + Velun::WinRegistry::rootKeyName(rootKey_) + "\",pathfilter=\"" +
         pathFilter_ + "\",inclusions=\"" + inclusions_ + "\",exclusions=\"" + exclusions_ +
         "\",features=" + std::to_string(features_) + describeTail();
}

}  // namespace FIM
