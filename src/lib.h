// The three entry points behind generate_interfaces!, generate_client_code!
// and generate_server_code!. Each takes the macro's input tokens and returns
// the generated tokens, or throws Stop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tokenstream/token_stream.h"

namespace wlgen {

// Which peer generated code serves.
enum class Side { Client, Server };

// What a call reads of its surroundings.
struct CallEnvironment {
  // CARGO_MANIFEST_DIR as raw bytes; nullopt when unset.
  std::optional<std::string> manifest_dir;

  static CallEnvironment from_process();
};

// Joins the macro argument onto the manifest directory: an absolute argument
// replaces the base, otherwise one `/` separates them unless the base is
// empty or already ends in one.
std::string join_protocol_path(const std::optional<std::string>& base, const std::string& arg);

// What a macro generates.
enum class Mode { Interfaces, Client, Server };

// The steps after argument decoding: join, open, read, generate. The CLI
// calls this directly with a PATH, which needs no decoding.
ts::TokenStream generate_from_argument(Mode mode, const std::string& argument,
                                       const CallEnvironment& env);

// Room for the text of one output while it is made, shared by the threads
// that render it: a stretch of address space filled as the pieces are done,
// which the system backs only as it is written (in huge pages where it
// gives them), so that holding a large output costs few page faults. Texts
// that do not fit are kept on the heap.
class TextStore {
 public:
  static constexpr std::size_t kDefaultCapacity =
      sizeof(std::size_t) >= 8 ? std::size_t{1} << 34 : std::size_t{1} << 28;
  explicit TextStore(std::size_t capacity = kDefaultCapacity);
  ~TextStore();
  TextStore(const TextStore&) = delete;
  TextStore& operator=(const TextStore&) = delete;

  // A copy of `text` that lives as long as the store. Any thread.
  std::string_view keep(std::string_view text);

 private:
  char* base_ = nullptr;
  std::size_t capacity_ = 0;
  std::atomic<std::size_t> used_{0};
  std::mutex mutex_;
  std::deque<std::string> overflow_;
};

// Receives rendered text, piece by piece in order; the text lives as long
// as the call's TextStore (see RenderOptions::take_back for a sink that
// takes each piece at once).
using TextSink = std::function<void(std::string_view)>;

// How render_from_argument goes about it.
struct RenderOptions {
  static constexpr std::uint64_t kNever = UINT64_MAX;
  // Worker threads at most, started as the pieces come; 0 for one a core,
  // at most 16.
  std::size_t workers = 0;
  // A file of at least this many bytes is split at its interfaces and its
  // chunks read on the workers too (see split.h); smaller ones are read on
  // the calling thread as the workers make their pieces.
  std::uint64_t split_from = 1 << 20;
  // Chunks of a split file that follow each other make one piece of up to
  // this many bytes, fewer as the end comes near (0: a piece a chunk).
  std::size_t piece_bytes = 12 << 10;
  // For a sink that writes each text out at once: with it, the texts go to
  // the sink as soon as they and those before them are done, also while the
  // file is still being read (from any thread, one call at a time), each
  // valid only while the sink has it (its memory then serves later pieces)
  // instead of kept in the store. The call
  // may start over (a split refused), and calls `take_back` first to have
  // the sink forget all it was given; after a stop the sink may have been
  // given the pieces before it, for the caller to take back.
  std::function<void()> take_back;
};

// The same output rendered as text (as ts::render renders it), handed over
// in pieces as they are made (one per interface, on worker threads); for the
// CLI and the C interface. A stop comes before the sink sees the piece that
// stopped.
void render_from_argument(Mode mode, const std::string& argument, const CallEnvironment& env,
                          TextStore& store, const TextSink& sink,
                          const RenderOptions& options = {});

// For a short-lived process (the CLI, a benchmark): the worker threads
// allocate and free a piece's blocks over and over, and by default the C
// allocator hands large blocks back to the kernel at once, every unmapping
// stopping all threads to flush their address caches. Freed memory is kept
// until the process exits instead.
void keep_freed_memory();

// Hands the makers of an output's pieces, in order, to `submit`.
using Feed = std::function<void(const std::function<void(ts::PieceMaker)>& submit)>;

// Makes and renders the pieces on worker threads (up to `worker_count`, or
// one a core, each started when a piece finds no other idle) while `feed`
// (on this thread) is still handing over later ones, then gives their texts
// to the sink in order. The first piece is rendered from the start of the output,
// the second after the first, and every later one as if it followed a piece
// that ended like the second one, which the generators' pieces do. Where the
// state before a piece turns out to be another one, the piece is rendered
// again here from the right state (its tokens are kept until it is known
// that this cannot happen), so the text is always that of rendering the
// whole output in one pass. A stop of `feed` stops the call; otherwise the
// first piece (in order) that stops it does, as when everything is made one
// step after another.
//
// With `remake_first`, the first piece depends on everything fed: the one
// fed first stands in for it (for the state the next pieces start from) and
// it is made again with `remake_first` once `feed` has returned and every
// other piece is made. It must render to the same end state as the
// stand-in: a piece that differs only in the text of its literals does.
//
// With `transient` (and no `remake_first`), each text goes to the sink as
// soon as it and those before it are done, also while `feed` is still
// handing over pieces, from the thread that finds it done (one call at a
// time), and is valid only while the sink has it; its memory then serves a
// later piece, and nothing goes into the store.
void render_in_order(const Feed& feed, TextStore& store, const TextSink& sink,
                     const ts::PieceMaker& remake_first = {}, std::size_t worker_count = 0,
                     bool transient = false);

ts::TokenStream generate_interfaces(const ts::TokenStream& input, const CallEnvironment& env);
ts::TokenStream generate_client_code(const ts::TokenStream& input, const CallEnvironment& env);
ts::TokenStream generate_server_code(const ts::TokenStream& input, const CallEnvironment& env);

}  // namespace wlgen
