#include "buffer_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wlgen {
namespace {

// A buffer given back serves a later text of its size class: the copy is
// always the text, and a buffer smaller than the text is never handed out.
TEST(BufferPool, GivesBackBuffersThatHoldTheText) {
  struct Case {
    std::size_t given_back;  // capacity of the buffer given back
    std::size_t text;        // size of the next text
    bool reused;
  } cases[] = {
      {64, 64, true},   {64, 33, true},     {64, 32, false},   // class 6 serves 33..64
      {64, 65, false},  {100, 64, true},    {100, 65, false},  // 100 is in class 6 too
      {128, 100, true}, {4096, 3000, true}, {4096, 5000, false},
  };
  for (const Case& c : cases) {
    BufferPool pool;
    std::string buffer;
    buffer.reserve(c.given_back);
    const char* const data = buffer.data();
    ASSERT_GE(buffer.capacity(), c.given_back);
    // The capacity the library gave may be more than asked for.
    if (buffer.capacity() >= 2 * c.given_back) continue;
    pool.give_back(std::move(buffer));
    const std::string text(c.text, 'x');
    const std::string copy = pool.copy(text);
    EXPECT_EQ(copy, text);
    EXPECT_EQ(copy.data() == data, c.reused) << c.given_back << " for " << c.text;
  }
}

// A new buffer is made for the whole of its size class, so that it serves
// every later text of that class.
TEST(BufferPool, NewBufferServesItsWholeClass) {
  BufferPool pool;
  EXPECT_TRUE(pool.copy("").empty());
  std::string first = pool.copy(std::string(33, 'a'));
  const char* const data = first.data();
  pool.give_back(std::move(first));
  const std::string second = pool.copy(std::string(64, 'b'));
  EXPECT_EQ(second, std::string(64, 'b'));
  EXPECT_EQ(second.data(), data);
}

// Buffers go round between threads, each copy holding its own text.
TEST(BufferPool, ManyThreads) {
  BufferPool pool;
  std::vector<std::thread> threads;
  std::vector<int> wrong(6, 0);
  for (std::size_t t = 0; t < wrong.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 2000; ++k) {
        const std::string text(1 + (k * 37 + t * 11) % 3000, static_cast<char>('a' + t));
        std::string copy = pool.copy(text);
        if (copy != text) ++wrong[t];
        pool.give_back(std::move(copy));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
}

}  // namespace
}  // namespace wlgen
