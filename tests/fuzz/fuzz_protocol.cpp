// libFuzzer target: any bytes as a protocol file. Reading either gives a
// model or stops; a model then goes through every generator and the
// renderer, whose output must lex back to the same tokens.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "client_gen.h"
#include "interfaces.h"
#include "parse.h"
#include "server_gen.h"
#include "stop.h"
#include "tokenstream/token_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  try {
    const wlgen::Protocol protocol = wlgen::parse_stream(in);
    for (int mode = 0; mode < 3; ++mode) {
      try {
        const wlgen::ts::TokenStream out =
            mode == 0   ? wlgen::interfaces::generate(protocol, true)
            : mode == 1 ? wlgen::client_gen::generate_client_objects(protocol)
                        : wlgen::server_gen::generate_server_objects(protocol);
        if (!wlgen::ts::same_spacing(out, wlgen::ts::parse(wlgen::ts::render(out)))) std::abort();
      } catch (const wlgen::Stop&) {
      }
    }
  } catch (const wlgen::Stop&) {
  }
  return 0;
}
