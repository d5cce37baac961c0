// File and registry access policies: which file, folder or registry key Windows audits, for which
// outcomes and access rights, how far the audit entry is inherited, and which of the resulting
// Security-log events are forwarded with which criticality.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "settings/agent/criticality_set.h"

namespace Velun {

class ObjectiveRegex;

// One row of a scope or permission table; the key of the row is its flag names.
struct FRAM_TABLE_ENTRY {
  std::string name;
  std::string text;  // shown to the user
  std::int32_t value;
};

using FRAM_TABLE = std::unordered_map<std::string, FRAM_TABLE_ENTRY>;

class FAM_RAM_POLICY {
 public:
  FAM_RAM_POLICY();
  virtual ~FAM_RAM_POLICY() = default;

  // Syntax only; the object need not exist.
  virtual bool ValidateObject(const std::string& object, std::string& error) const = 0;
  virtual bool ObjectExists(const std::string& object, std::string& error) const = 0;
  // Stores the object when it is valid.
  virtual void SetObject(const std::string& object, std::string& error) = 0;
  virtual void SetScope(const std::string& scope, std::string& error) = 0;
  virtual const FRAM_TABLE& GetPermissionTable() const = 0;
  virtual const FRAM_TABLE& GetScopeTable() const = 0;
  // The text shown for a permission flag name; empty for a name not in the table.
  std::string GetPermissionText(const std::string& name) const;

  // Every member back to its default except eventIds and generalSearchPattern.
  void Reset();

  // The Security-log event IDs a policy's objectives match: handle requested to object access
  // attempted, permissions changed, handle duplicated and indirect access requested.
  std::vector<std::pair<std::int32_t, std::int32_t>> eventIds;
  std::string objectType;
  std::string objectValue;
  std::string eventType;
  std::string scope;
  std::unordered_map<std::string, std::int32_t> permissions;
  std::string eventIdSearchType;
  std::string eventIdSearchValue;
  std::vector<std::string> eventIdList;
  std::string generalSearchType;
  std::string generalSearchRegex;
  std::shared_ptr<const ObjectiveRegex> generalSearchPattern;
  std::string generalSearchValue;
  std::string userSearchType;
  std::vector<std::string> userList;
  std::string userSearchValue;
  CriticalitySet criticality;
};

class FAM_POLICY : public FAM_RAM_POLICY {
 public:
  FAM_POLICY();
  bool ValidateObject(const std::string& object, std::string& error) const override;
  bool ObjectExists(const std::string& object, std::string& error) const override;
  void SetObject(const std::string& object, std::string& error) override;
  void SetScope(const std::string& scope, std::string& error) override;
  const FRAM_TABLE& GetPermissionTable() const override { return permissionTable; }
  const FRAM_TABLE& GetScopeTable() const override { return scopeTable; }

  FRAM_TABLE scopeTable;
  FRAM_TABLE permissionTable;
  std::vector<std::string> objectTypes;
};

class RAM_POLICY : public FAM_RAM_POLICY {
 public:
  RAM_POLICY();
  bool ValidateObject(const std::string& object, std::string& error) const override;
  bool ObjectExists(const std::string& object, std::string& error) const override;
  void SetObject(const std::string& object, std::string& error) override;
  void SetScope(const std::string& scope, std::string& error) override;
  const FRAM_TABLE& GetPermissionTable() const override { return permissionTable; }
  const FRAM_TABLE& GetScopeTable() const override { return scopeTable; }

  FRAM_TABLE scopeTable;
  FRAM_TABLE permissionTable;
};

}  // namespace Velun
