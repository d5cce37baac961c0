#include "win/sim/host/case_fold.h"

#include <locale.h>
#include <wctype.h>

namespace win::sim {

namespace {

// The C.UTF-8 locale carries the Unicode case mappings; without it only ASCII folds.
locale_t unicodeLocale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

char16_t foldCase(char16_t unit) {
  if (unit < 0x80) return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - 32) : unit;
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit;  // halves of pairs stay as they are
  const locale_t locale = unicodeLocale();
  if (locale == static_cast<locale_t>(nullptr)) return unit;
  const wint_t upper = towupper_l(static_cast<wint_t>(unit), locale);
  return upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
}

std::u16string foldCase(std::u16string_view name) {
  std::u16string out(name);
  for (char16_t& c : out) c = foldCase(c);
  return out;
}

bool equalsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && foldCase(a[i]) != foldCase(b[i])) return false;
  }
  return true;
}

}  // namespace win::sim
