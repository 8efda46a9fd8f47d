#include "lib.h"

#include <fcntl.h>
#include <sys/mman.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "c_interfaces.h"
#include "client_gen.h"
#include "interfaces.h"
#include "parse.h"
#include "protocol.h"
#include "server_gen.h"
#include "split.h"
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

// With `hand_over`, each interface goes there as soon as it is read.
Protocol load_protocol(const std::string& argument, const CallEnvironment& env,
                       const std::function<void(Interface&&)>& hand_over = {}) {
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
  return hand_over ? parse(file, hand_over) : parse(file);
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

}  // namespace

void render_in_order(const Feed& feed, TextStore& store, const TextSink& sink,
                     const ts::PieceMaker& remake_first, std::size_t worker_count, bool transient) {
  // The first text can only go once every piece is made.
  const bool pass_on = transient && !remake_first;
  struct Slot {
    ts::PieceMaker make;    // kept until it is known not to be made again
    std::string_view text;  // in the store
    std::string owned;      // the text instead, when passed on
    ts::RenderState after;
    bool ends_as_guess = false;
    std::exception_ptr error;
    bool done = false;
  };
  std::deque<Slot> slots;
  std::mutex mutex;
  std::condition_variable work_to_do;  // workers wait for a piece to take
  std::condition_variable guessed;     // workers wait for the state they start from
  std::condition_variable ready;       // this thread waits for a piece to be done
  std::condition_variable taken;       // this thread waits for room to hand over more
  std::size_t next = 0;                // the next piece a worker takes
  std::size_t checked = 1;             // pieces whose rendering is known to stand
  bool fed = false, quit = false;
  std::size_t idle = 0;  // workers waiting for a piece
  std::size_t done_count = 0;
  // Passed on, a text is copied into a buffer of about its size that goes
  // back here once the sink has had it, so that after the first pieces the
  // texts take no fresh memory. spare[k] holds buffers of at least 2^k bytes.
  constexpr std::size_t kClasses = 48;
  std::vector<std::string> spare[kClasses];
  auto size_class = [](std::size_t n) {
    return std::min<std::size_t>(std::bit_width(n - 1), kClasses - 1);
  };
  // The states later pieces are rendered from: the second piece from the
  // state after the first, every other one from the state after the second
  // (the first piece of an output often is one of a kind, the others alike).
  ts::RenderState guess[2];
  bool have_guess[2] = {false, false};
  auto guess_for = [](std::size_t i) -> std::size_t { return i == 1 ? 0 : 1; };

  // A piece's tokens are dropped once it is rendered; one rendered from the
  // wrong state is made again. Under the lock: takes out the makers (with
  // what they read) of pieces whose rendering stands (the piece before ended
  // in the guessed state, and so did all before it), for this thread to
  // free (see `submit`).
  std::vector<ts::PieceMaker> done_makers;
  auto check = [&] {
    while (checked < slots.size() && slots[checked].done && slots[checked - 1].done) {
      if (!slots[checked - 1].ends_as_guess || slots[checked - 1].error) return;
      done_makers.push_back(std::move(slots[checked].make));
      ++checked;
    }
  };
  // The texts go to the sink in order: on this thread at the end or, passed
  // on, from whichever thread finds the next piece done, one at a time.
  ts::RenderState state;
  bool any = false;
  char last = '\n';
  std::size_t handed = 0;  // pieces whose text the sink has had
  // Whether `state` is the one the next piece was rendered from.
  bool state_as_guessed = true;
  bool handing = false;  // a thread is handing texts to the sink
  // With `lock` held and piece `handed` done without a stop: takes the piece
  // and gives its text to the sink, the lock released meanwhile.
  auto hand_on = [&](std::unique_lock<std::mutex>& lock) {
    const std::size_t i = handed;
    const bool again_here = i > 0 && !state_as_guessed;
    ts::PieceMaker make;
    if (again_here) make = slots[i].make;
    std::string_view text = pass_on ? std::string_view() : slots[i].text;
    std::string owned = std::move(slots[i].owned);
    ts::RenderState after = std::move(slots[i].after);
    state_as_guessed = slots[i].ends_as_guess;
    lock.unlock();
    if (pass_on) text = owned;
    std::string again;  // a piece rendered again here
    if (i == 0 && remake_first) {
      after = ts::render_piece(remake_first(), state, again);
      text = store.keep(again);
      // The pieces after it were rendered from the stand-in's end state, and
      // some may have been freed already.
      if (!(after == guess[0])) {
        throw std::logic_error("the first piece made again ends unlike its stand-in");
      }
    } else if (again_here) {
      // Not taken out by check(): the piece before did not end as guessed.
      if (!make) throw std::logic_error("a piece to make again has no maker");
      after = ts::render_piece(make(), state, again);
      text = pass_on ? std::string_view(again) : store.keep(again);
      state_as_guessed = after == guess[guess_for(i + 1)];
    }
    state = std::move(after);
    if (!text.empty()) {
      any = true;
      last = text.back();
      sink(text);
    }
    owned.clear();
    lock.lock();
    if (pass_on && owned.capacity() > 0) {
      const std::size_t k = std::bit_width(owned.capacity()) - 1;
      spare[std::min(k, kClasses - 1)].push_back(std::move(owned));
    }
    ++handed;
  };

  // Passed on, with `lock` held: hands on the pieces done, in order, unless
  // another thread is at it (which then goes on to those done meanwhile).
  auto hand_on_done = [&](std::unique_lock<std::mutex>& lock) {
    if (!pass_on || handing) return;
    handing = true;
    while (handed < slots.size() && slots[handed].done && !slots[handed].error) hand_on(lock);
    handing = false;
    ready.notify_one();
  };

  // What went wrong on a worker other than in making a piece (memory ran
  // out, say): it stops the call, at once.
  std::exception_ptr failure;
  auto work_on = [&] {
    // Each piece is rendered here and then copied into the store (or a
    // spare), so that this memory serves every piece the worker renders.
    std::string text;
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      work_to_do.wait(lock, [&] { return quit || next < slots.size() || fed; });
      --idle;
      if (quit || next >= slots.size()) return;
      const std::size_t i = next++;
      Slot& slot = slots[i];
      lock.unlock();
      taken.notify_one();
      ts::TokenStream piece;
      text.clear();
      ts::RenderState after;
      std::exception_ptr error;
      try {
        piece = slot.make();
      } catch (...) {
        error = std::current_exception();
      }
      ts::RenderState from;
      if (i > 0) {
        const std::size_t g = guess_for(i);
        lock.lock();
        guessed.wait(lock, [&] { return quit || have_guess[g]; });
        if (quit) return;
        from = guess[g];
        lock.unlock();
      }
      try {
        if (!error) after = ts::render_piece(piece, from, text);
      } catch (...) {
        error = std::current_exception();
      }
      piece = {};
      const std::string_view kept = error || pass_on ? std::string_view() : store.keep(text);
      std::string owned;
      lock.lock();
      if (pass_on && !error && !text.empty()) {
        std::vector<std::string>& fitting = spare[size_class(text.size())];
        if (!fitting.empty()) {
          owned = std::move(fitting.back());
          fitting.pop_back();
        }
        lock.unlock();
        if (owned.capacity() < text.size()) owned.reserve(std::bit_ceil(text.size()));
        owned.assign(text);
        lock.lock();
      }
      if (i < 2) {
        guess[i] = after;
        have_guess[i] = true;
        guessed.notify_all();
      }
      // Whether the next piece was rendered from the state this one ends in.
      slot.ends_as_guess = !error && after == guess[guess_for(i + 1)];
      slot.text = kept;
      slot.owned = std::move(owned);
      slot.after = std::move(after);
      slot.error = error;
      slot.done = true;
      ++done_count;
      check();
      ready.notify_one();
      hand_on_done(lock);
    }
  };
  auto work = [&] {
    try {
      work_on();
    } catch (...) {
      const std::lock_guard lock(mutex);
      if (!failure) failure = std::current_exception();
      quit = true;
      work_to_do.notify_all();
      guessed.notify_all();
      ready.notify_all();
      taken.notify_all();
    }
  };

  const std::size_t threads =
      worker_count > 0 ? worker_count
                       : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
  std::vector<std::thread> workers;
  struct Join {
    std::vector<std::thread>& workers;
    std::mutex& mutex;
    std::condition_variable& work_to_do;
    std::condition_variable& guessed;
    bool& quit;
    ~Join() {
      {
        const std::lock_guard lock(mutex);
        quit = true;
      }
      work_to_do.notify_all();
      guessed.notify_all();
      for (std::thread& t : workers) t.join();
    }
  } join{workers, mutex, work_to_do, guessed, quit};
  workers.reserve(threads);

  // What a maker holds (a piece's interface, say) was made on this thread,
  // and is freed here too: a block freed on another thread goes back to
  // this thread's heap only through its lock, slowing down the reading.
  //
  // The reading waits while a few pieces a worker are still to be made, so
  // that what they read is not all held at once when the workers fall behind.
  const std::size_t most_waiting = 4 * threads;
  //
  // A sleeping worker is woken once a few pieces wait (or when none is
  // awake): each wakeup is a system call on this thread, and a worker takes
  // every piece there is before it sleeps again.
  //
  // Workers are started as pieces come and find none idle, so that the
  // reading starts at once and a small input starts only the few it needs.
  // Where the system will not start another, those there are do the work.
  std::size_t most_workers = threads;
  feed([&](ts::PieceMaker make) {
    std::vector<ts::PieceMaker> free_here;
    bool wake = false, start = false;
    {
      std::unique_lock lock(mutex);
      taken.wait(lock, [&] { return failure || slots.size() - next < most_waiting; });
      if (failure) std::rethrow_exception(failure);
      slots.emplace_back().make = std::move(make);
      free_here.swap(done_makers);
      wake = idle > 0 && (slots.size() - next >= 4 || idle == workers.size());
      start = idle == 0 && workers.size() < most_workers;
    }
    if (wake) work_to_do.notify_one();
    if (start) {
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        if (workers.empty()) throw;
        most_workers = workers.size();
      }
    }
  });
  {
    const std::lock_guard lock(mutex);
    fed = true;
  }
  work_to_do.notify_all();

  std::unique_lock lock(mutex);
  for (;;) {
    ready.wait(lock, [&] {
      return failure || (!handing && (handed == slots.size() || slots[handed].done));
    });
    if (failure) std::rethrow_exception(failure);
    if (handed == slots.size()) break;
    if (slots[handed].error) std::rethrow_exception(slots[handed].error);
    // What the first piece is made again from may come from every other.
    if (handed == 0 && remake_first) {
      ready.wait(lock, [&] { return failure || done_count == slots.size(); });
      if (failure) std::rethrow_exception(failure);
    }
    handing = true;
    hand_on(lock);
    handing = false;
  }
  lock.unlock();
  // render() ends a non-empty text with a line break.
  if (any && last != '\n') sink(store.keep("\n"));
}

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

