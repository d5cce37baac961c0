#include "eventlog/objectives/objective_pattern.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <utility>

#include <boost/regex.hpp>

#include "platform/common/text_conversion.h"

namespace Velun {

namespace {

// How the regular-expression engine folds letter case, per UTF-16 unit, taken from the engine's
// own traits once so that a compiled term agrees with the expression it stands for.
struct CaseFolding {
  std::array<char16_t, 0x10000> units{};
  // Every ASCII unit folds to an ASCII unit: ASCII texts can be matched byte by byte.
  bool asciiClosed = true;
  // ASCII folds as A-Z to a-z and nothing else (the usual case, with a quicker loop).
  bool plainAscii = true;
};

const CaseFolding& patternCaseFolding() {
  static const CaseFolding folding = [] {
    CaseFolding f;
    const boost::regex_traits<wchar_t> traits;
    for (std::size_t u = 0; u < f.units.size(); ++u) {
      f.units[u] = static_cast<char16_t>(traits.translate_nocase(static_cast<wchar_t>(u)) & 0xFFFF);
    }
    for (char16_t c = 0; c < 0x80; ++c) {
      if (f.units[c] >= 0x80) f.asciiClosed = false;
      const char16_t plain = (c >= 'A' && c <= 'Z') ? static_cast<char16_t>(c + 32) : c;
      if (f.units[c] != plain) f.plainAscii = false;
    }
    return f;
  }();
  return folding;
}

template <typename Unit>
std::basic_string_view<Unit> pieceUnits(const std::u16string& wide, const std::string& ascii);

template <>
std::basic_string_view<char> pieceUnits<char>(const std::u16string&, const std::string& ascii) {
  return ascii;
}

template <>
std::basic_string_view<char16_t> pieceUnits<char16_t>(const std::u16string& wide, const std::string&) {
  return wide;
}

// Whether the piece's units (with '?' for any unit) stand at `position` of the text, which holds
// enough units from there.
template <typename Unit>
bool pieceStandsAt(std::basic_string_view<Unit> piece, std::basic_string_view<Unit> text, std::size_t position) {
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != Unit('?') && piece[i] != text[position + i]) return false;
  }
  return true;
}

}  // namespace


// ---- MatchText -----------------------------------------------------------------------------

void MatchText::assign(const char* text) {
  missing_ = text == nullptr;
  text_ = missing_ ? std::string_view() : std::string_view(text, std::strlen(text));
  prepared_ = false;
  if (places_) places_->forget();
}

void MatchText::assign(std::string_view text) {
  missing_ = false;
  text_ = text;
  prepared_ = false;
  if (places_) places_->forget();
}

PiecePlaces& MatchText::places() const {
  if (!places_) places_ = std::make_unique<PiecePlaces>();
  return *places_;
}

std::size_t MatchText::firstFoldedPlace(std::string_view piece, std::uint64_t key) const {
  return places().first(asciiUnits(), piece, key);
}

std::size_t MatchText::firstPlace(std::string_view piece, std::uint64_t key) const {
  return places().first(text_, piece, key);
}

namespace {

// Folds ASCII letters to lower case in one pass that also tells whether every byte was ASCII;
// written over plain pointers so that the compiler can run it on whole vectors of bytes.
bool foldPlainAscii(const char* __restrict in, std::size_t size, char* __restrict out) {
  unsigned char seen = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    seen |= c;
    out[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
  }
  return (seen & 0x80) == 0;
}

}  // namespace

void MatchText::prepare() const {
  prepared_ = true;
  const CaseFolding& folding = patternCaseFolding();
  ascii_ = false;
  if (folding.asciiClosed) {
    asciiFolded_.resize(text_.size());
    if (folding.plainAscii) {
      ascii_ = foldPlainAscii(text_.data(), text_.size(), asciiFolded_.data());
    } else {
      ascii_ = true;
      for (std::size_t i = 0; i < text_.size() && ascii_; ++i) {
        const auto c = static_cast<unsigned char>(text_[i]);
        ascii_ = c < 0x80;
        asciiFolded_[i] = static_cast<char>(folding.units[c]);
      }
    }
    if (ascii_) return;
  }
  wideFolded_ = toWide(text_);
  for (char16_t& unit : wideFolded_) unit = folding.units[unit];
}

