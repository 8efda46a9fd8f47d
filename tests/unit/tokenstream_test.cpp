#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "client_gen.h"
#include "interfaces.h"
#include "parse.h"
#include "server_gen.h"
#include "stop.h"
#include "test_support.h"
#include "token.h"
#include "tokenstream/quote.h"
#include "tokenstream/token_stream.h"
#include "tokenstream/unicode.h"

namespace wlgen::ts {
namespace {

using Kind = Token::Kind;

using wlgen::test::stop_message;

// Rendering must give text that lexes back to the same tokens, spacing
// included, for anything the builder can hold.
void expect_round_trip(const TokenStream& s) {
  const std::string text = render(s);
  const TokenStream again = parse(text);
  EXPECT_TRUE(same_spacing(s, again)) << text;
  EXPECT_TRUE(same_spacing(s, parse(render_compact(s)))) << render_compact(s);
}

TEST(TokenStream, RoundTripsTrickyLiterals) {
  const std::string values[] = {
      "",
      std::string("nul\0inside", 10),
      "quote \" and backslash \\ and 'apostrophe'",
      "line\nfeed\r\ncrlf\ttab",
      "non-ASCII: é ü 漢字 😀",
      "control \x01\x1f\x7f",
      "\"#\"## raw-looking",
      "trailing backslash \\",
  };
  for (const std::string& v : values) {
    TokenStream s;
    s += string_lit(v);
    s += byte_string_lit(v);
    s += raw_string_lit(v);
    expect_round_trip(s);
    // The literal's text decodes to the value: check via the lexer that the
    // literal is one token with no spill-over.
    EXPECT_EQ(parse(render(string_lit(v))).size(), 1u) << v;
    EXPECT_EQ(parse(render(byte_string_lit(v))).size(), 1u) << v;
  }
}

// Characters that a reader cannot see, or that the compiler refuses inside
// literals (the bidirectional controls), are spelt `\u{..}`; the value of
// the literal stays the text.
TEST(TokenStream, StringLiteralsEscapeWhatIsNotPrintable) {
  struct Case {
    const char* value;
    const char* spelling;
  } cases[] = {
      {"\u202Eevil\u202C", R"("\u{202e}evil\u{202c}")"},
      {"\u2066\u2067\u2068\u2069\u202A\u202B\u202D",
       R"("\u{2066}\u{2067}\u{2068}\u{2069}\u{202a}\u{202b}\u{202d}")"},
      {"zero\u200Bwidth\u200D\uFEFF", R"("zero\u{200b}width\u{200d}\u{feff}")"},
      {"line\u2028para\u2029", R"("line\u{2028}para\u{2029}")"},
      {"nbsp\u00A0ideo\u3000 space", R"("nbsp\u{a0}ideo\u{3000} space")"},
      {"\x7f\u0085\u00AD", R"("\u{7f}\u{85}\u{ad}")"},
      {"private\uE000\U000F0000", R"("private\u{e000}\u{f0000}")"},
      {"unassigned\U000E0080\uFFFF\U0010FFFF", R"("unassigned\u{e0080}\u{ffff}\u{10ffff}")"},
      // A combining mark keeps its base, but not the quote or an escape.
      {"e\u0301 \u0301x \n\u0301", "\"e\u0301 \u0301x \\n\\u{301}\""},
      {"\u0301", R"("\u{301}")"},
      {"é ü 漢字 😀 \uFFFD \"#", "\"é ü 漢字 😀 \uFFFD \\\"#\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string text = render_compact(string_lit(c.value));
    EXPECT_EQ(text, c.spelling);
    EXPECT_EQ(wlgen::parse_lit_str(text), c.value);
    // A raw string cannot escape, so such values are spelt as ordinary ones.
    EXPECT_EQ(wlgen::parse_lit_str(render_compact(raw_string_lit(c.value))), c.value);
    const std::string raw = render_compact(raw_string_lit(c.value));
    for (std::size_t i = 0; i < raw.size();) {
      std::size_t len;
      bool valid;
      const char32_t ch = unicode::decode(raw, i, len, valid);
      EXPECT_TRUE(ch == '\n' || unicode::is_printable(ch)) << raw;
      i += len;
    }
  }
  EXPECT_EQ(render_compact(raw_string_lit("two\nlines")), "r\"two\nlines\"");
}

TEST(TokenStream, RoundTripsPunctuationAndNumbers) {
  const char* sources[] = {
      "a::b::<C<'a, D>>::e()",
      "x -> y => z == w != v <= u >= t && s || r .. q ..= p",
      "fn f<'a>(x: &'a mut T, y: &'_ U, z: &'static str) -> Option<&'a ()> {}",
      "0u16 1u32 42 3.5 256. 1e10 0x1F 0b101 0o7 1_000",
      "x.0.name id.1 self.id.clone()",
      "#[doc = r\" x\"] #![allow(x)] 'c' b'\\n' '\\'' c\"x\"",
      "match *self { A::B { .. } => 0u16, _ => Err(()) }",
      "a / /b /= * /",
      "r#type br\"raw\" br#\"q\"\"#",
      "unimplemented!(\"x\") vec![1, 2] if !x {} a as *const u8 as *const c_char",
  };
  for (const char* src : sources) {
    const TokenStream s = parse(src);
    EXPECT_FALSE(s.empty());
    expect_round_trip(s);
  }
}

TEST(TokenStream, LexesLifetimesAndJointPunctuation) {
  const TokenStream s = parse("&'a ::x");
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s.tokens()[1].punct, '\'');
  EXPECT_EQ(s.tokens()[1].spacing, Spacing::Joint);
  EXPECT_EQ(s.tokens()[2].text, "a");
  EXPECT_EQ(s.tokens()[3].spacing, Spacing::Joint);
  EXPECT_EQ(s.tokens()[4].spacing, Spacing::Alone);
  // A lifetime at the very end of the text, held in a buffer of its exact
  // size (under AddressSanitizer, reading past it is a finding).
  const std::vector<char> exact = {'=', '\'', 'a'};
  const TokenStream end = parse(std::string_view(exact.data(), exact.size()));
  ASSERT_EQ(end.size(), 3u);
  EXPECT_EQ(end.tokens()[0].spacing, Spacing::Joint);
  // Punctuation before a comment is alone, as the comment is no token.
  for (const char* src : {"!// c", "+/* c */-", "#/// d"}) {
    const TokenStream c = parse(src);
    EXPECT_EQ(c.tokens()[0].spacing, Spacing::Alone) << src;
    EXPECT_TRUE(same_spacing(c, parse(render(c)))) << src;
  }
  // Comments are dropped; groups become open/close pairs.
  const TokenStream g = parse("f(/* c */ x) // tail");
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g.tokens()[1].kind, Kind::Open);
  EXPECT_EQ(g.tokens()[1].delim, Delimiter::Parenthesis);
}

// Doc comments reach a macro as the attributes they stand for.
TEST(TokenStream, LexesDocCommentsAsAttributes) {
  struct Case {
    const char* source;
    bool inner;
    const char* value;
  } cases[] = {
      {"/// doc", false, " doc"},
      {"///", false, ""},
      {"//! inner\n", true, " inner"},
      {"/** block */", false, " block "},
      {"/*! inner block */", true, " inner block "},
      {"/*!*/", true, ""},
      {"/** a /* nested */ b */", false, " a /* nested */ b "},
      {"/// quotes \" r#\"x\"# \\ */", false, " quotes \" r#\"x\"# \\ */"},
      {"/// \u202Eright\u200B", false, " \u202Eright\u200B"},
      {"/// crlf\r\n", false, " crlf"},
      {"/** a\r\nb */", false, " a\nb "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const TokenStream s = parse(c.source);
    const Tokens& t = s.tokens();
    const std::size_t at = c.inner ? 2 : 1;
    ASSERT_EQ(t.size(), at + 5);
    EXPECT_TRUE(t[0].kind == Kind::Punct && t[0].punct == '#' && t[0].spacing == Spacing::Alone);
    if (c.inner) {
      EXPECT_TRUE(t[1].kind == Kind::Punct && t[1].punct == '!');
    }
    EXPECT_TRUE(t[at].kind == Kind::Open && t[at].delim == Delimiter::Bracket);
    EXPECT_EQ(t[at + 1].kind, Kind::Ident);
    EXPECT_EQ(t[at + 1].text, "doc");
    EXPECT_EQ(t[at + 2].punct, '=');
    ASSERT_EQ(t[at + 3].kind, Kind::Literal);
    EXPECT_EQ(wlgen::parse_lit_str(t[at + 3].text), c.value);
    EXPECT_TRUE(t[at + 4].kind == Kind::Close && t[at + 4].delim == Delimiter::Bracket);
  }
  // Plain comments stay dropped.
  for (const char* plain : {"// x", "//// x", "/**/", "/*** x */", "/* x */", "//"}) {
    EXPECT_TRUE(parse(plain).empty()) << plain;
  }
  EXPECT_EQ(stop_message([] { parse("/// a\rb"); }),
            "cannot lex Rust tokens: bare CR not allowed in doc-comment at byte 5");
  // A doc comment before the argument is a token of its own, as for the macro.
  EXPECT_EQ(stop_message([] { wlgen::parse_lit_str_token(parse("/// doc\n\"a.xml\"")); }),
            "unexpected trailing token");
}

TEST(TokenStream, RejectsTextThatDoesNotLex) {
  for (const char* bad : {"(", "a)", "\"open", "r#\"x\"", "{ ]", "`"}) {
    EXPECT_THROW(parse(bad), Stop) << bad;
  }
}

TEST(TokenStream, ValidatesIdentifiers) {
  for (const char* good : {"_", "a", "_x1", "match", "Self", "é", "漢字", "x\u0301"}) {
    EXPECT_TRUE(is_valid_ident(good)) << good;
  }
  for (const char* bad : {"", "1a", "foo-bar", "a.b", "a b", "\u0301x", "r#x"}) {
    EXPECT_FALSE(is_valid_ident(bad)) << bad;
  }
  EXPECT_EQ(stop_message([] { ident("foo-bar"); }), "\"foo-bar\" is not a valid identifier");
  EXPECT_EQ(stop_message([] { ident(""); }), "\"\" is not a valid identifier");
}

TEST(TokenStream, LiteralSpellings) {
  EXPECT_EQ(render_compact(int_lit(3, "u32")), "3u32");
  EXPECT_EQ(render_compact(int_lit(0)), "0");
  EXPECT_EQ(render_compact(float_lit(256)), "256.");
  EXPECT_EQ(render_compact(signed_int_lit(-5)), "- 5");
  EXPECT_EQ(render_compact(byte_string_lit(std::string("ab\0", 3))), "b\"ab\\0\"");
  EXPECT_EQ(render_compact(raw_string_lit(" x")), "r\" x\"");
  EXPECT_EQ(render_compact(raw_string_lit("a\"#b")), "r##\"a\"#b\"##");
  EXPECT_EQ(render_compact(separated({ident("a"), ident("b")})), "a , b");
  EXPECT_EQ(render_compact(separated({ident("a"), ident("b")}, ',', true)), "a , b ,");
}

TEST(TokenStream, EqualityIgnoresSpacingOnly) {
  TokenStream a = parse("Vec<Vec<u8>>");
  TokenStream b = parse("Vec < Vec < u8 > >");
  EXPECT_EQ(a, b);
  EXPECT_FALSE(same_spacing(a, b));
  EXPECT_NE(parse("a::b"), parse("a:b"));
}

// A freed block serves the next request of its size class on the thread
// that freed it, whole: writing all of what was asked for must not reach
// into another block. Blocks outside the classes, and those a thread keeps
// when it ends, go back to the heap (a leak check of this test sees any that
// would not).
TEST(TokenStream, FreedBlocksServeRequestsOfTheirSize) {
  struct Case {
    std::size_t first, again;
    bool same;  // the second request gets the first block
  };
  const Case cases[] = {
      {16, 256, true},
      {256, 1, true},
      {257, 320, true},
      {320, 321, false},
      {4000, 4096, true},
      {4096, 4097, false},
      {1 << 19, 1 << 19, true},
      {1 << 20, 1 << 20, false},  // beyond the classes: from the heap each time
  };
  // On a thread of its own, which keeps no blocks yet.
  std::thread([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.again));
      void* a = blocks::take(c.first);
      std::memset(a, 0xA5, c.first);
      blocks::give(a, c.first);
      // Something else on the heap, so that a block given back to it is not
      // simply the next one it hands out.
      void* other = ::operator new(c.first);
      void* b = blocks::take(c.again);
      std::memset(b, 0x5A, c.again);
#if !defined(__SANITIZE_ADDRESS__)
      EXPECT_EQ(a == b, c.same);
#endif
      blocks::give(b, c.again);
      ::operator delete(other);
    }
  }).join();
  // Token vectors moved between threads, freed by one that then ends.
  Tokens kept_elsewhere;
  std::thread([&] {
    Tokens many(5000);
    kept_elsewhere = many;
    for (int i = 0; i < 100; ++i) Tokens(static_cast<std::size_t>(i) * 37).swap(many);
  }).join();
  std::thread([&] { Tokens().swap(kept_elsewhere); }).join();
  EXPECT_TRUE(kept_elsewhere.empty());
}

