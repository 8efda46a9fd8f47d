/*
 * Turns a macro argument or a path into generated code, either as one token stream or as text
 * pieces handed to a sink. The token entry points decode their input, join the path to the
 * manifest directory, load the whole protocol and pass it to the generator of the mode. The text
 * route tries a split render first where the options permit it, and otherwise streams interface by
 * interface. On both routes a Stop passes through a handler that adds the file name.
 */
#include "lib.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "c_interfaces.h"
#include "client_gen.h"
#include "interfaces.h"
#include "ordered_render.h"
#include "output_pieces.h"
#include "protocol.h"
#include "protocol_file.h"
#include "server_gen.h"
#include "split_render.h"
#include "stop.h"
#include "token.h"
#include "tokenstream/unicode.h"

namespace wlgen {

CallEnvironment CallEnvironment::from_process() {
  CallEnvironment env;
  // An unset variable leaves nullopt, while one set to nothing gives an empty string, so the two
  // stay distinct.
  if (const char* dir = std::getenv("CARGO_MANIFEST_DIR")) env.manifest_dir = dir;
  return env;
}

namespace {

ts::TokenStream run_generator(Mode mode, const Protocol& protocol) {
  switch (mode) {
    case Mode::Interfaces:
      return interfaces::generate(protocol, true);
    case Mode::Client:
      return client_gen::generate_client_objects(protocol);
    case Mode::Server:
      return server_gen::generate_server_objects(protocol);
  }
  return {};
}

// The outputs are made interface by interface while the file is still being
// read; a stop of the reader comes first, as it would.
void render_streaming(Mode mode, const std::string& path, TextStore& store, const TextSink& sink,
                      std::size_t worker_count, bool transient) {
  std::size_t longest = 0;
  render_in_order(
      [&](const auto& submit) {
        // The prefix comes first in the output but depends on the longest null signature of all
        // interfaces, unknown until the file is read. A maker with length 0 holds its place, and
        // the remaker passed below reads `longest` through a reference, since its value at the
        // time of the call is still 0.
        if (mode == Mode::Interfaces) submit(interfaces::prefix_maker(0));
        load_protocol(path, [&](Interface&& interface) {
          if (mode == Mode::Interfaces) {
            // Must run before the interface is moved from below.
            longest = std::max(longest, c_interfaces::longest_null_signature(interface));
          }
          // The maker owns the interface, so that it is freed as soon as
          // its piece is done with, not all at the end.
          auto owned = std::make_shared<const Interface>(std::move(interface));
          ts::PieceMaker make = piece_maker(mode, *owned);
          // The piece maker may hold only a reference to the interface, so the lambda captures
          // `owned` to keep it alive until the piece is made. An empty maker submits nothing.
          if (make) submit([owned, make = std::move(make)] { return make(); });
        });
      },
      store, sink, prefix_remaker(mode, [&] { return longest; }), worker_count, transient);
}

}  // namespace

ts::TokenStream generate_from_argument(Mode mode, const std::string& argument,
                                       const CallEnvironment& env) {
  // Joined outside the try block because the handler needs the path too.
  const std::string path = join_protocol_path(env.manifest_dir, argument);
  try {
    const Protocol protocol = load_protocol(path);
    return run_generator(mode, protocol);
  } catch (Stop& stop) {
    // A stop located in the file names the file as it was opened.
    stop.set_file(unicode::utf8_lossy(path));
    throw;
  }
}

void render_from_argument(Mode mode, const std::string& argument, const CallEnvironment& env,
                          TextStore& store, const TextSink& sink, const RenderOptions& options) {
  const std::string path = join_protocol_path(env.manifest_dir, argument);
  try {
    // A false return from the split render falls through to streaming; kNever skips the attempt
    // altogether.
    if (options.split_from != RenderOptions::kNever &&
        render_split(mode, path, options, store, sink)) {
      return;
    }
    render_streaming(mode, path, store, sink, options.workers,
                     static_cast<bool>(options.take_back));
  } catch (Stop& stop) {
    stop.set_file(unicode::utf8_lossy(path));
    // Rethrows the same object, caught by reference, so the file name just set travels with it.
    throw;
  }
}

ts::TokenStream generate_interfaces(const ts::TokenStream& input, const CallEnvironment& env) {
  return generate_from_argument(Mode::Interfaces, parse_lit_str_token(input), env);
}

ts::TokenStream generate_client_code(const ts::TokenStream& input, const CallEnvironment& env) {
  return generate_from_argument(Mode::Client, parse_lit_str_token(input), env);
}

ts::TokenStream generate_server_code(const ts::TokenStream& input, const CallEnvironment& env) {
  return generate_from_argument(Mode::Server, parse_lit_str_token(input), env);
}

}  // namespace wlgen
