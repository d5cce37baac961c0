// The digest kinds of the integrity modules: bit-flag codes and their names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace Velun {

inline constexpr std::uint32_t hashTypeSha256 = 1;
inline constexpr std::uint32_t hashTypeSha512 = 2;

struct HashTypeName {
  std::uint32_t code;
  std::string_view name;
};

// The fixed two-way table, walked in code order; names compare exactly (case-sensitive).
class HashTypeTable {
 public:
  using Entries = std::array<HashTypeName, 2>;

  constexpr explicit HashTypeTable(Entries entries) : entries_(entries) {}

  std::optional<std::uint32_t> code(std::string_view name) const;
  std::optional<std::string_view> name(std::uint32_t code) const;

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }

 private:
  Entries entries_;
};

const HashTypeTable& hashTypeNames();

// The flags the two words share (non-zero when a flag of `flag` is set in `flags`).
constexpr std::uint32_t testFlags(std::uint32_t flags, std::uint32_t flag) { return flags & flag; }

}  // namespace Velun
