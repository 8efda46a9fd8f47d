// Decoding of the macro's string-literal argument.

#include "token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "tokenstream/token_stream.h"

namespace wlgen {
namespace {

using test::stop_message;

// Both decoding tests run over the same rows, so a source must be exactly one literal token: the
// token path stops on anything more. The value is a std::string rather than a C string because
// some rows hold a NUL, and "a\0b" built without its length of 3 would end after the a.
struct Decoded {
  std::string source;  // the literal as written in Rust source
  std::string value;
};

// Literals that the lexer accepts: decoded both directly and through the
// token path, which hands over the lexed literal's source text.
const std::vector<Decoded> kDecoded = {
    {R"("")", ""},
    {R"("protocols/foo.xml")", "protocols/foo.xml"},
    {R"("a\tb")", "a\tb"},
    {R"("\u{48}\u{1_F600}")", "H\U0001F600"},
    {R"("\n\r\t\\\'\"")", "\n\r\t\\'\""},
    {R"("a\0b")", std::string("a\0b", 3)},
    {R"("\u{0}")", std::string(1, '\0')},
    {R"("\x41\x7F\x7f")", "A\x7f\x7f"},
    {R"("\u{00_0041}\u{10FFFF}\u{e9}")", "A\U0010FFFF\u00e9"},
    {"\"p\u00e4th/\u00fc.xml \U0001F600\"", "p\u00e4th/\u00fc.xml \U0001F600"},
    // Line continuation: the line break and the next line's indentation go,
    // Unicode white space included; other characters stay.
    {"\"one \\\n        two\"", "one two"},
    {"\"a\\\r\n  \r\n\t b\"", "ab"},
    {"\"a\\\n\u3000\u00a0\u2028b\"", "ab"},
    {"\"a\\\n\u00e9\"", "a\u00e9"},
    {"\"a\\\n\"", "a"},
    // A CRLF inside the literal is one line feed.
    {"\"a\r\nb\"", "a\nb"},
    // Suffixes are ignored.
    {R"("abc"suffix)", "abc"},
    {R"(r"x"sfx)", "x"},
    // Raw literals: nothing is interpreted.
    {R"(r"a\nb\u{48}")", R"(a\nb\u{48})"},
    {R"(r"")", ""},
    {R"(r##"say "hi"# now"##)", R"(say "hi"# now)"},
    {R"(r#"x"#suffix)", "x"},
};

TEST(ParseLitStr, DecodesLiteralText) {
  for (const auto& [source, value] : kDecoded) {
    EXPECT_EQ(parse_lit_str(source), value) << source;
  }
}

// A suffix has to stay in the literal's own token here. If the lexer split "abc"suffix in two, the
// row would stop with "unexpected trailing token" instead of giving abc.
TEST(ParseLitStr, DecodesLexedLiteralTokens) {
  for (const auto& [source, value] : kDecoded) {
    EXPECT_EQ(parse_lit_str_token(ts::parse(source)), value) << source;
  }
}

// In a raw literal a lone carriage return is kept, while a cooked one stops on it. In the first
// case the backslash does not escape the quote after it, so that quote ends the literal; it was
// opened without a #, so the # that follows is not part of the value.
TEST(ParseLitStr, RawLiteralKeepsCarriageReturns) {
  EXPECT_EQ(parse_lit_str("r\"a\rb\\\"#"), "a\rb\\");
  EXPECT_EQ(parse_lit_str("r#\"a\rb\"#"), "a\rb");
}

// The byte 0xC3 opens a two-byte sequence, but the ( after it cannot continue one. The bytes still
// come out one for one, with no replacement character.
TEST(ParseLitStr, InvalidUtf8PassesThrough) {
  EXPECT_EQ(parse_lit_str("\"a\xff\xc3(b\""), "a\xff\xc3(b");
}

struct Failure {
  std::string source;
  std::string message;
};

TEST(ParseLitStr, StopMessages) {
  const std::vector<Failure> cases = {
      {"1", "internal error: entered unreachable code"},
      {"1u8", "internal error: entered unreachable code"},
      {"'c'", "internal error: entered unreachable code"},
      {R"(b"x")", "internal error: entered unreachable code"},
      {R"(br"x")", "internal error: entered unreachable code"},
      {R"(c"x")", "internal error: entered unreachable code"},
      {"", "internal error: entered unreachable code"},
      {R"("\xG0")", R"(unexpected non-hex character after \x)"},
      {R"("\x0G")", R"(unexpected non-hex character after \x)"},
      {R"("\x8")", R"(unexpected non-hex character after \x)"},
      {R"("\x80")", R"(Invalid \x byte in string literal)"},
      {R"("\xFF")", R"(Invalid \x byte in string literal)"},
      {R"("\u0041")", R"(expected { after \u)"},
      {R"("\u{}")", "invalid empty unicode escape"},
      {R"("\u{_41}")", R"(unexpected non-hex character after \u)"},
      {R"("\u{4g}")", R"(unexpected non-hex character after \u)"},
      {R"("\u{41")", R"(unexpected non-hex character after \u)"},
      {R"("\u{1234567}")", "overlong unicode escape (must have at most 6 hex digits)"},
      {R"("\u{00_0000_1}")", "overlong unicode escape (must have at most 6 hex digits)"},
      {R"("\u{110000}")", "character code 110000 is not a valid unicode character"},
      {R"("\u{FFFFFF}")", "character code ffffff is not a valid unicode character"},
      {R"("\u{D800}")", "character code d800 is not a valid unicode character"},
      {R"("\u{dfff}")", "character code dfff is not a valid unicode character"},
      {R"("\q")", R"(unexpected byte 113 after \ character in byte literal)"},
      {R"("\U{41}")", R"(unexpected byte 85 after \ character in byte literal)"},
      {"\"\\", R"(unexpected byte 0 after \ character in byte literal)"},
  };
  for (const auto& [source, message] : cases) {
    EXPECT_EQ(stop_message([&] { parse_lit_str(source); }), message) << source;
  }
}

TEST(ParseLitStr, BareCarriageReturnIsAnAssertionFailure) {
  // The carriage return stands before an ordinary character, before the closing quote, and at the
  // end of a text that is never closed; the last must still report the carriage return, not the
  // missing quote.
  for (std::string source : {"\"a\rb\"", "\"a\r\"", "\"a\r"}) {
    const std::string message = stop_message([&] { parse_lit_str(source); });
    EXPECT_NE(message.find("Bare CR not allowed in string"), std::string::npos) << source;
    EXPECT_TRUE(message.starts_with("assertion `left == right` failed")) << message;
  }
}

// Text that no lexer would hand over as a string literal fails the decoders'
// own checks instead of reading out of bounds or looping.
TEST(ParseLitStr, MalformedTextFailsAssertions) {
  // In turn: no closing quote, a lone quote that cannot both open and close, no opening quote, and
  // a text that ends right after an escape.
  const std::vector<std::string> cooked = {R"("abc)", "\"", "x\"\"", "\"a\\u{41}"};
  for (const auto& source : cooked) {
    EXPECT_TRUE(stop_message([&] { parse_lit_str_cooked(source); }).starts_with("assertion"))
        << source;
  }
  // The first text opens with one #, so its closing quote needs a # after it, but an a follows.
  // The others lack the opening quote, everything after the r, the closing quote (twice), or the r
  // itself.
  const std::vector<std::string> raw = {R"(r#"abc"ab)", R"(r#abc)", "r",
                                        R"(r")",        R"(r#")",   R"("x")"};
  for (const auto& source : raw) {
    EXPECT_TRUE(stop_message([&] { parse_lit_str_raw(source); }).starts_with("assertion"))
        << source;
  }
}

TEST(ParseLitStr, EscapeBodiesReturnTheRest) {
  EXPECT_EQ(backslash_x("41rest"), (std::pair<std::uint8_t, std::string_view>{0x41, "rest"}));
  // 0xFF is accepted at this level. The limit of 0x7F belongs to decoding a whole string literal,
  // where "\xFF" stops.
  EXPECT_EQ(backslash_x("fF"), (std::pair<std::uint8_t, std::string_view>{0xFF, ""}));
  EXPECT_EQ(backslash_u("{1F_600}tail"),
            (std::pair<char32_t, std::string_view>{U'\U0001F600', "tail"}));
  EXPECT_EQ(backslash_u("{0}"), (std::pair<char32_t, std::string_view>{U'\0', ""}));
}

// A group without delimiters cannot be written as source text, so ts::parse cannot supply one and
// the tests build it by hand.
ts::TokenStream invisible(const ts::TokenStream& inner) {
  ts::TokenStream out;
  out.group(ts::Delimiter::None, inner);
  return out;
}

TEST(ParseLitStrToken, LooksThroughGroupsOfAnyDelimiter) {
  const ts::TokenStream lit = ts::parse(R"("p.xml")");
  const std::vector<ts::TokenStream> inputs = {
      lit,
      ts::parse(R"(("p.xml"))"),
      ts::parse(R"(((("p.xml"))))"),
      ts::parse(R"({"p.xml"})"),
      ts::parse(R"([("p.xml")])"),
      invisible(lit),
      invisible(invisible(lit)),
      ts::TokenStream().group(ts::Delimiter::Parenthesis, invisible(lit)),
      invisible(ts::parse(R"(("p.xml"))")),
      ts::parse(R"((r#"p.xml"#))"),
  };
  // A None group renders as nothing, so on a failure the bare literal and its invisible wrappings
  // print the same text.
  for (const auto& input : inputs) {
    EXPECT_EQ(parse_lit_str_token(input), "p.xml") << ts::render_compact(input);
  }
}

// The input is a token stream, not text, so that rows can hold None groups.
struct ShapeFailure {
  ts::TokenStream input;
  std::string message;
};

TEST(ParseLitStrToken, StopMessages) {
  // The checks apply at the innermost level reached: (("a" "b")) is one group in one group, then
  // two tokens, and stops there. A trailing comma counts as a token too. A lone literal of the
  // wrong kind, such as 1, passes the shape checks and is refused only by the literal decoder,
  // hence its different message.
  const std::vector<ShapeFailure> cases = {
      {ts::TokenStream(), "expected string argument"},
      {ts::parse("()"), "expected string argument"},
      {ts::parse("(())"), "expected string argument"},
      {invisible(ts::TokenStream()), "expected string argument"},
      {ts::parse(R"("a" "b")"), "unexpected trailing token"},
      // The count is tested before the kind.
      {ts::parse("a b"), "unexpected trailing token"},
      {ts::parse("::"), "unexpected trailing token"},
      {ts::parse(R"(("a") x)"), "unexpected trailing token"},
      {ts::parse(R"((("a" "b")))"), "unexpected trailing token"},
      {ts::parse(R"(("a", ))"), "unexpected trailing token"},
      {ts::parse(R"("a"; )"), "unexpected trailing token"},
      {ts::parse("foo"), "expected string argument found `foo`"},
      {ts::parse("(foo)"), "expected string argument found `foo`"},
      {invisible(ts::parse("self")), "expected string argument found `self`"},
      {ts::parse("+"), "expected string argument found `+`"},
      {ts::parse("1"), "internal error: entered unreachable code"},
      {ts::parse("(b\"x\")"), "internal error: entered unreachable code"},
      {ts::parse("'c'"), "internal error: entered unreachable code"},
      {ts::parse(R"(["\x80"])"), R"(Invalid \x byte in string literal)"},
  };
  for (const auto& [input, message] : cases) {
    EXPECT_EQ(stop_message([&] { parse_lit_str_token(input); }), message)
        << ts::render_compact(input);
  }
}

}  // namespace
}  // namespace wlgen
