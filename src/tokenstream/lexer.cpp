// Lexer for Rust source text, producing the flat token streams of
// token_stream.h. It covers what templates and macro arguments contain:
// identifiers (raw ones too), lifetimes, all literal forms with suffixes,
// punctuation with joint/alone spacing, delimiters, and comments (dropped;
// doc comments become the `#[doc = ".."]` attributes they stand for).
#include <vector>

#include "stop.h"
#include "tokenstream/token_stream.h"
#include "tokenstream/unicode.h"

namespace wlgen::ts {
namespace {

// Punctuation characters; `'` is not one of them: it starts a lifetime or a
// character literal.
constexpr std::string_view kPunctChars = "~!@#$%^&*-+=|\\:;,.<>/?";

bool is_punct_char(char c) { return kPunctChars.find(c) != std::string_view::npos; }

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  TokenStream run() {
    if (src_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    while (true) {
      skip_trivia();
      if (pos_ >= src_.size()) break;
      lex_token();
    }
    if (!open_.empty()) fail("unclosed delimiter");
    return std::move(out_);
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw Stop("cannot lex Rust tokens: " + what + " at byte " + std::to_string(pos_));
  }

  char peek(std::size_t k = 0) const { return pos_ + k < src_.size() ? src_[pos_ + k] : '\0'; }

  char32_t peek_char(std::size_t at, std::size_t& len) const {
    if (at >= src_.size()) {
      len = 0;
      return 0;
    }
    bool valid;
    const char32_t c = unicode::decode(src_, at, len, valid);
    return valid ? c : 0xFFFD;
  }

  bool ident_start_at(std::size_t at) const {
    std::size_t len;
    const char32_t c = peek_char(at, len);
    return len > 0 && (c == '_' || unicode::is_xid_start(c));
  }

  std::size_t ident_end(std::size_t at) const {
    while (at < src_.size()) {
      std::size_t len;
      const char32_t c = peek_char(at, len);
      if (!unicode::is_xid_continue(c)) break;
      at += len;
    }
    return at;
  }

  void skip_trivia() {
    while (pos_ < src_.size()) {
      std::size_t len;
      const char32_t c = peek_char(pos_, len);
      if (unicode::is_white_space(c)) {
        pos_ += len;
      } else if (peek() == '/' && peek(1) == '/') {
        const std::size_t begin = pos_;
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
        // `//! text` and `/// text`, but not `//// text`.
        const char style = begin + 2 < pos_ ? src_[begin + 2] : '\0';
        if (style == '!' || (style == '/' && (begin + 3 >= pos_ || src_[begin + 3] != '/'))) {
          std::string_view text = src_.substr(begin + 3, pos_ - begin - 3);
          if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
          doc_comment(style == '!', text);
        }
      } else if (peek() == '/' && peek(1) == '*') {
        const std::size_t begin = pos_;
        int depth = 0;
        do {
          if (pos_ >= src_.size()) fail("unterminated block comment");
          if (peek() == '/' && peek(1) == '*') {
            ++depth;
            pos_ += 2;
          } else if (peek() == '*' && peek(1) == '/') {
            --depth;
            pos_ += 2;
          } else {
            ++pos_;
          }
        } while (depth > 0);
        // `/*! text */` and `/** text */`, but not `/**/` nor `/*** text */`.
        const char style = src_[begin + 2];
        if (pos_ - begin >= 5 && (style == '!' || (style == '*' && src_[begin + 3] != '*'))) {
          doc_comment(style == '!', src_.substr(begin + 3, pos_ - begin - 5));
        }
      } else {
        break;
      }
    }
  }

  // A doc comment is an attribute to the compiler: `#[doc = "text"]`, or
  // `#![doc = "text"]` for an inner one. Line breaks are those of the text
  // with CRLF read as LF; a carriage return of its own is an error, as it is
  // to the compiler.
  void doc_comment(bool inner, std::string_view text) {
    std::string value;
    value.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r') {
        if (i + 1 >= text.size() || text[i + 1] != '\n') {
          pos_ = static_cast<std::size_t>(text.data() - src_.data()) + i;
          fail("bare CR not allowed in doc-comment");
        }
        continue;
      }
      value.push_back(text[i]);
    }
    out_.punct('#');
    if (inner) out_.punct('!');
    out_.open(Delimiter::Bracket);
    out_.ident_unchecked("doc");
    out_.punct('=');
    out_.append(raw_string_lit(value));
    out_.close(Delimiter::Bracket);
  }

  void lex_token() {
    const char c = peek();
    switch (c) {
      case '(':
        return open(Delimiter::Parenthesis);
      case '[':
        return open(Delimiter::Bracket);
      case '{':
        return open(Delimiter::Brace);
      case ')':
        return close(Delimiter::Parenthesis);
      case ']':
        return close(Delimiter::Bracket);
      case '}':
        return close(Delimiter::Brace);
      case '"':
        return literal(pos_, string_end(pos_ + 1));
      case '\'':
        return quote_or_lifetime();
      default:
        break;
    }
    if (c >= '0' && c <= '9') return literal(pos_, number_end(pos_));
    if (c == 'b' || c == 'c' || c == 'r') {
      if (try_prefixed_literal()) return;
    }
    if (ident_start_at(pos_)) {
      const std::size_t end = ident_end(pos_);
      out_.ident_unchecked(src_.substr(pos_, end - pos_));
      pos_ = end;
      return;
    }
    if (is_punct_char(c)) {
      ++pos_;
      // A comment after it is not punctuation: `!//` leaves `!` alone.
      const bool comment = peek() == '/' && (peek(1) == '/' || peek(1) == '*');
      out_.punct(c, (is_punct_char(peek()) && !comment) || (peek() == '\'' && lifetime_follows())
                        ? Spacing::Joint
                        : Spacing::Alone);
      return;
    }
    fail("unexpected character");
  }

