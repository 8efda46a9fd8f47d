#include "split_render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "c_interfaces.h"
#include "interfaces.h"
#include "ordered_render.h"
#include "output_pieces.h"
#include "split.h"

namespace wlgen {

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

}  // namespace wlgen
