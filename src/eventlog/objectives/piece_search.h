// Finding the plain pieces of objective terms in a record's message. Many objectives take every
// event ID, and their terms share pieces ("logon type:", an account name...): each distinct piece
// is searched for once per text, and the place where it first stands serves every term after it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Velun {

// The first place at or after `from` where `piece` stands in `text` (npos when nowhere): the
// answer of std::string_view::find, found by testing the piece's first and last bytes at many
// places at once.
std::size_t findPiece(std::string_view text, std::string_view piece, std::size_t from = 0);

// A key for a piece that tells pieces apart at a glance; equal pieces share it.
std::uint64_t pieceKey(std::string_view piece);

// Where pieces first stand in the texts of one record, remembered until the record changes. The
// text and the piece's bytes are compared on every look-up, so pieces that share a key, or one
// piece looked for in two texts, are never taken for each other. The pieces are copied: a term
// may go (objectives reloaded) while its record's places are still remembered.
class PiecePlaces {
 public:
  static constexpr std::size_t npos = std::string_view::npos;

  // Forgets every place (the text changed); costs nothing per remembered piece.
  void forget();
  // The first place of the piece in the text, from what is remembered or by searching once.
  std::size_t first(std::string_view text, std::string_view piece, std::uint64_t key);

 private:
  struct Slot {
    std::uint32_t round = 0;  // the text the slot belongs to; other rounds are empty slots
    std::uint32_t place = 0;  // npos is kept as 0xFFFFFFFF
    std::uint64_t key = 0;
    const char* text = nullptr;  // compared, never read
    std::uint32_t pieceAt = 0;   // the piece's copy in pieces_
    std::uint32_t pieceSize = 0;
  };
  // Enough for the distinct pieces of a large objective list; beyond it pieces are searched for
  // every time, which gives the same answers.
  static constexpr std::size_t kSlots = 256;
  static constexpr std::size_t kProbes = 8;
  static constexpr std::size_t kPieceBytes = 1 << 16;

  std::uint32_t round_ = 1;
  std::array<Slot, kSlots> slots_{};
  std::string pieces_;  // the remembered pieces of this round, one after the other
};

}  // namespace Velun
