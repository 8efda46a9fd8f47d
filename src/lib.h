// The three entry points behind generate_interfaces!, generate_client_code!
// and generate_server_code!. Each takes the macro's input tokens and returns
// the generated tokens, or throws Stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "text_store.h"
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

// What a macro generates.
enum class Mode { Interfaces, Client, Server };

// The steps after argument decoding: join, open, read, generate. The CLI
// calls this directly with a PATH, which needs no decoding.
ts::TokenStream generate_from_argument(Mode mode, const std::string& argument,
                                       const CallEnvironment& env);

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

ts::TokenStream generate_interfaces(const ts::TokenStream& input, const CallEnvironment& env);
ts::TokenStream generate_client_code(const ts::TokenStream& input, const CallEnvironment& env);
ts::TokenStream generate_server_code(const ts::TokenStream& input, const CallEnvironment& env);

}  // namespace wlgen
