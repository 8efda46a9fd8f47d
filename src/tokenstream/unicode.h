// Unicode properties and UTF-8 handling used by the lexer, the identifier
// check and the naming helpers. Properties come from ICU.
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
