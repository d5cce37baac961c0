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

  // Empties the body, keeping its arrays' room for the next one.
  void clear();
  // Names and values given later that lie within the block are kept as places in it rather than
  // copied: the block must stay as it is until the body is emptied or written for the last time.
  void borrow(std::string_view block) { borrowed_ = block; }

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

  // The first member of the node with that name; none when it has none.
  static constexpr Node none = 0;
  Node find(Node parent, std::string_view name) const;
  // Walking the members: the node's first member, the member after this one (none after the
  // last), and what a node holds.
  Node firstMember(Node node) const { return nodes_.empty() ? none : nodes_[node].firstChild; }
  Node nextMember(Node node) const { return nodes_[node].next; }
  std::string_view nameOf(Node node) const { return name(nodes_[node]); }
  std::string_view valueOf(Node node) const { return nodes_.empty() ? std::string_view() : value(nodes_[node]); }

  // Turns the repeated member names below the node into arrays, as Event::normaliseTree does with
  // a property tree: a name that occurs once keeps its place (its members normalised); the
  // members of a repeated name become one array under that name at the end of the node, in the
  // order of the names' first appearance. An array holds the members themselves (normalised)
  // when the first of them has members, else their values alone.
  void normalise(Node node);

  // Appends the body as compact JSON followed by one line end, byte for byte as
  // writeCompactJson writes the same tree, and throws what it throws for a tree it refuses (a
  // value at the root, or a node with both a value and members), appending nothing then.
  void write(std::string& out) const;

 private:
  struct Entry {
    // Offsets into text_, or into the borrowed block where the flag says so.
    std::uint32_t nameStart = 0;
    std::uint32_t nameSize = 0;
    std::uint32_t valueStart = 0;
    std::uint32_t valueSize = 0;
    static constexpr Node none = 0;  // the root is nobody's member
    Node firstChild = none;
    Node lastChild = none;
    Node next = none;
    bool nameBorrowed = false;
    bool valueBorrowed = false;
  };
  // Where a name or value is kept.
  struct Place {
    std::uint32_t start;
    bool borrowed;
  };

  const char* base(bool borrowed) const { return borrowed ? borrowed_.data() : text_.data(); }
  std::string_view name(const Entry& entry) const { return {base(entry.nameBorrowed) + entry.nameStart, entry.nameSize}; }
  std::string_view value(const Entry& entry) const {
    return {base(entry.valueBorrowed) + entry.valueStart, entry.valueSize};
  }
  // Makes the root on first use, so that an unused body allocates nothing.
  void begin();
  Place store(std::string_view text);
  bool isArray(const Entry& entry) const;
  // Writes the node into memory with room for it; returns the end of what it wrote. Throws what
  // write() throws for a node JSON cannot hold.
  char* writeNode(Node node, char* to) const;
  char* writeValue(const Entry& entry, char* to) const;
  // The most a node adds around its name and value: two quotes each, a colon, a comma, brackets.
  static constexpr std::size_t kNodeMarks = 8;
  // The most memory a thread keeps for writing bodies.
  static constexpr std::size_t kKeptRoom = 1 << 20;

  // Puts the members of each repeated name of the node into one array (see normalise); the
  // node's members stand in `members_` from `base` on.
  void groupRepeatedNames(Node node, std::size_t base, std::size_t count);
  // Whether two of at most kHashedMembers members standing from `base` on share a name.
  static constexpr std::size_t kHashedMembers = 32;
  bool anyRepeatedName(std::size_t base, std::size_t count) const;
  // Makes `member` the node's last member.
  void link(Node parent, Node member);

  std::vector<Entry> nodes_;
  // Every name and value, one after the other; a value set again is appended anew.
  std::string text_;
  // The block names and values are borrowed from, and how much of it they take.
  std::string_view borrowed_;
  std::size_t borrowedSize_ = 0;
  // While normalising: the members of the nodes on the way down, one stretch per level, with
  // the array each goes into; and their places sorted by name.
  struct Grouped {
    Node node;
    Node array;
    bool valueOnly;  // the array takes the member's value alone
  };
  std::vector<Grouped> members_;
  std::vector<std::uint32_t> order_;
};

}  // namespace Velun
