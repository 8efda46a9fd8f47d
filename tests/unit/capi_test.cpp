// The C interface as the macro host uses it: flat tokens in, text or a stop
// message out, and no exception or crash on malformed input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "capi/wlgen_capi.h"
#include "tokenstream/token_stream.h"

namespace {

// Builds flat token arrays by hand, passes them through the C entry point and checks the text,
// path or message that comes back. The helpers make one token each, call() runs a generation,
// copies what it returned and releases the result, and the tests compare the copies. Literal and
// identifier tokens point at the caller's characters without owning them, so those characters must
// stay alive until call() returns.
wlgen_token lit(std::string_view text) {
  return {WLGEN_TOKEN_LITERAL, 0, 0, 0, text.data(), text.size()};
}
wlgen_token ident(std::string_view text) {
  return {WLGEN_TOKEN_IDENT, 0, 0, 0, text.data(), text.size()};
}
// The character travels as a number, so '#' arrives as 35 and the text pointer stays null. Keep to
// ASCII here: with a signed char, byte 0xe9 would widen to 0xffffffe9.
wlgen_token punct(char c) {
  return {WLGEN_TOKEN_PUNCT, 0, WLGEN_SPACING_ALONE, static_cast<std::uint32_t>(c), nullptr, 0};
}
wlgen_token open_group(std::uint32_t d) { return {WLGEN_TOKEN_GROUP_OPEN, d, 0, 0, nullptr, 0}; }
wlgen_token close_group(std::uint32_t d) { return {WLGEN_TOKEN_GROUP_CLOSE, d, 0, 0, nullptr, 0}; }

struct Outcome {
  int is_error;
  std::string text;
  std::string path;
};

Outcome call(std::uint32_t mode, const std::vector<wlgen_token>& tokens,
             const char* manifest_dir = nullptr) {
  wlgen_result r;
  // Building a string_view from a null pointer is undefined, so a missing directory is passed as
  // null with length 0.
  const size_t dir_len = manifest_dir ? std::string_view(manifest_dir).size() : 0;
  const int rc = wlgen_generate(mode, tokens.data(), tokens.size(), manifest_dir, dir_len, &r);
  EXPECT_EQ(rc, r.is_error);
  // The copies go by length, which keeps embedded NUL bytes, and must be taken before the result
  // is freed below.
  Outcome o{r.is_error, r.text ? std::string(r.text, r.text_len) : std::string(),
            r.path ? std::string(r.path, r.path_len) : std::string()};
  if (r.is_error) {
    EXPECT_EQ(r.path, nullptr);
  }
  wlgen_result_free(&r);
  EXPECT_EQ(r.text, nullptr);
  return o;
}

const std::string kProtocols = WLGEN_TEST_PROTOCOLS;

TEST(CApi, GeneratesFromALiteralInNestedGroupsAndNamesTheFileRead) {
  // ( <invisible> "wayland.xml" </invisible> ), as macro_rules! forwards it.
  const std::string quoted = "\"wayland.xml\"";
  for (std::uint32_t mode : {WLGEN_MODE_INTERFACES, WLGEN_MODE_CLIENT, WLGEN_MODE_SERVER}) {
    Outcome o = call(
        mode,
        {open_group(WLGEN_DELIMITER_PARENTHESIS), open_group(WLGEN_DELIMITER_NONE), lit(quoted),
         close_group(WLGEN_DELIMITER_NONE), close_group(WLGEN_DELIMITER_PARENTHESIS)},
        kProtocols.c_str());
    ASSERT_EQ(o.is_error, 0) << o.text;
    EXPECT_EQ(o.path, kProtocols + "/wayland.xml");
    // The text lexes back into tokens (what the host does with it).
    EXPECT_FALSE(wlgen::ts::parse(o.text).empty());
  }
  const std::string client = call(WLGEN_MODE_CLIENT, {lit(quoted)}, kProtocols.c_str()).text;
  EXPECT_NE(client.find("wl_display"), std::string::npos);
}

TEST(CApi, RelativePathWithoutManifestDirIsMadeAbsolute) {
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(kProtocols.c_str()), 0);
  Outcome o = call(WLGEN_MODE_INTERFACES, {lit("r\"viewporter.xml\"")});
  // The working directory belongs to the whole process, so it is restored before the result is
  // checked; a failing assertion would otherwise leave later tests in the wrong place.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  ASSERT_EQ(o.is_error, 0) << o.text;
  EXPECT_EQ(o.path, std::filesystem::canonical(kProtocols).string() + "/viewporter.xml");
}

