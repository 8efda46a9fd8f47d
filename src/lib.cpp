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

// Makes the pieces on worker threads, a bounded number ahead of the one the
// sink takes next, and hands them to the sink in order on this thread. The
// first piece (in order) that stops the call stops it, as when made one
// after another.
void make_in_order(const std::vector<ts::PieceMaker>& makers, const ts::PieceSink& sink) {
  const unsigned cores = std::thread::hardware_concurrency();
  const std::size_t threads = std::min<std::size_t>({cores == 0 ? 1 : cores, 8, makers.size()});
  if (threads <= 1) {
    for (const ts::PieceMaker& make : makers) sink(make());
    return;
  }
  struct Slot {
    ts::TokenStream piece;
    std::exception_ptr error;
    bool done = false;
  };
  std::vector<Slot> slots(makers.size());
  std::mutex mutex;
  std::condition_variable ready;  // a piece is done (the sink's thread waits)
  std::condition_variable room;   // a worker may take the next piece
  std::size_t next = 0;           // the next piece a worker takes
  std::size_t taken = 0;          // pieces the sink has taken
  bool quit = false;
  const std::size_t ahead = 4 * threads;
  auto work = [&] {
    std::unique_lock lock(mutex);
    for (;;) {
      room.wait(lock, [&] { return quit || next >= slots.size() || next < taken + ahead; });
      if (quit || next >= slots.size()) return;
      const std::size_t i = next++;
      lock.unlock();
      ts::TokenStream piece;
      std::exception_ptr error;
      try {
        piece = makers[i]();
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      slots[i].piece = std::move(piece);
      slots[i].error = error;
      slots[i].done = true;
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
  for (std::size_t i = 0; i < slots.size(); ++i) {
    ts::TokenStream piece;
    {
      std::unique_lock lock(mutex);
      ready.wait(lock, [&] { return slots[i].done; });
      if (slots[i].error) std::rethrow_exception(slots[i].error);
      piece = std::move(slots[i].piece);
      taken = i + 1;
    }
    room.notify_one();
    sink(std::move(piece));
  }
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

void generate_from_argument(Mode mode, const std::string& argument, const CallEnvironment& env,
                            const ts::PieceSink& sink) {
  try {
    const Protocol protocol = load_protocol(argument, env);
    const std::vector<ts::PieceMaker> makers =
        mode == Mode::Interfaces ? interfaces::generate_pieces(protocol, true)
        : mode == Mode::Client   ? client_gen::generate_client_objects_pieces(protocol)
                                 : server_gen::generate_server_objects_pieces(protocol);
    make_in_order(makers, sink);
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
