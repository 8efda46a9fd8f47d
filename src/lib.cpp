#include "lib.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "client_gen.h"
#include "interfaces.h"
#include "parse.h"
#include "protocol.h"
#include "server_gen.h"
#include "stop.h"
#include "token.h"
#include "tokenstream/unicode.h"

namespace wlgen {

CallEnvironment CallEnvironment::from_process() {
  CallEnvironment env;
  if (const char* dir = std::getenv("CARGO_MANIFEST_DIR")) env.manifest_dir = dir;
  return env;
}

std::string join_protocol_path(const std::optional<std::string>& base, const std::string& arg) {
  if (!base) return arg;
  if (!arg.empty() && arg.front() == '/') return arg;
  std::string path = *base;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += arg;
  return path;
}

namespace {

// The platform's rendering of an OS error: its text and the error code.
std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

Protocol load_protocol(const std::string& argument, const CallEnvironment& env) {
  const std::string path = join_protocol_path(env.manifest_dir, argument);
  // A C path ends at the first NUL; opening it would read some other file.
  if (path.find('\0') != std::string::npos) {
    throw Stop("Failed to open protocol file " + unicode::utf8_lossy(path) +
               ": file name contained an unexpected NUL byte");
  }
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    const int code = errno;
    throw Stop("Failed to open protocol file " + unicode::utf8_lossy(path) + ": " +
               os_error_text(code));
  }
  return parse(file);
}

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

// Makes and renders the pieces on worker threads, a bounded number ahead of
// the one taken next, and hands their texts to the sink in order on this
// thread. The first piece is rendered here; the workers render each later
// piece as if it followed a piece that ended like the first one, which the
// generators' pieces do. Where the state before a piece turns out to be
// another one, the piece is rendered again here from the right state, so the
// text is always that of rendering the whole output in one pass. The first
// piece (in order) that stops the call stops it, as when made one after
// another.
void render_in_order(const std::vector<ts::PieceMaker>& makers, const TextSink& sink) {
  if (makers.empty()) return;
  std::string text;
  ts::TokenStream first = makers[0]();
  const ts::RenderState guess = ts::render_piece(first, ts::RenderState(), text);
  first = ts::TokenStream();
  char last = text.empty() ? '\n' : text.back();
  bool any = !text.empty();
  sink(std::move(text));
  ts::RenderState state = guess;
  auto take = [&](ts::TokenStream&& piece, std::string&& rendered, ts::RenderState&& after) {
    if (!(state == guess)) {
      rendered.clear();
      after = ts::render_piece(piece, state, rendered);
    }
    state = std::move(after);
    piece = ts::TokenStream();
    if (!rendered.empty()) {
      any = true;
      last = rendered.back();
      sink(std::move(rendered));
    }
  };

  const unsigned cores = std::thread::hardware_concurrency();
  const std::size_t threads = std::min<std::size_t>({cores == 0 ? 1 : cores, 8, makers.size() - 1});
  if (threads <= 1) {
    for (std::size_t i = 1; i < makers.size(); ++i) {
      ts::TokenStream piece = makers[i]();
      std::string rendered;
      ts::RenderState after = ts::render_piece(piece, guess, rendered);
      take(std::move(piece), std::move(rendered), std::move(after));
    }
  } else {
    struct Slot {
      ts::TokenStream piece;
      std::string text;
      ts::RenderState after;
      std::exception_ptr error;
      bool done = false;
    };
    std::vector<Slot> slots(makers.size());
    std::mutex mutex;
    std::condition_variable ready;  // a piece is done (this thread waits)
    std::condition_variable room;   // a worker may take the next piece
    std::size_t next = 1;           // the next piece a worker takes
    std::size_t taken = 1;          // pieces handed to the sink
    bool quit = false;
    const std::size_t ahead = 4 * threads;
    auto work = [&] {
      std::unique_lock lock(mutex);
      for (;;) {
        room.wait(lock, [&] { return quit || next >= slots.size() || next < taken + ahead; });
        if (quit || next >= slots.size()) return;
        const std::size_t i = next++;
        lock.unlock();
        Slot made;
        try {
          made.piece = makers[i]();
          made.after = ts::render_piece(made.piece, guess, made.text);
        } catch (...) {
          made.error = std::current_exception();
        }
        lock.lock();
        made.done = true;
        slots[i] = std::move(made);
        if (i == taken) ready.notify_one();
      }
    };
    std::vector<std::thread> workers;
    struct Join {
      std::vector<std::thread>& workers;
      std::mutex& mutex;
      std::condition_variable& room;
      bool& quit;
      ~Join() {
        {
          const std::lock_guard lock(mutex);
          quit = true;
        }
        room.notify_all();
        for (std::thread& t : workers) t.join();
      }
    } join{workers, mutex, room, quit};
    for (std::size_t t = 0; t < threads; ++t) workers.emplace_back(work);
    for (std::size_t i = 1; i < slots.size(); ++i) {
      Slot slot;
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return slots[i].done; });
        slot = std::move(slots[i]);
        taken = i + 1;
      }
      room.notify_one();
      if (slot.error) std::rethrow_exception(slot.error);
      take(std::move(slot.piece), std::move(slot.text), std::move(slot.after));
    }
  }
  // render() ends a non-empty text with a line break.
  if (any && last != '\n') sink(std::string(1, '\n'));
}

}  // namespace

ts::TokenStream generate_from_argument(Mode mode, const std::string& argument,
                                       const CallEnvironment& env) {
  try {
    const Protocol protocol = load_protocol(argument, env);
    return run_generator(mode, protocol);
  } catch (Stop& stop) {
    // A stop located in the file names the file as it was opened.
    stop.set_file(unicode::utf8_lossy(join_protocol_path(env.manifest_dir, argument)));
    throw;
  }
}

void render_from_argument(Mode mode, const std::string& argument, const CallEnvironment& env,
                          const TextSink& sink) {
  try {
    const Protocol protocol = load_protocol(argument, env);
    const std::vector<ts::PieceMaker> makers =
        mode == Mode::Interfaces ? interfaces::generate_pieces(protocol, true)
        : mode == Mode::Client   ? client_gen::generate_client_objects_pieces(protocol)
                                 : server_gen::generate_server_objects_pieces(protocol);
    render_in_order(makers, sink);
  } catch (Stop& stop) {
    stop.set_file(unicode::utf8_lossy(join_protocol_path(env.manifest_dir, argument)));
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
