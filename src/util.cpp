// Naming and documentation helpers shared by the generators.

#include "util.h"

#include <algorithm>
#include <array>

#include "tokenstream/quote.h"
#include "tokenstream/unicode.h"

namespace wlgen {

namespace {

// Words that cannot stand as argument or method names unescaped.
constexpr std::array<std::string_view, 54> kKeywords = {
    "abstract", "alignof", "as",     "become",   "box",       "break",   "const",   "continue",
    "crate",    "do",      "else",   "enum",     "extern",    "false",   "final",   "fn",
    "for",      "if",      "impl",   "in",       "let",       "loop",    "macro",   "match",
    "mod",      "move",    "mut",    "offsetof", "override",  "priv",    "proc",    "pub",
    "pure",     "ref",     "return", "Self",     "self",      "sizeof",  "static",  "struct",
    "super",    "trait",   "true",   "type",     "typeof",    "unsafe",  "unsized", "use",
    "virtual",  "where",   "while",  "yield",    "__handler", "__object"};

// Keywords reserved by the 2018 and later editions of the language that the
// list above lacks. Used unescaped, such a name makes generated code that
// does not compile (`dyn: u32`), so generated identifiers escape them too.
constexpr std::array<std::string_view, 5> kEditionKeywords = {"async", "await", "dyn", "gen",
                                                              "try"};

char ascii_upper_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

}  // namespace

// The longest keyword: most names are longer and need no comparison at all.
constexpr std::size_t kLongestKeyword = [] {
  std::size_t n = 0;
  for (std::string_view k : kKeywords) n = std::max(n, k.size());
  for (std::string_view k : kEditionKeywords) n = std::max(n, k.size());
  return n;
}();

namespace {

// A list of words ordered by length, so that a name is compared only with
// the words as long as it.
template <std::size_t N>
class WordSet {
 public:
  constexpr explicit WordSet(const std::array<std::string_view, N>& list) {
    std::size_t k = 0;
    for (std::size_t len = 0; len <= kLongestKeyword; ++len) {
      start_[len] = k;
      for (const std::string_view w : list) {
        if (w.size() == len) words_[k++] = w;
      }
    }
    start_[kLongestKeyword + 1] = k;
  }
  constexpr bool contains(std::string_view name) const {
    if (name.size() > kLongestKeyword) return false;
    for (std::size_t i = start_[name.size()]; i < start_[name.size() + 1]; ++i) {
      if (words_[i] == name) return true;
    }
    return false;
  }

 private:
  std::array<std::string_view, N> words_{};
  // The words of length n are words_[start_[n]] up to words_[start_[n + 1]].
  std::array<std::size_t, kLongestKeyword + 2> start_{};
};

constexpr WordSet kKeywordSet(kKeywords);
constexpr WordSet kEditionKeywordSet(kEditionKeywords);

}  // namespace

bool is_keyword(std::string_view name) { return kKeywordSet.contains(name); }

bool is_camel_keyword(std::string_view name) { return name == "Self"; }

std::string snake_to_camel(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 1);
  bool piece_start = true;
  for (char c : name) {
    if (c == '_') {
      piece_start = true;
    } else {
      out.push_back(piece_start ? ascii_upper_char(c) : c);
      piece_start = false;
    }
  }
  if (is_camel_keyword(out)) out.insert(out.begin(), '_');
  return out;
}

ts::TokenStream dotted_to_relname(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return ts::ident(snake_to_camel(name));
  const std::string_view iface = name.substr(0, dot);
  std::string_view enum_name = name.substr(dot + 1);
  enum_name = enum_name.substr(0, enum_name.find('.'));  // further pieces are ignored
  return QUOTE(R"rs(super::$iface::$enum)rs", {"iface", ts::ident(iface)},
               {"enum", ts::ident(snake_to_camel(enum_name))});
}

ts::TokenStream sibling_type(std::string_view iface) {
  return QUOTE(R"rs(super::$iface::$Iface)rs", {"iface", ts::ident(iface)},
               {"Iface", ts::ident(snake_to_camel(iface))});
}

ts::TokenStream to_doc_attr(std::string_view text) {
  // Each line trimmed, lines joined with '\n'; the ends of the result are
  // trimmed once more so that leading and trailing blank lines go.
  std::string joined;
  joined.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    if (pos != 0) joined.push_back('\n');
    joined.append(unicode::trim(text.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  return QUOTE(R"rs(#[doc = $text])rs", {"text", ts::string_lit(unicode::trim(joined))});
}

ts::TokenStream description_to_doc_attr(const Description& description) {
  std::string text;
  text.reserve(description.summary.size() + 2 + description.text.size());
  text.append(description.summary).append("\n\n").append(description.text);
  return to_doc_attr(text);
}

ts::TokenStream doc_attr_of(const std::optional<Description>& description) {
  return description ? description_to_doc_attr(*description) : ts::TokenStream();
}

std::string object_doc_text(const Interface& interface, std::string_view note) {
  std::string text;
  if (interface.description) {
    text.append(interface.description->summary).append("\n\n").append(interface.description->text);
  } else {
    text.append(interface.name);
  }
  text.append("\n\n").append(note);
  return text;
}

std::string escaped_name(std::string_view name) {
  const bool reserved = is_keyword(name) || kEditionKeywordSet.contains(name);
  if (!reserved) return std::string(name);
  std::string out;
  out.reserve(name.size() + 1);
  out.push_back('_');
  out.append(name);
  return out;
}

std::string interface_static_name(std::string_view iface) {
  std::string out = ascii_upper(iface);
  out.append("_INTERFACE");
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper_char(c);
  return out;
}

}  // namespace wlgen