TEST(Quote, ExpandsPlaceholdersAndCachesTheTemplate) {
  auto make = [](std::string_view name, const TokenStream& body) {
    return QUOTE(R"rs(pub mod $name { $body })rs", {"name", ident(name)}, {"body", body});
  };
  EXPECT_EQ(make("wl_x", parse("use a;")), parse("pub mod wl_x { use a; }"));
  EXPECT_EQ(make("y", TokenStream()), parse("pub mod y {}"));
  // The same placeholder may appear several times.
  const Template twice("$a + $a");
  EXPECT_EQ(twice.expand({{"a", ident("x")}}), parse("x + x"));
}

TEST(Quote, MisuseIsAProgrammingError) {
  const Template t("f($x)");
  EXPECT_THROW(t.expand({}), std::logic_error);
  EXPECT_THROW(t.expand({{"x", ident("a")}, {"y", ident("b")}}), std::logic_error);
  EXPECT_THROW(Template("a $"), std::logic_error);
}

TEST(Unicode, LossyConversionReplacesMaximalInvalidSubsequences) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xE2\x82", fffd},  // truncated 3-byte sequence: one
      {"\xE2\x82x", fffd + "x"},
      {"\xF0\x9F\x98", fffd},                           // truncated 4-byte sequence
      {"\xC0\xAF", fffd + fffd},                        // overlong: two
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate: three
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"é", "é"},
  };
  for (const Case& c : cases) EXPECT_EQ(unicode::utf8_lossy(c.in), c.out) << c.in;
  EXPECT_EQ(unicode::trim("\u2003 x y\n\u3000"), "x y");
  EXPECT_TRUE(unicode::is_number(U'٣'));  // Nd
  EXPECT_TRUE(unicode::is_number(U'Ⅻ'));  // Nl
  EXPECT_TRUE(unicode::is_number(U'½'));  // No
  EXPECT_FALSE(unicode::is_number(U'a'));
}

