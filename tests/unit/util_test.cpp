// Naming and documentation helpers.

#include "util.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "stop.h"
#include "token.h"
#include "tokenstream/token_stream.h"

namespace wlgen {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Matching is on the whole word and its exact case: `Self` and `self` are both listed while `SELF`
// is not, and `type ` with a trailing space is no keyword either.
TEST(IsKeyword, ExactlyTheListedWords) {
  const std::vector<std::string> keywords = {
      "abstract", "alignof", "as",     "become",   "box",       "break",   "const",   "continue",
      "crate",    "do",      "else",   "enum",     "extern",    "false",   "final",   "fn",
      "for",      "if",      "impl",   "in",       "let",       "loop",    "macro",   "match",
      "mod",      "move",    "mut",    "offsetof", "override",  "priv",    "proc",    "pub",
      "pure",     "ref",     "return", "Self",     "self",      "sizeof",  "static",  "struct",
      "super",    "trait",   "true",   "type",     "typeof",    "unsafe",  "unsized", "use",
      "virtual",  "where",   "while",  "yield",    "__handler", "__object"};
  // Pins the length of the list, so that a word dropped from it by accident fails here instead of
  // quietly going untested.
  ASSERT_EQ(keywords.size(), 54u);
  for (const auto& word : keywords) EXPECT_TRUE(is_keyword(word)) << word;

  // `dyn`, `async`, `await` and `try` count as no keywords here, yet escaped_name puts an
  // underscore before them, so is_keyword alone does not tell whether a name gets escaped.
  for (std::string word :
       {"Type", "SELF", "TYPE", "Fn", "dyn", "async", "await", "try", "union", "", "_type", "types",
        "typ", "handler", "_handler", "__Object", "type ", "name", "serial"}) {
    EXPECT_FALSE(is_keyword(word)) << word;
  }
}

TEST(IsCamelKeyword, OnlySelf) {
  EXPECT_TRUE(is_camel_keyword("Self"));
  for (std::string word : {"self", "SELF", "_Self", "Selfish", "Type", ""}) {
    EXPECT_FALSE(is_camel_keyword(word)) << word;
  }
}

// The name is split at underscores, empty pieces vanish, and each remaining piece has its first
// letter raised if it is ASCII; the rest keeps its case, so `XDG_pos` becomes `XDGPos`. Only then
// is the result compared with `Self`: `_self` gives `Self` and so `_Self`, while `sElf` gives
// `SElf` and stays. A name made of underscores alone ends up empty.
TEST(SnakeToCamel, Examples) {
  const Pairs cases = {
      {"wl_display", "WlDisplay"},
      {"zwp_linux_dmabuf_v1", "ZwpLinuxDmabufV1"},
      {"XDG_pos", "XDGPos"},
      {"_private__name", "PrivateName"},
      {"2d_point", "2dPoint"},
      {"self", "_Self"},
      {"Self", "_Self"},
      {"self_", "_Self"},
      {"_self", "_Self"},
      {"sElf", "SElf"},
      {"selfie", "Selfie"},
      {"", ""},
      {"_", ""},
      {"___", ""},
      {"a_b_c", "ABC"},
      {"mixed_Case_WORDS", "MixedCaseWORDS"},
      {"top_left_", "TopLeft"},
      {"\u00e9t\u00e9_\u00fcber", "\u00e9t\u00e9\u00fcber"},
      {"v1_2", "V12"},
  };
  for (const auto& [name, camel] : cases) EXPECT_EQ(snake_to_camel(name), camel) << name;
}

// The piece before the first dot becomes a module under `super` and keeps its spelling; the next
// piece goes through the camel-case rule, and a third one is ignored, so `a.b.c` ends at `B`.
// Tokens are compared, so spacing in the expected path does not matter.
TEST(DottedToRelname, Paths) {
  const Pairs cases = {
      {"wl_output.transform", "super::wl_output::Transform"},
      {"transform", "Transform"},
      {"a.b.c", "super::a::B"},
      {"zwp_tablet_tool_v2.button_state", "super::zwp_tablet_tool_v2::ButtonState"},
      {"wl_shm.format", "super::wl_shm::Format"},
      {"self", "_Self"},
      {"iface.self", "super::iface::_Self"},
  };
  for (const auto& [name, path] : cases) {
    EXPECT_EQ(dotted_to_relname(name), ts::parse(path)) << name;
  }
}

// The message quotes the piece after conversion: `a._` complains about `""` because the camel form
// of `_` is empty. An empty name or an empty piece on either side of the dot stops in the same
// way.
TEST(DottedToRelname, InvalidPiecesStopWithTheBuilderMessage) {
  const Pairs cases = {
      {".x", R"("" is not a valid identifier)"},     {"a.", R"("" is not a valid identifier)"},
      {"a._", R"("" is not a valid identifier)"},    {"a.2d", R"("2d" is not a valid identifier)"},
      {"1a.b", R"("1a" is not a valid identifier)"}, {"", R"("" is not a valid identifier)"},
  };
  for (const auto& [name, message] : cases) {
    try {
      dotted_to_relname(name);
      // Without this line a call that returns normally would pass unnoticed. It records the
      // failure and lets the loop go on to the next name.
      ADD_FAILURE() << "no stop for " << name;
    } catch (const Stop& stop) {
      EXPECT_EQ(stop.message(), message) << name;
    }
  }
}

// The value of a `#[doc = "..."]` attribute, after checking its tokens; the
// literal is decoded from its source text, as the compiler would.
std::string doc_value(const ts::TokenStream& attr) {
  const auto& t = attr.tokens();
  using K = ts::Token::Kind;
  // The stream is flat, with the brackets as tokens of their own: `#`, `[`, `doc`, `=`, the
  // literal, `]`. The size is tested first so that the indexing after it cannot run past the end.
  if (t.size() != 6 || t[0].kind != K::Punct || t[0].punct != '#' || t[1].kind != K::Open ||
      t[1].delim != ts::Delimiter::Bracket || t[2].kind != K::Ident || t[2].text != "doc" ||
      t[3].kind != K::Punct || t[3].punct != '=' || t[4].kind != K::Literal ||
      t[5].kind != K::Close || t[5].delim != ts::Delimiter::Bracket) {
    // The recorded failure is what counts, since the empty string returned next would match a case
    // that expects an empty value.
    ADD_FAILURE() << "not a doc attribute: " << ts::render_compact(attr);
    return {};
  }
  EXPECT_EQ(t[4].text.front(), '"') << "doc literal is not an ordinary string";
  return parse_lit_str(t[4].text);
}

TEST(ToDocAttr, TokenShape) {
  EXPECT_EQ(to_doc_attr(""), ts::parse(R"(#[doc = ""])"));
  EXPECT_EQ(to_doc_attr("  hello  "), ts::parse(R"(#[doc = "hello"])"));
}

// Each line is trimmed, Unicode spaces included, and blank lines go at both ends but stay in the
// middle. A carriage return on its own does not break a line, so `a\rb` survives, while the one in
// `a\r\nb` is lost.
TEST(ToDocAttr, Values) {
  const Pairs cases = {
      {"line one\n    line two", "line one\nline two"},
      {"", ""},
      {"   \n\n \t \n", ""},
      {"\n      The first line.\n\n      After a blank line.\n    ",
       "The first line.\n\nAfter a blank line."},
      {"a\n\n\n\nb", "a\n\n\n\nb"},
      {"a\r\nb\r\n", "a\nb"},
      {"a\n", "a"},
      {"inner  spaces\tkept", "inner  spaces\tkept"},
      {"\u3000wide\u00a0\n\u2003em\u2003", "wide\nem"},
      {"say \"hi\" \\ back\\slash", "say \"hi\" \\ back\\slash"},
      {"\u00e9t\u00e9 \U0001F600", "\u00e9t\u00e9 \U0001F600"},
      {"a\rb", "a\rb"},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(doc_value(to_doc_attr(text)), value) << text;
}

// An empty part leaves no separator behind; two filled parts are joined by one blank line. The
// text is not trimmed before joining, which is why its own leading line break shows up in the
// result.
TEST(DescriptionToDocAttr, SummaryAndText) {
  const std::vector<std::pair<Description, std::string>> cases = {
      {{"create a surface", ""}, "create a surface"},
      {{"", "only the text"}, "only the text"},
      {{"", ""}, ""},
      {{"summary", "First line\n    second line\n  "}, "summary\n\nFirst line\nsecond line"},
      // A text that begins with a line break adds a second blank line.
      {{"summary", "\n    First line"}, "summary\n\n\nFirst line"},
      {{"  padded summary  ", "text"}, "padded summary\n\ntext"},
  };
  for (const auto& [description, value] : cases) {
    EXPECT_EQ(doc_value(description_to_doc_attr(description)), value) << description.summary;
  }
}

// The check respects case, so `Type` passes unchanged, and `_type` gets no second underscore
// because it is not a keyword itself.
TEST(EscapedName, KeywordsGetOneUnderscore) {
  const Pairs cases = {
      {"type", "_type"},
      {"Self", "_Self"},
      {"self", "_self"},
      {"__object", "___object"},
      {"name", "name"},
      {"Type", "Type"},
      {"union", "union"},
      {"_type", "_type"},
      // Reserved words of the newer editions, missing from the keyword list.
      {"dyn", "_dyn"},
      {"async", "_async"},
      {"await", "_await"},
      {"try", "_try"},
      {"gen", "_gen"},
  };
  for (const auto& [name, escaped] : cases) EXPECT_EQ(escaped_name(name), escaped) << name;
}

TEST(InterfaceStaticName, AsciiUpperCaseOnly) {
  const Pairs cases = {
      {"wl_surface", "WL_SURFACE_INTERFACE"},
      {"zwp_linux_dmabuf_v1", "ZWP_LINUX_DMABUF_V1_INTERFACE"},
      {"Mixed_Case", "MIXED_CASE_INTERFACE"},
      {"wl_\u00e9", "WL_\u00e9_INTERFACE"},
  };
  for (const auto& [iface, name] : cases) EXPECT_EQ(interface_static_name(iface), name) << iface;
  // Only `a` to `z` change. Bytes of multi-byte characters pass through untouched, so the UTF-8
  // stays whole.
  EXPECT_EQ(ascii_upper("az_AZ-09\u00e9"), "AZ_AZ-09\u00e9");
}

}  // namespace
}  // namespace wlgen
