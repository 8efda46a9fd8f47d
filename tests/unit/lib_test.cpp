// Entry points: argument first, then the manifest-directory join, opening the
// file and choosing the generator.
#include "lib.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "stop.h"
#include "tokenstream/token_stream.h"

namespace wlgen {
namespace {

namespace fs = std::filesystem;

std::string stop_of(auto&& f) {
  try {
    f();
  } catch (const Stop& s) {
    return s.message();
  }
  return "<no stop>";
}

class EntryPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("wlgen-lib-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "protocols");
    env_.manifest_dir = dir_.string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& rel, const std::string& text) {
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }

  fs::path dir_;
  CallEnvironment env_;
};

TEST_F(EntryPoints, MissingFileNamesTheJoinedPath) {
  EXPECT_EQ(stop_of([&] { generate_client_code(ts::parse("\"protocols/none.xml\""), env_); }),
            "Failed to open protocol file " + dir_.string() +
                "/protocols/none.xml: No such file or directory (os error 2)");
}

TEST_F(EntryPoints, ArgumentIsDecodedBeforeTheFileIsLookedFor) {
  EXPECT_EQ(stop_of([&] { generate_interfaces(ts::parse("\"a.xml\" \"b.xml\""), env_); }),
            "unexpected trailing token");
  EXPECT_EQ(stop_of([&] { generate_server_code(ts::TokenStream(), env_); }),
            "expected string argument");
}

TEST_F(EntryPoints, NulInThePathIsNotCutShort) {
  write("protocols/x.xml", "<protocol name=\"x\"/>");
  const std::string msg =
      stop_of([&] { generate_interfaces(ts::parse(R"("protocols/x.xml\0junk")"), env_); });
  EXPECT_EQ(msg, "Failed to open protocol file " + dir_.string() +
                     std::string("/protocols/x.xml\0junk", 21) +
                     ": file name contained an unexpected NUL byte");
}

TEST_F(EntryPoints, EscapesInTheArgumentReachThePath) {
  write("protocols/x.xml", "<protocol name=\"x\"><interface name=\"x_a\"/></protocol>");
  const ts::TokenStream out =
      generate_client_code(ts::parse(R"((("protocols\u{2f}x.xml")))"), env_);
  EXPECT_FALSE(out.empty());
}

TEST_F(EntryPoints, ChoosesTheGeneratorAndSkipsOnlyTheServerDisplay) {
  write("protocols/core.xml",
        "<protocol name=\"core\"><interface name=\"wl_display\"/>"
        "<interface name=\"xwl_display\"/></protocol>");
  const ts::TokenStream arg = ts::parse("\"protocols/core.xml\"");
  auto modules = [](const ts::TokenStream& s) {
    std::vector<std::string> names;
    const auto& t = s.tokens();
    for (std::size_t i = 0; i + 2 < t.size(); ++i) {
      if (t[i].kind == ts::Token::Kind::Ident && t[i].text == "pub" && t[i + 1].text == "mod") {
        names.push_back(t[i + 2].text);
      }
    }
    return names;
  };
  EXPECT_EQ(modules(generate_client_code(arg, env_)),
            (std::vector<std::string>{"wl_display", "xwl_display"}));
  EXPECT_EQ(modules(generate_server_code(arg, env_)), (std::vector<std::string>{"xwl_display"}));
  const std::string interfaces = ts::render_compact(generate_interfaces(arg, env_));
  EXPECT_NE(interfaces.find("WL_DISPLAY_INTERFACE"), std::string::npos);
}

TEST_F(EntryPoints, ProtocolWithoutInterfaces) {
  write("protocols/empty.xml", "<protocol name=\"empty\"/>");
  const ts::TokenStream arg = ts::parse("\"protocols/empty.xml\"");
  EXPECT_TRUE(generate_client_code(arg, env_).empty());
  EXPECT_TRUE(generate_server_code(arg, env_).empty());
  // The C-layout prefix is still there.
  EXPECT_EQ(generate_interfaces(arg, env_).tokens().front().text, "use");
}

TEST_F(EntryPoints, ReaderStopsSurfaceUnchanged) {
  write("protocols/bad.xml", "<protocol name=\"b\"><interface><bogus/></interface></protocol>");
  EXPECT_EQ(stop_of([&] { generate_client_code(ts::parse("\"protocols/bad.xml\""), env_); }),
            "Unexpected token: `bogus`");
}

// A call's result: its text, or its stop with where it points.
struct Result {
  std::string text, stop;
};

template <typename F>
Result result_of(F&& f) {
  Result r;
  try {
    f(r.text);
  } catch (const Stop& s) {
    r.text.clear();
    r.stop = s.message() + (s.location() ? " --> " + s.location()->render() : "");
  }
  return r;
}

// Compares the piecewise rendering (reading the file as the workers make
// pieces, and split at its interfaces with every chunk read on the workers;
// the texts kept to the end, or passed on as they are done to a sink that
// can take them back) with rendering the whole output at once, as the
// macros did; counts what was compared and what stopped.
void expect_piecewise_is_whole(const std::string& path, std::size_t& compared,
                               std::size_t& stopped) {
  for (const Mode mode : {Mode::Interfaces, Mode::Client, Mode::Server}) {
    const Result whole = result_of(
        [&](std::string& out) { out = ts::render(generate_from_argument(mode, path, {})); });
    for (const bool passed_on : {false, true}) {
      // Not split; split with a piece a chunk; split with chunks grouped.
      for (const int how : {0, 1, 2}) {
        const std::uint64_t split_from = how == 0 ? RenderOptions::kNever : 0;
        RenderOptions options;
        options.split_from = split_from;
        if (how == 1) options.piece_bytes = 0;
        std::string* sunk = nullptr;
        if (passed_on) options.take_back = [&] { sunk->clear(); };
        const Result pieces = result_of([&](std::string& out) {
          sunk = &out;
          TextStore store;
          render_from_argument(
              mode, path, {}, store, [&](std::string_view text) { out += text; }, options);
        });
        const std::string what = path + " mode " + std::to_string(static_cast<int>(mode)) +
                                 (how == 1   ? " split"
                                  : how == 2 ? " split, grouped"
                                             : "") +
                                 (passed_on ? " passed on" : "");
        EXPECT_EQ(pieces.stop, whole.stop) << what;
        EXPECT_TRUE(pieces.text == whole.text) << what;
      }
    }
    ++(whole.stop.empty() ? compared : stopped);
  }
}

// The CLI makes and renders its output piece by piece on worker threads; the
// text must be the one rendering the whole output at once gives (as the
// macros did), and a stop the same stop, for every bundled protocol and
// fixture in every mode.
TEST(PiecewiseRendering, GivesTheWholeRendering) {
  const fs::path protocols = WLGEN_TEST_PROTOCOLS;
  std::size_t compared = 0, stopped = 0;
  for (const fs::path& dir : {protocols, protocols.parent_path() / "fixtures"}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() == ".xml") {
        expect_piecewise_is_whole(entry.path().string(), compared, stopped);
      }
    }
  }
  EXPECT_GT(compared, 40u);
  EXPECT_GT(stopped, 0u);
}

