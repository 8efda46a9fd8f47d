#include "split.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <utility>

#include "parse.h"

namespace wlgen::split {

namespace {

constexpr std::string_view kEndTag = "</protocol>";

// Where `what` next stands at or after `from`, npos when it does not. The
// C library's search skips along the text far faster than one that stops
// at every `<`, which XML is full of.
std::size_t find(std::string_view text, std::string_view what, std::size_t from) {
  if (from >= text.size()) return std::string_view::npos;
  const void* at = memmem(text.data() + from, text.size() - from, what.data(), what.size());
  return at == nullptr ? std::string_view::npos
                       : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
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

Split find_chunks(std::string_view text) {
  Split split;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return split;  // the reader skips it
  const std::size_t protocol = find_tag(text, "<protocol", 0, text.size());
  if (protocol == std::string_view::npos) return split;
  const std::size_t end = find(text, "</protocol", protocol);
  if (end == std::string_view::npos) return split;
  std::vector<std::size_t> starts;
  for (std::size_t at = find_tag(text, "<interface", protocol, end); at != std::string_view::npos;
       at = find_tag(text, "<interface", at + 1, end)) {
    starts.push_back(at);
  }
  if (starts.size() < 2) return split;
  split.prologue_end = starts.front();
  // Lines and columns, counted once from the start of the file.
  std::uint64_t line = 1;
  std::size_t line_start = 0, counted = 0;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t at = starts[i];
    for (const char* nl =
             static_cast<const char*>(std::memchr(text.data() + counted, '\n', at - counted));
         nl != nullptr; nl = static_cast<const char*>(std::memchr(
                            nl + 1, '\n', at - static_cast<std::size_t>(nl + 1 - text.data())))) {
      ++line;
      line_start = static_cast<std::size_t>(nl - text.data()) + 1;
    }
    counted = at;
    const std::string_view head = text.substr(line_start, at - line_start);
    const auto columns = static_cast<std::uint64_t>(
        std::count_if(head.begin(), head.end(), [](char c) { return !is_continuation(c); }));
    Chunk chunk;
    chunk.begin = at;
    chunk.end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    chunk.line = line;
    chunk.column = 1 + columns;
    chunk.last = i + 1 == starts.size();
    split.chunks.push_back(chunk);
  }
  return split;
}

std::string read_prologue(std::string_view text, const Split& split) {
  std::string name;
  try {
    name = read_document("", text.substr(0, split.prologue_end), kEndTag).name;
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
