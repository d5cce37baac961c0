/*
 * Turns the text of a watched path into what a directory walk uses: a fixed start directory,
 * regular expressions for directories and file names, plain flags and feature bits. set() or the
 * path constructor stores the filters and calls build(), which runs deriveDirectory() and then
 * deriveFile(). That order matters, because the first step fills in an empty file filter and the
 * second translates it. The file system is asked one thing: whether a dotted last component is an
 * existing directory.
 */
#include "filewalk/file_watch_directive.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <boost/regex.hpp>

#include "filewalk/path_entry.h"
#include "platform/common/wildcard.h"
#include "base/logging.h"
#include "win/file_system.h"

namespace Velun {

namespace {

bool isDirectiveSeparator(char c) { return c == '\\' || c == '/'; }
bool directiveHolds(const std::string& text, char c) { return text.find(c) != std::string::npos; }
std::string directiveRegex(const std::string& pattern) { return wildcardToRegex(pattern, false); }

bool isServerPath(const std::string& text) {
  return text.size() >= 3 && isDirectiveSeparator(text[0]) && isDirectiveSeparator(text[1]) && !isDirectiveSeparator(text[2]);
}

// Runs of separators count as one; the leading pair of a server path stays.
std::string collapseDirectiveSeparators(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  if (isServerPath(text)) {
    out.append(text, 0, 2);
    i = 2;
  }
  for (; i < text.size(); ++i) {
    // The first separator of a run is the one kept: "C:\\logs//app" becomes "C:\logs/app".
    if (isDirectiveSeparator(text[i]) && !out.empty() && isDirectiveSeparator(out.back())) continue;
    out += text[i];
  }
  return out;
}

// The filter without its last component: trailing name characters, then the separators before
// them, never cutting into the root prefix (drive or server and their separator).
std::string withoutLastDirectiveComponent(const std::string& text) {
  // Both scans stop at the root prefix: "C:\logs\*.log" gives "C:\logs", while "C:\a.log" gives
  // "C:\" and not "C:".
  const std::size_t prefix = rootPrefixLength(text);
  std::size_t end = text.size();
  while (end > prefix && !isDirectiveSeparator(text[end - 1])) --end;
  while (end > prefix && isDirectiveSeparator(text[end - 1])) --end;
  return text.substr(0, std::max(end, std::min(prefix, text.size())));
}

// A query that fails, for a missing path say, counts as no directory.
bool isExistingWatchDirectory(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(win::toNativePath(path), error) && !error;
}

}  // namespace

// Inside a constructor the virtual call reaches this class's reset(), not one of a derived class.
FileWatchDirective::FileWatchDirective() { reset(); }

FileWatchDirective::FileWatchDirective(const std::string& path) : dirFilter_(path) { build(); }

FileWatchDirective::~FileWatchDirective() = default;

void FileWatchDirective::reset() {
  features_ = 0;
  dirFilter_.clear();
  fileFilter_.clear();
  dirPattern_ = directiveRegex("");
  filePattern_ = directiveRegex("");
  dirIsPlain_ = false;
  fileIsPlain_ = false;
}

void FileWatchDirective::set(std::uint32_t features, const std::string& dirFilter, const std::string& fileFilter) {
  features_ = features;
  dirFilter_ = dirFilter;
  fileFilter_ = fileFilter;
  // The derivation sets these flags but does not clear them, so a true left from an earlier filter
  // would survive without this.
  dirIsPlain_ = false;
  fileIsPlain_ = false;
  build();
}

// With an empty directory filter nothing is derived, and root and patterns keep the values they
// had. A filesystem error is logged, and what was set before it stays.
void FileWatchDirective::build() {
  if (dirFilter_.empty()) {
    VELUN_LOG("---", error) << "No log file or directory specified";
    return;
  }
  try {
    deriveDirectory();
    deriveFile();
  } catch (const std::filesystem::filesystem_error& error) {
    VELUN_LOG("---", error) << "Filesystem error: " << error.what();
  }
}

void FileWatchDirective::deriveDirectory() {
  std::string rest = collapseDirectiveSeparators(dirFilter_);
  if (directiveHolds(withoutLastDirectiveComponent(rest), '*')) features_ |= DIRECTORY_WILDCARD;
  // The test reads the member, so the bit counts as well when the caller passed it to set().
  const bool wildcardBefore = (features_ & DIRECTORY_WILDCARD) != 0;

  char sep = '/';
  std::string root;
  std::string pattern;  // the directory path with its wildcard components
  bool inPattern = false;
  // A root that is one bare separator gets no second one: "\" and "logs" give "\logs".
  auto append = [&sep](std::string& target, const std::string& component) {
    if (!target.empty() && !(target.size() == 1 && target[0] == sep)) target += sep;
    target += component;
  };
  auto joined = [&sep](const std::string& base, const std::string& name) {
    return base.empty() || isDirectiveSeparator(base.back()) ? base + name : base + sep + name;
  };

  // A server path keeps its leading pair: "\\server" is the start of the root.
  if (isServerPath(rest)) {
    std::size_t end = rest.find_first_of("\\/", 2);
    sep = rest[0];
    root = rest.substr(0, end);
    pattern = root;
    rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
  }

  // Each round cuts off one component with its separator, and what remains is the last component:
  // "C:\logs\app.log" yields "C:", then "logs", and leaves "app.log". Components are joined with
  // the separator read most recently, so "C:/logs\app.log" gets the root "C:\logs".
  for (std::size_t i; (i = rest.find_first_of("\\/")) != std::string::npos; rest.erase(0, i + 1)) {
    const std::string component = rest.substr(0, i);
    sep = rest[i];
    if (component.empty()) {
      root.assign(1, sep);
      pattern = root;
    } else if (directiveHolds(component, '*')) {
      features_ |= WILDCARD_COMPONENT;
      if (wildcardBefore) {
        // From the first wildcard component on, only the pattern grows: "C:\logs\*\app\x.log" ends
        // with root "C:\logs" and pattern "C:\logs\*\app".
        inPattern = true;
        append(pattern, component);
      }
    } else if (directiveHolds(component, '%')) {
      features_ |= DATED_COMPONENT;
    } else if (inPattern) {
      append(pattern, component);
    } else {
      append(root, component);
      pattern = root;
    }
  }

  const std::string last = rest;
  // "C:" alone would mean the current directory of that drive, so it becomes "C:\".
  if (root.empty() || root.back() == ':') root += sep;
  if (pattern.empty() || pattern.back() == ':') pattern = root;

  // This must stay a reference: for a plain directory the last branch extends base, and that moves
  // root itself from "C:\" to "C:\logs" before it is stored.
  std::string& base = wildcardBefore ? pattern : root;
  std::string fileName;
  const std::size_t star = last.find('*');
  if (directiveHolds(last, '.') && !(!wildcardBefore && isExistingWatchDirectory(joined(base, last)))) {
    // A last component with a dot names a file, unless it is a directory that exists.
    fileName = last;
    // The file name leaves the directory filter: "C:\logs\app.log" becomes "C:\logs" here, with
    // "app.log" going to the file filter below.
    dirFilter_ = base;
    dirPattern_ = directiveRegex(base);
    if (!wildcardBefore) dirIsPlain_ = true;
  } else if (last == "*") {
    features_ |= RECURSIVE;
    dirPattern_ = directiveRegex(joined(base, "*"));
  } else if (star != std::string::npos && star + 1 == last.size()) {
    dirPattern_ = directiveRegex(joined(base, last));
  } else if (star != std::string::npos) {
    dirPattern_ = directiveRegex(base);
  } else if (directiveHolds(last, '%')) {
    dirPattern_ = directiveRegex(joined(base, last));
  } else {
    if (!last.empty()) base = joined(base, last);
    dirPattern_ = directiveRegex(base);
    if (!wildcardBefore) dirIsPlain_ = true;
  }
  rootPath_ = root;
  // A file filter given by the caller wins over a name found in the directory filter. The default
  // holds "%", so deriveFile() then sets DATED_FILES.
  if (fileFilter_.empty()) fileFilter_ = fileName.empty() ? DATED_NAMES_FILTER : fileName;
}

void FileWatchDirective::deriveFile() {
  // One dot between word characters: "app.log" is plain, "app-1.log" and "app.1.log" are not and
  // so never count as a single file.
  static const boost::regex plainName(R"(^\w+\.\w+$)", boost::regex::perl);
  try {
    if (boost::regex_match(fileFilter_, plainName)) {
      fileIsPlain_ = true;
      filePattern_ = directiveRegex(fileFilter_);
      return;
    }
  } catch (const std::runtime_error&) {
    // A name too complex to test is no plain name.
  }
  if (directiveHolds(fileFilter_, '%')) features_ |= DATED_FILES;
  filePattern_ = directiveRegex(fileFilter_.empty() ? "*" : fileFilter_);
}

}  // namespace Velun
