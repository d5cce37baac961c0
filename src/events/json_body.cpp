#include "events/json_body.h"

#include "events/json_text.h"

namespace Velun {

JsonBody::JsonBody() = default;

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
  Entry& owner = nodes_[parent];
  if (owner.firstChild == Entry::none) {
    owner.firstChild = node;
  } else {
    nodes_[owner.lastChild].next = node;
  }
  owner.lastChild = node;
  return node;
}

JsonBody::Node JsonBody::child(Node parent, std::string_view memberName) {
  begin();
  for (Node node = nodes_[parent].firstChild; node != Entry::none; node = nodes_[node].next) {
    if (name(nodes_[node]) == memberName) return node;
  }
  return append(parent, memberName);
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