TEST(CApi, StopsCarryTheExactMessage) {
  struct Case {
    std::vector<wlgen_token> tokens;
    const char* manifest_dir;
    std::string message;
  };
  // In the escape case the reported byte 113 is the code of q, the character after the backslash.
  const std::vector<Case> cases = {
      {{}, nullptr, "expected string argument"},
      {{lit("\"a\""), lit("\"b\"")}, nullptr, "unexpected trailing token"},
      {{ident("wayland")}, nullptr, "expected string argument found `wayland`"},
      {{punct('#')}, nullptr, "expected string argument found `#`"},
      {{lit("\"a\\qb\"")}, nullptr, "unexpected byte 113 after \\ character in byte literal"},
      {{lit("\"missing.xml\"")},
       "/nonexistent/base",
       "Failed to open protocol file /nonexistent/base/missing.xml: No such file or directory (os "
       "error 2)"},
  };
  for (const Case& c : cases) {
    Outcome o = call(WLGEN_MODE_CLIENT, c.tokens, c.manifest_dir);
    EXPECT_EQ(o.is_error, 1);
    EXPECT_EQ(o.text, c.message);
  }
}

TEST(CApi, MessageWithNulBytesIsKeptWhole) {
  // A decoded argument may hold NUL; the message reports the whole path.
  Outcome o = call(WLGEN_MODE_SERVER, {lit("\"a\\0b.xml\"")}, "/nonexistent");
  ASSERT_EQ(o.is_error, 1);
  EXPECT_EQ(o.text.rfind("Failed to open protocol file /nonexistent/a", 0), 0u) << o.text;
  // The explicit length 7 counts a, the NUL and b.xml; without it the string would end after a.
  EXPECT_NE(o.text.find(std::string("a\0b.xml", 7)), std::string::npos) << o.text;
}

TEST(CApi, MalformedHostInputIsAnInternalErrorNotACrash) {
  const std::string prefix = "internal error: malformed macro input from the host: ";
  // In order: a group left open, a close with no open, delimiters that do not match, an unknown
  // delimiter, an unknown token kind, a null text with length 3, and a punctuation character
  // outside ASCII.
  const std::vector<std::vector<wlgen_token>> cases = {
      {open_group(WLGEN_DELIMITER_BRACE)},
      {close_group(WLGEN_DELIMITER_BRACE)},
      {open_group(WLGEN_DELIMITER_BRACE), close_group(WLGEN_DELIMITER_BRACKET)},
      {open_group(7), close_group(7)},
      {{9, 0, 0, 0, nullptr, 0}},
      {{WLGEN_TOKEN_LITERAL, 0, 0, 0, nullptr, 3}},
      {{WLGEN_TOKEN_PUNCT, 0, 0, 0xe9, nullptr, 0}},
  };
  for (const auto& tokens : cases) {
    Outcome o = call(WLGEN_MODE_CLIENT, tokens);
    EXPECT_EQ(o.is_error, 1);
    EXPECT_EQ(o.text.rfind(prefix, 0), 0u) << o.text;
  }
  Outcome o = call(17, {lit("\"x.xml\"")});
  EXPECT_EQ(o.is_error, 1);
  EXPECT_EQ(o.text, "internal error: unknown generation mode 17");
  // With no result struct there is nowhere to put a message, so the return value alone reports the
  // failure.
  EXPECT_EQ(wlgen_generate(WLGEN_MODE_CLIENT, nullptr, 0, nullptr, 0, nullptr), 1);
  wlgen_result_free(nullptr);
}

}  // namespace
