// The generators called from several threads at once, as the compiler may
// expand macro calls in parallel: through the C interface that the macro
// host uses, every call made concurrently gives exactly what the same call
// gives alone. The sanitizer tests build this file once more, alone, under
// ThreadSanitizer (tests/sanitizers.cmake).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capi/wlgen_capi.h"

namespace {

namespace fs = std::filesystem;

struct Call {
  std::uint32_t mode;
  std::string dir;
  std::string literal;  // the macro argument's source text
};

struct Result {
  int is_error = -1;
  std::string text;
  bool operator==(const Result&) const = default;
};

Result generate(const Call& call) {
  const wlgen_token token{WLGEN_TOKEN_LITERAL, 0, 0, 0, call.literal.data(), call.literal.size()};
  wlgen_result r;
  wlgen_generate(call.mode, &token, 1, call.dir.data(), call.dir.size(), &r);
  Result out{r.is_error, r.text ? std::string(r.text, r.text_len) : std::string()};
  wlgen_result_free(&r);
  return out;
}

// Every bundled protocol and fixture in the three modes, and calls that stop
// (a missing file, a bad escape, a fixture the reader refuses).
std::vector<Call> all_calls() {
  const fs::path protocols = WLGEN_TEST_PROTOCOLS;
  std::vector<Call> calls;
  for (const fs::path& dir : {protocols, protocols.parent_path() / "fixtures"}) {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".xml") files.push_back(e.path().filename());
    }
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
      for (std::uint32_t mode : {WLGEN_MODE_INTERFACES, WLGEN_MODE_CLIENT, WLGEN_MODE_SERVER}) {
        calls.push_back({mode, dir.string(), "\"" + file + "\""});
      }
    }
  }
  calls.push_back({WLGEN_MODE_CLIENT, protocols.string(), "\"missing.xml\""});
  calls.push_back({WLGEN_MODE_SERVER, protocols.string(), "\"\\u{110000}\""});
  return calls;
}

TEST(ParallelCalls, GiveWhatOneThreadGives) {
  const std::vector<Call> calls = all_calls();
  std::vector<Result> expected;
  for (const Call& c : calls) expected.push_back(generate(c));
  ASSERT_GT(std::count_if(expected.begin(), expected.end(),
                          [](const Result& r) { return r.is_error == 0; }),
            40);
  ASSERT_GE(std::count_if(expected.begin(), expected.end(),
                          [](const Result& r) { return r.is_error == 1; }),
            2);

  // Each thread makes every call, starting at a different one, all threads
  // released at once.
  constexpr unsigned kThreads = 6;
  std::latch start(kThreads);
  std::atomic<unsigned> mismatches{0};
  std::vector<std::string> first_mismatch(kThreads);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (std::size_t k = 0; k < calls.size(); ++k) {
        const std::size_t i = (k + t * calls.size() / kThreads) % calls.size();
        if (generate(calls[i]) != expected[i]) {
          if (mismatches++ == 0 || first_mismatch[t].empty()) {
            first_mismatch[t] = calls[i].dir + "/" + calls[i].literal;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::string where;
  for (const std::string& w : first_mismatch) where += w.empty() ? "" : w + " ";
  EXPECT_EQ(mismatches.load(), 0u) << where;
}

}  // namespace
