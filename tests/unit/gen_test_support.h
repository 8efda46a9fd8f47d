// Helpers for the generator tests: small model builders and comparisons of
// generated token streams with Rust text.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol.h"
#include "test_support.h"
#include "tokenstream/token_stream.h"

namespace wlgen::test {

inline Arg arg(std::string name, Type type, std::optional<std::string> interface = std::nullopt) {
  Arg a;
  a.name = std::move(name);
  a.type = type;
  a.interface = std::move(interface);
  return a;
}
// An argument named `a`, for tests where only its type matters.
inline Arg arg(Type type, std::optional<std::string> interface = std::nullopt,
               bool allow_null = false) {
  Arg a = arg("a", type, std::move(interface));
  a.allow_null = allow_null;
  return a;
}
inline Arg nullable(Arg a) {
  a.allow_null = true;
  return a;
}
inline Arg with_enum(Arg a, std::string enum_ref) {
  a.enum_ref = std::move(enum_ref);
  return a;
}

inline Message message(std::string name, std::vector<Arg> args = {}, std::uint32_t since = 1) {
  Message m;
  m.name = std::move(name);
  m.args = std::move(args);
  m.since = since;
  return m;
}

inline Interface interface_named(std::string name, std::vector<Message> requests = {},
                                 std::vector<Message> events = {}) {
  Interface i;
  i.name = std::move(name);
  i.requests = std::move(requests);
  i.events = std::move(events);
  return i;
}

// Lexes a piece cut out of a longer stream, which may close groups it did
// not open or open groups it does not close: the missing delimiters are
// added for lexing and dropped again.
inline ts::TokenStream parse_fragment(std::string_view text) {
  std::string before;  // openers for unmatched closers, outermost first
  std::vector<char> open;
  auto closer_of = [](char c) { return c == '(' ? ')' : c == '[' ? ']' : '}'; };
  auto opener_of = [](char c) { return c == ')' ? '(' : c == ']' ? '[' : '{'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {  // skip string literals, which may hold delimiters
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '(' || c == '[' || c == '{') {
      open.push_back(c);
    } else if (c == ')' || c == ']' || c == '}') {
      if (open.empty()) {
        before.insert(before.begin(), opener_of(c));
      } else {
        open.pop_back();
      }
    }
  }
  std::string after;
  for (auto it = open.rbegin(); it != open.rend(); ++it) after.push_back(closer_of(*it));
  const ts::TokenStream lexed = ts::parse(before + std::string(text) + after);
  ts::TokenStream out;
  const auto& t = lexed.tokens();
  for (std::size_t i = before.size(); i + after.size() < t.size(); ++i) out.push(t[i]);
  return out;
}

inline bool is_ident(const ts::Token& t, std::string_view name) {
  return t.kind == ts::Token::Kind::Ident && t.text == name;
}

// Names of the `pub mod` items at the top level of a stream.
inline std::vector<std::string> module_names(const ts::TokenStream& stream) {
  std::vector<std::string> names;
  const auto& t = stream.tokens();
  int depth = 0;
  for (std::size_t i = 0; i + 2 < t.size(); ++i) {
    if (t[i].kind == ts::Token::Kind::Open) ++depth;
    if (t[i].kind == ts::Token::Kind::Close) --depth;
    if (depth == 0 && is_ident(t[i], "pub") && is_ident(t[i + 1], "mod")) {
      names.push_back(t[i + 2].text);
    }
  }
  return names;
}

inline bool contains(const ts::TokenStream& haystack, const ts::TokenStream& needle) {
  const auto& h = haystack.tokens();
  const auto& n = needle.tokens();
  return std::search(h.begin(), h.end(), n.begin(), n.end()) != h.end();
}

}  // namespace wlgen::test

// The generated stream holds the tokens of the Rust text as a contiguous run.
#define EXPECT_CONTAINS(haystack, needle_text)                                                     \
  EXPECT_TRUE(::wlgen::test::contains((haystack), ::wlgen::test::parse_fragment(needle_text)))     \
      << "expected\n  " << ::wlgen::ts::render_compact(::wlgen::test::parse_fragment(needle_text)) \
      << "\nin\n  " << ::wlgen::ts::render_compact(haystack)

#define EXPECT_NOT_CONTAINS(haystack, needle_text)                                              \
  EXPECT_FALSE(::wlgen::test::contains((haystack), ::wlgen::test::parse_fragment(needle_text))) \
      << "unexpected\n  " << (needle_text) << "\nin\n  " << ::wlgen::ts::render_compact(haystack)

// The generated stream is exactly the tokens of the Rust text.
#define EXPECT_TOKENS(actual, expected_text)                                       \
  EXPECT_EQ((actual), ::wlgen::ts::parse(expected_text))                           \
      << "actual:\n  " << ::wlgen::ts::render_compact(actual) << "\nexpected:\n  " \
      << ::wlgen::ts::render_compact(::wlgen::ts::parse(expected_text))
