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

namespace {

// The split was a wrong guess, or the file changed while it was read.
struct Refused {};

// Closes the file when the call ends.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The feed of a split file: reads the file block by block and hands its
// chunks over as soon as the scanner finds them complete, each group of
// chunks one piece, read and made on a worker. Throws Refused where the
// split cannot be trusted.
//
// The file is read into a window that moves along it, and each chunk is
// copied out as it is found: far less fresh memory to fault in than the
// whole file would take (fresh pages cost more than the copying).
class SplitFeed {
 public:
  SplitFeed(Mode mode, int fd, std::size_t size, std::size_t piece_bytes)
      : mode_(mode), fd_(fd), size_(size), piece_bytes_(piece_bytes), scanner_(size) {}

  void operator()(const std::function<void(ts::PieceMaker)>& submit) {
    if (mode_ == Mode::Interfaces) submit(interfaces::prefix_maker(0));
    for (std::size_t got = 0; got < size_;) {
      if (!read_block(got)) continue;
      scanner_.advance(window_, start_, complete_);
      if (scanner_.refused()) throw Refused();
      hand_over(submit);
    }
    const std::optional<split::Chunk> last = scanner_.finish();
    if (!last) throw Refused();  // no interface: nothing to gain
    complete_.push_back(*last);
    hand_over(submit);
  }

  // The longest all-null signature of the interfaces read so far (any
  // thread).
  std::size_t longest() const { return longest_.load(); }

 private:
  // Reads the next block into the window, dropping first what the scanner
  // is done with once it is most of the window; false when interrupted.
  bool read_block(std::size_t& got) {
    constexpr std::size_t kBlock = std::size_t{256} << 10;
    const std::size_t keep = name_.empty() ? 0 : std::min(scanner_.keep_from(), got);
    if (keep - start_ > window_.size() / 2) {
      window_.erase(0, keep - start_);
      start_ = keep;
    }
    const std::size_t want = std::min(kBlock, size_ - got);
    const std::size_t had = window_.size();
    window_.resize(had + want);
    const ssize_t n = ::read(fd_, window_.data() + had, want);
    window_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) return false;
    if (n <= 0) throw Refused();  // an error, or the file shrank meanwhile
    got += static_cast<std::size_t>(n);
    return true;
  }

  // Chunks that follow each other make one piece (see
  // RenderOptions::piece_bytes): far fewer pieces to hand round and back,
  // and still small ones to share out at the end.
  void hand_over(const std::function<void(ts::PieceMaker)>& submit) {
    for (const split::Chunk& chunk : complete_) {
      if (name_.empty()) {
        // The prologue is still in the window: it moves on only once the
        // name is known.
        name_ = split::read_prologue(window_, scanner_.prologue_end());
        if (name_.empty()) throw Refused();
      }
      if (group_->empty()) {
        grouped_ = chunk;
      } else {
        grouped_.end = chunk.end;
        grouped_.last = chunk.last;
      }
      group_->append(
          std::string_view(window_).substr(chunk.begin - start_, chunk.end - chunk.begin));
      const std::size_t enough = std::min<std::size_t>(
          piece_bytes_, std::max<std::size_t>((size_ - chunk.end) / 64, 4 << 10));
      if (group_->size() >= enough || chunk.last) {
        submit([this, bytes = std::shared_ptr<const std::string>(std::move(group_)),
                chunk = grouped_] { return make_piece(*bytes, chunk); });
        group_ = std::make_shared<std::string>();
        group_->reserve(2 * enough);
      }
    }
    complete_.clear();
  }

  // On a worker: the piece of the chunks in `bytes`.
  ts::TokenStream make_piece(const std::string& bytes, split::Chunk chunk) {
    chunk.begin = 0;
    chunk.end = bytes.size();
    const std::vector<Interface> read = split::read_chunk(bytes, chunk, name_);
    ts::TokenStream out;
    for (const Interface& interface : read) {
      if (mode_ == Mode::Interfaces) {
        const std::size_t n = c_interfaces::longest_null_signature(interface);
        for (std::size_t seen = longest_.load();
             n > seen && !longest_.compare_exchange_weak(seen, n);) {
        }
      }
      if (const ts::PieceMaker make = piece_maker(mode_, interface)) out.append(make());
    }
    return out;
  }

  const Mode mode_;
  const int fd_;
  const std::size_t size_;
  const std::size_t piece_bytes_;
  split::Scanner scanner_;
  std::string window_;  // the file's bytes from `start_` on that have come
  std::size_t start_ = 0;
  std::string name_;  // the protocol's, from the prologue
  std::atomic<std::size_t> longest_{0};
  std::vector<split::Chunk> complete_;  // found by the scanner, not yet handed over
  std::shared_ptr<std::string> group_ = std::make_shared<std::string>();
  split::Chunk grouped_;  // where the chunks in `group_` are
};

}  // namespace

bool render_split(Mode mode, const std::string& path, const RenderOptions& options,
                  TextStore& store, const TextSink& sink) {
  const std::function<void()>& take_back = options.take_back;
  if (path.find('\0') != std::string::npos) return false;
  const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) < options.split_from) {
    return false;
  }
  SplitFeed feed(mode, file.fd, static_cast<std::size_t>(st.st_size), options.piece_bytes);
  std::vector<std::string_view> pieces;
  const bool transient = static_cast<bool>(take_back);
  try {
    render_in_order([&](const auto& submit) { feed(submit); }, store,
                    transient ? sink : [&](std::string_view text) { pieces.push_back(text); },
                    prefix_remaker(mode, [&] { return feed.longest(); }), options.workers,
                    transient);
  } catch (...) {
    if (transient) take_back();
    return false;
  }
  for (const std::string_view p : pieces) sink(p);
  return true;
}

}  // namespace wlgen
