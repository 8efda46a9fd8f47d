// Decoding of the macro's string-literal argument.
//
// The host hands over the argument as tokens; a literal token carries its
// source text exactly as written (quotes, escapes, raw hashes, suffix), and
// the value is decoded here from that text rather than asked of the host.

#include "token.h"

#include <cstddef>
#include <vector>

#include "stop.h"
#include "tokenstream/unicode.h"

namespace wlgen {

namespace {

using ts::Token;

// The byte at `i`, or 0 past the end, so that look-ahead never reads out of
// bounds and a missing byte simply fails whatever test follows.
unsigned char byte(std::string_view s, std::size_t i) {
  return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
}

// Drops `n` bytes from the front, or everything when fewer remain.
std::string_view skip(std::string_view s, std::size_t n) {
  return s.substr(n < s.size() ? n : s.size());
}

// Value of a hexadecimal digit, or -1.
int hex_value(unsigned char b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

std::string to_hex(std::uint32_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  return out;
}

// One past the end of the token tree that starts at `i` (a single token, or
// an Open token through its matching Close).
std::size_t tree_end(const ts::Tokens& tokens, std::size_t i, std::size_t end) {
  if (tokens[i].kind == Token::Kind::Close) assertion_failed("unbalanced token stream");
  if (tokens[i].kind != Token::Kind::Open) return i + 1;
  std::size_t depth = 0;
  for (std::size_t j = i; j < end; ++j) {
    if (tokens[j].kind == Token::Kind::Open) {
      ++depth;
    } else if (tokens[j].kind == Token::Kind::Close && --depth == 0) {
      return j + 1;
    }
  }
  assertion_failed("unbalanced token stream");
}

}  // namespace

std::string parse_lit_str_token(const ts::TokenStream& stream) {
  const ts::Tokens& tokens = stream.tokens();
  std::size_t begin = 0;
  std::size_t end = tokens.size();
  for (;;) {
    if (begin == end) throw Stop("expected string argument");
    const std::size_t first_end = tree_end(tokens, begin, end);
    if (first_end != end) throw Stop("unexpected trailing token");
    const Token& first = tokens[begin];
    switch (first.kind) {
      case Token::Kind::Open:
        // Look through the group, whatever its delimiter: `("x")` and an
        // argument forwarded by another macro (an invisible group) both work.
        begin += 1;
        end = first_end - 1;
        continue;
      case Token::Kind::Literal:
        return parse_lit_str(first.text);
      default: {
        ts::TokenStream tree;
        tree.push(first);
        throw Stop("expected string argument found `" + ts::render_compact(tree) + "`");
      }
    }
  }
}

std::string parse_lit_str(std::string_view text) {
  switch (byte(text, 0)) {
    case '"':
      return parse_lit_str_cooked(text);
    case 'r':
      return parse_lit_str_raw(text);
    default:
      throw Stop("internal error: entered unreachable code");
  }
}

std::string parse_lit_str_cooked(std::string_view s) {
  if (byte(s, 0) != '"') assertion_failed("ordinary string literal must start with `\"`");
  s = skip(s, 1);

  std::string content;
  content.reserve(s.size());
  for (;;) {
    if (s.empty()) assertion_failed("string literal must end with `\"`");
    const unsigned char b = byte(s, 0);
    if (b == '"') break;  // anything after the closing quote is a suffix
    if (b == '\\') {
      const unsigned char esc = byte(s, 1);
      s = skip(s, 2);
      switch (esc) {
        case 'x': {
          auto [value, rest] = backslash_x(s);
          s = rest;
          if (value > 0x7F) throw Stop("Invalid \\x byte in string literal");
          content.push_back(static_cast<char>(value));
          break;
        }
        case 'u': {
          auto [chr, rest] = backslash_u(s);
          s = rest;
          unicode::append_utf8(content, chr);
          break;
        }
        case 'n':
          content.push_back('\n');
          break;
        case 'r':
          content.push_back('\r');
          break;
        case 't':
          content.push_back('\t');
          break;
        case '\\':
          content.push_back('\\');
          break;
        case '0':
          content.push_back('\0');
          break;
        case '\'':
          content.push_back('\'');
          break;
        case '"':
          content.push_back('"');
          break;
        case '\n':
        case '\r':
          // Line continuation: the break and the next line's indentation
          // vanish.
          while (!s.empty()) {
            std::size_t len = 0;
            bool valid = false;
            const char32_t c = unicode::decode(s, 0, len, valid);
            if (!valid || !unicode::is_white_space(c)) break;
            s = skip(s, len);
          }
          break;
        default:
          throw Stop("unexpected byte " + std::to_string(esc) +
                     " after \\ character in byte literal");
      }
      continue;
    }
    if (b == '\r') {
      const unsigned char next = byte(s, 1);
      if (next != '\n') {
        throw Stop("assertion `left == right` failed: Bare CR not allowed in string\n  left: " +
                   std::to_string(next) + "\n right: 10");
      }
      s = skip(s, 2);
      content.push_back('\n');
      continue;
    }
    // Any other character is taken whole. Bytes that do not form valid UTF-8
    // pass through unchanged.
    std::size_t len = 0;
    bool valid = false;
    unicode::decode(s, 0, len, valid);
    content.append(s.substr(0, len));
    s = skip(s, len);
  }
  return content;
}

std::string parse_lit_str_raw(std::string_view s) {
  if (byte(s, 0) != 'r') assertion_failed("raw string literal must start with `r`");
  s = skip(s, 1);
  std::size_t hashes = 0;
  while (byte(s, hashes) == '#') ++hashes;
  const std::size_t open = hashes;
  if (byte(s, open) != '"') assertion_failed("raw string literal must open with `\"`");

  const std::size_t close = s.rfind('"');
  if (close == open) assertion_failed("raw string literal must close with `\"`");
  for (std::size_t i = 1; i <= hashes; ++i) {
    if (byte(s, close + i) != '#') {
      assertion_failed("raw string literal must close with " + std::to_string(hashes) + " `#`");
    }
  }
  return std::string(s.substr(open + 1, close - open - 1));
}

std::pair<std::uint8_t, std::string_view> backslash_x(std::string_view s) {
  const int hi = hex_value(byte(s, 0));
  const int lo = hex_value(byte(s, 1));
  if (hi < 0 || lo < 0) throw Stop("unexpected non-hex character after \\x");
  return {static_cast<std::uint8_t>(hi * 16 + lo), s.substr(2)};
}

std::pair<char32_t, std::string_view> backslash_u(std::string_view s) {
  if (byte(s, 0) != '{') throw Stop("expected { after \\u");
  s = skip(s, 1);

  std::uint32_t value = 0;
  int digits = 0;
  for (;;) {
    const unsigned char b = byte(s, 0);
    const int digit = hex_value(b);
    if (digit >= 0) {
      if (digits == 6) throw Stop("overlong unicode escape (must have at most 6 hex digits)");
      value = value * 16 + static_cast<std::uint32_t>(digit);
      ++digits;
      s = skip(s, 1);
    } else if (b == '_' && digits > 0) {
      s = skip(s, 1);
    } else if (b == '}') {
      if (digits == 0) throw Stop("invalid empty unicode escape");
      s = skip(s, 1);
      break;
    } else {
      throw Stop("unexpected non-hex character after \\u");
    }
  }

  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    throw Stop("character code " + to_hex(value) + " is not a valid unicode character");
  }
  return {static_cast<char32_t>(value), s};
}

}  // namespace wlgen
