// Entry points: argument first, then the manifest-directory join, opening the
// file and choosing the generator.
#include "lib.h"

#include <gtest/gtest.h>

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

TEST(JoinProtocolPath, JoinRule) {
  struct Case {
    std::optional<std::string> base;
    std::string arg, path;
  } cases[] = {
      {"/base/dir", "protocols/x.xml", "/base/dir/protocols/x.xml"},
      {"/base/dir/", "protocols/x.xml", "/base/dir/protocols/x.xml"},
      {"/base/dir", "/abs/x.xml", "/abs/x.xml"},
      {"", "protocols/x.xml", "protocols/x.xml"},
      {std::nullopt, "protocols/x.xml", "protocols/x.xml"},
      {"/base", "", "/base/"},
      {"/base", "../up/./x.xml", "/base/../up/./x.xml"},  // nothing is resolved
      {"/base", "~/x.xml", "/base/~/x.xml"},              // nor expanded
      {"rel", "x.xml", "rel/x.xml"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_protocol_path(c.base, c.arg), c.path) << c.arg;
  }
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

// The CLI makes and renders its output piece by piece on worker threads; the
// text must be the one rendering the whole output at once gives (as the
// macros do), and a stop the same stop, for every bundled protocol and
// fixture in every mode.
TEST(PiecewiseRendering, GivesTheWholeRendering) {
  const fs::path protocols = WLGEN_TEST_PROTOCOLS;
  std::size_t compared = 0, stopped = 0;
  for (const fs::path& dir : {protocols, protocols.parent_path() / "fixtures"}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() != ".xml") continue;
      const std::string path = entry.path().string();
      for (const Mode mode : {Mode::Interfaces, Mode::Client, Mode::Server}) {
        std::string whole, pieces;
        const std::string whole_stop =
            stop_of([&] { whole = ts::render(generate_from_argument(mode, path, {})); });
        const std::string pieces_stop = stop_of([&] {
          render_from_argument(mode, path, {}, [&](std::string&& text) { pieces += text; });
        });
        const std::string what = path + " mode " + std::to_string(static_cast<int>(mode));
        EXPECT_EQ(pieces_stop, whole_stop) << what;
        if (whole_stop == "<no stop>") {
          EXPECT_TRUE(pieces == whole) << what;
          ++compared;
        } else {
          ++stopped;
        }
      }
    }
  }
  EXPECT_GT(compared, 40u);
  EXPECT_GT(stopped, 0u);
}

// Pieces that end in states unlike each other's are rendered again from the
// right state; a first piece made again at the end takes its stand-in's
// place; the first piece in order that stops is the stop.
TEST(PiecewiseRendering, PiecesInAnyStateAndStops) {
  // Split anywhere between tokens outside groups, so that how a piece starts
  // depends on how the one before ended.
  const std::vector<std::string> sources = {
      "use a::b;",
      "fn f() {}",
      "x",
      "= 1",
      ";",
      "#[a]",
      "struct S",
      ";",
      "a .",
      "b",
      "!",
      "c",
      "mod m { fn g(x: u32) -> u32 { x } }",
      "&",
      "y",
      "impl T for U { type X = Y; }",
      "if",
      "!",
      "z",
      "{}",
      "static S: u8 = 1;",
      "const C: [u8; 2] = [0; 2];",
      "k",
      "(1, 2)",
      ";",
  };

  auto feed_all = [&](const std::vector<std::string>& texts) {
    return [texts](const auto& submit) {
      for (const std::string& text : texts) submit([text] { return ts::parse(text); });
    };
  };
  auto rendered = [](const Feed& feed, const ts::PieceMaker& remake_first = {}) {
    std::string out;
    render_in_order(
        feed, [&](std::string&& text) { out += text; }, remake_first);
    return out;
  };
  std::string all;
  for (const std::string& text : sources) all += text + " ";

  for (int round = 0; round < 20; ++round) {  // the workers race differently each time
    ASSERT_EQ(rendered(feed_all(sources)), ts::render(ts::parse(all)));
  }

  // The stand-in and the piece made in its place differ in a literal only.
  std::vector<std::string> with_stand_in = sources;
  with_stand_in.insert(with_stand_in.begin(), "static N: [u8; 0] = [0; 0];");
  EXPECT_EQ(
      rendered(feed_all(with_stand_in), [] { return ts::parse("static N: [u8; 7] = [0; 7];"); }),
      ts::render(ts::parse("static N: [u8; 7] = [0; 7]; " + all)));

  // Pieces 3 and 5 stop; the stop is piece 3's and nothing after piece 2 is
  // handed over.
  std::string out;
  const std::string stop = stop_of([&] {
    render_in_order(
        [](const auto& submit) {
          for (int i = 0; i < 8; ++i) {
            submit([i] {
              if (i == 3 || i == 5) throw Stop("piece " + std::to_string(i));
              return ts::parse("fn f" + std::to_string(i) + "() {}");
            });
          }
        },
        [&](std::string&& text) { out += text; });
  });
  EXPECT_EQ(stop, "piece 3");
  EXPECT_EQ(out, ts::render(ts::parse("fn f0() {} fn f1() {} fn f2() {}")).substr(0, out.size()));
  EXPECT_EQ(out.find("f3"), std::string::npos);

  // A stop of the feed wins over every piece.
  EXPECT_EQ(stop_of([&] {
              render_in_order(
                  [](const auto& submit) {
                    submit([]() -> ts::TokenStream { throw Stop("piece"); });
                    throw Stop("feed");
                  },
                  [](std::string&&) {});
            }),
            "feed");
}

}  // namespace
}  // namespace wlgen
