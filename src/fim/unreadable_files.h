// The files a file scan could not read, said once per scan: one WARNING with their count, naming
// the first few that could be read at the scan before and cannot now. A folder of files that
// their writers hold open without sharing would otherwise give a line per file at every scan; a
// file that stays unreadable is counted, not named again, and one that becomes unreadable anew
// is named again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace FIM {

class UnreadableFiles {
 public:
  // How many newly unreadable files a report names.
  static constexpr std::size_t NAMED = 3;

  // A file of the running scan could not be read: `what` says what of it ("its content: " and
  // the reason, "its file information").
  void note(const std::string& path, const std::string& what);
  // The scan's walk ended: the WARNING on channel "Scanner", when it met any, and the files it
  // met become those of "the scan before".
  void say(const std::string& root);

  // The report say() would give now; empty when the scan met no unreadable file.
  std::string report(const std::string& root) const;

 private:
  // The files of the scan before and of this one, by a hash of their paths: a scan of a large
  // tree of such files keeps eight bytes a file, not its path.
  std::unordered_set<std::uint64_t> before_;
  std::unordered_set<std::uint64_t> now_;
  // This scan's newly unreadable files: how many, and the first NAMED of them with what failed.
  std::size_t newly_ = 0;
  std::vector<std::string> named_;
};

}  // namespace FIM
