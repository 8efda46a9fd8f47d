// Where the text of an output is kept while it is made, and what receives it.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace wlgen {

// Room for the text of one output while it is made, shared by the threads
// that render it: a stretch of address space filled as the pieces are done,
// which the system backs only as it is written (in huge pages where it
// gives them), so that holding a large output costs few page faults. Texts
// that do not fit are kept on the heap.
class TextStore {
 public:
  static constexpr std::size_t kDefaultCapacity =
      sizeof(std::size_t) >= 8 ? std::size_t{1} << 34 : std::size_t{1} << 28;
  explicit TextStore(std::size_t capacity = kDefaultCapacity);
  ~TextStore();
  TextStore(const TextStore&) = delete;
  TextStore& operator=(const TextStore&) = delete;

  // A copy of `text` that lives as long as the store. Any thread.
  std::string_view keep(std::string_view text);

 private:
  char* base_ = nullptr;
  std::size_t capacity_ = 0;
  std::atomic<std::size_t> used_{0};
  std::mutex mutex_;
  std::deque<std::string> overflow_;
};

// Receives rendered text, piece by piece in order; the text lives as long
// as the call's TextStore (see RenderOptions::take_back for a sink that
// takes each piece at once).
using TextSink = std::function<void(std::string_view)>;

}  // namespace wlgen
