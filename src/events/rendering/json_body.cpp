#include "events/rendering/json_body.h"

#include "events/rendering/json_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace Velun {

JsonBody::JsonBody() = default;

void JsonBody::clear() {
  nodes_.clear();
  text_.clear();
  borrowed_ = {};
  borrowedSize_ = 0;
}

void JsonBody::begin() {
  if (!nodes_.empty()) return;
  // Room for a usual event at once: the arrays then grow seldom, if ever.
  nodes_.reserve(32);
  text_.reserve(1024);
  nodes_.emplace_back();
}

JsonBody::Place JsonBody::store(std::string_view text) {
  // Within the block when its offset there, taken as an unsigned number (a text before the block
  // gives a huge one), leaves room for it.
  const std::uintptr_t offset =
      reinterpret_cast<std::uintptr_t>(text.data()) - reinterpret_cast<std::uintptr_t>(borrowed_.data());
  if (!borrowed_.empty() && offset <= borrowed_.size() && text.size() <= borrowed_.size() - offset) {
    borrowedSize_ += text.size();
    return {static_cast<std::uint32_t>(offset), true};
  }
  const auto start = static_cast<std::uint32_t>(text_.size());
  text_ += text;
  return {start, false};
}

JsonBody::Node JsonBody::append(Node parent, std::string_view memberName) {
  begin();
  const auto node = static_cast<Node>(nodes_.size());
  const Place place = store(memberName);
  Entry& entry = nodes_.emplace_back();
  entry.nameStart = place.start;
  entry.nameSize = static_cast<std::uint32_t>(memberName.size());
  entry.nameBorrowed = place.borrowed;
  link(parent, node);
  return node;
}

JsonBody::Node JsonBody::child(Node parent, std::string_view memberName) {
  begin();
  const Node found = find(parent, memberName);
  return found != none ? found : append(parent, memberName);
}

JsonBody::Node JsonBody::find(Node parent, std::string_view memberName) const {
  if (nodes_.empty()) return none;
  for (Node node = nodes_[parent].firstChild; node != Entry::none; node = nodes_[node].next) {
    if (name(nodes_[node]) == memberName) return node;
  }
  return none;
}

void JsonBody::normalise(Node node) {
  if (nodes_.empty()) return;
  const std::size_t base = members_.size();
  for (Node member = nodes_[node].firstChild; member != Entry::none; member = nodes_[member].next) {
    members_.push_back({member, Entry::none, false});
  }
  const std::size_t count = members_.size() - base;
  if (count > 1) groupRepeatedNames(node, base, count);
  // Every member's own members next (an array itself is not looked into: its members are
  // unnamed on purpose). Indexes, not references: the levels below add to `members_`.
  for (std::size_t i = 0; i < count; ++i) {
    const Node member = members_[base + i].node;
    if (nodes_[member].firstChild != Entry::none) normalise(member);
  }
  members_.resize(base);
}

bool JsonBody::anyRepeatedName(std::size_t base, std::size_t count) const {
  // Each name goes into a small hash table by its size and first eight bytes; names are compared
  // whole only where those agree. A record's few dozen members, nearly all named apart, cost a
  // few steps each.
  struct Key {
    std::uint64_t head;
    std::size_t size;
  };
  constexpr std::size_t kSlots = 2 * kHashedMembers;
  static_assert((kSlots & (kSlots - 1)) == 0 && kHashedMembers < 255);
  Key keys[kHashedMembers];
  std::uint8_t slots[kSlots] = {};  // a member's place + 1; 0 for a free slot
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view text = name(nodes_[members_[base + i].node]);
    Key& key = keys[i];
    key.size = text.size();
    // Most names fill the eight bytes, which are then read as one word.
    if (text.size() >= sizeof key.head) {
      std::memcpy(&key.head, text.data(), sizeof key.head);
    } else {
      key.head = 0;
      std::memcpy(&key.head, text.data(), text.size());
    }
    std::size_t slot = ((key.head ^ key.size) * 0x9E3779B97F4A7C15ULL) >> 58;
    static_assert(kSlots == 64, "the hash keeps six bits");
    for (; slots[slot] != 0; slot = (slot + 1) % kSlots) {
      const std::size_t j = slots[slot] - 1U;
      if (keys[j].head == key.head && keys[j].size == key.size && name(nodes_[members_[base + j].node]) == text) {
        return true;
      }
    }
    slots[slot] = static_cast<std::uint8_t>(i + 1);
  }
  return false;
}

