/*
 * Classifies code points by binary search in sorted range tables, and decodes, encodes, checks,
 * repairs and trims UTF-8. The validity check, the lossy copy and the trimming all rest on
 * decode(): they call it at an offset inside the string and step by the length it reports, which
 * is at least 1 even for bad input, so their loops always move on. Nothing is kept between calls.
 */
#include "tokenstream/unicode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace wlgen::unicode {

namespace {

struct Range {
  std::uint32_t first, last;
};

#include "tokenstream/unicode_tables.inc"

// Needs `table` sorted by `first` without overlaps. The search finds the first range that starts
// after `c`, so only the range just before it can hold `c`; when there is none before it, `c` lies
// below the whole table.
template <std::size_t N>
bool in(const Range (&table)[N], char32_t c) {
  const Range* after =
      std::upper_bound(std::begin(table), std::end(table), static_cast<std::uint32_t>(c),
                       [](std::uint32_t code, const Range& r) { return code < r.first; });
  return after != std::begin(table) && static_cast<std::uint32_t>(c) <= after[-1].last;
}

}  // namespace

bool is_xid_start(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return in(kXidStart, c);
}

bool is_xid_continue(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  return in(kXidContinue, c);
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0d);
  return in(kWhiteSpace, c);
}

bool is_number(char32_t c) { return in(kNumber, c); }

bool is_printable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7f;
  return !in(kNotPrintable, c);
}

// No code point below U+0300 has the property, so the comparison spares Latin text the search.
bool is_grapheme_extend(char32_t c) { return c >= 0x300 && in(kGraphemeExtend, c); }

namespace {
inline unsigned char byte_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}
inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }
}  // namespace

// Follows the rules of Rust's lossy decoding: a maximal invalid subsequence
// is the longest prefix of a well-formed sequence that cannot be completed,
// or a single byte that cannot start one.
char32_t decode(std::string_view s, std::size_t pos, std::size_t& len, bool& valid) {
  // `pos` must be less than s.size(): this first read is not bounds-checked, unlike those in the
  // loop below.
  const unsigned char b0 = byte_at(s, pos);
  valid = false;
  len = 1;
  if (b0 < 0x80) {
    valid = true;
    return b0;
  }
  std::size_t need;
  char32_t cp;
  // The bounds for the second byte only; some lead bytes narrow them below.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // After E0, a second byte under A0 would be an overlong form of something below U+0800; after
    // ED, one over 9F would give a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // Likewise F0 needs 90 or more to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0xFFFD;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (pos + k >= s.size()) return 0xFFFD;
    const unsigned char b = byte_at(s, pos + k);
    if (k == 1 ? (b < lo || b > hi) : !is_cont(b)) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
    // Grows only once a byte is accepted, so on failure it covers just the good prefix: E2 82 41
    // gives 2, and the 41 is decoded afresh next time.
    len = k + 1;
  }
  valid = true;
  return cp;
}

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

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time, the common case.
    if (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      // Tests all eight high bits at once, which works in either byte order.
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    if (byte_at(s, i) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    bool valid;
    decode(s, i, len, valid);
    if (!valid) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (byte_at(s, i) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t len;
    bool valid;
    decode(s, i, len, valid);
    if (valid) {
      // Valid characters are copied as their original bytes, without re-encoding.
      out.append(s.substr(i, len));
    } else {
      append_utf8(out, 0xFFFD);
    }
    i += len;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len;
    bool valid;
    const char32_t c = decode(s, begin, len, valid);
    // An invalid sequence is not white space, so it ends the trimming and is kept.
    if (!valid || !is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the previous character.
    std::size_t start = end - 1;
    while (start > begin && is_cont(byte_at(s, start)) && end - start < 4) --start;
    std::size_t len;
    bool valid;
    const char32_t c = decode(s, start, len, valid);
    // The character must end exactly at `end`. In "a \x80" the step back lands on the space, whose
    // length 1 stops short of the stray byte, so both stay.
    if (!valid || start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace wlgen::unicode