// The spacing between neighbours that depends on more than their kinds: the
// keyword before a group, the token before `!`, `&` and `*`, a literal
// before `.`, the token after a macro's `!`, and what continues a line
// after a block.
TEST(Render, SpacesByContext) {
  struct Case {
    const char* source;
    const char* text;
  };
  const Case cases[] = {
      {"fn f() { if !x { return !y; } let v = !z; f(!a); a ! b; m!(a); }",
       "fn f() {\n    if !x {\n        return !y;\n    }\n    let v = !z;\n    f(!a);\n"
       "    a ! b;\n    m!(a);\n}\n"},
      {"for i in (0..n) { g(i); } match (a, b) { _ => {} } if (a) { } return (x);",
       "for i in (0 ..n) {\n    g(i);\n}\nmatch (a, b) {\n    _ => {}\n}\nif (a) {}\n"
       "return (x);\n"},
      {"let a = *p as *const u8; let b = x * y; match *self { _ => 1 }",
       "let a = *p as *const u8;\nlet b = x * y;\nmatch *self { _ => 1 }\n"},
      {"let a = &x; let b = y & z; let c = 1 & w; g(&mut v, &(a, b));",
       "let a = &x;\nlet b = y & z;\nlet c = 1 & w;\ng(&mut v, &(a, b));\n"},
      {"x.0.as_ptr(); let y = 0. + x; vec![1, 2];",
       "x.0.as_ptr();\nlet y = 0. + x;\nvec![1, 2];\n"},
      {"match x { A => { 1 } B => 2, } if a { b } else { c }",
       "match x {\n    A => { 1 }\n    B => 2,\n}\nif a { b } else { c }\n"},
      {"a::b::<T>::c(); <T as Tr>::f(); x -> y; c >= d; p = q / * r; s = t / / u;",
       "a::b::<T>::c();\n<T as Tr>::f();\nx -> y;\nc>= d;\np = q / *r;\ns = t / / u;\n"},
  };
  for (const Case& c : cases) {
    const TokenStream s = parse(c.source);
    EXPECT_EQ(render(s), c.text) << c.source;
    EXPECT_TRUE(same_spacing(s, parse(render(s)))) << c.source;
  }
}

