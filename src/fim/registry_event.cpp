#include "fim/registry_event.h"

#include <cstdlib>

#include <boost/property_tree/ptree.hpp>

#include "events/rendering/event_text.h"
#include "events/rendering/json_body.h"
#include "events/rendering/event_time.h"
#include "events/rendering/shown_name.h"
#include "fim/change_text.h"
#include "fim/file_event.h"
#include "platform/common/text_conversion.h"

namespace FIM {

namespace {

// The value's path in UTF-8 (an unpaired surrogate of a Windows name in its three-byte form) as
// two parts: the key's path with its trailing "\", and the value's name, which may hold "\" of
// its own. A name without one, or one that a node of an earlier build does not know apart, stays
// in the first part: the path then reads the same whichever way it is cut.
struct RegistryPathText {
  std::string key;
  std::string name;
};

RegistryPathText registryPathText(const ChangeEntry& change) {
  const auto& name = change.valueName;
  if (!name || name->find(u'\\') == std::u16string::npos || !change.keyname.ends_with(*name)) {
    return {Velun::toNarrow(change.keyname), {}};
  }
  return {Velun::toNarrow(std::u16string_view(change.keyname).substr(0, change.keyname.size() - name->size())),
          Velun::toNarrow(*name)};
}

// The path as the renderings show it (see shownName), the "\" of a value's name as "<x5c>".
std::string registryObjectName(const ChangeEntry& change) {
  const RegistryPathText path = registryPathText(change);
  std::string out;
  Velun::appendShownName(out, path.key);
  Velun::appendShownName(out, path.name, Velun::NameEscape::BACKSLASH);
  return out;
}

}  // namespace

std::string registryTypeName(const std::string& typeCode) {
  switch (std::atoi(typeCode.c_str())) {
    case 1: return "REG_DWORD";
    case 2: return "REG_SZ";
    case 3: return "REG_QWORD";
    case 4: return "REG_BINARY";
    case 5: return "REG_MULTI_SZ";
    case 6: return "REG_EXPAND_SZ";
    default: return "unknown";
  }
}

std::string registryChangeFields(const ChangeEntry& change, std::string_view delimiter) {
  std::string out;
  out.reserve(512);
  auto text = [&](std::string_view value) {
    out += value;
    out += delimiter;
  };
  text(change.digest);
  text(change.action);
  text("REGISTRY");
  const RegistryPathText path = registryPathText(change);
  Velun::appendEventField(out, path.key, delimiter);
  Velun::appendEventField(out, path.name, delimiter, Velun::NameEscape::BACKSLASH);
  out += delimiter;
  text(std::to_string(change.size));
  text(ENTRY_SYSTEM);
  appendIsoTime(out, change.mtime);
  out += delimiter;
  text(change.checksum);
  text(change.keytype);
  text("");
  text(std::to_string(change.oldSize));
  text(ENTRY_SYSTEM);
  if (change.oldMtime != 0) appendIsoTime(out, change.oldMtime);
  out += delimiter;
  text(change.oldChecksum);
  out += change.oldKeytype;
  return out;
}

std::string registryChangeSummary(const ChangeEntry& change) {
  std::string out = change.action + " REGISTRY VALUE";
  if (change.action == ACTION_NEW) {
    out += ", Type: " + registryTypeName(change.keytype);
  } else if (change.action == ACTION_DELETE) {
    out += ", Type: " + registryTypeName(change.oldKeytype);
  } else if (change.keytype != change.oldKeytype) {
    out += ", New Type: " + registryTypeName(change.keytype) + " (" + registryTypeName(change.oldKeytype) + ")";
  }
  if (change.action != ACTION_DELETE && change.size != change.oldSize) {
    out += ", Size " + std::to_string(change.size);
    if (change.action == ACTION_CHANGE) {
      const std::int64_t difference = change.size - change.oldSize;
      out += std::string(" (") + (difference > 0 ? "+" : "") + std::to_string(difference) + ")";
    }
  }
  return out;
}

RegistryEvent::RegistryEvent(ChangeEntry change, const ScanDirective::Criticality& criticality, std::string hostName)
    : Velun::Event(FIM_SOURCE_NAME, std::move(hostName)),
      change_(std::move(change)),
      objectName_(registryObjectName(change_)) {
  setCriticalities(eventCriticalities(criticality));
}

std::string RegistryEvent::toString() const { return registryChangeSummary(change_); }

void RegistryEvent::writeFields(std::string& out, std::string_view delimiter) const {
  Velun::appendDateTime(out, civilTime(), delimiter);
  out += delimiter;
  out += registryChangeFields(change_, delimiter);
}

void RegistryEvent::writeCEFExtension(std::string& out) const {
  appendChangeCef(out, sourceName(), change_.action, getCriticalities()[CEF_CRITICALITY], objectName_, hostName(),
                  registryChangeFields(change_, "|"));
}

void RegistryEvent::writeLEEFAttributes(std::string& out) const {
  appendChangeLeef(out, sourceName(), getCriticalities()[LEEF_CRITICALITY], hostName(), objectName_,
                   registryChangeFields(change_, "\t"));
}

namespace {

// The members of a registry change in the order of the fields, for a property tree and a JSON
// body alike.
template <typename Body>
void putRegistryChange(Body& body, const ChangeEntry& change, const std::string& objectName) {
  std::string time;
  appendIsoTime(time, change.mtime);
  body.put("Event.Data.DigestType", change.digest);
  body.put("Event.Data.EventAction", change.action);
  body.put("Event.Data.ObjectType", "REGISTRY");
  body.put("Event.Data.ObjectName", objectName);
  body.put("Event.Data.ObjectSize", std::to_string(change.size));
  body.put("Event.Data.ObjectOwner", ENTRY_SYSTEM);
  body.put("Event.Data.ObjectMTime", time);
  body.put("Event.Data.ObjectDigest", change.checksum);
  body.put("Event.Data.ObjectAttributes", change.keytype);
  body.put("Event.Data.PrevObjectName", "");
  body.put("Event.Data.PrevObjectSize", std::to_string(change.oldSize));
  body.put("Event.Data.PrevObjectOwner", ENTRY_SYSTEM);
  if (change.oldMtime != 0) {
    time.clear();
    appendIsoTime(time, change.oldMtime);
    body.put("Event.Data.PrevObjectMTime", time);
  }
  body.put("Event.Data.PrevObjectDigest", change.oldChecksum);
  body.put("Event.Data.PrevObjectAttributes", change.oldKeytype);
}

}  // namespace

void RegistryEvent::fillTree(boost::property_tree::ptree& tree) const { putRegistryChange(tree, change_, objectName_); }

bool RegistryEvent::fillBody(Velun::JsonBody& body) const {
  putRegistryChange(body, change_, objectName_);
  return true;
}

}  // namespace FIM
