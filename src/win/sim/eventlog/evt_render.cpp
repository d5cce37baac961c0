// EvtCreateRenderContext and EvtRender: a record's values, its XML, a bookmark's XML.
#include <cstring>
#include <string>
#include <vector>

#include "win/error.h"
#include "win/evt.h"
#include "win/sim/host/call_failure.h"
#include "win/sim/eventlog/event_record.h"
#include "win/sim/eventlog/evt_objects.h"
#include "win/sim/host/faults.h"
#include "win/sim/security/sid.h"
#include "win/sim/host/text.h"

namespace win {

namespace {

using sim::ValuePath;

// UTF-16 of a text; most texts of records are ASCII, which needs no decoding.
// The UTF-16 of a text into `out`, in the room it has.
void widenInto(std::string_view text, std::u16string& out) {
  // Both loops have no early exit, so the compiler runs them many bytes at a time.
  unsigned char high = 0;
  // The top bit of `high` ends up set exactly when some byte is outside ASCII, as every byte of a
  // multi-byte UTF-8 sequence is.
  for (const char c : text) high |= static_cast<unsigned char>(c);
  if ((high & 0x80) != 0) {
    out = sim::utf8To16(text);
    return;
  }
  out.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
}

// The system elements and attributes a values path may name, with their property ids.
struct SystemValuePath {
  std::string_view path;
  unsigned id;
};
// Compared as whole strings with what follows "Event/System/", so case and spelling must match
// exactly.
constexpr SystemValuePath kSystemValuePaths[] = {
    {"Provider/@Name", EvtSystemProviderName},
    {"Provider/@Guid", EvtSystemProviderGuid},
    {"EventID", EvtSystemEventID},
    {"EventID/@Qualifiers", EvtSystemQualifiers},
    {"Level", EvtSystemLevel},
    {"Task", EvtSystemTask},
    {"Opcode", EvtSystemOpcode},
    {"Keywords", EvtSystemKeywords},
    {"TimeCreated/@SystemTime", EvtSystemTimeCreated},
    {"EventRecordID", EvtSystemEventRecordId},
    {"Correlation/@ActivityID", EvtSystemActivityID},
    {"Correlation/@RelatedActivityID", EvtSystemRelatedActivityID},
    {"Execution/@ProcessID", EvtSystemProcessID},
    {"Execution/@ThreadID", EvtSystemThreadID},
    {"Channel", EvtSystemChannel},
    {"Computer", EvtSystemComputer},
    {"Security/@UserID", EvtSystemUserID},
    {"Version", EvtSystemVersion},
};

// Accepts an optional leading slash, then a system property, EventData/Data with a position or a
// name, or a UserData path. Everything else gives nullopt, which EvtCreateRenderContext turns into
// ERROR_EVT_INVALID_QUERY.
std::optional<ValuePath> parseValuePath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (!path.starts_with("Event/")) return std::nullopt;
  path.remove_prefix(6);
  ValuePath value;
  if (path.starts_with("System/")) {
    path.remove_prefix(7);
    for (const SystemValuePath& s : kSystemValuePaths) {
      if (s.path == path) {
        value.kind = ValuePath::Kind::System;
        value.system = s.id;
        return value;
      }
    }
    return std::nullopt;
  }
  if (path.starts_with("EventData/Data[") && path.ends_with("]")) {
    // The prefix has 15 characters and the closing bracket is one more, hence the 16.
    // "EventData/Data[2]" has 17 characters and leaves "2".
    std::string_view inside = path.substr(15, path.size() - 16);
    // Size 8 is the least that holds "@Name=" and two separate quotes, so one quote cannot serve
    // as both ends. "@Name='Ip'" has 10 characters and gives the two from position 7, "Ip".
    if (inside.starts_with("@Name=") && inside.size() >= 8 && (inside[6] == '\'' || inside[6] == '"') &&
        inside.back() == inside[6]) {
      value.kind = ValuePath::Kind::NamedData;
      value.name = inside.substr(7, inside.size() - 8);
      return value;
    }
    std::size_t index = 0;
    for (const char c : inside) {
      // The limit is tested before the multiplication, so the index never passes 1000009 and
      // cannot overflow.
      if (c < '0' || c > '9' || index > 100000) return std::nullopt;
      index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    // Positions in a path count from 1, while the record's values count from 0: "Data[1]" is
    // stored as index 0.
    if (inside.empty() || index == 0) return std::nullopt;
    value.kind = ValuePath::Kind::IndexedData;
    value.index = index - 1;
    return value;
  }
  if (path.starts_with("UserData/")) {
    // Only the last element of the path counts: "UserData/A/B" looks for "B", whatever stands
    // between. A trailing slash leaves an empty name and is refused, as are brackets, attributes
    // and wildcards in that last part.
    const std::size_t last = path.rfind('/');
    value.kind = ValuePath::Kind::UserValue;
    value.name = path.substr(last + 1);
    if (value.name.empty() || value.name.find_first_of("[]@*") != std::string::npos) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// The values of one rendering, laid out as Windows lays them out: the array of EVT_VARIANT, then
// the strings and blobs the variants point to (kept here in one piece, each at a multiple of 8).
class VariantLayout {
 public:
  VariantLayout() {
    items_.reserve(EvtSystemPropertyIdEND);
    payload_.reserve(512);
  }
  void null() { items_.push_back({EvtVarTypeNull, 0, 0, 0}); }
  // Offset and size stay 0, and write() takes size 0 to mean that the value sits in the variant
  // itself.
  void number(DWORD type, std::uint64_t value) { items_.push_back({type, value, 0, 0}); }
  void string(std::string_view utf8) {
    const std::size_t offset = payload_.size();
    // ASCII, most of what records hold, is widened in place; the rest is decoded.
    unsigned char high = 0;
    for (const char c : utf8) high |= static_cast<unsigned char>(c);
    if ((high & 0x80) == 0) {
      // The extra unit is the terminator, so even an empty string takes two bytes and is not
      // mistaken by write() for a number.
      payload_.resize(offset + (utf8.size() + 1) * sizeof(char16_t));
      auto* wide = reinterpret_cast<char16_t*>(payload_.data() + offset);
      for (std::size_t i = 0; i < utf8.size(); ++i) wide[i] = static_cast<unsigned char>(utf8[i]);
      wide[utf8.size()] = u'\0';
    } else {
      const std::u16string wide = sim::utf8To16(utf8);
      payload_.append(reinterpret_cast<const char*>(wide.c_str()), (wide.size() + 1) * sizeof(char16_t));
    }
    add(EvtVarTypeString, offset);
  }
  void blob(DWORD type, const void* data, std::size_t size) {
    const std::size_t offset = payload_.size();
    payload_.append(static_cast<const char*>(data), size);
    add(type, offset);
  }

  void clear() {
    items_.clear();
    payload_.clear();
  }
  // Counts the padding too, because write() copies the payload whole; the caller's buffer must
  // have at least this many bytes.
  DWORD size() const { return static_cast<DWORD>(items_.size() * sizeof(EVT_VARIANT) + payload_.size()); }
  DWORD count() const { return static_cast<DWORD>(items_.size()); }

  // Pointers are made here rather than when items are added, because they must point into the
  // caller's buffer and payload_ may move as it grows. They hold only while that buffer stays in
  // place.
  void write(void* buffer) const {
    auto* variants = static_cast<EVT_VARIANT*>(buffer);
    char* const data = static_cast<char*>(buffer) + items_.size() * sizeof(EVT_VARIANT);
    std::memcpy(data, payload_.data(), payload_.size());
    for (std::size_t n = 0; n < items_.size(); ++n) {
      const Item& i = items_[n];
      EVT_VARIANT& v = variants[n];
      std::memset(&v, 0, sizeof(v));
      v.Type = i.type;
      v.Count = 0;
      if (i.size == 0) {
        // The whole 64 bits are stored first; the narrower types are then written through their
        // own member, so that reading that member gives the value whatever the byte order.
        v.UInt64Val = i.value;
        if (i.type == EvtVarTypeByte) v.ByteVal = static_cast<BYTE>(i.value);
        if (i.type == EvtVarTypeUInt16) v.UInt16Val = static_cast<WORD>(i.value);
        if (i.type == EvtVarTypeUInt32) v.UInt32Val = static_cast<DWORD>(i.value);
        continue;
      }
      char* const at = data + i.offset;
      switch (i.type) {
        case EvtVarTypeString: v.StringVal = reinterpret_cast<LPCWSTR>(at); break;
        case EvtVarTypeGuid: v.GuidVal = reinterpret_cast<GUID*>(at); break;
        case EvtVarTypeSid: v.SidVal = at; break;
        // Strings, GUIDs and SIDs leave Count at 0; another kind of blob needs its length there,
        // as the pointer alone does not tell it.
        default:
          v.BinaryVal = reinterpret_cast<PBYTE>(at);
          v.Count = static_cast<DWORD>(i.size);
      }
    }
  }

 private:
  struct Item {
    DWORD type;
    std::uint64_t value;
    std::size_t offset;  // in payload_
    std::size_t size;    // 0 for a number or null
  };
  // Enters what was appended from `offset` on as the next item, padded to a multiple of 8.
  void add(DWORD type, std::size_t offset) {
    const std::size_t size = payload_.size() - offset;
    // Rounds up to a multiple of 8: 10 bytes become 16, and 16 stay 16. The next item thus starts
    // aligned, which holds only as long as whatever appends to payload_ ends with add().
    payload_.resize((payload_.size() + 7) & ~std::size_t{7});
    items_.push_back({type, 0, offset, size});
  }
  std::vector<Item> items_;
  std::string payload_;
};

std::optional<GUID> parseGuidText(std::string_view text) {
  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"
  if (text.size() != 38 || text.front() != '{' || text.back() != '}' || text[9] != '-' || text[14] != '-' ||
      text[19] != '-' || text[24] != '-') {
    return std::nullopt;
  }
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  int digits = 0;
  // The hexadecimal digits are gathered in the order of the text, the first 16 in `high` and the
  // rest in `low`.
  for (const char c : text.substr(1, 36)) {
    if (c == '-') continue;
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return std::nullopt;
    std::uint64_t& half = digits < 16 ? high : low;
    half = half << 4 | static_cast<std::uint64_t>(v);
    ++digits;
  }
  GUID g{};
  // For "{00112233-4455-6677-8899-aabbccddeeff}" `high` is 0x0011223344556677, which gives Data1
  // 0x00112233, Data2 0x4455 and Data3 0x6677. `low` is cut from its top byte down, so Data4
  // begins with 0x88 and ends with 0xff.
  g.Data1 = static_cast<DWORD>(high >> 32);
  g.Data2 = static_cast<WORD>(high >> 16);
  g.Data3 = static_cast<WORD>(high);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<BYTE>(low >> (56 - 8 * i));
  return g;
}


// A missing value still adds a null item, so the items after it keep their places.
template <typename T>
void optionalVariant(VariantLayout& out, DWORD type, const std::optional<T>& value) {
  if (value) {
    out.number(type, static_cast<std::uint64_t>(*value));
  } else {
    out.null();
  }
}

void guidVariant(VariantLayout& out, const std::string& text) {
  if (text.empty()) {
    out.null();
    return;
  }
  // The records of one publisher carry the same GUID: the last one read stays parsed.
  thread_local std::string lastText;
  // lastText starts empty and an empty text has returned already, so the first text to get here is
  // parsed. A text that does not parse is remembered as well, as nullopt.
  thread_local std::optional<GUID> lastGuid;
  if (text != lastText) {
    lastGuid = parseGuidText(text);
    lastText = text;
  }
  const std::optional<GUID>& guid = lastGuid;
  if (guid) {
    out.blob(EvtVarTypeGuid, &*guid, sizeof(GUID));
  } else {
    out.null();
  }
}

// Adds exactly one item for any id, null where the record has nothing or its text does not parse.
// EvtRender relies on this: in a system context the index of a variant is its property id.
void systemVariant(VariantLayout& out, const sim::EventRecord& r, unsigned id) {
  switch (id) {
    case EvtSystemProviderName: out.string(r.provider); break;
    case EvtSystemProviderGuid: guidVariant(out, r.providerGuid); break;
    case EvtSystemEventID: out.number(EvtVarTypeUInt16, r.eventId); break;
    case EvtSystemQualifiers: optionalVariant(out, EvtVarTypeUInt16, r.qualifiers); break;
    case EvtSystemLevel: optionalVariant(out, EvtVarTypeByte, r.level); break;
    case EvtSystemTask: optionalVariant(out, EvtVarTypeUInt16, r.task); break;
    case EvtSystemOpcode: optionalVariant(out, EvtVarTypeByte, r.opcode); break;
    case EvtSystemKeywords: optionalVariant(out, EvtVarTypeHexInt64, r.keywords); break;
    case EvtSystemTimeCreated: out.number(EvtVarTypeFileTime, r.timeCreated); break;
    case EvtSystemEventRecordId: out.number(EvtVarTypeUInt64, r.recordId); break;
    case EvtSystemActivityID: guidVariant(out, r.activityId); break;
    case EvtSystemRelatedActivityID: guidVariant(out, r.relatedActivityId); break;
    case EvtSystemProcessID: optionalVariant(out, EvtVarTypeUInt32, r.processId); break;
    case EvtSystemThreadID: optionalVariant(out, EvtVarTypeUInt32, r.threadId); break;
    case EvtSystemChannel: out.string(r.channel); break;
    case EvtSystemComputer: out.string(r.computer); break;
    case EvtSystemUserID: {
      const auto sid = r.userSid.empty() ? std::nullopt : sim::sidFromText(r.userSid);
      if (sid) {
        out.blob(EvtVarTypeSid, sid->data(), sid->size());
      } else {
        out.null();
      }
      break;
    }
    case EvtSystemVersion: optionalVariant(out, EvtVarTypeByte, r.version); break;
    default: out.null();
  }
}

void pathVariant(VariantLayout& out, const sim::EventRecord& r, const ValuePath& path) {
  switch (path.kind) {
    case ValuePath::Kind::System: systemVariant(out, r, path.system); return;
    case ValuePath::Kind::IndexedData:
      if (!r.userData && path.index < r.values.size()) {
        out.string(r.values[path.index].value);
        return;
      }
      break;
    case ValuePath::Kind::NamedData:
    case ValuePath::Kind::UserValue:
      // Named data is looked up only in records without user data, and user values only in records
      // with it. If a name occurs twice, the first value is taken.
      if (r.userData == (path.kind == ValuePath::Kind::UserValue)) {
        for (const sim::EventValue& v : r.values) {
          if (v.name == path.name) {
            out.string(v.value);
            return;
          }
        }
      }
      break;
  }
  out.null();
}

// The bytes of one rendering: the values of a context, or UTF-16 XML.
struct EvtRendering {
  VariantLayout values;
  std::u16string xml;
  bool isXml = false;
  void clear() {
    values.clear();
    xml.clear();
    isXml = false;
  }
};

// The needed size is reported before the buffer is tested, so a caller may pass a null buffer to
// learn the size and then call again. XML counts its terminator: 10 characters need 22 bytes.
BOOL handRendering(const EvtRendering& r, DWORD bufferSize, PVOID buffer, PDWORD bufferUsed, PDWORD propertyCount) {
  const DWORD needed = r.isXml ? static_cast<DWORD>((r.xml.size() + 1) * sizeof(char16_t)) : r.values.size();
  *bufferUsed = needed;
  if (propertyCount != nullptr) *propertyCount = r.isXml ? 0 : r.values.count();
  if (buffer == nullptr || bufferSize < needed) return sim::refusedWith(ERROR_INSUFFICIENT_BUFFER);
  if (r.isXml) {
    std::memcpy(buffer, r.xml.c_str(), needed);
  } else {
    r.values.write(buffer);
  }
  return TRUE;
}

}  // namespace

EVT_HANDLE EvtCreateRenderContext(DWORD valuePathsCount, LPCWSTR* valuePaths, DWORD flags) {
  auto context = std::make_shared<sim::RenderContext>();
  context->flags = flags;
  if (flags == EvtRenderContextValues) {
    if (valuePathsCount == 0 || valuePaths == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    // The paths keep the caller's order, which is the order of the variants in a rendering; one
    // bad path refuses the whole context.
    for (DWORD i = 0; i < valuePathsCount; ++i) {
      const auto path = valuePaths[i] == nullptr ? std::nullopt : parseValuePath(sim::utf16To8(valuePaths[i]));
      if (!path) {
        SetLastError(ERROR_EVT_INVALID_QUERY);
        return nullptr;
      }
      context->paths.push_back(*path);
    }
  } else if (flags != EvtRenderContextSystem && flags != EvtRenderContextUser) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return sim::registerHandle(std::move(context));
}

BOOL EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, DWORD flags, DWORD bufferSize, PVOID buffer, PDWORD bufferUsed,
               PDWORD propertyCount) {
  if (bufferUsed == nullptr) return sim::refusedWith(ERROR_INVALID_PARAMETER);
  // Made in the thread's own rendering, whose room is kept from call to call.
  thread_local EvtRendering made;
  // Drops what this thread's last call left; otherwise old values would come before the new ones.
  made.clear();
  if (flags == EvtRenderBookmark) {
    const auto bookmark = sim::handleAs<sim::Bookmark>(fragment);
    if (bookmark == nullptr || context != nullptr) return sim::refusedWith(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(bookmark->mutex);
    made.isXml = true;
    widenInto(sim::renderBookmarkXml(bookmark->data), made.xml);
    return handRendering(made, bufferSize, buffer, bufferUsed, propertyCount);
  }
  const auto record = sim::handleAs<sim::RecordHandle>(fragment);
  if (record == nullptr) return sim::refusedWith(ERROR_INVALID_HANDLE);
  const sim::EventRecord& event = record->event->record;
  if (const DWORD fault = sim::faultFor("EvtRender", [&] { return event.channel; })) return sim::refusedWith(fault);
  if (flags != EvtRenderEventXml && flags != EvtRenderEventValues) return sim::refusedWith(ERROR_INVALID_PARAMETER);
  // Event XML must come without a context and values must come with one; the comparison refuses
  // both mismatches.
  if ((flags == EvtRenderEventXml) != (context == nullptr)) return sim::refusedWith(ERROR_INVALID_PARAMETER);
  const auto rc = flags == EvtRenderEventValues ? sim::handleAs<sim::RenderContext>(context) : nullptr;
  if (flags == EvtRenderEventValues && rc == nullptr) return sim::refusedWith(ERROR_INVALID_HANDLE);
  {
    std::lock_guard lock(record->renderMutex);
    // Serves the second call of the usual pair: the first, with too little room, left its
    // rendering here. It is reused only for the same flags and the same context object, as another
    // context could give other values.
    if (record->rendering != nullptr && record->renderedFlags == flags && record->renderedContext == rc) {
      return handRendering(*std::static_pointer_cast<const EvtRendering>(record->rendering), bufferSize, buffer,
                           bufferUsed, propertyCount);
    }
  }
  // Kept on the record only when the caller must ask again with a larger buffer.
  if (flags == EvtRenderEventXml) {
    made.isXml = true;
    widenInto(sim::renderEventXml(event), made.xml);
  } else if (rc->flags == EvtRenderContextSystem) {
    for (unsigned id = 0; id < EvtSystemPropertyIdEND; ++id) systemVariant(made.values, event, id);
  } else if (rc->flags == EvtRenderContextUser) {
    // Names are dropped: a user context gives the values as strings in the order of the record.
    for (const sim::EventValue& v : event.values) made.values.string(v.value);
  } else {
    for (const ValuePath& p : rc->paths) pathVariant(made.values, event, p);
  }
  const BOOL handed = handRendering(made, bufferSize, buffer, bufferUsed, propertyCount);
  // The rendering was made outside the lock, so two threads may each build their own; only the
  // kept copy is guarded.
  std::lock_guard lock(record->renderMutex);
  if (handed) {
    record->rendering = nullptr;
  } else {
    record->renderedContext = rc;
    record->renderedFlags = flags;
    // A copy, because `made` belongs to the thread and is cleared by its next call.
    record->rendering = std::make_shared<const EvtRendering>(made);
  }
  return handed;
}

}  // namespace win