void JsonBody::groupRepeatedNames(Node node, std::size_t base, std::size_t count) {
  if (count <= kHashedMembers && !anyRepeatedName(base, count)) return;
  // The places of the members sorted by name and then by place: each name's run keeps the
  // members' order, its first entry being the name's first appearance. A sort (which takes no
  // memory of its own), never a comparison of every pair, so that hundreds of members cost little.
  const std::size_t orderBase = order_.size();
  for (std::size_t i = 0; i < count; ++i) order_.push_back(static_cast<std::uint32_t>(i));
  const auto nameAt = [this, base](std::uint32_t place) { return name(nodes_[members_[base + place].node]); };
  std::sort(order_.begin() + static_cast<std::ptrdiff_t>(orderBase), order_.end(),
            [&nameAt](std::uint32_t a, std::uint32_t b) {
              const int order = nameAt(a).compare(nameAt(b));
              return order < 0 || (order == 0 && a < b);
            });
  bool repeated = false;
  for (std::size_t i = orderBase; i < order_.size();) {
    std::size_t j = i + 1;
    while (j < order_.size() && nameAt(order_[j]) == nameAt(order_[i])) ++j;
    if (j - i > 1) {
      repeated = true;
      // The array takes its name's text where the first member has it.
      Entry array;
      array.nameStart = nodes_[members_[base + order_[i]].node].nameStart;
      array.nameSize = nodes_[members_[base + order_[i]].node].nameSize;
      array.nameBorrowed = nodes_[members_[base + order_[i]].node].nameBorrowed;
      const bool valueOnly = nodes_[members_[base + order_[i]].node].firstChild == Entry::none;
      const auto arrayNode = static_cast<Node>(nodes_.size());
      nodes_.push_back(array);
      for (std::size_t k = i; k < j; ++k) members_[base + order_[k]] = {members_[base + order_[k]].node, arrayNode, valueOnly};
    }
    i = j;
  }
  order_.resize(orderBase);
  if (!repeated) return;
  // The members of names that occur once, in their order; then the arrays, each where its name
  // first appeared, holding the members (unnamed now) or, when the first had no members of its
  // own, their values alone.
  nodes_[node].firstChild = nodes_[node].lastChild = Entry::none;
  for (std::size_t i = 0; i < count; ++i) {
    if (members_[base + i].array == Entry::none) link(node, members_[base + i].node);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const Grouped member = members_[base + i];
    if (member.array == Entry::none) continue;
    if (nodes_[member.array].firstChild == Entry::none) link(node, member.array);
    Entry& entry = nodes_[member.node];
    entry.nameSize = 0;
    if (member.valueOnly) entry.firstChild = entry.lastChild = Entry::none;
    link(member.array, member.node);
  }
}

void JsonBody::link(Node parent, Node member) {
  nodes_[member].next = Entry::none;
  Entry& owner = nodes_[parent];
  if (owner.firstChild == Entry::none) {
    owner.firstChild = member;
  } else {
    nodes_[owner.lastChild].next = member;
  }
  owner.lastChild = member;
}

void JsonBody::setValue(Node node, std::string_view text) {
  begin();
  const Place place = store(text);
  nodes_[node].valueStart = place.start;
  nodes_[node].valueSize = static_cast<std::uint32_t>(text.size());
  nodes_[node].valueBorrowed = place.borrowed;
}

void JsonBody::put(std::string_view path, std::string_view text) {
  if (path.empty()) {
    setValue(root, text);
  } else {
    putMember(root, path, text);
  }
}

void JsonBody::putMember(Node parent, std::string_view path, std::string_view text) {
  Node node = parent;
  for (;;) {
    const std::size_t dot = path.find('.');
    node = child(node, path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  setValue(node, text);
}

bool JsonBody::isArray(const Entry& entry) const {
  for (Node member = entry.firstChild; member != Entry::none; member = nodes_[member].next) {
    if (nodes_[member].nameSize != 0) return false;
  }
  return true;
}

// A member without members of its own as its value's text.
char* JsonBody::writeValue(const Entry& entry, char* to) const {
  *to++ = '"';
  to = copyJsonEscaped(to, value(entry));
  *to++ = '"';
  return to;
}

char* JsonBody::writeNode(Node node, char* to) const {
  const Entry& entry = nodes_[node];
  if (node != root && entry.firstChild == Entry::none) return writeValue(entry, to);
  // A value at the root, or beside members, has no place in JSON.
  if (entry.valueSize != 0) throwUnrepresentableJson();
  const bool array = node != root && isArray(entry);
  *to++ = array ? '[' : '{';
  for (Node member = entry.firstChild; member != Entry::none; member = nodes_[member].next) {
    if (member != entry.firstChild) *to++ = ',';
    if (!array) {
      *to++ = '"';
      to = copyJsonEscaped(to, name(nodes_[member]));
      *to++ = '"';
      *to++ = ':';
    }
    // Most members are values, written here without a call of their own.
    const Entry& memberEntry = nodes_[member];
    to = memberEntry.firstChild == Entry::none ? writeValue(memberEntry, to) : writeNode(member, to);
  }
  *to++ = array ? ']' : '}';
  return to;
}

void JsonBody::write(std::string& out) const {
  if (nodes_.empty()) {
    out += "{}\n";
    return;
  }
  // Written through a pointer into memory with room for the longest text the body can make
  // (every name and value escaped at its longest: text_ and the borrowed places hold them all;
  // a node's quotes, colon, comma and brackets; the line end), then appended whole, so that a
  // body refused on the way appends nothing. The memory is the thread's, kept from one body to
  // the next, so that no body clears room it does not use; an exceptional body does not keep it.
  static thread_local std::vector<char> room;
  const std::size_t needed = kJsonEscapedGrowth * (text_.size() + borrowedSize_) + kNodeMarks * nodes_.size() + 2;
  if (room.size() < needed) room.resize(needed);
  const auto release = [] {
    if (room.size() > kKeptRoom) std::vector<char>().swap(room);
  };
  char* end = nullptr;
  try {
    end = writeNode(root, room.data());
  } catch (...) {
    release();
    throw;
  }
  *end = '\n';
  out.append(room.data(), static_cast<std::size_t>(end + 1 - room.data()));
  release();
}

}  // namespace Velun
