// wlgen: the command-line front end. Reads a protocol description and writes
// the generated Rust to stdout or, atomically, to a file.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "allocator.h"
#include "check.h"
#include "lib.h"
#include "protocol_file.h"
#include "stop.h"
#include "token.h"
#include "tokenstream/token_stream.h"

namespace {

constexpr const char* kUsage =
    "usage: wlgen MODE PATH [-o FILE] [-j N]\n"
    "       wlgen MODE --tokens TEXT [-o FILE] [-j N]\n"
    "       wlgen check FILE...\n";

constexpr const char* kHelp =
    "Generates Rust bindings from a Wayland protocol description.\n"
    "\n"
    "MODE is one of:\n"
    "  interfaces   interface descriptors and the C-layout tables\n"
    "  client       client modules (proxies, requests, events)\n"
    "  server       server modules (resources, requests, events)\n"
    "\n"
    "PATH is the protocol file. It is resolved as the macros resolve their\n"
    "argument: joined onto CARGO_MANIFEST_DIR when that is set (an absolute\n"
    "PATH wins), relative to the current directory otherwise.\n"
    "\n"
    "Options:\n"
    "  --tokens TEXT  take the macro argument as Rust source text instead of\n"
    "                 PATH, e.g. '\"protocols/x.xml\"' or 'r#\"x.xml\"#'\n"
    "  -o FILE        write the output to FILE (atomically) instead of stdout\n"
    "  -j, --jobs N   make the output on N worker threads (default: one a\n"
    "                 core, at most 16); the output is the same for every N\n"
    "  -h, --help     show this help\n"
    "  --version      show the version\n"
    "\n"
    "Exit status: 0 on success, 1 when generation stops (the message follows\n"
    "\"error: \" on stderr, and when the fault is in the protocol file the next\n"
    "line says where: \"  --> FILE:LINE:COLUMN\"), 2 on a usage error.\n"
    "\n"
    "wlgen check FILE... reads the protocols together (an extension with the\n"
    "protocols it builds on) and prints, as FILE:LINE:COLUMN: warning: lines,\n"
    "what the generators accept but makes bindings that do not compile or do\n"
    "not do what the protocol says. Exit status: 0 without warnings, 1 with\n"
    "warnings, 2 when a file cannot be read.\n";

int usage_error(const std::string& what) {
  std::cerr << "wlgen: " << what << "\n" << kUsage;
  return 2;
}

// The output as the pieces it was rendered in (held by the call's
// TextStore).
using Pieces = std::vector<std::string_view>;

// Writes the pieces in order, as many as a call takes at once; false with
// errno set when a write fails.
bool write_all(int fd, const Pieces& pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (const std::string_view piece : pieces) {
    if (!piece.empty()) iov.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  for (std::size_t i = 0; i < iov.size();) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - i, IOV_MAX));
    const ssize_t n = ::writev(fd, iov.data() + i, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return false;
    }
    // Past what was written, which may end inside a piece.
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      if (left >= iov[i].iov_len) {
        left -= iov[i++].iov_len;
      } else {
        iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
        iov[i].iov_len -= left;
        left = 0;
      }
    }
  }
  return true;
}

// Writes all of `data` to `fd`; false with errno set when a write fails.
bool write_all(int fd, std::string_view data) { return write_all(fd, Pieces{data}); }

std::string cannot_write(const std::string& path, int code) {
  return "cannot write the output: " + path + ": " + std::strerror(code);
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

enum class Written { Done, Failed, Unsupported };

// An unnamed file in the directory of `path`; -1 where there is none to be
// had (the file system has no unnamed files, say).
int open_unnamed(const std::string& path) {
#ifdef O_TMPFILE
  return ::open(directory_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#else
  (void)path;
  return -1;
#endif
}

std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Gives the complete unnamed file `fd` the name `path` and closes it.
Written name_unnamed(int fd, const std::string& path, std::string& error) {
  const std::string proc = proc_path(fd);
  std::string tmp;
  for (unsigned attempt = 0;; ++attempt) {
    tmp = path + ".tmp" + std::to_string(::getpid()) + "." + std::to_string(attempt);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    if (errno != EEXIST || attempt == 100) {
      ::close(fd);
      return Written::Unsupported;  // no /proc, for one
    }
  }
  const int close_result = ::close(fd);
  const int close_errno = errno;
  if (close_result != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
    error = cannot_write(path, close_result != 0 ? close_errno : errno);
    ::unlink(tmp.c_str());
    return Written::Failed;
  }
  return Written::Done;
}

// The file gets a name only once it is complete: it is written unnamed
// (O_TMPFILE) in the directory of `path`, linked under a temporary name and
// renamed over `path`. A full disk or a killed process leaves nothing behind.
Written write_unnamed(const std::string& path, const Pieces& data, std::string& error) {
  const int fd = open_unnamed(path);
  if (fd < 0) return Written::Unsupported;
  if (!write_all(fd, data)) {
    error = cannot_write(path, errno);
    ::close(fd);
    return Written::Failed;
  }
  return name_unnamed(fd, path, error);
}

// Writes `data` to a temporary file beside `path` and renames it over `path`,
// so that readers never see a partial file and a failed write leaves `path`
// as it was.
bool write_atomically(const std::string& path, const Pieces& data, std::string& error) {
  switch (write_unnamed(path, data, error)) {
    case Written::Done:
      return true;
    case Written::Failed:
      return false;
    case Written::Unsupported:
      break;
  }
  std::string tmpl = path + ".XXXXXX";
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) {
    error = "cannot create a temporary file for " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!write_all(fd, data)) {
    error = cannot_write(path, errno);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return false;
  }
  // mkstemp creates the file 0600; give it the usual permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  if (::close(fd) != 0 || std::rename(tmpl.c_str(), path.c_str()) != 0) {
    error = cannot_write(path, errno);
    ::unlink(tmpl.c_str());
    return false;
  }
  return true;
}

