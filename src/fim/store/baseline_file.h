// The file of a baseline database as a whole: whether there is one yet, and setting a damaged
// one aside (renamed beside it, never deleted, never over an earlier one) so that a new one can
// be made in its place.
#pragma once

#include <string>

namespace FIM {

class BaselineFile {
 public:
  // What a database file name may have beside it: SQLite's journal, write-ahead log and its index.
  static constexpr const char* COMPANIONS[] = {"-wal", "-shm", "-journal"};

  // Whether the database at the Windows path has no content yet: no file, or an empty one (as a
  // crash before the first schema leaves it).
  static bool isEmpty(const std::string& path);

  // Renames the database at the Windows path, with its companions, to the first free name
  // "<path>.damaged-<UTC time>[-<n>]", which the store directory's clean-up does not remove. A
  // companion that cannot be moved is removed, so that it never meets the new database. False
  // with the reason when the database stays where it was, or a companion could be neither moved
  // nor removed. Whoever calls it has closed every connection to the database.
  static bool setAside(const std::string& path, std::string& asideName, std::string& error);
  // Removes the companions that a removed database left beside its path; false with the reason
  // when one stays.
  static bool clearCompanions(const std::string& path, std::string& error);

 private:
  static bool moveAside(const std::string& path, std::string& asideName, std::string& error);
  static bool clearCompanion(const std::string& path, std::string& error);
};

}  // namespace FIM
