// Splitting a protocol file at its interfaces, so that the interfaces of a
// large file can be read on several threads at once.
//
// The split is a guess made by looking for `<interface` in the bytes, which
// may also stand in a comment, a CDATA section or an attribute value. Each
// piece is then read as a document of its own, behind a `<protocol>` start
// tag and, but for the last, before a `</protocol>` end tag. A piece whose
// bytes are not whole items of the protocol element (a comment, tag or
// element cut open) does not read cleanly, so a clean read of every piece
// shows the guess right: each piece then starts where the reader of the
// whole file is between two items of the protocol element, and gives what
// that reader gives there. Callers read the whole file the usual way when
// any piece does not read cleanly, so that a fault is reported exactly as
// always.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.h"

namespace wlgen::split {

// A piece of the file: bytes [begin, end), the first at `line`:`column` (as
// the reader counts them).
struct Chunk {
  std::size_t begin = 0, end = 0;
  std::uint64_t line = 1, column = 1;
  bool last = false;  // holds the protocol's end tag and what follows it
};

// The file cut before every `<interface` tag after the first `<protocol` and
// before the first `</protocol`: the prologue (all before the first such
// tag) and one chunk per tag. Empty when the file cannot be split that way
// (fewer than two interfaces, a byte-order mark, no end tag).
struct Split {
  std::size_t prologue_end = 0;
  std::vector<Chunk> chunks;
};
Split find_chunks(std::string_view text);

// The protocol's name from the prologue, read as a document of its own;
// empty when the prologue does not read cleanly or the name is not plain
// (letters, digits, `_`, `-`, `.`), which the pieces' start tag repeats.
std::string read_prologue(std::string_view text, const Split& split);

// The interfaces of one chunk, with the locations they have in the whole
// file. Throws what the reader throws when the chunk does not read cleanly.
std::vector<Interface> read_chunk(std::string_view text, const Chunk& chunk,
                                  const std::string& protocol_name);

}  // namespace wlgen::split