namespace {

// The maker of one interface's piece of the output; empty when the output
// has nothing of it.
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

// The interfaces output starts with the C tables' prefix, which depends on
// every interface: a stand-in goes first, and the prefix is made last, from
// the longest all-null signature found.
ts::PieceMaker prefix_remaker(Mode mode, const std::function<std::size_t()>& longest) {
  if (mode != Mode::Interfaces) return {};
  return [longest] { return interfaces::prefix_maker(longest())(); };
}

// The outputs are made interface by interface while the file is still being
// read; a stop of the reader comes first, as it would.
void render_streaming(Mode mode, const std::string& argument, const CallEnvironment& env,
                      TextStore& store, const TextSink& sink, std::size_t worker_count,
                      bool transient) {
  std::size_t longest = 0;
  render_in_order(
      [&](const auto& submit) {
        if (mode == Mode::Interfaces) submit(interfaces::prefix_maker(0));
        load_protocol(argument, env, [&](Interface&& interface) {
          if (mode == Mode::Interfaces) {
            longest = std::max(longest, c_interfaces::longest_null_signature(interface));
          }
          // The maker owns the interface, so that it is freed as soon as
          // its piece is done with, not all at the end.
          auto owned = std::make_shared<const Interface>(std::move(interface));
          ts::PieceMaker make = piece_maker(mode, *owned);
          if (make) submit([owned, make = std::move(make)] { return make(); });
        });
      },
      store, sink, prefix_remaker(mode, [&] { return longest; }), worker_count, transient);
}

// Memory of its own for `size` bytes, backed as it is written, in huge pages
// where the system gives them: far fewer faults to take, and pages to give
// back, than small pages from the heap. Null when there is none.
char* map_memory(std::size_t size, int flags) {
  void* region =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  if (region == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  ::madvise(region, size, MADV_HUGEPAGE);  // advice; nothing changes if refused
#endif
  return static_cast<char*>(region);
}

// The file split at its interfaces, each chunk read and made into its piece
// on the workers, handed to them while the file is still being read: the
// reading is no longer all on one thread. False, with nothing handed to the
// sink, when the file cannot be opened or is smaller than `split_from`, cannot
// be split, or anything goes wrong, for the caller to do it all the usual
// way, which reports every fault as always. With `take_back`, the texts go
// to the sink as they are done, and are taken back before it returns false.
bool render_split(Mode mode, const std::string& path, const RenderOptions& options,
                  TextStore& store, const TextSink& sink) {
  const std::function<void()>& take_back = options.take_back;
  if (path.find('\0') != std::string::npos) return false;
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } const file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) < options.split_from) {
    return false;
  }
  // The file is read into a window that moves along it, and each chunk is
  // copied out as it is found: far less fresh memory to fault in than the
  // whole file would take (fresh pages cost more than the copying).
  const auto size = static_cast<std::size_t>(st.st_size);
  split::Scanner scanner(size);
  std::string window;  // the file's bytes from `start` on that have come
  std::size_t start = 0;
  std::string name;  // the protocol's, from the prologue
  std::atomic<std::size_t> longest{0};

  auto piece = [&](const std::string& bytes, split::Chunk chunk) {
    chunk.begin = 0;
    chunk.end = bytes.size();
    const std::vector<Interface> read = split::read_chunk(bytes, chunk, name);
    ts::TokenStream out;
    for (const Interface& interface : read) {
      if (mode == Mode::Interfaces) {
        const std::size_t n = c_interfaces::longest_null_signature(interface);
        for (std::size_t seen = longest.load();
             n > seen && !longest.compare_exchange_weak(seen, n);) {
        }
      }
      if (const ts::PieceMaker make = piece_maker(mode, interface)) out.append(make());
    }
    return out;
  };
  struct Refused {};
  auto feed = [&](const auto& submit) {
    if (mode == Mode::Interfaces) submit(interfaces::prefix_maker(0));
    std::vector<split::Chunk> complete;
    // Chunks that follow each other make one piece (see piece_bytes): far
    // fewer pieces to hand round and back, and still small ones to share
    // out at the end.
    auto group = std::make_shared<std::string>();
    split::Chunk grouped;
    auto hand_over = [&] {
      for (const split::Chunk& chunk : complete) {
        if (name.empty()) {
          // The prologue is still in the window: it moves on only once the
          // name is known.
          name = split::read_prologue(window, scanner.prologue_end());
          if (name.empty()) throw Refused();
        }
        if (group->empty()) {
          grouped = chunk;
        } else {
          grouped.end = chunk.end;
          grouped.last = chunk.last;
        }
        group->append(
            std::string_view(window).substr(chunk.begin - start, chunk.end - chunk.begin));
        const std::size_t enough = std::min<std::size_t>(
            options.piece_bytes, std::max<std::size_t>((size - chunk.end) / 64, 4 << 10));
        if (group->size() >= enough || chunk.last) {
          submit([&piece, bytes = std::shared_ptr<const std::string>(std::move(group)),
                  chunk = grouped] { return piece(*bytes, chunk); });
          group = std::make_shared<std::string>();
          group->reserve(2 * enough);
        }
      }
      complete.clear();
    };
    constexpr std::size_t kBlock = std::size_t{256} << 10;
    for (std::size_t got = 0; got < size;) {
      // What the scanner is done with goes, once it is most of the window.
      const std::size_t keep = name.empty() ? 0 : std::min(scanner.keep_from(), got);
      if (keep - start > window.size() / 2) {
        window.erase(0, keep - start);
        start = keep;
      }
      const std::size_t want = std::min(kBlock, size - got);
      const std::size_t had = window.size();
      window.resize(had + want);
      const ssize_t n = ::read(file.fd, window.data() + had, want);
      window.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Refused();  // an error, or the file shrank meanwhile
      got += static_cast<std::size_t>(n);
      scanner.advance(window, start, complete);
      if (scanner.refused()) throw Refused();
      hand_over();
    }
    const std::optional<split::Chunk> last = scanner.finish();
    if (!last) throw Refused();  // no interface: nothing to gain
    complete.push_back(*last);
    hand_over();
  };
  std::vector<std::string_view> pieces;
  const bool transient = static_cast<bool>(take_back);
  try {
    render_in_order(
        feed, store, transient ? sink : [&](std::string_view text) { pieces.push_back(text); },
        prefix_remaker(mode, [&] { return longest.load(); }), options.workers, transient);
  } catch (...) {
    if (transient) take_back();
    return false;
  }
  for (const std::string_view p : pieces) sink(p);
  return true;
}

}  // namespace

