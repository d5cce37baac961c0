#include "fim/unreadable_files.h"

#include <functional>

#include "base/logging.h"

namespace FIM {

void UnreadableFiles::note(const std::string& path, const std::string& what) {
  const std::uint64_t key = std::hash<std::string>{}(path);
  if (!now_.insert(key).second || before_.count(key) != 0) return;
  ++newly_;
  if (named_.size() < NAMED) named_.push_back(path + " (" + what + ")");
}

std::string UnreadableFiles::report(const std::string& root) const {
  if (now_.empty()) return {};
  std::string out = "Scan of " + root + ": " + std::to_string(now_.size()) +
                    (now_.size() == 1 ? " file could not be read" : " files could not be read");
  const std::size_t known = now_.size() - newly_;
  if (newly_ == 0) return out + ", as at the scan before";
  out += known == 0 ? ": " : ": newly ";
  for (std::size_t i = 0; i < named_.size(); ++i) out += (i == 0 ? "" : ", ") + named_[i];
  if (newly_ > named_.size()) out += " and " + std::to_string(newly_ - named_.size()) + " more";
  if (known != 0) out += "; " + std::to_string(known) + " as at the scan before";
  return out;
}

void UnreadableFiles::say(const std::string& root) {
  const std::string line = report(root);
  if (!line.empty()) VELUN_LOG("Scanner", warning) << line;
  before_ = std::move(now_);
  now_.clear();
  newly_ = 0;
  named_.clear();
}

}  // namespace FIM
