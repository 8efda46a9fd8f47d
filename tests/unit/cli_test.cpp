// The command-line contract that build scripts rely on: modes, --tokens,
// exit codes, the error line and atomic -o.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
           // The process id keeps apart the same test run at once from the
           // plain and the sanitizer builds.
           ("wlgen-cli-test-" + std::to_string(::getpid()) + "-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs wlgen with the given arguments; `manifest` sets CARGO_MANIFEST_DIR
  // (unset when empty).
  // `shell` runs in the shell before it execs wlgen; `stdout_to` replaces the
  // captured stdout (the outcome's `out` is then empty).
  Outcome run(const std::vector<std::string>& args, const std::string& manifest = "",
              const std::string& shell = "", const std::string& stdout_to = "") {
    std::string cmd = shell + (shell.empty() ? "" : "; exec ");
    cmd += manifest.empty() ? "env -u CARGO_MANIFEST_DIR "
                            : "env CARGO_MANIFEST_DIR=" + shell_quote(manifest) + " ";
    cmd += shell_quote(WLGEN_BINARY);
    for (const std::string& a : args) cmd += " " + shell_quote(a);
    std::ofstream(dir_ / "out").flush();
    cmd += " >" + shell_quote(stdout_to.empty() ? (dir_ / "out").string() : stdout_to) + " 2>" +
           shell_quote((dir_ / "err").string());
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

TEST_F(Cli, TheOutputIsTheSameForAnyNumberOfWorkers) {
  for (const char* mode : {"interfaces", "client", "server"}) {
    const Outcome all = run({mode, protocols_ + "/wayland.xml"});
    ASSERT_EQ(all.status, 0) << all.err;
    for (const char* jobs : {"1", "3", "17"}) {
      const Outcome some = run({mode, protocols_ + "/wayland.xml", "--jobs", jobs});
      EXPECT_EQ(some.status, 0) << some.err;
      EXPECT_TRUE(some.out == all.out) << mode << " --jobs " << jobs;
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

// The output is written as it is made where that can be undone: a stop
// halfway leaves a file on stdout as it was (also when appended to), and
// the text is the same wherever it goes.
TEST_F(Cli, AStopLeavesNothingHalfWritten) {
  // Large enough to be split and read on the workers, with its fault near
  // the end, so that much is written before the stop.
  const std::string wayland = slurp(protocols_ + "/wayland.xml");
  const std::string body = wayland.substr(0, wayland.rfind("</protocol>"));
  std::string faulty = body;
  for (int i = 0; faulty.size() < (std::size_t{3} << 20); ++i) {
    // wl_display is one of a kind: its copies would stop the call.
    std::string copy = body.substr(body.find("<interface", body.find("<interface") + 1));
    const std::string tag = "<interface name=\"wl_";
    for (std::size_t at = 0; (at = copy.find(tag, at)) != std::string::npos;) {
      copy.replace(at, tag.size(), "<interface name=\"x" + std::to_string(i) + "_");
    }
    faulty += copy;
  }
  const std::string good = faulty + "</protocol>\n";
  faulty += "<interface name=\"late\" version=\"1\"><bogus/></interface></protocol>\n";
  std::ofstream(dir_ / "good.xml") << good;
  std::ofstream(dir_ / "faulty.xml") << faulty;
  // Runs wlgen MODE FILE with stdout as `redirect` says; its exit status.
  // `limit` runs in the subshell first.
  auto sh = [&](const char* mode, const char* file, const std::string& redirect,
                const std::string& limit = "") {
    const std::string cmd =
        "(" + limit + " env -u CARGO_MANIFEST_DIR " + shell_quote(WLGEN_BINARY) + " " + mode + " " +
        shell_quote((dir_ / file).string()) + " " +
        (redirect.rfind("-o ", 0) == 0 ? redirect + " >/dev/null" : "") + " 2>" +
        shell_quote((dir_ / "err").string()) + "; echo $? >" + shell_quote((dir_ / "rc").string()) +
        ") " + (redirect.rfind("-o ", 0) == 0 ? "" : redirect);
    if (std::system(cmd.c_str()) == -1) return -1;
    return std::stoi(slurp(dir_ / "rc"));
  };
  const fs::path target = dir_ / "gen.rs";
  const std::string into = shell_quote(target.string());
  for (const char* mode : {"interfaces", "client", "server"}) {
    SCOPED_TRACE(mode);
    // A pipe gets the text only once it is complete.
    ASSERT_EQ(sh(mode, "good.xml", "| cat >" + into), 0) << slurp(dir_ / "err");
    const std::string text = slurp(target);
    ASSERT_GT(text.size(), std::size_t{1} << 20);
    EXPECT_EQ(sh(mode, "good.xml", ">/dev/null"), 0);
    for (const std::string redirect : {">", ">>"}) {
      SCOPED_TRACE(redirect);
      const std::string before = redirect == ">" ? "" : "previous contents";
      std::ofstream(target) << "previous contents";
      EXPECT_EQ(sh(mode, "faulty.xml", redirect + into), 1);
      EXPECT_EQ(slurp(target), before);
      EXPECT_EQ(sh(mode, "good.xml", redirect + into), 0);
      EXPECT_TRUE(slurp(target) == before + text);
    }
    // A write that fails halfway (the file grown past its size limit)
    // leaves the file as it was too.
    std::ofstream(target) << "previous contents";
    EXPECT_EQ(sh(mode, "good.xml", ">>" + into, "ulimit -f 256; trap '' XFSZ;"), 1);
    EXPECT_EQ(first_line(slurp(dir_ / "err")), "error: cannot write the output: File too large");
    EXPECT_EQ(slurp(target), "previous contents");
    // And into -o FILE: as it was after a stop, the text after a success.
    std::ofstream(target) << "previous contents";
    EXPECT_EQ(sh(mode, "faulty.xml", "-o " + into), 1);
    EXPECT_EQ(slurp(target), "previous contents");
    EXPECT_EQ(sh(mode, "good.xml", "-o " + into), 0);
    EXPECT_TRUE(slurp(target) == text);
  }
}

// Runs wlgen with its stdout on a pipe whose reading end is already closed,
// with SIGPIPE at its default action; returns the exit status (-1 when a
// signal ended it) and stderr.
Outcome run_into_closed_pipe(const std::vector<std::string>& args, const fs::path& err) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  ::close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv_s = {WLGEN_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, WLGEN_BINARY, &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  Outcome r;
  int raw = 0;
  if (spawned != 0 || ::waitpid(pid, &raw, 0) != pid) return r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.err = slurp(err);
  return r;
}

TEST_F(Cli, AFailedWriteIsAFailure) {
  const std::string wayland = protocols_ + "/wayland.xml";
  const Outcome full = run({"client", wayland}, "", "", "/dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(first_line(full.err), "error: cannot write the output: No space left on device");
  const Outcome pipe = run_into_closed_pipe({"client", wayland}, dir_ / "err");
  EXPECT_EQ(pipe.status, 1);
  EXPECT_EQ(first_line(pipe.err), "error: cannot write the output: Broken pipe");

  // A file size limit makes the disk "full" after a few kilobytes: with
  // SIGXFSZ ignored the write fails, at its default action the process is
  // killed in the middle of writing. Either way the file keeps its contents
  // and no temporary file is left.
  const fs::path target = dir_ / "gen.rs";
  for (const char* shell : {"ulimit -f 16; trap '' XFSZ", "ulimit -f 16"}) {
    SCOPED_TRACE(shell);
    std::ofstream(target) << "previous contents";
    const Outcome r = run({"client", wayland, "-o", target.string()}, "", shell);
    if (std::string(shell).find("trap") != std::string::npos) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(first_line(r.err),
                "error: cannot write the output: " + target.string() + ": File too large");
    } else {
      EXPECT_EQ(r.status, -1) << r.err;  // killed by SIGXFSZ
    }
    EXPECT_EQ(slurp(target), "previous contents");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"err", "gen.rs", "out"}));
  }
}

// Memory running out on the way (the address space limited, as a build
// sandbox may) ends the run with an error or not at all, never with a
// crash, whether it strikes a worker, the reading or the writing. The file
// is large enough to be split and read on the workers.
TEST_F(Cli, RunningOutOfMemoryIsAnErrorNotACrash) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limits allow";
#endif
  const fs::path big = dir_ / "big.xml";
  {
    std::ofstream xml(big);
    xml << "<protocol name=\"big\">\n";
    const std::string text(2000, 'x');
    for (int i = 0; i < 600; ++i) {
      xml << "<interface name=\"big_" << i << "\" version=\"1\"><description summary=\"s\">" << text
          << "</description>";
      for (int r = 0; r < 4; ++r) {
        xml << "<request name=\"r" << r << "\"><arg name=\"a\" type=\"uint\"/>"
            << "<arg name=\"s\" type=\"string\"/></request>";
      }
      xml << "</interface>\n";
    }
    xml << "</protocol>\n";
  }
  ASSERT_GT(fs::file_size(big), std::uintmax_t{1} << 20);
  const Outcome whole = run({"client", big.string()});
  ASSERT_EQ(whole.status, 0) << whole.err;
  for (const int mib : {60, 100, 140, 180, 240, 300, 400}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    const Outcome r = run({"client", big.string()}, "", "ulimit -v " + std::to_string(mib * 1024));
    ASSERT_NE(r.status, -1) << r.err;  // killed by a signal
    if (r.status == 0) {
      EXPECT_EQ(r.out, whole.out);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(first_line(r.err).rfind("error: ", 0), 0U) << r.err;
    }
  }
}

TEST_F(Cli, UsageErrorsHelpAndVersion) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"frobnicate", "x.xml"},
                                             {"client"},
                                             {"client", "a.xml", "b.xml"},
                                             {"client", "a.xml", "--tokens", "\"b\""},
                                             {"client", "a.xml", "-o"},
                                             {"client", "a.xml", "-j", "0"},
                                             {"client", "a.xml", "--jobs", "x"},
                                             {"client", "a.xml", "-j", "-3"},
                                             {"client", "a.xml", "-j", "1", "-j", "2"},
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