void render_from_argument(Mode mode, const std::string& argument, const CallEnvironment& env,
                          TextStore& store, const TextSink& sink, const RenderOptions& options) {
  try {
    if (options.split_from != RenderOptions::kNever &&
        render_split(mode, join_protocol_path(env.manifest_dir, argument), options, store, sink)) {
      return;
    }
    render_streaming(mode, argument, env, store, sink, options.workers,
                     static_cast<bool>(options.take_back));
  } catch (Stop& stop) {
    stop.set_file(unicode::utf8_lossy(join_protocol_path(env.manifest_dir, argument)));
    throw;
  }
}

TextStore::TextStore(std::size_t capacity) {
  // Address space only: pages are backed as they are written. Without it
  // every text goes to the heap.
  base_ = map_memory(capacity, MAP_NORESERVE);
  if (base_ != nullptr) capacity_ = capacity;
}

TextStore::~TextStore() {
  if (base_ != nullptr) ::munmap(base_, capacity_);
}

std::string_view TextStore::keep(std::string_view text) {
  if (text.empty()) return {};
  if (base_ != nullptr && used_.load(std::memory_order_relaxed) + text.size() <= capacity_) {
    const std::size_t at = used_.fetch_add(text.size(), std::memory_order_relaxed);
    if (at + text.size() <= capacity_) {
      std::memcpy(base_ + at, text.data(), text.size());
      return {base_ + at, text.size()};
    }
  }
  const std::lock_guard lock(mutex_);
  return overflow_.emplace_back(text);
}

void keep_freed_memory() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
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
