// The generator's Unicode tables against ICU, which they are made from
// (tools/unicode_tables.cpp): every code point, every property.
#include "tokenstream/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace wlgen {
namespace {

bool icu_type_in(UChar32 c, std::initializer_list<int> types) {
  const int type = u_charType(c);
  for (const int t : types) {
    if (type == t) return true;
  }
  return false;
}

TEST(UnicodeTables, AgreeWithIcuOnEveryCodePoint) {
  std::size_t disagreements = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const auto cp = static_cast<char32_t>(c);
    const bool expected[] = {
        u_hasBinaryProperty(c, UCHAR_XID_START) != 0,
        u_hasBinaryProperty(c, UCHAR_XID_CONTINUE) != 0,
        u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0,
        icu_type_in(c, {U_DECIMAL_DIGIT_NUMBER, U_LETTER_NUMBER, U_OTHER_NUMBER}),
        // The space stands as itself in a literal, as every printable ASCII.
        c < 0x80 ? c >= 0x20 && c < 0x7f
                 : !icu_type_in(c, {U_CONTROL_CHAR, U_FORMAT_CHAR, U_SURROGATE, U_PRIVATE_USE_CHAR,
                                    U_UNASSIGNED, U_LINE_SEPARATOR, U_PARAGRAPH_SEPARATOR,
                                    U_SPACE_SEPARATOR}),
        // Below U+0300 nothing is taken as extending.
        c >= 0x300 && u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0,
    };
    const bool got[] = {
        unicode::is_xid_start(cp), unicode::is_xid_continue(cp), unicode::is_white_space(cp),
        unicode::is_number(cp),    unicode::is_printable(cp),    unicode::is_grapheme_extend(cp),
    };
    for (std::size_t p = 0; p < std::size(got); ++p) {
      if (got[p] != expected[p] && ++disagreements <= 10) {
        ADD_FAILURE() << "U+" << std::hex << c << ": property " << p << " is " << got[p];
      }
    }
  }
  EXPECT_EQ(disagreements, 0u);
}

}  // namespace
}  // namespace wlgen