// Where the output goes. It is written as it is made where a failure can
// take it back or nothing reads it: into the unnamed file that becomes
// `-o FILE`, to a regular file on stdout whose end it is written at (cut
// back to that end), and to /dev/null. Anything else (a pipe, a terminal)
// gets it only once it is complete, so that a stop halfway leaves nothing
// half-written anywhere.
class Output {
 public:
  // `-o FILE`, or stdout without; `input` is the protocol file, which the
  // output must not be written into while it is read. Without `may_stream`
  // the text is written once complete.
  Output(const std::optional<std::string>& file, const std::string& input, bool may_stream)
      : file_(file) {
    if (file_) {
      if (!may_stream) return;
      fd_ = open_unnamed(*file_);
      struct stat st {};
      // Without /proc the file cannot be named: it is then written the
      // other way, at the end.
      if (fd_ >= 0 && ::stat(proc_path(fd_).c_str(), &st) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
      streams_ = fd_ >= 0;
      return;
    }
    fd_ = STDOUT_FILENO;
    struct stat out {};
    if (::fstat(fd_, &out) != 0) return;
    if (S_ISCHR(out.st_mode)) {
      struct stat null {};
      streams_ = may_stream && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
                 out.st_rdev == null.st_rdev;
      return;
    }
    struct stat in {};
    const bool is_input =
        ::stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
    const int flags = ::fcntl(fd_, F_GETFL);
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    // Written at its end, a regular file can be cut back to what it was.
    cut_back_ = S_ISREG(out.st_mode) && !is_input && flags >= 0 && at >= 0 &&
                ((flags & O_APPEND) != 0 || at == out.st_size);
    start_ = out.st_size;
    streams_ = may_stream && cut_back_;
  }
  ~Output() {
    if (file_ && fd_ >= 0) ::close(fd_);  // unnamed, it goes with its descriptor
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  bool streams() const { return streams_; }

  // A piece of the text, in order; valid during the call only where the
  // output streams. A failed write is reported by finish().
  void write(std::string_view text) {
    if (!streams_) {
      held_.push_back(text);
    } else if (errno_ == 0 && !write_all(fd_, text)) {
      errno_ = errno;
    }
  }

  // Forgets all that was written.
  void take_back() {
    held_.clear();
    errno_ = 0;
    if (!streams_) return;
    if (file_ || cut_back_) {
      const off_t to = file_ ? 0 : start_;
      if (::ftruncate(fd_, to) != 0 || ::lseek(fd_, to, SEEK_SET) < 0) errno_ = errno;
    }
  }

  // Completes the output; false, with the error, when it cannot be written.
  bool finish(std::string& error) {
    if (!streams_ && file_) return write_atomically(*file_, held_, error);
    if (!streams_ && !write_all(fd_, held_)) errno_ = errno;
    if (errno_ != 0) {
      error = file_ ? cannot_write(*file_, errno_)
                    : std::string("cannot write the output: ") + std::strerror(errno_);
      // What did get written goes too.
      if (cut_back_ && ::ftruncate(fd_, start_) == 0) ::lseek(fd_, start_, SEEK_SET);
      return false;
    }
    if (!file_) return true;
    const Written named = name_unnamed(std::exchange(fd_, -1), *file_, error);
    if (named == Written::Unsupported) error = cannot_write(*file_, errno);
    return named == Written::Done;
  }

 private:
  std::optional<std::string> file_;
  int fd_ = -1;
  bool streams_ = false;
  bool cut_back_ = false;  // stdout, a regular file
  off_t start_ = 0;        // where its end was
  Pieces held_;            // the text, where it does not stream
  int errno_ = 0;          // of the first failed write
};

}  // namespace

// `wlgen check FILE...`: 0 without warnings, 1 with, 2 on a stop.
int run_check(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.size() > 1 && arg[0] == '-') return usage_error("unknown option " + std::string(arg));
    files.emplace_back(arg);
  }
  if (files.empty()) return usage_error("check needs at least one FILE");
  try {
    const std::vector<wlgen::check::Warning> warnings = wlgen::check::check_files(files);
    std::string out;
    for (const auto& warning : warnings) out += wlgen::check::render(warning) + "\n";
    if (!write_all(STDOUT_FILENO, out)) {
      std::cerr << "error: cannot write the output: " << std::strerror(errno) << "\n";
      return 2;
    }
    return warnings.empty() ? 0 : 1;
  } catch (const wlgen::Stop& stop) {
    std::cerr << "error: " << stop.message() << "\n";
    if (stop.location()) std::cerr << "  --> " << stop.location()->render() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "error: internal error: " << e.what() << "\n";
    return 2;
  }
}