  // After a punctuation character: does `'` start a lifetime (as in `&'a`)?
  bool lifetime_follows() const {
    if (!ident_start_at(pos_ + 1)) return false;
    const std::size_t end = ident_end(pos_ + 1);
    return end >= src_.size() || src_[end] != '\'';
  }

  void open(Delimiter d) {
    out_.open(d);
    open_.push_back(d);
    ++pos_;
  }

  void close(Delimiter d) {
    if (open_.empty() || open_.back() != d) fail("unbalanced delimiter");
    open_.pop_back();
    out_.close(d);
    ++pos_;
  }

  // Returns the position just past the closing quote (before any suffix).
  std::size_t string_end(std::size_t at) const {
    while (at < src_.size()) {
      if (src_[at] == '\\') {
        at += 2;
      } else if (src_[at] == '"') {
        return at + 1;
      } else {
        ++at;
      }
    }
    fail("unterminated string literal");
  }

  std::size_t raw_string_end(std::size_t at) const {
    // `at` is at the first `#` or the opening quote.
    std::size_t hashes = 0;
    while (at < src_.size() && src_[at] == '#') {
      ++hashes;
      ++at;
    }
    if (at >= src_.size() || src_[at] != '"') fail("malformed raw string literal");
    ++at;
    while (at < src_.size()) {
      if (src_[at] == '"') {
        std::size_t k = 0;
        while (k < hashes && at + 1 + k < src_.size() && src_[at + 1 + k] == '#') ++k;
        if (k == hashes) return at + 1 + hashes;
      }
      ++at;
    }
    fail("unterminated raw string literal");
  }

  std::size_t char_end(std::size_t at) const {
    // `at` is just past the opening quote.
    if (at < src_.size() && src_[at] == '\\') {
      at += 2;
      while (at < src_.size() && src_[at] != '\'') ++at;
    } else {
      std::size_t len;
      peek_char(at, len);
      at += len;
    }
    if (at >= src_.size() || src_[at] != '\'') fail("unterminated character literal");
    return at + 1;
  }

  bool try_prefixed_literal() {
    const char c = peek();
    std::size_t at = pos_ + 1;
    if (c == 'b' && peek(1) == '\'') return literal(pos_, char_end(pos_ + 2)), true;
    if ((c == 'b' || c == 'c') && peek(1) == '"') return literal(pos_, string_end(pos_ + 2)), true;
    if ((c == 'b' || c == 'c') && peek(1) == 'r') at = pos_ + 2;
    if (c == 'r' || at == pos_ + 2) {
      const char n = at < src_.size() ? src_[at] : '\0';
      if (n == '"') return literal(pos_, raw_string_end(at)), true;
      if (n == '#') {
        std::size_t k = at;
        while (k < src_.size() && src_[k] == '#') ++k;
        if (k < src_.size() && src_[k] == '"') return literal(pos_, raw_string_end(at)), true;
        // `r#ident`: a raw identifier.
        if (c == 'r' && k == at + 1 && ident_start_at(k)) {
          const std::size_t end = ident_end(k);
          out_.ident_unchecked(src_.substr(pos_, end - pos_));
          pos_ = end;
          return true;
        }
      }
    }
    return false;
  }

  std::size_t number_end(std::size_t at) const {
    auto digits = [&](std::size_t p, bool hex) {
      while (p < src_.size()) {
        const char d = src_[p];
        const bool ok = (d >= '0' && d <= '9') || d == '_' ||
                        (hex && ((d >= 'a' && d <= 'f') || (d >= 'A' && d <= 'F')));
        if (!ok) break;
        ++p;
      }
      return p;
    };
    if (src_[at] == '0' && at + 1 < src_.size() &&
        (src_[at + 1] == 'x' || src_[at + 1] == 'o' || src_[at + 1] == 'b')) {
      at = digits(at + 2, src_[at + 1] == 'x');
      return ident_end(at);
    }
    at = digits(at, false);
    if (at < src_.size() && src_[at] == '.' && (at + 1 >= src_.size() || src_[at + 1] != '.') &&
        !ident_start_at(at + 1)) {
      ++at;
      if (at < src_.size() && src_[at] >= '0' && src_[at] <= '9') at = digits(at, false);
    }
    if (at < src_.size() && (src_[at] == 'e' || src_[at] == 'E')) {
      std::size_t p = at + 1;
      if (p < src_.size() && (src_[p] == '+' || src_[p] == '-')) ++p;
      if (p < src_.size() && src_[p] >= '0' && src_[p] <= '9') at = digits(p, false);
    }
    return ident_end(at);
  }

  void quote_or_lifetime() {
    // `'a'` or `'\n'` is a character literal; `'a` followed by anything else a
    // lifetime, lexed as a joint `'` and an identifier.
    if (peek(1) != '\\' && ident_start_at(pos_ + 1)) {
      const std::size_t end = ident_end(pos_ + 1);
      if (end >= src_.size() || src_[end] != '\'') {
        out_.punct('\'', Spacing::Joint);
        out_.ident_unchecked(src_.substr(pos_ + 1, end - pos_ - 1));
        pos_ = end;
        return;
      }
    }
    literal(pos_, char_end(pos_ + 1));
  }

  void literal(std::size_t begin, std::size_t end) {
    end = ident_end(end);  // a suffix, if any
    out_.literal_text(src_.substr(begin, end - begin));
    pos_ = end;
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  TokenStream out_;
  std::vector<Delimiter> open_;
};

}  // namespace

TokenStream parse(std::string_view source) { return Lexer(source).run(); }

}  // namespace wlgen::ts