bool MatchText::isAscii() const {
  if (!prepared_) prepare();
  return ascii_;
}

std::string_view MatchText::asciiUnits() const {
  if (!prepared_) prepare();
  return asciiFolded_;
}

std::u16string_view MatchText::wideUnits() const {
  if (!prepared_) prepare();
  return wideFolded_;
}

// ---- WildcardPattern -----------------------------------------------------------------------

WildcardPattern::WildcardPattern(std::string_view wildcard) {
  const CaseFolding& folding = patternCaseFolding();
  const std::u16string units = toWide(wildcard);
  Piece piece;
  auto closePiece = [&] {
    if (piece.units.empty()) return;
    if (piece.asciiOnly) {
      piece.ascii.assign(piece.units.begin(), piece.units.end());
      piece.key = pieceKey(piece.ascii);
    }
    pieces_.push_back(std::move(piece));
    piece = Piece();
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit == u'*') {
      if (i == 0) leadingStar_ = true;
      if (i + 1 == units.size()) trailingStar_ = true;
      starred_ = true;
      closePiece();
      continue;
    }
    const char16_t folded = unit == u'?' ? u'?' : folding.units[unit];
    if (folded == u'?') piece.hasAnyUnit = true;
    if (folded >= 0x80) piece.asciiOnly = false;
    piece.units.push_back(folded);
  }
  closePiece();
  if (!starred_ || pieces_.empty()) return;
  const std::size_t first = leadingStar_ ? 0 : 1;
  const std::size_t last = trailingStar_ ? pieces_.size() : pieces_.size() - 1;
  for (std::size_t i = first; i < last; ++i) {
    if (!pieces_[i].hasAnyUnit) presenceOrder_.push_back(i);
  }
  std::stable_sort(presenceOrder_.begin(), presenceOrder_.end(),
                   [&](std::size_t a, std::size_t b) { return pieces_[a].units.size() > pieces_[b].units.size(); });
}

template <typename Unit, typename Find, typename Present>
bool WildcardPattern::matchUnits(std::basic_string_view<Unit> text, Find find, Present present) const {
  const std::size_t size = text.size();
  if (!starred_) {
    if (pieces_.empty()) return size == 0;
    const auto piece = pieceUnits<Unit>(pieces_[0].units, pieces_[0].ascii);
    return piece.size() == size && pieceStandsAt(piece, text, 0);
  }
  std::size_t begin = 0;
  std::size_t end = size;
  std::size_t first = 0;
  std::size_t last = pieces_.size();
  if (!leadingStar_) {
    const auto piece = pieceUnits<Unit>(pieces_.front().units, pieces_.front().ascii);
    if (piece.size() > size || !pieceStandsAt(piece, text, 0)) return false;
    begin = piece.size();
    first = 1;
  }
  if (!trailingStar_) {
    const auto piece = pieceUnits<Unit>(pieces_.back().units, pieces_.back().ascii);
    if (piece.size() > end - begin || !pieceStandsAt(piece, text, size - piece.size())) return false;
    end = size - piece.size();
    --last;
  }
  for (const std::size_t i : presenceOrder_) {
    const Piece& p = pieces_[i];
    if (!present(p, pieceUnits<Unit>(p.units, p.ascii))) return false;
  }
  // Each middle piece at its leftmost place: with only "*" between pieces of fixed length, a
  // later place never leaves more room for the pieces that follow. The leftmost place at or after
  // `begin` in the whole text is the one inside the window when the piece fits there at all.
  const std::basic_string_view<Unit> window = text.substr(0, end);
  for (std::size_t i = first; i < last; ++i) {
    const Piece& p = pieces_[i];
    const auto piece = pieceUnits<Unit>(p.units, p.ascii);
    if (piece.size() > end - begin) return false;
    std::size_t found = std::basic_string_view<Unit>::npos;
    if (!p.hasAnyUnit) {
      found = find(p, piece, begin);
      if (found != std::basic_string_view<Unit>::npos && found + piece.size() > end) return false;
    } else {
      for (std::size_t at = begin; at + piece.size() <= end; ++at) {
        if (pieceStandsAt(piece, window, at)) {
          found = at;
          break;
        }
      }
    }
    if (found == std::basic_string_view<Unit>::npos) return false;
    begin = found + piece.size();
  }
  return true;
}

