/*
 * Renders one file change as delimited fields, a one-line summary, CEF and LEEF text, a property
 * tree and a JSON body. The plain, CEF and LEEF forms all embed the output of fileChangeFields,
 * each with its own delimiter, so a change to its fields reaches all three. The tree and JSON
 * forms share putFileChange, which must keep the same order. The event owns its copy of the change
 * and takes its criticalities once, at construction.
 */
#include "fim/file_event.h"

#include <cstdio>
#include <string_view>
#include <type_traits>

#include <boost/property_tree/ptree.hpp>

#include "events/rendering/event_text.h"
#include "events/rendering/json_body.h"
#include "events/rendering/event_time.h"
#include "events/rendering/shown_name.h"
#include "fim/change_text.h"

namespace FIM {

namespace {

// The summary shows a difference or a previous owner in parentheses for these two actions only.
bool isChangeOrRename(const ChangeEntry& change) {
  return change.action == ACTION_CHANGE || change.action == ACTION_RENAME;
}

// A negative number brings its own sign, so only the plus is added: 10 gives "+10", -10 gives
// "-10" and 0 gives "0".
void appendSignedDifference(std::string& out, std::int64_t difference) {
  if (difference > 0) out += '+';
  out += std::to_string(difference);
}

}  // namespace

// The event's array sets the count, so the directive's criticality must have at least as many
// elements, in the same order.
Velun::Event::Criticalities eventCriticalities(const ScanDirective::Criticality& criticality) {
  Velun::Event::Criticalities values{};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = criticality[i];
  return values;
}

// Each lambda ends its field with the delimiter and the last field is written without one, so
// fifteen fields carry fourteen delimiters. Readers find a field by its position, so an empty
// value still needs its delimiter.
std::string fileChangeFields(const ChangeEntry& change, std::string_view delimiter) {
  std::string out;
  out.reserve(512);
  auto number = [&](std::int64_t value) {
    out += std::to_string(value);
    out += delimiter;
  };
  // Appends the value unescaped, so it suits only values that cannot contain the delimiter; names
  // and owners go through foreign.
  auto text = [&](std::string_view value) {
    out += value;
    out += delimiter;
  };
  auto foreign = [&](std::string_view value) {
    Velun::appendEventField(out, value, delimiter);
    out += delimiter;
  };
  text(change.digest);
  text(change.action);
  text("FILE");
  foreign(change.filename);
  number(change.size);
  foreign(change.owner);
  appendIsoTime(out, change.mtime);
  out += delimiter;
  text(change.checksum);
  number(change.attributes);
  foreign(change.oldFilename);
  number(change.oldSize);
  foreign(change.oldOwner);
  // An old time of zero means there is none: the field stays empty, but its delimiter follows so
  // that the old checksum and attributes keep their places.
  if (change.oldMtime != 0) appendIsoTime(out, change.oldMtime);
  out += delimiter;
  text(change.oldChecksum);
  out += std::to_string(change.oldAttributes);
  return out;
}

std::string fileChangeSummary(const ChangeEntry& change) {
  std::string out = change.action + " FILE";
  if (change.action == ACTION_NEW) {
    out += ", Created: ";
    appendDisplayTime(out, change.ctime);
  } else {
    out += ", Modified: ";
    appendDisplayTime(out, change.mtime);
  }
  // An unchanged size is left out. Going from 100 to 150 bytes, a change reads ", Size 150 (+50)
  // bytes", while a new file with an old size of 0 reads ", Size 150 bytes".
  if (change.size != change.oldSize) {
    out += ", Size " + std::to_string(change.size);
    if (isChangeOrRename(change)) {
      out += " (";
      appendSignedDifference(out, change.size - change.oldSize);
      out += ")";
    }
    out += " bytes";
  }
  if (change.owner != change.oldOwner) {
    out += ", Owner: ";
    Velun::appendEventField(out, change.owner, {});
    if (isChangeOrRename(change)) {
      out += " (";
      Velun::appendEventField(out, change.oldOwner, {});
      out += ")";
    }
  }
  if (change.action == ACTION_RENAME) {
    out += ", Old Name: ";
    Velun::appendEventField(out, change.oldFilename, {});
  }
  // The exclusive or leaves only the bits that differ: 0x20 against 0x21 prints 0x1. A 64-bit
  // value needs at most 16 hex digits and the terminator, which fits the buffer.
  if (change.attributes != change.oldAttributes) {
    char bits[24];
    std::snprintf(bits, sizeof bits, "%llx",
                  static_cast<unsigned long long>(change.attributes ^ change.oldAttributes));
    out += ", Attributes: 0x";
    out += bits;
  }
  return out;
}

FileEvent::FileEvent(ChangeEntry change, const ScanDirective::Criticality& criticality, std::string hostName)
    : Velun::Event(FIM_SOURCE_NAME, std::move(hostName)), change_(std::move(change)) {
  setCriticalities(eventCriticalities(criticality));
}

std::string FileEvent::toString() const { return fileChangeSummary(change_); }

void FileEvent::writeFields(std::string& out, std::string_view delimiter) const {
  Velun::appendDateTime(out, civilTime(), delimiter);
  out += delimiter;
  out += fileChangeFields(change_, delimiter);
}

void FileEvent::writeCEFExtension(std::string& out) const {
  // Backs the view shownName returns, so it has to live until the append call is done.
  std::string scratch;
  appendChangeCef(out, sourceName(), change_.action, getCriticalities()[CEF_CRITICALITY],
                  Velun::shownName(change_.filename, scratch), hostName(), fileChangeFields(change_, "|"));
}

void FileEvent::writeLEEFAttributes(std::string& out) const {
  std::string scratch;
  // The tab separates the fields here, where the CEF form uses "|".
  appendChangeLeef(out, sourceName(), getCriticalities()[LEEF_CRITICALITY], hostName(),
                   Velun::shownName(change_.filename, scratch), fileChangeFields(change_, "\t"));
}

namespace {

// The members of a file change in the order of the fields, for a property tree and a JSON body
// alike, so that the two renderings cannot drift apart.
template <typename Body>
void putFileChange(Body& body, const ChangeEntry& change) {
  std::string time;
  // The names as every rendering shows them (nearly always themselves, costing nothing).
  std::string scratch;
  // The view may point into scratch, which the next name reuses, so each value must be put before
  // the next call. A property tree holds std::string values and gets a copy; the JSON body takes
  // the view itself.
  auto putName = [&](const char* path, const std::string& name) {
    const std::string_view shown = Velun::shownName(name, scratch);
    if constexpr (std::is_same_v<Body, Velun::JsonBody>) {
      body.put(path, shown);
    } else {
      body.put(path, std::string(shown));
    }
  };
  body.put("Event.Data.DigestType", change.digest);
  body.put("Event.Data.EventAction", change.action);
  body.put("Event.Data.ObjectType", "FILE");
  putName("Event.Data.ObjectName", change.filename);
  body.put("Event.Data.ObjectSize", std::to_string(change.size));
  putName("Event.Data.ObjectOwner", change.owner);
  appendIsoTime(time, change.mtime);
  body.put("Event.Data.ObjectMTime", time);
  body.put("Event.Data.ObjectDigest", change.checksum);
  body.put("Event.Data.ObjectAttributes", std::to_string(change.attributes));
  putName("Event.Data.PrevObjectName", change.oldFilename);
  body.put("Event.Data.PrevObjectSize", std::to_string(change.oldSize));
  putName("Event.Data.PrevObjectOwner", change.oldOwner);
  // Without an old time the member is left out altogether, unlike the delimited form, which keeps
  // an empty field. The string is cleared first because appendIsoTime adds to what the new time
  // left there.
  if (change.oldMtime != 0) {
    time.clear();
    appendIsoTime(time, change.oldMtime);
    body.put("Event.Data.PrevObjectMTime", time);
  }
  body.put("Event.Data.PrevObjectDigest", change.oldChecksum);
  body.put("Event.Data.PrevObjectAttributes", std::to_string(change.oldAttributes));
}

}  // namespace

void FileEvent::fillTree(boost::property_tree::ptree& tree) const { putFileChange(tree, change_); }

bool FileEvent::fillBody(Velun::JsonBody& body) const {
  putFileChange(body, change_);
  return true;
}

}  // namespace FIM
