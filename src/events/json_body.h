// The JSON body of an event, built straight from its members: a small ordered tree of names and
// values kept in two flat arrays, written as the compact JSON text of the same tree built as a
// property tree. An event builds one per JSON-bodied rendering; this costs a few allocations
// where a property tree costs several per member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Velun {

class JsonBody {
 public:
  using Node = std::uint32_t;
  static constexpr Node root = 0;

  JsonBody();

  // Sets the value at the path of names joined by ".", as a property tree's put does: each step
  // takes the first member of that name, appending one where there is none; an empty path is
  // the root itself.
  void put(std::string_view path, std::string_view value);
  // The same below `parent`, the path always naming at least one member ("" is a member with
  // the empty name): what put(prefix + "." + path) does where the prefix leads to `parent`.
  void putMember(Node parent, std::string_view path, std::string_view value);
  // The first member of the node with that name, appended when there is none.
  Node child(Node parent, std::string_view name);
  // A new member at the end of the node, even where one of that name exists (a property tree's
  // push_back).
  Node append(Node parent, std::string_view name);
  void setValue(Node node, std::string_view value);

  // Appends the body as compact JSON followed by one line end, byte for byte as
  // writeCompactJson writes the same tree, and throws what it throws for a tree it refuses (a
  // value at the root, or a node with both a value and members), appending nothing then.
  void write(std::string& out) const;

 private:
  struct Entry {
    // Offsets into text_.
    std::uint32_t nameStart = 0;
    std::uint32_t nameSize = 0;
    std::uint32_t valueStart = 0;
    std::uint32_t valueSize = 0;
    static constexpr Node none = 0;  // the root is nobody's member
    Node firstChild = none;
    Node lastChild = none;
    Node next = none;
  };

  std::string_view name(const Entry& entry) const { return {text_.data() + entry.nameStart, entry.nameSize}; }
  std::string_view value(const Entry& entry) const { return {text_.data() + entry.valueStart, entry.valueSize}; }
  // Makes the root on first use, so that an unused body allocates nothing.
  void begin();
  std::uint32_t store(std::string_view text);
  bool representable(Node node) const;
  bool isArray(const Entry& entry) const;
  void writeNode(Node node, std::string& out) const;

  std::vector<Entry> nodes_;
  // Every name and value, one after the other; a value set again is appended anew.
  std::string text_;
};

}  // namespace Velun
