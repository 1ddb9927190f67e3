#pragma once
// User-perceived characters (extended grapheme clusters) of UTF-8 text, through ICU. Every helper
// has an ASCII fast path: text without bytes >= 0x80 never reaches the break iterator.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tw::unicode {

bool isASCII(std::string_view text);

// Calls `visit` with the bytes of each user-perceived character, in order. Ill-formed UTF-8
// stays in the pieces as it was.
void forEachCharacter(std::string_view text, const std::function<void(std::string_view)>& visit);

std::size_t characterCount(std::string_view text);

// The text unchanged when it has at most `limit` characters; otherwise its first `limit` - 1
// characters followed by "…", `limit` characters in all.
std::string clipped(std::string_view text, std::size_t limit);

// True when `prefix` (ASCII, not ending in a carriage return) is a prefix of `text` in
// characters: the bytes match and the next code point does not extend the prefix's last
// character (a combining mark after "D" makes a different character).
bool hasCharacterPrefix(std::string_view text, std::string_view prefix);

// True when the first character of `text` is white space in the Unicode sense.
bool firstCharacterIsWhitespace(std::string_view text);

// True when the first character of `text` is exactly one ASCII capital letter.
bool firstCharacterIsASCIICapital(std::string_view text);

// The code point that starts at `at`, and its length in bytes; U+FFFD (length 1) for ill-formed
// bytes.
char32_t decodeAt(std::string_view text, std::size_t at, std::size_t* length);

// Full Unicode case folding, for comparisons without regard to letter case.
std::string foldedCase(std::string_view text);

// The property tests the sanitiser and the trimmer need, on single code points.
bool isLetterOrNumber(char32_t c);       // Alphabetic, or any numeric type
bool isSpaceSeparatorOrTab(char32_t c);  // general category Zs, or U+0009

}  // namespace tw::unicode
