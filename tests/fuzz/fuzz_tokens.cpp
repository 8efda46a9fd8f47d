// libFuzzer target: any bytes as the source text of a macro argument, as
// `wlgen MODE --tokens TEXT` takes it. Lexing either gives tokens (doc
// comments among them become attributes) or stops; tokens render as text
// that lexes back to the same tokens, and decoding them as the macro
// argument gives a value or stops.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stop.h"
#include "token.h"
#include "tokenstream/token_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const wlgen::ts::TokenStream tokens = wlgen::ts::parse(text);
    if (!wlgen::ts::same_spacing(tokens, wlgen::ts::parse(wlgen::ts::render(tokens)))) {
      std::abort();
    }
    try {
      wlgen::parse_lit_str_token(tokens);
    } catch (const wlgen::Stop&) {
    }
  } catch (const wlgen::Stop&) {
  }
  return 0;
}
