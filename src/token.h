// Decoding of the macro's string-literal argument from the literal's source
// text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "tokenstream/token_stream.h"

namespace wlgen {

// Checks that the input is one string literal (possibly inside groups of any
// delimiter) and decodes it.
std::string parse_lit_str_token(const ts::TokenStream& tokens);
// Decodes a literal's source text: `"..."` or `r#"..."#`.
std::string parse_lit_str(std::string_view text);
std::string parse_lit_str_cooked(std::string_view text);
std::string parse_lit_str_raw(std::string_view text);

// Escape bodies: `text` starts just after `\x` / `\u`. Each returns the value
// and the text after the escape.
std::pair<std::uint8_t, std::string_view> backslash_x(std::string_view text);
std::pair<char32_t, std::string_view> backslash_u(std::string_view text);

}  // namespace wlgen
