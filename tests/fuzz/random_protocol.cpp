#include "random_protocol.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include <array>
#include <cstdio>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace wlgen::random_protocol {
namespace {

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}

  // splitmix64
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform enough in [0, n) for the small n used here.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + below(hi - lo + 1); }
  bool percent(unsigned p) { return below(100) < p; }
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& items) {
    return items[below(N)];
  }

 private:
  std::uint64_t state_;
};

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Letters of many scripts for names: each candidate is kept only when it
// may start (or continue) an identifier and is its own NFC form, since the
// compiler normalises identifiers to NFC.
constexpr std::array<std::pair<char32_t, char32_t>, 17> kLetters = {{
    {0xC0, 0xFF},        // Latin-1
    {0x100, 0x17F},      // Latin Extended-A
    {0x391, 0x3C9},      // Greek
    {0x410, 0x44F},      // Cyrillic
    {0x531, 0x556},      // Armenian
    {0x5D0, 0x5EA},      // Hebrew
    {0x628, 0x64A},      // Arabic
    {0x905, 0x939},      // Devanagari
    {0x10A0, 0x10C5},    // Georgian
    {0x3041, 0x3096},    // Hiragana
    {0x30A1, 0x30FA},    // Katakana
    {0x4E00, 0x9FFF},    // CJK
    {0xAC00, 0xD7A3},    // Hangul
    {0xA000, 0xA48C},    // Yi
    {0x10400, 0x1044F},  // Deseret
    {0x1D400, 0x1D6A5},  // mathematical letters
    {0x20000, 0x2A6DF},  // CJK extension B
}};

bool nfc_stable(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return false;
  std::u16string u16;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < len && i + k < utf8.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    if (c >= 0x10000) {
      u16.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      u16.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      u16.push_back(static_cast<char16_t>(c));
    }
    i += len;
  }
  const UBool ok = unorm2_isNormalized(nfc, reinterpret_cast<const UChar*>(u16.data()),
                                       static_cast<int32_t>(u16.size()), &status);
  return U_SUCCESS(status) && ok;
}

// Words the generators escape with a leading underscore.
constexpr std::array<const char*, 54> kKeywords = {
    "abstract", "alignof", "as",     "become",   "box",       "break",   "const",   "continue",
    "crate",    "do",      "else",   "enum",     "extern",    "false",   "final",   "fn",
    "for",      "if",      "impl",   "in",       "let",       "loop",    "macro",   "match",
    "mod",      "move",    "mut",    "offsetof", "override",  "priv",    "proc",    "pub",
    "pure",     "ref",     "return", "Self",     "self",      "sizeof",  "static",  "struct",
    "super",    "trait",   "true",   "type",     "typeof",    "unsafe",  "unsized", "use",
    "virtual",  "where",   "while",  "yield",    "__handler", "__object"};

// Texts on which the literal spelling could go wrong, or which the
// compiler refuses raw in literals.
constexpr std::array<const char*, 24> kTricky = {
    "\"", "\\",   "\"#",  "\"##",    "*/",  "/*",  "]]>", "'",   "#[", "\\\"", "\n",    "\r\n",
    "\t", "    ", "r#\"", "\\u{41}", "\\n", "\\0", "///", "//!", "{}", "$x",   "\"\"#", "\\\\"};

constexpr std::array<char32_t, 44> kInvisible = {
    0x202A,  0x202B,  0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068,  0x2069,  0x200B,   0x200C,
    0x200D,  0x200E,  0x200F, 0x2060, 0x2061, 0x2064, 0xFEFF, 0x2028,  0x2029,  0x00A0,   0x3000,
    0x0085,  0x0080,  0x009F, 0x00AD, 0x061C, 0x180E, 0xE000, 0xF8FF,  0xF0000, 0x10FFFD, 0x0378,
    0xE0080, 0x2FFFD, 0xFDD0, 0xFDEF, 0x0301, 0x0300, 0x20DD, 0x1F600, 0xFFFD,  0x1F1E6,  0x034F};

struct EnumInfo {
  std::string name;
  bool bitfield = false;
};

struct InterfaceInfo {
  std::string name;
  std::uint32_t version = 1;
  std::vector<EnumInfo> enums;
};

class Generator {
 public:
  Generator(std::uint64_t seed, const Options& options) : r_(seed), options_(options) {}

