// The terms of audit objectives, compiled once when the objectives load: wildcard terms ("*" any
// run, "?" any one character) matched against a whole text without regard to case, and regular
// expressions searched anywhere in a text.
//
// A wildcard term means what its anchored regular expression (see wildcardToRegex) means to the
// case-insensitive engine over UTF-16 units: "?" takes one unit, letter case is folded by the
// engine's own rule. Matching a compiled term needs no regular expression at all: the term is cut
// at its "*" runs into pieces that are found one after the other in the folded text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/objectives/piece_search.h"

namespace Velun {

// One field of a record (user name, message, source) prepared for the wildcard terms: folded
// once, on the first term that looks at it, into a buffer that is reused for the next record.
class MatchText {
 public:
  // The text stays the caller's and must outlive the matching; null means the field is missing.
  void assign(const char* text);
  void assign(std::string_view text);

  bool missing() const { return missing_; }
  std::string_view text() const { return text_; }

  // The folded units: bytes when the text is ASCII (and folding keeps ASCII within ASCII),
  // else UTF-16 units.
  bool isAscii() const;
  std::string_view asciiUnits() const;
  std::u16string_view wideUnits() const;

  // Where a piece first stands in the folded ASCII units (the text must be ASCII) or in the text
  // as it is: searched for once per text, whatever the number of terms that hold the piece.
  std::size_t firstFoldedPlace(std::string_view piece, std::uint64_t key) const;
  std::size_t firstPlace(std::string_view piece, std::uint64_t key) const;

 private:
  void prepare() const;
  PiecePlaces& places() const;

  std::string_view text_;
  bool missing_ = true;
  mutable bool prepared_ = false;
  mutable bool ascii_ = false;
  mutable std::string asciiFolded_;
  mutable std::u16string wideFolded_;
  // Made for the first text that is searched this way (messages; names rarely are).
  mutable std::unique_ptr<PiecePlaces> places_;
};

class WildcardPattern {
 public:
  // Matches only the empty text.
  WildcardPattern() = default;
  explicit WildcardPattern(std::string_view wildcard);

  bool matches(const MatchText& text) const;
  // "*" alone (or a run of them): every text.
  bool matchesEverything() const { return starred_ && pieces_.empty(); }

 private:
  struct Piece {
    std::u16string units;  // folded; '?' stands for any one unit
    std::string ascii;     // the same units as bytes, when every unit is ASCII
    bool asciiOnly = true;
    bool hasAnyUnit = false;
    std::uint64_t key = 0;  // of the ASCII units
  };

  // `find(piece, units, from)`: the first place at or after `from` where the piece stands;
  // `present(piece, units)`: whether it stands anywhere (asked before any search from a place).
  template <typename Unit, typename Find, typename Present>
  bool matchUnits(std::basic_string_view<Unit> text, Find find, Present present) const;

  std::vector<Piece> pieces_;
  // The pieces between stars without "?", longest first: a text that lacks one of them cannot
  // match, and the longer a piece the likelier a text lacks it, so one look for it settles most
  // texts before the shorter pieces are searched for from their places.
  std::vector<std::size_t> presenceOrder_;
  bool starred_ = false;    // the term holds a "*" at all
  bool leadingStar_ = false;
  bool trailingStar_ = false;
};

// Why a search gave up: the engine's own error (a pattern too complex for the text) or another
// runtime error, with the error's text.
struct RegexSearchFailure {
  bool failed = false;
  bool engineError = false;
  std::string text;
};

// A regular expression of an objective's general term (Perl syntax, letter case significant),
// searched anywhere in the message. Shared by the nodes of one objective.
class ObjectiveRegex {
 public:
  // Nothing and the compiler's complaint in `error` when the text does not compile.
  static std::shared_ptr<const ObjectiveRegex> compile(const std::string& expression, std::string& error);

  ~ObjectiveRegex();
  ObjectiveRegex(const ObjectiveRegex&) = delete;
  ObjectiveRegex& operator=(const ObjectiveRegex&) = delete;

  const std::string& expression() const { return expression_; }
  // The text every match begins with (empty when the expression has no such plain start).
  const std::string& requiredText() const { return required_; }
  // Whether the expression is found in the text; false for a search that gives up, with its
  // reason in `failure` (the caller decides what such a search counts as).
  bool search(std::string_view text, RegexSearchFailure& failure) const;
  // The same, with the plain start looked for once per text for every expression that has it.
  bool search(const MatchText& text, RegexSearchFailure& failure) const;

 private:
  struct Engine;
  ObjectiveRegex(std::string expression, std::unique_ptr<Engine> engine);

  std::string expression_;
  // Searched for first: a text without it cannot match, and finding it costs far less than the
  // engine's search.
  std::string required_;
  std::uint64_t requiredKey_ = 0;
  std::unique_ptr<Engine> engine_;
};

// The first `limit` bytes of a UTF-8 text, never ending inside a character.
std::string_view cutUtf8(std::string_view text, std::size_t limit);

}  // namespace Velun