// Lists of more than 40 tokens take one element a line, and so do lists in
// them; a group that only wraps one group takes no line of its own.
TEST(Render, LaysOutLongListsAndWrappers) {
  // `f(` and `name, ` repeated: the group holds 2 * n tokens with a trailing
  // comma, 2 * n - 1 without.
  auto list = [](const char* open, const char* name, int n, bool trailing, const char* close) {
    std::string s = open;
    for (int k = 0; k < n; ++k) {
      s += name + std::to_string(k);
      if (k + 1 < n || trailing) s += ", ";
    }
    return s + close;
  };
  auto one_a_line = [](const char* name, int n, bool trailing, const std::string& indent) {
    std::string s;
    for (int k = 0; k < n; ++k) {
      s += indent + name + std::to_string(k) + (k + 1 < n || trailing ? ",\n" : "\n");
    }
    return s;
  };
  // 39 tokens stay on the line, 40 do not.
  EXPECT_EQ(render(parse(list("f(", "a", 20, false, ");"))),
            list("f(", "a", 20, false, ");") + "\n");
  EXPECT_EQ(render(parse(list("f(", "a", 20, true, ");"))),
            "f(\n" + one_a_line("a", 20, true, "    ") + ");\n");
  // Rows in a list: each row is laid out as a list of its own.
  const std::string row = list("g(", "x", 21, false, ")");
  EXPECT_EQ(render(parse("f(" + row + ", " + row + ");")),
            "f(\n    g(\n" + one_a_line("x", 21, false, "        ") + "    ),\n    g(\n" +
                one_a_line("x", 21, false, "        ") + "    )\n);\n");
  // Only a comma of the group's own counts (brackets need none).
  EXPECT_EQ(render(parse("f(" + row + " + 1);")), "f(" + row + " + 1);\n");
  // A wrapper lays out the group inside as if it stood alone; a group that
  // holds more than that group does not.
  const std::string bracket = list("[", "x", 21, false, "]");
  EXPECT_EQ(render(parse("W(" + bracket + ");")),
            "W([\n" + one_a_line("x", 21, false, "    ") + "]);\n");
  EXPECT_EQ(render(parse("W(" + bracket + " + 1);")), "W(" + bracket + " + 1);\n");
  EXPECT_EQ(render(parse("static M: W<[M; 2]> = W([M { n: \"a\", s: 1 }, M { n: \"b\", s: 2 }, "
                         "M { n: \"c\", s: 3 }, M { n: \"d\", s: 4 }]);")),
            "static M: W<[M; 2]> = W([\n    M { n: \"a\", s: 1 },\n    M { n: \"b\", s: 2 },\n"
            "    M { n: \"c\", s: 3 },\n    M { n: \"d\", s: 4 }\n]);\n");
}