  Generated run() {
    if (options_.bad_name) bad_slot_ = static_cast<int>(r_.below(5));
    out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out_ += "<protocol name=\"" + attr(name()) + "\">\n";
    if (r_.percent(30)) out_ += "  <copyright>" + text(200, Place::Copyright) + "</copyright>\n";
    if (r_.percent(50)) out_ += "  " + description(2) + "\n";
    // Names and enums first, so that messages can refer to any of them.
    const std::size_t count = options_.bad_name   ? r_.between(1, 3)
                              : r_.below(40) == 0 ? 0
                                                  : r_.between(1, 3);
    for (std::size_t i = 0; i < count; ++i) {
      InterfaceInfo info;
      info.name = maybe_bad(0, name());
      info.version = version();
      interfaces_.push_back(std::move(info));
    }
    for (InterfaceInfo& info : interfaces_) {
      for (std::uint64_t e = r_.below(4); e > 0; --e) {
        info.enums.push_back({maybe_bad(3, name()), r_.percent(30)});
      }
    }
    for (const InterfaceInfo& info : interfaces_) interface(info);
    out_ += "</protocol>\n";
    // Every slot that may take the bad name exists in some protocols only;
    // fall back to the interface name, which always exists.
    if (options_.bad_name && bad_.empty()) return Generator(r_.next(), options_).run();
    return {std::move(out_), bad_};
  }

 private:
  // --- names ---------------------------------------------------------------

  char32_t letter(bool start) {
    for (;;) {
      const std::uint64_t roll = r_.below(100);
      char32_t c;
      if (roll < 55) {
        c = static_cast<char32_t>('a' + r_.below(26));
      } else if (roll < 62) {
        c = static_cast<char32_t>('A' + r_.below(26));
      } else if (!start && roll < 72) {
        c = static_cast<char32_t>('0' + r_.below(10));
      } else {
        const auto& range = r_.pick(kLetters);
        c = static_cast<char32_t>(r_.between(range.first, range.second));
      }
      const auto prop = start ? UCHAR_XID_START : UCHAR_XID_CONTINUE;
      std::string s;
      append_utf8(s, c);
      if (u_hasBinaryProperty(static_cast<UChar32>(c), prop) && nfc_stable(s)) return c;
    }
  }

  std::string word() {
    std::string w;
    const std::uint64_t pieces = r_.between(1, 3);
    for (std::uint64_t p = 0; p < pieces; ++p) {
      if (p > 0) w.push_back('_');
      const std::uint64_t len = r_.between(1, 6);
      for (std::uint64_t k = 0; k < len; ++k) append_utf8(w, letter(k == 0));
    }
    return w;
  }

  // A name unique in the whole protocol, in all its derived forms: the
  // number at the end differs from every other name's.
  std::string name() { return word() + "_" + std::to_string(++serial_); }

  // Sometimes a keyword, which the generators escape; never the same one
  // twice in one scope.
  std::string name_or_keyword(std::set<std::string>& used) {
    if (r_.percent(8)) {
      const std::string k = r_.pick(kKeywords);
      if (used.insert(k).second) return k;
    }
    return name();
  }

  // Texts from which no identifier can be made, wherever a name stands:
  // with a character no identifier holds, or one that cannot start it.
  std::string bad_text() {
    static constexpr std::array<const char*, 9> kBadAnywhere = {
        "a-b",      "with space", "dot.ted",    "\u20ACuro", "x+y",
        "tab\tbed", "quote\"d",   "semi;colon", "ok\u200B"};
    static constexpr std::array<const char*, 3> kBadAtStart = {"", "1st", "\u0301accent"};
    if (r_.percent(25)) return r_.pick(kBadAtStart);
    const std::string bad = r_.pick(kBadAnywhere);
    return r_.percent(50) ? bad : word() + "_" + bad;
  }

  // The bad name goes into the first slot of its kind that is reached
  // with a chance of one in three, or the last one.
  std::string maybe_bad(int slot, std::string good) {
    if (!options_.bad_name || slot != bad_slot_ || !bad_.empty() || !r_.percent(40)) return good;
    bad_ = bad_text();
    // A name starting with a digit is fine for an entry (it gets `_`); an
    // entry without a name stops before any identifier is made.
    if (slot == 4 && (bad_.empty() || (bad_[0] >= '0' && bad_[0] <= '9'))) bad_ = "x" + bad_ + "-";
    return bad_;
  }

  std::uint32_t version() {
    const std::uint64_t roll = r_.below(100);
    if (roll < 80) return static_cast<std::uint32_t>(r_.between(1, 9));
    if (roll < 95) return static_cast<std::uint32_t>(r_.between(10, 100000));
    return 0xFFFFFFFFu - static_cast<std::uint32_t>(r_.below(3));
  }

  std::uint32_t since(std::uint32_t version) {
    if (r_.percent(50)) return 1;
    return static_cast<std::uint32_t>(r_.between(1, version));
  }

  // --- text ----------------------------------------------------------------

