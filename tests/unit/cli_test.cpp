// The command-line contract that build scripts rely on: modes, --tokens,
// exit codes, the error line and atomic -o.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("wlgen-cli-test-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs wlgen with the given arguments; `manifest` sets CARGO_MANIFEST_DIR
  // (unset when empty).
  Outcome run(const std::vector<std::string>& args, const std::string& manifest = "") {
    std::string cmd = manifest.empty() ? "env -u CARGO_MANIFEST_DIR "
                                       : "env CARGO_MANIFEST_DIR=" + shell_quote(manifest) + " ";
    cmd += shell_quote(WLGEN_BINARY);
    for (const std::string& a : args) cmd += " " + shell_quote(a);
    cmd +=
        " >" + shell_quote((dir_ / "out").string()) + " 2>" + shell_quote((dir_ / "err").string());
    Outcome r;
    const int raw = std::system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(dir_ / "out");
    r.err = slurp(dir_ / "err");
    return r;
  }

  static std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

  fs::path dir_;
  const std::string protocols_ = WLGEN_TEST_PROTOCOLS;
};

TEST_F(Cli, GeneratesEachModeFromAPathAndFromTokens) {
  for (const char* mode : {"interfaces", "client", "server"}) {
    const Outcome by_path = run({mode, protocols_ + "/viewporter.xml"});
    EXPECT_EQ(by_path.status, 0) << by_path.err;
    EXPECT_FALSE(by_path.out.empty());
    // The macro argument forms decode to the same file.
    for (const char* tokens :
         {"\"viewporter.xml\"", "r#\"viewporter.xml\"#", "((\"viewporter.xml\"))",
          "\"viewporter.xml\"suffix", "\"viewport\\x65r.xml\""}) {
      const Outcome by_tokens = run({mode, "--tokens", tokens}, protocols_);
      EXPECT_EQ(by_tokens.status, 0) << tokens << ": " << by_tokens.err;
      EXPECT_EQ(by_tokens.out, by_path.out) << tokens;
    }
  }
}

TEST_F(Cli, PathIsJoinedOntoTheManifestDirectory) {
  EXPECT_EQ(run({"client", "viewporter.xml"}, protocols_).status, 0);
  const Outcome r = run({"client", "protocols/none.xml"}, "/nonexistent/base/");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(first_line(r.err),
            "error: Failed to open protocol file /nonexistent/base/protocols/none.xml: No such "
            "file or directory (os error 2)");
  EXPECT_TRUE(r.out.empty());
}

TEST_F(Cli, StopsPrintTheExactMessage) {
  struct Case {
    const char* tokens;
    const char* message;
  } cases[] = {
      {"", "expected string argument"},
      {"\"a.xml\" \"b.xml\"", "unexpected trailing token"},
      {"/// doc\n\"a.xml\"", "unexpected trailing token"},
      {"//! doc\n\"a.xml\"", "unexpected trailing token"},
      {"foo", "expected string argument found `foo`"},
      {"42", "internal error: entered unreachable code"},
      {"\"\\u{110000}\"", "character code 110000 is not a valid unicode character"},
  };
  for (const Case& c : cases) {
    const Outcome r = run({"client", "--tokens", c.tokens}, protocols_);
    EXPECT_EQ(r.status, 1) << c.tokens;
    EXPECT_EQ(first_line(r.err), std::string("error: ") + c.message) << c.tokens;
    EXPECT_TRUE(r.out.empty()) << c.tokens;
  }
}

TEST_F(Cli, OutputFileIsWrittenAtomically) {
  const fs::path target = dir_ / "gen.rs";
  std::ofstream(target) << "previous contents";
  // A stop leaves the file as it was, and no temporary behind.
  const Outcome bad = run({"client", "missing.xml", "-o", target.string()}, protocols_);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(slurp(target), "previous contents");
  const Outcome good = run({"client", "viewporter.xml", "-o", target.string()}, protocols_);
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_TRUE(good.out.empty());
  EXPECT_EQ(slurp(target), run({"client", "viewporter.xml"}, protocols_).out);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 3u);  // gen.rs and the captured out/err
}

TEST_F(Cli, UsageErrorsHelpAndVersion) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"frobnicate", "x.xml"},
                                             {"client"},
                                             {"client", "a.xml", "b.xml"},
                                             {"client", "a.xml", "--tokens", "\"b\""},
                                             {"client", "a.xml", "-o"},
                                             {"--bogus"}}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_NE(r.err.find("usage: wlgen"), std::string::npos);
  }
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: wlgen MODE PATH"), std::string::npos);
  const Outcome version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("wlgen ", 0), 0u);
}

}  // namespace
