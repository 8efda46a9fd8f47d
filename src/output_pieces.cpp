/*
 * Chooses by mode which generator makes an interface's piece, and wraps the interfaces output's
 * prefix for making later.
 */
#include "output_pieces.h"

#include "client_gen.h"
#include "interfaces.h"
#include "server_gen.h"

namespace wlgen {

ts::PieceMaker piece_maker(Mode mode, const Interface& interface) {
  switch (mode) {
    case Mode::Interfaces:
      return interfaces::piece_maker(interface, true);
    case Mode::Client:
      return client_gen::piece_maker(interface);
    case Mode::Server:
      return server_gen::piece_maker(interface);
  }
  return {};
}

ts::PieceMaker prefix_remaker(Mode mode, const std::function<std::size_t()>& longest) {
  if (mode != Mode::Interfaces) return {};
  // `longest` is copied in and called only when the maker runs, not when it is built.
  return [longest] { return interfaces::prefix_maker(longest())(); };
}

}  // namespace wlgen