  // Where a text goes: attribute values keep references as they are
  // written, description text must hold none (nor `&` and `<`, which only a
  // reference could spell), copyright text resolves them.
  enum class Place { Attribute, Description, Copyright };

  static std::string escaped(char32_t c, Place place) {
    if (place == Place::Description && (c == '&' || c == '<')) return "+";
    switch (c) {
      case '&':
        return "&amp;";
      case '<':
        return "&lt;";
      case '>':
        return place == Place::Description ? ">" : "&gt;";
      case '"':
        return place == Place::Attribute ? "&quot;" : "\"";
      default: {
        std::string s;
        append_utf8(s, c);
        return s;
      }
    }
  }

  // A character that XML 1.0 can carry, from all of Unicode.
  char32_t any_char() {
    for (;;) {
      const auto c = static_cast<char32_t>(r_.between(0x20, 0x10FFFF));
      if ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) continue;
      return c;
    }
  }

  std::string text(std::uint64_t max_len, Place place) {
    std::string s;
    const std::uint64_t len = r_.below(max_len + 1);
    for (std::uint64_t i = 0; i < len; ++i) {
      const std::uint64_t roll = r_.below(100);
      if (roll < 15) {
        for (const char* p = r_.pick(kTricky); *p != 0; ++p) {
          s += escaped(static_cast<unsigned char>(*p), place);
        }
        continue;
      }
      char32_t c;
      if (roll < 55) {
        c = static_cast<char32_t>(r_.between(0x20, 0x7E));
      } else if (roll < 75) {
        c = r_.pick(kInvisible);
      } else {
        c = any_char();
      }
      if (place != Place::Description && r_.percent(15)) {
        char buf[16];
        std::snprintf(buf, sizeof buf, r_.percent(50) ? "&#x%X;" : "&#%u;",
                      static_cast<unsigned>(c));
        s += buf;
      } else {
        s += escaped(c, place);
      }
    }
    return s;
  }

  static std::string attr(const std::string& raw) {
    std::string s;
    for (const char c : raw) {
      if (static_cast<unsigned char>(c) < 0x80) {
        s += escaped(static_cast<unsigned char>(c), Place::Attribute);
      } else {
        s.push_back(c);
      }
    }
    return s;
  }

  std::string description(int indent) {
    std::string summary = r_.percent(85) ? " summary=\"" + text(40, Place::Attribute) + "\"" : "";
    if (r_.percent(20)) return "<description" + summary + "/>";
    const std::string pad(static_cast<std::size_t>(indent) * 2, ' ');
    std::string body = text(300, Place::Description);
    return "<description" + summary + ">\n" + pad + "  " + body + "\n" + pad + "</description>";
  }

  // --- elements --------------------------------------------------------------

  void interface(const InterfaceInfo& info) {
    out_ += "  <interface name=\"" + attr(info.name) + "\" version=\"" +
            std::to_string(info.version) + "\">\n";
    if (r_.percent(70)) out_ += "    " + description(2) + "\n";
    // Requests and events in any order, as files have them.
    for (std::uint64_t n = r_.below(5); n > 0; --n) message(info, true);
    for (std::uint64_t n = r_.below(5); n > 0; --n) message(info, false);
    for (const EnumInfo& e : info.enums) enumeration(info, e);
    out_ += "  </interface>\n";
  }

  void message(const InterfaceInfo& info, bool request) {
    const char* tag = request ? "request" : "event";
    std::set<std::string>& used = request ? request_names_ : event_names_;
    if (&info != current_) {
      request_names_.clear();
      event_names_.clear();
      current_ = &info;
    }
    out_ +=
        std::string("    <") + tag + " name=\"" + attr(maybe_bad(1, name_or_keyword(used))) + "\"";
    if (r_.percent(10)) out_ += " type=\"destructor\"";
    if (r_.percent(40)) out_ += " since=\"" + std::to_string(since(info.version)) + "\"";
    out_ += ">\n";
    if (r_.percent(60)) out_ += "      " + description(3) + "\n";
    std::set<std::string> arg_names;
    bool new_id = false;
    for (std::uint64_t n = r_.below(7); n > 0; --n) arg(info, request, arg_names, new_id);
    out_ += std::string("    </") + tag + ">\n";
  }

  void arg(const InterfaceInfo& info, bool request, std::set<std::string>& names, bool& new_id) {
    static constexpr std::array<const char*, 8> kTypes = {"int",    "uint",   "fixed", "string",
                                                          "object", "new_id", "array", "fd"};
    std::string type = r_.pick(kTypes);
    // One new object per message, as the wire format has it.
    if (type == "new_id" && new_id) type = "uint";
    new_id = new_id || type == "new_id";
    std::string attrs =
        " name=\"" + attr(maybe_bad(2, name_or_keyword(names))) + "\" type=\"" + type + "\"";
    if ((type == "object" || type == "new_id") && !interfaces_.empty()) {
      // Only a request's new object may leave its interface to the caller;
      // an object argument always names one.
      if (type == "object" || !request || r_.percent(75)) {
        attrs += " interface=\"" + attr(interfaces_[r_.below(interfaces_.size())].name) + "\"";
      }
    } else if (type == "new_id") {
      type = "uint";
      attrs = " name=\"" + attr(name()) + "\" type=\"uint\"";
    }
    if (r_.percent(30))
      attrs += std::string(" allow-null=\"") + (r_.percent(80) ? "true" : "false") + "\"";
    if ((type == "int" || type == "uint") && r_.percent(40))
      attrs += enum_ref(info, type == "uint");
    if (r_.percent(50)) attrs += " summary=\"" + text(30, Place::Attribute) + "\"";
    if (r_.percent(10)) {
      out_ += "      <arg" + attrs + ">\n        " + description(4) + "\n      </arg>\n";
    } else {
      out_ += "      <arg" + attrs + "/>\n";
    }
  }

  // An enum of this interface by its name, or of any interface (this one
  // too) as `interface.enum`. Bitfields only for unsigned arguments.
  std::string enum_ref(const InterfaceInfo& info, bool unsigned_arg) {
    std::vector<std::pair<const InterfaceInfo*, const EnumInfo*>> choices;
    for (const InterfaceInfo& i : interfaces_) {
      for (const EnumInfo& e : i.enums) {
        if (unsigned_arg || !e.bitfield) choices.emplace_back(&i, &e);
      }
    }
    if (choices.empty()) return "";
    const auto [owner, e] = choices[r_.below(choices.size())];
    const bool dotted = owner != &info || r_.percent(30);
    return " enum=\"" + attr(dotted ? owner->name + "." + e->name : e->name) + "\"";
  }

  void enumeration(const InterfaceInfo& info, const EnumInfo& e) {
    out_ += "    <enum name=\"" + attr(e.name) + "\"";
    if (e.bitfield) out_ += " bitfield=\"true\"";
    if (r_.percent(30))
      out_ +=
          " since=\"" + std::to_string(since(std::min<std::uint32_t>(info.version, 65535))) + "\"";
    out_ += ">\n";
    if (r_.percent(50)) out_ += "      " + description(3) + "\n";
    std::set<std::uint32_t> values;
    std::set<std::string> digit_names;
    // A bitfield may have no entries; an ordinary enum without entries is
    // an empty `#[repr(u32)]` enum, which the compiler refuses.
    for (std::uint64_t n = r_.between(e.bitfield && r_.percent(15) ? 0 : 1, 6); n > 0; --n) {
      std::uint32_t value;
      do {
        value = r_.percent(60) ? static_cast<std::uint32_t>(r_.below(16))
                : e.bitfield   ? 1u << r_.below(32)
                               : static_cast<std::uint32_t>(r_.next());
      } while (!values.insert(value).second);
      std::string entry = name();
      // Entry names may begin with a digit (`90`, `2d`): they get `_`.
      if (r_.percent(15)) {
        const std::string digits = std::to_string(r_.below(1000));
        if (digit_names.insert(digits).second) entry = digits;
      }
      entry = maybe_bad(4, entry);
      char number[16];
      std::snprintf(number, sizeof number, r_.percent(30) ? "0x%x" : "%u", value);
      out_ += "      <entry name=\"" + attr(entry) + "\" value=\"" + number + "\"";
      if (r_.percent(20)) {
        out_ += " since=\"" + std::to_string(since(std::min<std::uint32_t>(info.version, 65535))) +
                "\"";
      }
      if (r_.percent(50)) out_ += " summary=\"" + text(30, Place::Attribute) + "\"";
      if (r_.percent(15)) {
        out_ += ">\n        " + description(4) + "\n      </entry>\n";
      } else {
        out_ += "/>\n";
      }
    }
    out_ += "    </enum>\n";
  }

  Rng r_;
  Options options_;
  std::string out_;
  std::vector<InterfaceInfo> interfaces_;
  unsigned serial_ = 0;
  int bad_slot_ = -1;
  std::string bad_;
  const InterfaceInfo* current_ = nullptr;
  std::set<std::string> request_names_, event_names_;
};

}  // namespace

std::uint64_t seed_of(std::uint64_t seed, std::uint64_t index) {
  Rng r(seed ^ (index * 0xD1B54A32D192ED03ull));
  return r.next();
}

Generated generate(std::uint64_t seed, const Options& options) {
  return Generator(seed, options).run();
}

}  // namespace wlgen::random_protocol
