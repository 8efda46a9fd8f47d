#include "split.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <utility>

#include "parse.h"

namespace wlgen::split {

namespace {

constexpr std::string_view kEndTag = "</protocol>";

// Sixteen bytes, compared lane by lane.
using Bytes = unsigned char __attribute__((vector_size(16)));

// Where `what` next stands at or after `from`, npos when it does not.
// Sixteen places are tried at once for the first two and the last byte of
// `what`, which together are rare in XML (`<` alone is not), and only where
// they match are the bytes compared: faster than the C library's search,
// which took longer than reading the file.
std::size_t find(std::string_view text, std::string_view what, std::size_t from) {
  const std::size_t m = what.size();
  if (m < 2) return text.find(what, from);
  if (from >= text.size() || text.size() - from < m) return std::string_view::npos;
  const char* const p = text.data();
  const std::size_t last = text.size() - m;  // the last place `what` can start
  auto matches_at = [&](std::size_t i) { return std::memcmp(p + i, what.data(), m) == 0; };
  const Bytes first_byte = static_cast<unsigned char>(what[0]) - Bytes{};
  const Bytes second_byte = static_cast<unsigned char>(what[1]) - Bytes{};
  const Bytes last_byte = static_cast<unsigned char>(what.back()) - Bytes{};
  std::size_t i = from;
  for (; i + 16 <= last + 1; i += 16) {
    Bytes a, b, c;
    std::memcpy(&a, p + i, sizeof a);
    std::memcpy(&b, p + i + 1, sizeof b);
    std::memcpy(&c, p + i + m - 1, sizeof c);
    const auto both = (a == first_byte) & (b == second_byte) & (c == last_byte);
    std::uint64_t halves[2];
    std::memcpy(halves, &both, sizeof halves);
    if ((halves[0] | halves[1]) == 0) continue;
    for (std::size_t k = 0; k < 16; ++k) {
      if (p[i + k] == what.front() && matches_at(i + k)) return i + k;
    }
  }
  for (; i <= last; ++i) {
    if (p[i] == what.front() && matches_at(i)) return i;
  }
  return std::string_view::npos;
}

bool ends_name(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '>' || c == '/';
}

// Where `tag` next stands at or after `from` as a whole name (followed by
// white space, `>` or `/`); npos when it does not, or not before `limit`.
std::size_t find_tag(std::string_view text, std::string_view tag, std::size_t from,
                     std::size_t limit) {
  for (std::size_t at = find(text, tag, from); at < limit; at = find(text, tag, at + 1)) {
    const std::size_t after = at + tag.size();
    if (after < text.size() && ends_name(text[after])) return at;
  }
  return std::string_view::npos;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// How many line feeds the bytes hold, sixteen at a time: most lines are
// short, and a search per line costs more than the counting.
std::uint64_t count_line_feeds(const char* p, std::size_t n) {
  const Bytes feed = static_cast<unsigned char>('\n') - Bytes{};
  std::uint64_t count = 0;
  std::size_t i = 0;
  while (i + 16 <= n) {
    // Each lane counts up to 255 of its own feeds, then they are added up.
    Bytes lanes{};
    for (int k = 0; k < 255 && i + 16 <= n; ++k, i += 16) {
      Bytes block;
      std::memcpy(&block, p + i, sizeof block);
      lanes -= block == feed;  // a match is all ones, -1
    }
    for (int k = 0; k < 16; ++k) count += lanes[k];
  }
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

std::string start_tag(const std::string& name) { return "<protocol name=\"" + name + "\">"; }

// Reads `prefix`, the bytes and `suffix` as one document.
Protocol read_document(const std::string& prefix, std::string_view bytes, std::string_view suffix) {
  std::string doc;
  doc.reserve(prefix.size() + bytes.size() + suffix.size());
  doc.append(prefix).append(bytes).append(suffix);
  std::istringstream in(std::move(doc));
  return parse_stream(in);
}

// A location read in a chunk's document is moved to where it is in the
// file: the document's line 1 is the prefix followed by the chunk's first
// line, which starts at `chunk.column` of `chunk.line`.
void relocate(Location& at, const Chunk& chunk, std::size_t prefix_columns) {
  if (!at.known()) return;
  if (at.line == 1) {
    at.column = chunk.column + (at.column - prefix_columns - 1);
    at.line = chunk.line;
  } else {
    at.line += chunk.line - 1;
  }
}

void relocate(Interface& interface, const Chunk& chunk, std::size_t prefix_columns) {
  relocate(interface.location, chunk, prefix_columns);
  for (auto* messages : {&interface.requests, &interface.events}) {
    for (Message& message : *messages) {
      relocate(message.location, chunk, prefix_columns);
      for (Arg& arg : message.args) relocate(arg.location, chunk, prefix_columns);
    }
  }
  for (Enum& e : interface.enums) {
    relocate(e.location, chunk, prefix_columns);
    for (Entry& entry : e.entries) relocate(entry.location, chunk, prefix_columns);
  }
}

}  // namespace

Chunk Scanner::chunk(std::size_t begin, std::size_t end) {
  // Lines and columns, counted once from the start of the file.
  const char* const origin = text_.data();  // the byte at base_
  const char* const from = origin + (counted_ - base_);
  if (const std::uint64_t feeds = count_line_feeds(from, begin - counted_); feeds > 0) {
    line_ += feeds;
    const auto* nl = static_cast<const char*>(memrchr(from, '\n', begin - counted_));
    line_start_ = base_ + static_cast<std::size_t>(nl - origin) + 1;
  }
  counted_ = begin;
  const std::string_view head = text_.substr(line_start_ - base_, begin - line_start_);
  Chunk c;
  c.begin = begin;
  c.end = end;
  c.line = line_;
  c.column = 1 + static_cast<std::uint64_t>(std::count_if(
                     head.begin(), head.end(), [](char ch) { return !is_continuation(ch); }));
  return c;
}

void Scanner::advance(std::string_view window, std::size_t start, std::vector<Chunk>& complete) {
  if (refused_) return;
  text_ = window;
  base_ = start;
  const std::size_t available = start + window.size();
  if (start == 0 && available >= 3 && window.substr(0, 3) == "\xEF\xBB\xBF") {
    refused_ = true;
    return;
  }
  // The searches below are in the window, their positions in the file.
  struct InFile {
    std::string_view text;
    std::size_t base;
    std::size_t find(std::string_view what, std::size_t from) const {
      const std::size_t at = split::find(text, what, from - base);
      return at == std::string_view::npos ? at : at + base;
    }
    std::size_t find_tag(std::string_view tag, std::size_t from, std::size_t limit) const {
      const std::size_t at = split::find_tag(
          text, tag, from - base, limit == std::string_view::npos ? limit : limit - base);
      return at == std::string_view::npos ? at : at + base;
    }
  } const text{window, start};
  constexpr std::string_view kProtocol = "<protocol", kInterface = "<interface",
                             kEnd = "</protocol";
  // A tag is taken once the byte after its name is there; the search goes
  // on from where one could still begin.
  auto resume = [&](std::string_view tag) {
    return available > tag.size() ? available - tag.size() : std::size_t{0};
  };
  if (protocol_ == std::string_view::npos) {
    protocol_ = text.find_tag(kProtocol, scan_, available);
    if (protocol_ == std::string_view::npos) {
      scan_ = std::max(scan_, resume(kProtocol));
      return;
    }
    scan_ = limit_scan_ = protocol_;
  }
  if (limit_ == std::string_view::npos) {
    limit_ = text.find(kEnd, limit_scan_);
    if (limit_ == std::string_view::npos) limit_scan_ = std::max(limit_scan_, resume(kEnd) + 1);
  }
  const std::size_t bound = std::min(limit_, available);
  for (std::size_t at = text.find_tag(kInterface, scan_, bound); at != std::string_view::npos;
       at = text.find_tag(kInterface, at + 1, bound)) {
    if (open_ != std::string_view::npos) complete.push_back(chunk(open_, at));
    if (first_ == std::string_view::npos) first_ = at;
    open_ = at;
    scan_ = at + 1;
  }
  scan_ = std::max(scan_, std::min(bound, resume(kInterface)));
}

std::optional<Chunk> Scanner::finish() {
  if (refused_ || open_ == std::string_view::npos) return std::nullopt;
  Chunk last = chunk(open_, size_);
  last.last = true;
  open_ = std::string_view::npos;
  return last;
}

std::string read_prologue(std::string_view text, std::size_t prologue_end) {
  std::string name;
  try {
    name = read_document("", text.substr(0, prologue_end), kEndTag).name;
  } catch (...) {
    return {};
  }
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
  return plain ? name : std::string();
}

std::vector<Interface> read_chunk(std::string_view text, const Chunk& chunk,
                                  const std::string& protocol_name) {
  const std::string prefix = start_tag(protocol_name);
  Protocol read = read_document(prefix, text.substr(chunk.begin, chunk.end - chunk.begin),
                                chunk.last ? std::string_view() : kEndTag);
  for (Interface& interface : read.interfaces) relocate(interface, chunk, prefix.size());
  return std::move(read.interfaces);
}

}  // namespace wlgen::split
