// Reading a protocol file in chunks split at its interfaces gives the model
// (names and every location) that reading it in one go gives; a wrong guess
// of where an interface starts shows as a chunk that does not read.
#include "split.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "parse.h"

namespace wlgen {
namespace {

// The prologue and chunks of a whole file, as a Scanner finds them given all
// its bytes at once; no chunks when it refuses the file.
struct Split {
  std::size_t prologue_end = 0;
  std::vector<split::Chunk> chunks;
};

Split find_chunks(std::string_view text) {
  split::Scanner scanner(text.size());
  Split found;
  scanner.advance(text, 0, found.chunks);
  if (const std::optional<split::Chunk> last = scanner.finish()) found.chunks.push_back(*last);
  found.prologue_end = scanner.prologue_end();
  if (scanner.refused()) found.chunks.clear();
  return found;
}

// Every element's kind, name and location, in file order.
std::vector<std::string> places(const std::vector<Interface>& interfaces) {
  std::vector<std::string> out;
  auto add = [&](const char* kind, const std::string& name, const Location& at) {
    out.push_back(std::string(kind) + " " + name + " " + std::to_string(at.line) + ":" +
                  std::to_string(at.column) + " " + at.element);
  };
  for (const Interface& i : interfaces) {
    add("interface", i.name, i.location);
    for (const auto* messages : {&i.requests, &i.events}) {
      for (const Message& m : *messages) {
        add("message", m.name, m.location);
        for (const Arg& a : m.args) add("arg", a.name, a.location);
      }
    }
    for (const Enum& e : i.enums) {
      add("enum", e.name, e.location);
      for (const Entry& entry : e.entries) add("entry", entry.name, entry.location);
    }
  }
  return out;
}

std::vector<Interface> read_whole(const std::string& text) {
  std::istringstream in(text);
  return parse_stream(in).interfaces;
}

const std::string kFile =
    "<?xml version=\"1.0\"?>\n"
    "<protocol name=\"p\">\n"
    "  <copyright>c</copyright>\n"
    "  <interface name=\"a\" version=\"1\">\n"
    "    <request name=\"r\"><arg name=\"x\" type=\"int\"/></request>\n"
    "  </interface>\n"
    "<!-- äöü --><interface name=\"b\" version=\"3\"><event name=\"e\">\n"
    "      <arg name=\"y\" type=\"uint\" summary=\"ß\"/>\n"
    "    </event>\n"
    "    <enum name=\"k\"><entry name=\"one\" value=\"1\"/></enum>\n"
    "  </interface>  <interface\n"
    "      name=\"c\" version=\"1\"><request name=\"s\"/></interface>\n"
    "</protocol>\n"
    "<!-- after -->\n";

TEST(Split, ChunksReadAsTheWholeFile) {
  const Split s = find_chunks(kFile);
  ASSERT_EQ(s.chunks.size(), 3u);
  EXPECT_TRUE(s.chunks.back().last);
  const std::string name = split::read_prologue(kFile, s.prologue_end);
  EXPECT_EQ(name, "p");
  std::vector<Interface> chunks;
  for (const split::Chunk& c : s.chunks) {
    for (Interface& i : split::read_chunk(kFile, c, name)) chunks.push_back(std::move(i));
  }
  EXPECT_EQ(places(chunks), places(read_whole(kFile)));
  EXPECT_EQ(places(chunks).size(), 10u);
}

TEST(Split, WhatCannotBeSplitOrReadInChunks) {
  // A byte-order mark; no interface at all.
  EXPECT_TRUE(find_chunks("\xEF\xBB\xBF" + kFile).chunks.empty());
  EXPECT_TRUE(find_chunks("<protocol name=\"p\"></protocol>").chunks.empty());
  // No end tag: the last chunk does not read.
  const std::string open = kFile.substr(0, kFile.find("</protocol>"));
  const Split unended = find_chunks(open);
  ASSERT_EQ(unended.chunks.size(), 3u);
  EXPECT_THROW(split::read_chunk(open, unended.chunks.back(), "p"), Stop);
  // A guess inside a comment: the chunk before it is cut open.
  const std::string commented =
      "<protocol name=\"p\"><interface name=\"a\"/><!-- <interface "
      "name=\"x\"/> --><interface name=\"b\"/></protocol>";
  const Split s = find_chunks(commented);
  ASSERT_EQ(s.chunks.size(), 3u);
  EXPECT_THROW(split::read_chunk(commented, s.chunks[0], "p"), Stop);
  // A name that the chunks' start tag could not repeat as it is.
  const std::string odd =
      "<protocol name=\"a&amp;b\"><interface name=\"a\"/><interface name=\"b\"/></protocol>";
  EXPECT_EQ(split::read_prologue(odd, find_chunks(odd).prologue_end), "");
}

// The file's bytes arriving a few at a time give the same chunks as all at
// once, wherever the reads end (inside a tag name, just before the byte
// after it, inside the end tag); also when only the bytes from keep_from()
// on are kept, in a window that holds nothing else.
TEST(Split, BytesComingInAnyAmountsGiveTheSameChunks) {
  const Split whole = find_chunks(kFile);
  for (const bool windowed : {false, true}) {
    for (std::size_t step : {1u, 2u, 3u, 7u, 10u, 11u, 64u}) {
      SCOPED_TRACE(windowed ? "windowed" : "whole");
      split::Scanner scanner(kFile.size());
      std::vector<split::Chunk> chunks;
      std::size_t start = 0;
      std::string window;
      for (std::size_t got = 0; got < kFile.size();) {
        got = std::min(kFile.size(), got + step);
        if (windowed) {
          // Before the first chunk the prologue is still to be read.
          if (!chunks.empty()) start = std::max(start, std::min(scanner.keep_from(), got));
          window = std::string(kFile.substr(start, got - start));
          scanner.advance(window, start, chunks);
        } else {
          scanner.advance(std::string_view(kFile).substr(0, got), 0, chunks);
        }
      }
      if (const std::optional<split::Chunk> last = scanner.finish()) chunks.push_back(*last);
      ASSERT_EQ(chunks.size(), whole.chunks.size()) << step;
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].begin, whole.chunks[i].begin) << step;
        EXPECT_EQ(chunks[i].end, whole.chunks[i].end) << step;
        EXPECT_EQ(chunks[i].line, whole.chunks[i].line) << step;
        EXPECT_EQ(chunks[i].column, whole.chunks[i].column) << step;
      }
      EXPECT_EQ(scanner.prologue_end(), whole.prologue_end) << step;
    }
  }
}

}  // namespace
}  // namespace wlgen
