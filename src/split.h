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
#include <optional>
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

// Cuts a file before every `<interface` tag after the first `<protocol` and
// before the first `</protocol`, as its bytes come in: the prologue (all
// before the first such tag), then one chunk per tag, the last one running
// to the end of the file.
class Scanner {
 public:
  // For a file of `size` bytes, read into a window that moves along it.
  explicit Scanner(std::size_t size) : size_(size) {}

  // The bytes up to `start + window.size()` are there, those from `start`
  // on in `window`, which holds every byte from keep_from() on: appends the
  // chunks whose end is now known, in order. `start` never goes back.
  void advance(std::string_view window, std::size_t start, std::vector<Chunk>& complete);
  // The first byte the scanner may still look at: those before it can go.
  std::size_t keep_from() const { return std::min(open_, line_start_); }
  // All bytes are there (in the window of the last advance): the last
  // chunk, when an interface tag was found.
  std::optional<Chunk> finish();
  // Where the prologue ends: the first interface tag (npos until found).
  std::size_t prologue_end() const { return first_; }
  // The file starts with a byte-order mark, which the reader skips (and
  // counts no column for): it is not to be split.
  bool refused() const { return refused_; }

 private:
  Chunk chunk(std::size_t begin, std::size_t end);

  std::size_t size_;
  std::string_view text_;  // the bytes from base_ on that are there
  std::size_t base_ = 0;
  bool refused_ = false;
  std::size_t protocol_ = std::string_view::npos;  // the first `<protocol`
  std::size_t limit_ = std::string_view::npos;     // the first `</protocol` after it
  std::size_t first_ = std::string_view::npos;     // the first chunk's start
  std::size_t open_ = std::string_view::npos;      // the start of the chunk not yet ended
  std::size_t scan_ = 0;                           // where the search for tags goes on
  std::size_t limit_scan_ = 0;                     // where the search for the end tag goes on
  // Line counting, up to `counted_`.
  std::size_t counted_ = 0, line_start_ = 0;
  std::uint64_t line_ = 1;
};

// The protocol's name from the prologue (the file's first `prologue_end`
// bytes), read as a document of its own; empty when the prologue does not
// read cleanly or the name is not plain (letters, digits, `_`, `-`, `.`),
// which the chunks' start tag repeats.
std::string read_prologue(std::string_view text, std::size_t prologue_end);

// The interfaces of one chunk, with the locations they have in the whole
// file. Throws what the reader throws when the chunk does not read cleanly.
std::vector<Interface> read_chunk(std::string_view text, const Chunk& chunk,
                                  const std::string& protocol_name);

}  // namespace wlgen::split