// Files whose split at `<interface` is wrong or odd: the text or the stop
// (with its location) is still the one of reading the file in one go.
TEST_F(EntryPoints, SplitFilesGiveWhatTheWholeFileGives) {
  auto iface = [](const std::string& name, const std::string& inside = "") {
    return "<interface name=\"" + name +
           "\" version=\"2\">\n"
           "  <request name=\"go\"><arg name=\"x\" type=\"int\" summary=\"é ü\"/></request>\n"
           "  <event name=\"went\"><arg name=\"o\" type=\"object\" interface=\"" +
           name +
           "\"/></event>\n"
           "  <enum name=\"e\"><entry name=\"one\" value=\"1\"/></enum>" +
           inside +
           "\n"
           "</interface>\n";
  };
  const std::string head = "<?xml version=\"1.0\"?>\n<protocol name=\"t\">\n";
  const std::vector<std::string> files = {
      head + iface("a") + iface("b") + iface("c") + "</protocol>\n",
      // Columns: the chunk starts after characters of several bytes.
      head + iface("a") + "<!-- ééé --> " + iface("b") + "  " + iface("c") + "</protocol>",
      // `<interface` in a comment, a CDATA section and an attribute value.
      head + iface("a") + "<!-- <interface name=\"no\"> -->\n" + iface("b") +
          "<copyright><![CDATA[ <interface name=\"no\"> ]]></copyright>\n" + iface("c") +
          "</protocol>",
      head + iface("a", "<description summary=\"x <interface y\">t</description>") + iface("b") +
          "</protocol>",
      // The end tag in a comment, and interfaces after the real end.
      head + iface("a") + "<!-- </protocol> -->" + iface("b") + iface("c") + "</protocol>\n" +
          iface("d") + iface("e"),
      // CRLF line ends.
      "<protocol name=\"t\">\r\n" + iface("a") + "\r\n" + iface("b") + "\r\n</protocol>\r\n",
      // Faults in a later chunk, and one in an earlier chunk's generation.
      head + iface("a") + iface("b") + "<interface name=\"c\"><bogus/></interface>" + iface("d") +
          "</protocol>",
      head + iface("a") + "<interface name=\"1x\" version=\"1\"></interface>" + iface("b") +
          "<interface name=\"c\"><request name=\"r\"><arg name=\"x\" "
          "type=\"wrong\"/></request></interface>" +
          "</protocol>",
      head + iface("a") + "<interface name=\"b\" version=\"1\">" + iface("c") + "</interface>" +
          iface("d") + "</protocol>",
      head + iface("a") + iface("b") + "<!-- never closed " + iface("c") + "</protocol>",
      head + iface("a") + iface("b"),
  };
  std::size_t compared = 0, stopped = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    write("protocols/split.xml", files[i]);
    expect_piecewise_is_whole((dir_ / "protocols/split.xml").string(), compared, stopped);
  }
  EXPECT_GT(compared, 10u);
  EXPECT_GT(stopped, 10u);
}

}  // namespace
}  // namespace wlgen
