// Pieces made and rendered on worker threads, their texts handed on in
// order: fed with small pieces of Rust whose texts depend on the state the
// piece before ended in.
#include "ordered_render.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "stop.h"
#include "test_support.h"
#include "tokenstream/token_stream.h"

namespace wlgen {
namespace {

using test::stop_message;

Feed feed_all(const std::vector<std::string>& texts) {
  return [texts](const auto& submit) {
    for (const std::string& text : texts) submit([text] { return ts::parse(text); });
  };
}

std::string rendered(const Feed& feed, const ts::PieceMaker& remake_first = {},
                     bool transient = false, std::size_t workers = 0) {
  std::string out;
  TextStore store;
  render_in_order(
      feed, store, [&](std::string_view text) { out += text; }, remake_first, workers, transient);
  return out;
}

// Split anywhere between tokens outside groups, so that how a piece starts
// depends on how the one before ended.
const std::vector<std::string> kSources = {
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

std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& text : texts) all += text + " ";
  return all;
}

// Pieces that end in states unlike each other's are rendered again from the
// right state, whether the texts are kept to the end or passed on, with one
// worker or many.
TEST(OrderedRender, PiecesInAnyStateGiveTheWholeRendering) {
  const std::string whole = ts::render(ts::parse(joined(kSources)));
  for (int round = 0; round < 20; ++round) {  // the workers race differently each time
    for (const std::size_t workers : {0, 1, 3}) {
      for (const bool transient : {false, true}) {
        ASSERT_EQ(rendered(feed_all(kSources), {}, transient, workers), whole)
            << workers << " workers" << (transient ? ", passed on" : "");
      }
    }
  }
}

// A first piece made again at the end takes its stand-in's place; one that
// ends unlike its stand-in is refused rather than handed on.
TEST(OrderedRender, FirstPieceMadeAgainTakesTheStandInsPlace) {
  // The stand-in and the piece made in its place differ in a literal only.
  std::vector<std::string> with_stand_in = kSources;
  with_stand_in.insert(with_stand_in.begin(), "static N: [u8; 0] = [0; 0];");
  for (const bool transient : {false, true}) {
    EXPECT_EQ(rendered(
                  feed_all(with_stand_in), [] { return ts::parse("static N: [u8; 7] = [0; 7];"); },
                  transient),
              ts::render(ts::parse("static N: [u8; 7] = [0; 7]; " + joined(kSources))));
  }
  EXPECT_THROW(rendered(feed_all(with_stand_in), [] { return ts::parse("static N"); }),
               std::logic_error);
}

// Pieces 3 and 5 stop; the stop is piece 3's and nothing after piece 2 is
// handed over, also where the texts are passed on as they are done.
TEST(OrderedRender, FirstPieceInOrderThatStopsIsTheStop) {
  for (const bool transient : {false, true}) {
    std::string out;
    TextStore store;
    const std::string stop = stop_message([&] {
      render_in_order(
          [](const auto& submit) {
            for (int i = 0; i < 8; ++i) {
              submit([i] {
                if (i == 3 || i == 5) throw Stop("piece " + std::to_string(i));
                return ts::parse("fn f" + std::to_string(i) + "() {}");
              });
            }
          },
          store, [&](std::string_view text) { out += text; }, {}, 0, transient);
    });
    EXPECT_EQ(stop, "piece 3");
    EXPECT_EQ(out, ts::render(ts::parse("fn f0() {} fn f1() {} fn f2() {}")).substr(0, out.size()));
    EXPECT_EQ(out.find("f3"), std::string::npos);
  }
}

// A stop of the feed wins over every piece.
TEST(OrderedRender, FeedStopWinsOverEveryPiece) {
  TextStore store;
  EXPECT_EQ(stop_message([&] {
              render_in_order(
                  [](const auto& submit) {
                    submit([]() -> ts::TokenStream { throw Stop("piece"); });
                    throw Stop("feed");
                  },
                  store, [](std::string_view) {});
            }),
            "feed");
}

// Passed on, the texts come while the feed is still at work.
TEST(OrderedRender, PassedOnTextsComeWhileTheFeedIsAtWork) {
  std::mutex mutex;
  std::condition_variable came;
  std::string out;
  bool first_came_in_time = false;
  TextStore store;
  render_in_order(
      [&](const auto& submit) {
        for (int i = 0; i < 4; ++i) {
          submit([i] { return ts::parse("fn f" + std::to_string(i) + "() {}"); });
        }
        std::unique_lock lock(mutex);
        first_came_in_time =
            came.wait_for(lock, std::chrono::seconds(30), [&] { return !out.empty(); });
      },
      store,
      [&](std::string_view text) {
        const std::lock_guard lock(mutex);
        out += text;
        came.notify_all();
      },
      {}, 0, true);
  EXPECT_TRUE(first_came_in_time);
  EXPECT_EQ(out, ts::render(ts::parse("fn f0() {} fn f1() {} fn f2() {} fn f3() {}")));
}

// A sink that fails (a write that runs out of memory, say) ends the call
// with its error, also where it is called on a worker while the feed waits
// for room to hand over more: nothing is left waiting.
TEST(OrderedRender, FailingSinkEndsTheCall) {
  for (const bool transient : {false, true}) {
    for (const std::size_t workers : {1, 4}) {
      int texts = 0;
      TextStore store;
      EXPECT_THROW(render_in_order(
                       [](const auto& submit) {
                         for (int i = 0; i < 200; ++i) {
                           submit([i] { return ts::parse("fn f" + std::to_string(i) + "() {}"); });
                         }
                       },
                       store,
                       [&](std::string_view) {
                         if (++texts == 3) throw std::runtime_error("sink");
                       },
                       {}, workers, transient),
                   std::runtime_error)
          << workers << " workers" << (transient ? ", passed on" : "");
      EXPECT_EQ(texts, 3);
    }
  }
}

}  // namespace
}  // namespace wlgen