bool WildcardPattern::matches(const MatchText& text) const {
  if (text.missing()) return false;
  if (matchesEverything()) return true;
  if (text.isAscii()) {
    // A piece holding a unit outside ASCII cannot stand in an ASCII text.
    for (const Piece& piece : pieces_) {
      if (!piece.asciiOnly) return false;
    }
    const std::string_view units = text.asciiUnits();
    return matchUnits<char>(units, [&](const Piece& p, std::string_view piece, std::size_t from) {
      const std::size_t place = text.firstFoldedPlace(piece, p.key);
      return place == std::string_view::npos || place >= from ? place : findPiece(units, piece, from);
    }, [&](const Piece& p, std::string_view piece) {
      return text.firstFoldedPlace(piece, p.key) != std::string_view::npos;
    });
  }
  const std::u16string_view units = text.wideUnits();
  return matchUnits<char16_t>(units, [&](const Piece&, std::u16string_view piece, std::size_t from) {
    return units.find(piece, from);
  }, [](const Piece&, std::u16string_view) { return true; });
}

// ---- ObjectiveRegex ------------------------------------------------------------------------

struct ObjectiveRegex::Engine {
  boost::regex expression;
};

namespace {

// The plain characters an expression begins with, which every match therefore holds: up to the
// first character with a meaning of its own, without the last one when a repeat follows it.
// Expressions with an alternative anywhere, or with options at their start, have none.
std::string regexRequiredText(const std::string& expression) {
  constexpr std::string_view meta = "\\^$.|?*+()[]{}#";
  if (expression.find('|') != std::string::npos) return {};
  std::size_t begin = expression.starts_with('^') ? 1 : 0;
  std::size_t end = begin;
  while (end < expression.size() && meta.find(expression[end]) == std::string_view::npos &&
         static_cast<unsigned char>(expression[end]) < 0x80)
    ++end;
  if (end < expression.size() && std::string_view("?*{").find(expression[end]) != std::string_view::npos && end > begin)
    --end;
  return expression.substr(begin, end - begin);
}

}  // namespace

ObjectiveRegex::ObjectiveRegex(std::string expression, std::unique_ptr<Engine> engine)
    : expression_(std::move(expression)),
      required_(regexRequiredText(expression_)),
      requiredKey_(pieceKey(required_)),
      engine_(std::move(engine)) {}

ObjectiveRegex::~ObjectiveRegex() = default;

std::shared_ptr<const ObjectiveRegex> ObjectiveRegex::compile(const std::string& expression, std::string& error) {
  auto engine = std::make_unique<Engine>();
  try {
    engine->expression.assign(expression, boost::regex::perl);
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
  error.clear();
  return std::shared_ptr<const ObjectiveRegex>(new ObjectiveRegex(expression, std::move(engine)));
}

namespace {

bool objectiveRegexSearch(std::string_view text, const boost::regex& expression, RegexSearchFailure& failure) {
  try {
    return boost::regex_search(text.begin(), text.end(), expression);
  } catch (const std::exception& e) {
    failure.failed = true;
    failure.engineError = dynamic_cast<const boost::regex_error*>(&e) != nullptr;
    failure.text = e.what();
    return false;
  }
}

}  // namespace

bool ObjectiveRegex::search(std::string_view text, RegexSearchFailure& failure) const {
  if (!required_.empty() && findPiece(text, required_) == std::string_view::npos) return false;
  return objectiveRegexSearch(text, engine_->expression, failure);
}

bool ObjectiveRegex::search(const MatchText& text, RegexSearchFailure& failure) const {
  if (!required_.empty() && text.firstPlace(required_, requiredKey_) == std::string_view::npos) return false;
  return objectiveRegexSearch(text.text(), engine_->expression, failure);
}

std::string_view cutUtf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Step back over continuation bytes to the start of the character that would be cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace Velun