// Delimiters of kind None render as nothing; their contents are laid out as
// if they were not there.
TEST(Render, NoneGroupsAreInvisible) {
  TokenStream s;
  s.ident("f").open(Delimiter::Parenthesis).open(Delimiter::None).ident("x");
  s.close(Delimiter::None).close(Delimiter::Parenthesis).punct(';');
  EXPECT_EQ(render(s), "f(x);\n");
  EXPECT_EQ(render_compact(s), "f ( x ) ;");
}

// Rendered one item at a time from the state each piece leaves, a whole
// generated file reads as when rendered in one go, and render_into appends.
TEST(Render, PiecesRenderAsTheWhole) {
  std::ifstream in(std::string(WLGEN_TEST_PROTOCOLS) + "/wayland.xml", std::ios::binary);
  const Protocol protocol = wlgen::parse_stream(in);
  for (const TokenStream& whole :
       {interfaces::generate(protocol, true), client_gen::generate_client_objects(protocol),
        server_gen::generate_server_objects(protocol)}) {
    std::string text;
    RenderState state;
    TokenStream piece;
    int depth = 0;
    std::size_t pieces = 0;
    for (const Token& t : whole.tokens()) {
      piece.push(t);
      if (t.kind == Kind::Open) ++depth;
      if (t.kind == Kind::Close) --depth;
      const bool item_end =
          depth == 0 && (t.kind == Kind::Close || (t.kind == Kind::Punct && t.punct == ';'));
      if (item_end) {
        state = render_piece(piece, state, text);
        piece = TokenStream();
        ++pieces;
      }
    }
    state = render_piece(piece, state, text);
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    EXPECT_GT(pieces, 10u);
    EXPECT_EQ(text, render(whole));
    std::string appended = "// head\n";
    render_into(whole, appended);
    EXPECT_EQ(appended, "// head\n" + render(whole));
  }
}

TEST(Render, LaysOutItemsOnLines) {
  const std::string text =
      render(parse("#[derive(Debug)] pub struct A { x: u32, } impl A { fn f(&self) { g(); } }"));
  EXPECT_EQ(
      text,
      "#[derive(Debug)]\npub struct A { x: u32, }\nimpl A {\n    fn f(&self) {\n        g();\n"
      "    }\n}\n");
}

}  // namespace
}  // namespace wlgen::ts

namespace wlgen::ts {
namespace {

// Whole generated files are the renderer's real input: every output of
// every bundled protocol must lex back to the very same tokens.
TEST(Render, GeneratedOutputsRoundTrip) {
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(WLGEN_TEST_PROTOCOLS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const Protocol protocol = wlgen::parse_stream(in);
    for (const TokenStream& out :
         {interfaces::generate(protocol, true), client_gen::generate_client_objects(protocol),
          server_gen::generate_server_objects(protocol)}) {
      const std::string text = render(out);
      EXPECT_TRUE(same_spacing(out, parse(text))) << entry.path();
    }
    ++files;
  }
  EXPECT_GE(files, 13u);
}

}  // namespace
}  // namespace wlgen::ts
