// The baseline database of a registry scan directive. Values are nodes keyed by the SHA-1 of
// their path (registryNameId), with the value's name apart in node.valuename (a name may hold
// "\", so the path alone could be that of a subkey's value too); a value counts as changed when
// its checksum (over its type and raw data) or its type differs from the master's. Tables and
// views as the file store's, with "keys" for the scanned entries.
#pragma once

#include "fim/store/store.h"

namespace FIM {

class RegistryStore : public Store {
 public:
  explicit RegistryStore(const std::string& path);

  bool beginScan(const ConnectionLock& lock, const Connection& connection, const ScanEntries& entries,
                 std::int64_t& scanId) override;
  // The master entry of the value's name id; false when the master has none.
  bool lookup(const ConnectionLock& lock, const Connection& connection, const std::string& nameId, ScanEntry& entry);

 protected:
  bool insert(const ConnectionLock& lock, const Connection& connection, const ScanEntries& entries,
              std::int64_t scanId) override;
  const std::string& pageQuery(bool againstScan) const override;
  void readChangeRow(sqlite3_stmt* row, ChangeEntry& change) const override;
  const char* masterCopy() const override;
  std::string schemaBatch() override;
};

}  // namespace FIM
