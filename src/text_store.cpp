#include "text_store.h"

#include <sys/mman.h>

#include <cstring>

namespace wlgen {

namespace {

// Memory of its own for `size` bytes, backed as it is written, in huge pages
// where the system gives them: far fewer faults to take, and pages to give
// back, than small pages from the heap. Null when there is none.
char* map_memory(std::size_t size, int flags) {
  void* region =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  if (region == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  ::madvise(region, size, MADV_HUGEPAGE);  // advice; nothing changes if refused
#endif
  return static_cast<char*>(region);
}

}  // namespace

TextStore::TextStore(std::size_t capacity) {
  // Address space only: pages are backed as they are written. Without it
  // every text goes to the heap.
  base_ = map_memory(capacity, MAP_NORESERVE);
  if (base_ != nullptr) capacity_ = capacity;
}

TextStore::~TextStore() {
  if (base_ != nullptr) ::munmap(base_, capacity_);
}

std::string_view TextStore::keep(std::string_view text) {
  if (text.empty()) return {};
  if (base_ != nullptr && used_.load(std::memory_order_relaxed) + text.size() <= capacity_) {
    const std::size_t at = used_.fetch_add(text.size(), std::memory_order_relaxed);
    if (at + text.size() <= capacity_) {
      std::memcpy(base_ + at, text.data(), text.size());
      return {base_ + at, text.size()};
    }
  }
  const std::lock_guard lock(mutex_);
  return overflow_.emplace_back(text);
}

}  // namespace wlgen
