#include "text_store.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wlgen {
namespace {

// What the store keeps stays as it was given, from any thread, also once
// its region is full (the rest then goes to the heap).
TEST(TextStore, KeepsCopiesFromManyThreadsAndWhenFull) {
  for (const std::size_t capacity : {TextStore::kDefaultCapacity, std::size_t{1000}}) {
    TextStore store(capacity);
    std::vector<std::vector<std::string_view>> kept(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kept.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < 500; ++k) {
          const std::string text =
              std::to_string(t) + ":" + std::to_string(k) + std::string(k % 7, 'x');
          kept[t].push_back(store.keep(text));
        }
      });
    }
    for (std::thread& th : threads) th.join();
    for (std::size_t t = 0; t < kept.size(); ++t) {
      for (int k = 0; k < 500; ++k) {
        ASSERT_EQ(kept[t][k], std::to_string(t) + ":" + std::to_string(k) + std::string(k % 7, 'x'))
            << capacity;
      }
    }
    EXPECT_TRUE(store.keep("").empty());
  }
}
}  // namespace
}  // namespace wlgen
