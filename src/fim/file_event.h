// The event of one file change found by comparing a file scan with its baseline ("NEW",
// "DELETE", "CHANGE" or "RENAME"). Source name "FIMLog"; its fields, CEF extension, LEEF
// attributes and property tree; and the one-line summary the latest-events page shows.
#pragma once

#include <string>
#include <string_view>

#include "events/rendering/event.h"
#include "fim/store/scan_records.h"

namespace FIM {

inline const std::string FIM_SOURCE_NAME = "FIMLog";

// The fifteen fields of a file change joined by the delimiter: digest, action, "FILE", path,
// size, owner, last write time, checksum, attributes, then the baseline's path, size, owner,
// last write time (empty when none), checksum and attributes. Paths and owners are escaped as
// fields (appendEventField).
std::string fileChangeFields(const ChangeEntry& change, std::string_view delimiter);
// "CHANGE FILE, Modified: 2024-Mar-05 14:07:09, Size 90 (-10) bytes, Attributes: 0x1" and so on.
std::string fileChangeSummary(const ChangeEntry& change);

class FileEvent : public Velun::Event {
 public:
  FileEvent(ChangeEntry change, const ScanDirective::Criticality& criticality, std::string hostName);

  std::string getObjectName() const { return change_.filename; }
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
};

// The criticalities of a directive as the event base keeps them.
Velun::Event::Criticalities eventCriticalities(const ScanDirective::Criticality& criticality);

}  // namespace FIM
