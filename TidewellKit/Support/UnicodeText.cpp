/*
 * Offers counting, clipping, prefix and first-character tests, case folding and code point classes
 * for UTF-8 text. The functions that walk user-perceived characters first ask isASCII: pure ASCII
 * is handled byte by byte, with CR LF as its one two-byte character, and other text goes to
 * eachCharacterRange, which drives the thread's ICU iterator or, without it, decodeAt. Positions
 * are byte offsets into the caller's text, so the pieces given to visitors are views that live no
 * longer than that text.
 */
#include "TidewellKit/Support/UnicodeText.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <memory>

namespace tw::unicode {

namespace {

// One character break iterator per thread; making one is far dearer than reusing it.
icu::BreakIterator* characterIterator() {
  // The initialiser runs at a thread's first call. A failure is kept as null, so that thread stays
  // with the code point fallback from then on.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  return iterator.get();
}

// Calls visit(start, end) for each character's byte range; stops when visit returns false.
template <class F>
void eachCharacterRange(std::string_view text, F&& visit) {
  if (text.empty()) return;
  auto* it = characterIterator();
  UErrorCode status = U_ZERO_ERROR;
  // The UText reads the UTF-8 in place, which makes the iterator's boundaries byte offsets into
  // text: "e", U+0301, "x" gives the ranges 0 to 3 and 3 to 4.
  UText* ut = it ? utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status) : nullptr;
  if (!ut || U_FAILURE(status)) {
    // Without ICU, fall back to code points; still never splits a multi-byte sequence.
    if (ut) utext_close(ut);
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t len = 1;
      decodeAt(text, i, &len);
      if (!visit(i, i + len)) return;
      i += len;
    }
    return;
  }
  it->setText(ut, status);
  std::int32_t start = it->first();
  for (std::int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
    if (!visit(static_cast<std::size_t>(start), static_cast<std::size_t>(end))) break;
  // Detach the iterator from the UText before closing it.
  static const icu::UnicodeString nothing;
  // The iterator keeps a reference to the string it gets, hence the static one; it also outlives
  // this call, while the UText does not.
  it->setText(nothing);
  utext_close(ut);
}

bool extendsPrevious(char32_t c) {
  auto gcb = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK);
  return gcb == U_GCB_EXTEND || gcb == U_GCB_ZWJ || gcb == U_GCB_SPACING_MARK;
}

// After an ASCII character other than CR, the next position is a character boundary unless the
// code point there extends it. ASCII bytes never do.
bool boundaryAfterASCII(std::string_view text, std::size_t at) {
  if (at >= text.size()) return true;
  auto b = static_cast<unsigned char>(text[at]);
  if (b < 0x80) return true;
  std::size_t len = 1;
  return !extendsPrevious(decodeAt(text, at, &len));
}

}  // namespace

bool isASCII(std::string_view text) {
  // Eight bytes at a time; the byte loop handles the tail.
  std::size_t i = 0;
  const char* p = text.data();
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    __builtin_memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  return true;
}

char32_t decodeAt(std::string_view text, std::size_t at, std::size_t* length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Read without a check: at must be below text.size().
  unsigned char b0 = byte(at);
  *length = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t c;
  // The smallest code point that needs this many bytes; the check after the loop uses it to refuse
  // overlong forms such as C0 80, which would give 0.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  // at + need is the index of the last byte: three bytes at 5 in a text of 7 need index 7, so that
  // sequence is cut short.
  if (at + need >= text.size()) return 0xFFFD;
  for (std::size_t k = 1; k <= need; ++k) {
    unsigned char b = byte(at + k);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    // For C3 A9, c starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
    c = (c << 6) | (b & 0x3F);
  }
  // Each refusal leaves the length at 1, so a scan resumes at the very next byte.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
  *length = need + 1;
  return c;
}

void forEachCharacter(std::string_view text, const std::function<void(std::string_view)>& visit) {
  if (isASCII(text)) {
    // Lines carry no line feeds, so no CR LF pair joins two ASCII bytes into one character.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        visit(text.substr(i, 2));
        ++i;
      } else {
        visit(text.substr(i, 1));
      }
    }
    return;
  }
  eachCharacterRange(text, [&](std::size_t s, std::size_t e) {
    visit(text.substr(s, e - s));
    return true;
  });
}

std::size_t characterCount(std::string_view text) {
  if (isASCII(text)) {
    std::size_t n = text.size();
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
      if (text[i] == '\r' && text[i + 1] == '\n') --n;
    return n;
  }
  std::size_t n = 0;
  eachCharacterRange(text, [&](std::size_t, std::size_t) {
    ++n;
    return true;
  });
  return n;
}

std::string clipped(std::string_view text, std::size_t limit) {
  static constexpr std::string_view ellipsis = "\u2026";
  if (limit == 0) return {};
  // Cutting by bytes needs one byte per character, so text with a CR LF pair takes the slower
  // path.
  if (isASCII(text) && text.find("\r\n") == std::string_view::npos) {
    if (text.size() <= limit) return std::string(text);
    std::string out(text.substr(0, limit - 1));
    out += ellipsis;
    return out;
  }
  // Find the end of character limit - 1 and whether there are more than limit characters.
  std::size_t count = 0;
  // Stays 0 when limit is 1; the result of a cut is then the ellipsis alone.
  std::size_t keepEnd = 0;
  bool tooLong = false;
  eachCharacterRange(text, [&](std::size_t, std::size_t e) {
    ++count;
    if (count == limit - 1) keepEnd = e;
    // One character past the limit settles it, so the rest is not segmented. With limit 3, keepEnd
    // is set at the second character and the walk stops at the fourth.
    if (count > limit) {
      tooLong = true;
      return false;
    }
    return true;
  });
  if (!tooLong) return std::string(text);
  std::string out(text.substr(0, keepEnd));
  out += ellipsis;
  return out;
}

bool hasCharacterPrefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return false;
  return prefix.empty() || boundaryAfterASCII(text, prefix.size());
}

bool firstCharacterIsWhitespace(std::string_view text) {
  if (text.empty()) return false;
  auto b = static_cast<unsigned char>(text[0]);
  if (b < 0x80) return b == ' ' || (b >= 0x09 && b <= 0x0D);
  std::size_t len = 1;
  return u_hasBinaryProperty(static_cast<UChar32>(decodeAt(text, 0, &len)), UCHAR_WHITE_SPACE);
}

bool firstCharacterIsASCIICapital(std::string_view text) {
  if (text.empty()) return false;
  if (text[0] < 'A' || text[0] > 'Z') return false;
  return boundaryAfterASCII(text, 1);
}

std::string foldedCase(std::string_view text) {
  if (isASCII(text)) {
    std::string out(text);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // Folding may change the length: "ß" becomes "ss".
  u.foldCase();
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool isLetterOrNumber(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  auto u = static_cast<UChar32>(c);
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isSpaceSeparatorOrTab(char32_t c) {
  if (c == ' ' || c == '\t') return true;
  if (c < 0x80) return false;
  // The no-break space U+00A0 is in this category and passes; line breaks are not.
  return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

}  // namespace tw::unicode
