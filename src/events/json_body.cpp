#include "events/json_body.h"

#include "events/json_text.h"

#include <algorithm>

namespace Velun {

JsonBody::JsonBody() = default;

void JsonBody::clear() {
  nodes_.clear();
  text_.clear();
}

void JsonBody::begin() {
  if (!nodes_.empty()) return;
  // Room for a usual event at once: the arrays then grow seldom, if ever.
  nodes_.reserve(32);
  text_.reserve(1024);
  nodes_.emplace_back();
}

std::uint32_t JsonBody::store(std::string_view text) {
  const auto start = static_cast<std::uint32_t>(text_.size());
  text_ += text;
  return start;
}

JsonBody::Node JsonBody::append(Node parent, std::string_view memberName) {
  begin();
  const auto node = static_cast<Node>(nodes_.size());
  Entry entry;
  entry.nameStart = store(memberName);
  entry.nameSize = static_cast<std::uint32_t>(memberName.size());
  nodes_.push_back(entry);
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
  for (std::size_t i = 0; i < count; ++i) normalise(members_[base + i].node);
  members_.resize(base);
}

void JsonBody::groupRepeatedNames(Node node, std::size_t base, std::size_t count) {
  // The places of the members sorted by name, stably: each name's run keeps the members' order,
  // its first entry being the name's first appearance. A sort, never a comparison of every
  // pair, so that hundreds of members cost little.
  const std::size_t orderBase = order_.size();
  for (std::size_t i = 0; i < count; ++i) order_.push_back(static_cast<std::uint32_t>(i));
  const auto nameAt = [this, base](std::uint32_t place) { return name(nodes_[members_[base + place].node]); };
  std::stable_sort(order_.begin() + static_cast<std::ptrdiff_t>(orderBase), order_.end(),
                   [&nameAt](std::uint32_t a, std::uint32_t b) { return nameAt(a) < nameAt(b); });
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
  const std::uint32_t start = store(text);
  nodes_[node].valueStart = start;
  nodes_[node].valueSize = static_cast<std::uint32_t>(text.size());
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

bool JsonBody::representable(Node node) const {
  const Entry& entry = nodes_[node];
  if (entry.valueSize != 0 && (node == root || entry.firstChild != Entry::none)) return false;
  for (Node member = entry.firstChild; member != Entry::none; member = nodes_[member].next) {
    if (!representable(member)) return false;
  }
  return true;
}

bool JsonBody::isArray(const Entry& entry) const {
  for (Node member = entry.firstChild; member != Entry::none; member = nodes_[member].next) {
    if (nodes_[member].nameSize != 0) return false;
  }
  return true;
}

void JsonBody::writeNode(Node node, std::string& out) const {
  const Entry& entry = nodes_[node];
  if (node != root && entry.firstChild == Entry::none) {
    out += '"';
    appendJsonEscaped(out, value(entry));
    out += '"';
    return;
  }
  const bool array = node != root && isArray(entry);
  out += array ? '[' : '{';
  for (Node member = entry.firstChild; member != Entry::none; member = nodes_[member].next) {
    if (member != entry.firstChild) out += ',';
    if (!array) {
      out += '"';
      appendJsonEscaped(out, name(nodes_[member]));
      out += "\":";
    }
    writeNode(member, out);
  }
  out += array ? ']' : '}';
}

void JsonBody::write(std::string& out) const {
  if (nodes_.empty()) {
    out += "{}\n";
    return;
  }
  if (!representable(root)) throwUnrepresentableJson();
  writeNode(root, out);
  out += '\n';
}

}  // namespace Velun
