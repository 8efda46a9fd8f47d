// Unicode properties and UTF-8 handling used by the lexer, the identifier
// check and the naming helpers. The properties come from tables made from
// ICU (tools/unicode_tables.cpp writes unicode_tables.inc).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wlgen::unicode {

bool is_xid_start(char32_t c);
bool is_xid_continue(char32_t c);
bool is_white_space(char32_t c);
// General categories Nd, Nl and No.
bool is_number(char32_t c);
// Whether a string literal may hold `c` as itself. It may not when `c` is
// not printable as the language's debug escaping sees it: a control, format
// (bidirectional controls, zero-width characters, U+FEFF), surrogate,
// private-use or unassigned code point, a line or paragraph separator, or a
// space other than U+0020. Such characters are written as `\u{..}`.
bool is_printable(char32_t c);
// Grapheme_Extend: combining marks and the like, which join the character
// before them when displayed.
bool is_grapheme_extend(char32_t c);

// Decodes one UTF-8 character at `pos`. On success returns the code point and
// sets `len`; on an invalid sequence returns U+FFFD and sets `len` to the
// length of the maximal invalid subsequence (at least 1).
char32_t decode(std::string_view s, std::size_t pos, std::size_t& len, bool& valid);

void append_utf8(std::string& out, char32_t c);
bool is_valid_utf8(std::string_view s);
// Replaces each maximal invalid subsequence by one U+FFFD, as Rust's
// String::from_utf8_lossy does.
std::string utf8_lossy(std::string_view s);

// Trims characters with the White_Space property from both ends.
std::string_view trim(std::string_view s);

}  // namespace wlgen::unicode