int main(int argc, char** argv) {
  // A closed pipe on stdout is a failed write to report, not a signal to die of.
  std::signal(SIGPIPE, SIG_IGN);
  wlgen::keep_freed_memory();
  if (argc > 1 && std::string_view(argv[1]) == "check") return run_check(argc - 2, argv + 2);
  std::optional<std::string> mode, path, tokens, output, jobs;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage << "\n" << kHelp;
      return 0;
    }
    if (arg == "--version") {
      std::cout << "wlgen " << WLGEN_VERSION << "\n";
      return 0;
    }
    if (arg == "--tokens" || arg == "-o" || arg == "-j" || arg == "--jobs") {
      if (i + 1 >= argc) return usage_error(std::string(arg) + " needs a value");
      auto& slot = arg == "-o" ? output : arg == "--tokens" ? tokens : jobs;
      if (slot) return usage_error(std::string(arg) + " given twice");
      slot = argv[++i];
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-' && !mode) {
      return usage_error("unknown option " + std::string(arg));
    }
    if (!mode) {
      mode = arg;
    } else if (!path && !tokens) {
      path = arg;
    } else {
      return usage_error("unexpected argument " + std::string(arg));
    }
  }
  if (!mode) return usage_error("missing MODE");
  if (*mode != "interfaces" && *mode != "client" && *mode != "server") {
    return usage_error("unknown MODE " + *mode + " (expected interfaces, client or server)");
  }
  if (path && tokens) return usage_error("give either PATH or --tokens, not both");
  if (!path && !tokens) return usage_error("missing PATH");
  std::size_t workers = 0;
  if (jobs) {
    const std::string& n = *jobs;
    const bool digits = !n.empty() && n.size() <= 3 && std::all_of(n.begin(), n.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    workers = digits ? std::stoul(n) : 0;
    if (workers < 1 || workers > 256) {
      return usage_error("--jobs needs a number from 1 to 256, not " + n);
    }
  }

  // The text is rendered as each interface's piece is made, so that the
  // tokens of only one piece are held at a time, and written as it comes
  // where that can be undone (see Output).
  wlgen::TextStore store;
  const auto env = wlgen::CallEnvironment::from_process();
  std::optional<Output> out;
  try {
    const wlgen::Mode m = *mode == "interfaces" ? wlgen::Mode::Interfaces
                          : *mode == "client"   ? wlgen::Mode::Client
                                                : wlgen::Mode::Server;
    // PATH is the decoded argument itself, bytes unchanged; --tokens gives
    // the macro argument as source text, lexed and decoded as the macros do.
    const std::string argument =
        tokens ? wlgen::parse_lit_str_token(wlgen::ts::parse(*tokens)) : *path;
    // The interfaces output starts with what depends on all of it: it is
    // complete only at the end, and then written in one go.
    out.emplace(output, wlgen::join_protocol_path(env.manifest_dir, argument),
                m != wlgen::Mode::Interfaces);
    wlgen::RenderOptions options;
    options.workers = workers;
    if (out->streams()) options.take_back = [&] { out->take_back(); };
    wlgen::render_from_argument(
        m, argument, env, store, [&](std::string_view text) { out->write(text); }, options);
  } catch (const wlgen::Stop& stop) {
    if (out) out->take_back();
    std::cerr << "error: " << stop.message() << "\n";
    // Where in the protocol file, when the stop came from there.
    if (stop.location()) std::cerr << "  --> " << stop.location()->render() << "\n";
    return 1;
  } catch (const std::bad_alloc&) {
    if (out) out->take_back();
    std::cerr << "error: internal error: out of memory\n";
    return 1;
  } catch (const std::exception& e) {
    if (out) out->take_back();
    std::cerr << "error: internal error: " << e.what() << "\n";
    return 1;
  }

  std::string error;
  if (!out->finish(error)) {
    std::cerr << "error: " << error << "\n";
    return 1;
  }
  return 0;
}
