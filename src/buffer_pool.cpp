/*
 * Rounds a text's size up to choose a class, and a returned buffer's capacity down, so that a
 * spare can normally take the text without growing.
 */
#include "buffer_pool.h"

#include <algorithm>
#include <bit>

namespace wlgen {

std::string BufferPool::copy(std::string_view text) {
  std::string buffer;
  if (text.empty()) return buffer;
  {
    // The smallest class whose buffers all hold the text.
    std::vector<std::string>& fitting =
        spare_[std::min<std::size_t>(std::bit_width(text.size() - 1), kClasses - 1)];
    const std::lock_guard lock(mutex_);
    if (!fitting.empty()) {
      buffer = std::move(fitting.back());
      fitting.pop_back();
    }
  }
  if (buffer.capacity() < text.size()) buffer.reserve(std::bit_ceil(text.size()));
  buffer.assign(text);
  return buffer;
}

void BufferPool::give_back(std::string buffer) {
  if (buffer.capacity() == 0) return;
  buffer.clear();
  // Rounded down: capacity 100 has bit width 7, so it goes to class 6, which promises only 64
  // bytes.
  const std::size_t k = std::bit_width(buffer.capacity()) - 1;
  const std::lock_guard lock(mutex_);
  spare_[std::min(k, kClasses - 1)].push_back(std::move(buffer));
}

}  // namespace wlgen
