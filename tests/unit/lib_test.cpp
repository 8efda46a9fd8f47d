// Entry points: argument first, then the manifest-directory join, opening the
// file and choosing the generator.
#include "lib.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
}  // namespace wlgen
