// Token streams of Rust source: identifiers, punctuation with joint/alone
// spacing, literals (kept as their source text) and delimited groups.
//
// A stream is stored flat: a group is an Open token, its contents and the
// matching Close token. Appending streams is therefore plain concatenation
// and rendering is one linear pass.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wlgen::ts {

enum class Delimiter : std::uint8_t { Parenthesis, Brace, Bracket, None };
enum class Spacing : std::uint8_t { Alone, Joint };

struct Token {
  enum class Kind : std::uint8_t { Ident, Punct, Literal, Open, Close };

  Kind kind = Kind::Punct;
  Delimiter delim = Delimiter::None;  // Open and Close
  Spacing spacing = Spacing::Alone;   // Punct
  char punct = 0;                     // Punct
  std::string text;                   // Ident name, Literal source text

  // Spacing is not compared: `Vec<Vec<u8>>` written in one piece and the same
  // tokens assembled from two templates are the same token sequence. Use
  // same_spacing() where the joint/alone flags matter.
  bool operator==(const Token& o) const {
    return kind == o.kind && delim == o.delim && punct == o.punct && text == o.text;
  }
};

class TokenStream {
 public:
  TokenStream() = default;

  bool empty() const { return tokens_.empty(); }
  std::size_t size() const { return tokens_.size(); }
  const std::vector<Token>& tokens() const { return tokens_; }
  bool operator==(const TokenStream&) const = default;

  // An identifier. Stops the call with `"<name>" is not a valid identifier`
  // unless the name is `_` or XID_Start followed by XID_Continue characters.
  TokenStream& ident(std::string_view name);
  // For the lexer, which has already checked the characters (and accepts raw
  // identifiers such as `r#type`).
  TokenStream& ident_unchecked(std::string_view name);
  // One punctuation character.
  TokenStream& punct(char c, Spacing spacing = Spacing::Alone);
  // A multi-character operator such as "::" or "->": every character but the
  // last is joint.
  TokenStream& op(std::string_view chars);
  // A literal given by its source text, which must lex as one literal.
  TokenStream& literal_text(std::string_view source);
  TokenStream& open(Delimiter d);
  TokenStream& close(Delimiter d);
  // A whole group around the given contents.
  TokenStream& group(Delimiter d, const TokenStream& inner);

  TokenStream& append(const TokenStream& other);
  TokenStream& append(TokenStream&& other);
  TokenStream& operator+=(const TokenStream& other) { return append(other); }
  TokenStream& operator+=(TokenStream&& other) { return append(std::move(other)); }

  void push(Token t) { tokens_.push_back(std::move(t)); }
  void reserve(std::size_t n) { tokens_.reserve(n); }

 private:
  std::vector<Token> tokens_;
};

// Single-token streams, for interpolation into templates.
TokenStream ident(std::string_view name);
TokenStream string_lit(std::string_view value);                     // "..." with escapes
TokenStream raw_string_lit(std::string_view value);                 // r"..." / r#"..."#
TokenStream byte_string_lit(std::string_view bytes);                // b"..." with escapes
TokenStream int_lit(std::uint64_t value);                           // 42
TokenStream int_lit(std::uint64_t value, std::string_view suffix);  // 42u32
TokenStream signed_int_lit(std::int64_t value);                     // -1 is the two tokens `- 1`
TokenStream float_lit(double value);                                // 256. / 0.5

// Items separated by one punctuation character; with `trailing` the last
// item is followed by it too.
TokenStream separated(const std::vector<TokenStream>& items, char sep = ',', bool trailing = false);

// Equality including the joint/alone flag of every punctuation token.
bool same_spacing(const TokenStream& a, const TokenStream& b);

// Whether `name` can be an identifier (see TokenStream::ident).
bool is_valid_ident(std::string_view name);

// Lexes Rust source text into tokens. Comments are dropped and doc comments
// become their attributes (`/// x` is `#[doc = " x"]`); `'a` becomes a
// joint `'` followed by the identifier. Stops the call on text that does not
// lex (an unterminated literal, an unbalanced delimiter, a stray character).
TokenStream parse(std::string_view source);

// Renders a stream as Rust source that lexes back to exactly the same tokens.
// Output is lightly laid out (line breaks after `;`, `{`, `}` and attributes)
// so that generated files stay readable.
std::string render(const TokenStream& stream);
void render_into(const TokenStream& stream, std::string& out);
// One line with single spaces; used for diagnostics.
std::string render_compact(const TokenStream& stream);

}  // namespace wlgen::ts
