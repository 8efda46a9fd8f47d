// Reads a generated protocol of about 100 MB through a pipe and reports the
// peak resident memory. Almost all of the file is content that the model
// does not keep (comments, text and CDATA directly inside interfaces,
// processing instructions, attributes outside the vocabulary), so the peak
// must stay near the program's baseline however large the file is.
//
// Usage: wlgen_xml_memory [megabytes [limit-megabytes]]

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "parse.h"
#include "stop.h"

namespace {

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

class PipeWriter {
 public:
  explicit PipeWriter(int fd) : fd_(fd) {}
  ~PipeWriter() { close(fd_); }
  // False once the reading end has gone.
  bool write(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = ::write(fd_, s.data() + done, s.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    written_ += s.size();
    return true;
  }
  std::size_t written() const { return written_; }

 private:
  int fd_;
  std::size_t written_ = 0;
};

constexpr std::size_t kInterfaceBytes = 1 << 20;

// One interface of about 1 MB, of which the model keeps a name, a version
// and two small requests.
void write_interface(PipeWriter& out, int index, const std::string& filler) {
  std::string head = "  <interface name=\"iface_" + std::to_string(index) +
                     "\" version=\"3\" note=\"" + filler.substr(0, 16384) + "\">\n";
  if (!out.write(head)) return;
  std::size_t size = head.size();
  for (int piece = 0; size < kInterfaceBytes; ++piece) {
    std::string chunk;
    switch (piece % 4) {
      case 0:
        chunk = "    <!-- " + filler + " -->\n";
        break;
      case 1:
        chunk = "    " + filler + "\n";
        break;
      case 2:
        chunk = "    <![CDATA[" + filler + "]]>\n";
        break;
      case 3:
        chunk = "    <?skipped " + filler + "?>\n";
        break;
    }
    if (!out.write(chunk)) return;
    size += chunk.size();
  }
  out.write(
      "    <request name=\"make\" since=\"2\">\n"
      "      <arg name=\"id\" type=\"new_id\" interface=\"iface_0\" summary=\"the new one\"/>\n"
      "    </request>\n"
      "    <event name=\"done\"><arg name=\"serial\" type=\"uint\"/></event>\n"
      "  </interface>\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int megabytes = argc > 1 ? std::atoi(argv[1]) : 100;
  const long limit_mb = argc > 2 ? std::atol(argv[2]) : 64;
  std::signal(SIGPIPE, SIG_IGN);

  int fds[2];
  if (pipe(fds) != 0) {
    std::perror("pipe");
    return 2;
  }
  std::size_t generated = 0;
  std::thread writer([&] {
    PipeWriter out(fds[1]);
    // Lines of 64 kB that contain nothing the reader acts on.
    std::string filler;
    while (filler.size() < 65536) filler += "lorem ipsum dolor sit amet, 0123456789 \t";
    filler.resize(65536);
    if (out.write("<?xml version=\"1.0\"?>\n<protocol name=\"huge\">\n")) {
      for (int i = 0; i < megabytes; ++i) write_interface(out, i, filler);
      out.write("</protocol>\n");
    }
    generated = out.written();
  });

  const long baseline_kb = peak_rss_kb();
  int status = 0;
  try {
    std::FILE* file = fdopen(fds[0], "rb");
    const wlgen::Protocol protocol = wlgen::parse(file);
    const bool model_ok = protocol.interfaces.size() == static_cast<std::size_t>(megabytes) &&
                          protocol.interfaces.back().requests.size() == 1 &&
                          protocol.interfaces.back().events.size() == 1 &&
                          protocol.interfaces.back().requests[0].since == 2 &&
                          !protocol.interfaces.back().description;
    if (!model_ok) {
      std::fprintf(stderr, "unexpected model: %zu interfaces\n", protocol.interfaces.size());
      status = 1;
    }
  } catch (const wlgen::Stop& stop) {
    std::fprintf(stderr, "stop: %s\n", stop.message().c_str());
    status = 1;
  }
  writer.join();

  const long peak_kb = peak_rss_kb();
  std::printf("read %zu bytes; peak RSS %.1f MB (%.1f MB before reading), limit %ld MB\n",
              generated, peak_kb / 1024.0, baseline_kb / 1024.0, limit_mb);
  if (peak_kb > limit_mb * 1024) {
    std::fprintf(stderr, "peak RSS above the limit\n");
    status = 1;
  }
  return status;
}
