// The host database connection used by the host facts, accounts and certificate store of the
// simulated host, with a small prepared-statement wrapper.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win::sim {

// The process's connection to host.db under the host root, created with the tables of these
// facilities on first use. SQLite serialises calls on one connection; callers that need several
// statements to act as one take a transaction.
sqlite3* platformDb();

// One prepared statement; binds by position from 1, steps, reads columns from 0. Every failure
// of SQLite throws std::runtime_error with its message.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bindBlob(int index, const std::vector<unsigned char>& bytes);
  Statement& bindNull(int index);

  // True while a row is available.
  bool step();
  // Runs a statement that returns no rows.
  void run();

  std::string text(int column) const;
  std::int64_t integer(int column) const;
  std::vector<unsigned char> blob(int column) const;
  bool isNull(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT; rolled back when it goes without commit().
class Transaction {
 public:
  explicit Transaction(sqlite3* db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  sqlite3* db_;
  bool done_ = false;
};

}  // namespace win::sim
