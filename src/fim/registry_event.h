// The event of one registry value change found by comparing a registry scan with its baseline
// ("NEW", "DELETE" or "CHANGE"): the registry twin of the file change event, with the value's
// path as the object, its type codes in the attribute fields and no times or owners of its own.
#pragma once

#include <string>
#include <string_view>

#include "events/rendering/event.h"
#include "fim/store/scan_records.h"

namespace FIM {

// "REG_DWORD", "REG_SZ", "REG_QWORD", "REG_BINARY", "REG_MULTI_SZ", "REG_EXPAND_SZ" for the type
// codes 1 to 6 read from the text's leading digits; "unknown" for anything else.
std::string registryTypeName(const std::string& typeCode);
// The fifteen fields in the places of the file change's: digest, action, "REGISTRY", path, size,
// "System", time, checksum, type code, "", old size, "System", "", old checksum, old type code.
std::string registryChangeFields(const ChangeEntry& change, std::string_view delimiter);
// "CHANGE REGISTRY VALUE, New Type: REG_SZ (REG_DWORD), Size 6 (+2)" and so on.
std::string registryChangeSummary(const ChangeEntry& change);

class RegistryEvent : public Velun::Event {
 public:
  RegistryEvent(ChangeEntry change, const ScanDirective::Criticality& criticality, std::string hostName);

  // The value's path as UTF-8.
  std::string getObjectName() const { return objectName_; }
  const ChangeEntry& getChange() const { return change_; }
  std::string toString() const override;

 protected:
  void writeFields(std::string& out, std::string_view delimiter) const override;
  void writeCEFExtension(std::string& out) const override;
  void writeLEEFAttributes(std::string& out) const override;
  void fillTree(boost::property_tree::ptree& tree) const override;
  bool fillBody(Velun::JsonBody& body) const override;

 private:
  ChangeEntry change_;
  std::string objectName_;
};

}  // namespace FIM
