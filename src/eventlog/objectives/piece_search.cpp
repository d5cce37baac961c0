/*
 * Searches a text for a piece and remembers the answers for one round of texts. findPiece settles
 * the short cases itself, then uses the AVX2 scan where the processor has it and a byte-wise loop
 * for the starts left over; elsewhere it hands over to the library's find. PiecePlaces::first
 * looks in a small hash table and calls findPiece on a miss. forget() must run between texts,
 * since it alone makes the remembered places stale.
 */
#include "eventlog/objectives/piece_search.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELUN_PIECE_SEARCH_AVX2 1
#endif

namespace Velun {

namespace {

// The starts from `i` on whose first and last bytes both agree with the piece's, thirty-two at a
// time; only those are compared whole. The loads reach at most byte i + n + 30, which is inside
// the text while i + 31 <= lastStart. Returns where the byte-wise search goes on.
#if defined(VELUN_PIECE_SEARCH_AVX2)
__attribute__((target("avx2"))) std::size_t findPieceBy32(const char* s, std::size_t i, std::size_t lastStart,
                                                          std::string_view piece, std::size_t& found) {
  const std::size_t n = piece.size();
  const __m256i heads = _mm256_set1_epi8(piece.front());
  const __m256i tails = _mm256_set1_epi8(piece.back());
  for (; i + 31 <= lastStart; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + n - 1));
    auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, heads), _mm256_cmpeq_epi8(b, tails))));
    while (mask != 0) {
      // Bit k of the mask stands for start i + k, so taking the lowest bit first yields the
      // earliest match.
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      // Both end bytes already agree, so only the n - 2 between them are compared; this needs n of
      // at least 2.
      if (std::memcmp(s + at + 1, piece.data() + 1, n - 2) == 0) {
        found = at;
        return i;
      }
      mask &= mask - 1;
    }
  }
  return i;
}

bool pieceSearchHasAvx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  return avx2;
}
#endif

}  // namespace

std::size_t findPiece(std::string_view text, std::string_view piece, std::size_t from) {
  const std::size_t n = piece.size();
  // The first test keeps the subtraction in the second from wrapping around.
  if (from > text.size() || text.size() - from < n) return std::string_view::npos;
  if (n == 0) return from;
  const char* s = text.data();
  // One byte is handled apart because n - 2 would wrap below.
  if (n == 1) {
    const void* at = std::memchr(s + from, piece[0], text.size() - from);
    return at == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(at) - s);
  }
  const std::size_t lastStart = text.size() - n;
  std::size_t i = from;
#if defined(VELUN_PIECE_SEARCH_AVX2)
  if (!pieceSearchHasAvx2()) return text.find(piece, from);
  std::size_t found = std::string_view::npos;
  i = findPieceBy32(s, i, lastStart, piece, found);
  if (found != std::string_view::npos) return found;
#else
  return text.find(piece, from);
#endif
  const char head = piece.front();
  const char tail = piece.back();
  // At most 31 starts remain: with 90 bytes and a piece of 5, lastStart is 85, the blocks cover 0
  // to 63, and this loop tests 64 to 85.
  for (; i <= lastStart; ++i) {
    if (s[i] == head && s[i + n - 1] == tail && std::memcmp(s + i + 1, piece.data() + 1, n - 2) == 0) return i;
  }
  return std::string_view::npos;
}

std::uint64_t pieceKey(std::string_view piece) {
  // FNV-1a over the bytes, then the length mixed in.
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : piece) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  h ^= piece.size();
  h *= 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

void PiecePlaces::forget() {
  pieces_.clear();
  // Round 0 marks a slot never used, so the counter skips it when it wraps.
  if (++round_ == 0) {
    // Once in four thousand million texts: clear the slots so that no old round looks current.
    slots_.fill(Slot{});
    round_ = 1;
  }
}

std::size_t PiecePlaces::first(std::string_view text, std::string_view piece, std::uint64_t key) {
  constexpr std::uint32_t kNowhere = 0xFFFFFFFF;
  if (text.size() >= kNowhere) return findPiece(text, piece);
  for (std::size_t probe = 0; probe < kProbes; ++probe) {
    Slot& slot = slots_[(key + probe) % kSlots];
    // Slots fill in probe order and none empties within a round, so a stale slot proves the piece
    // is not remembered further on.
    if (slot.round != round_) {
      const std::size_t place = findPiece(text, piece);
      if (pieces_.size() + piece.size() > kPieceBytes) return place;
      slot = Slot{round_,
                  place == npos ? kNowhere : static_cast<std::uint32_t>(place),
                  key,
                  text.data(),
                  static_cast<std::uint32_t>(pieces_.size()),
                  static_cast<std::uint32_t>(piece.size())};
      pieces_.append(piece);
      return place;
    }
    // Only the text's address is compared, so new content in the same buffer needs forget() first.
    if (slot.key == key && slot.text == text.data() &&
        std::string_view(pieces_).substr(slot.pieceAt, slot.pieceSize) == piece) {
      return slot.place == kNowhere ? npos : slot.place;
    }
  }
  return findPiece(text, piece);
}

}  // namespace Velun

#undef VELUN_PIECE_SEARCH_AVX2
