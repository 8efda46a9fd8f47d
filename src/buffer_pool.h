// Buffers for texts that live only until they are read, kept for the texts
// after them.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wlgen {

// Each text is copied into a buffer of about its size that comes back once
// the text has been read, so that after the first few texts the copies take
// no fresh memory. Buffers are sorted by size class: class k holds buffers
// of at least 2^k bytes. Any thread.
class BufferPool {
 public:
  // A buffer holding `text`: a spare one where one of its size class is
  // there, otherwise a new one of the class's size. Empty for an empty text.
  std::string copy(std::string_view text);

  // Keeps `buffer` (what it holds is dropped) for a later copy.
  void give_back(std::string buffer);

 private:
  static constexpr std::size_t kClasses = 48;

  std::mutex mutex_;
  std::vector<std::string> spare_[kClasses];
};

}  // namespace wlgen
