// Storage for match lists (detail::AllocateMatches and FreeMatches in
// automaton.h): large lists are mapped on their own and backed by
// transparent huge pages, small ones come from the ordinary heap.
#include "matcher/automaton.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

#include <cstddef>
#include <cstdint>
#include <new>

namespace valdorn::matcher {

namespace detail {

namespace {
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kMappedFrom = size_t(4) << 20;
}  // namespace

void* AllocateMatches(size_t bytes) {
#ifdef __linux__
  if (bytes >= kMappedFrom) {
    // Map one huge page more than needed and cut the range down to a
    // 2 MiB-aligned one: only aligned ranges can be backed by huge pages.
    const size_t length = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void* mapped = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = uintptr_t(mapped);
    const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    if (aligned > start) munmap(mapped, aligned - start);
    const uintptr_t tail = aligned + length;
    if (start + length + kHugePage > tail) munmap(reinterpret_cast<void*>(tail), start + length + kHugePage - tail);
    madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
  }
#endif
  return ::operator new(bytes);
}

void FreeMatches(void* p, size_t bytes) noexcept {
#ifdef __linux__
  if (bytes >= kMappedFrom) {
    munmap(p, (bytes + kHugePage - 1) & ~(kHugePage - 1));
    return;
  }
#endif
  ::operator delete(p);
}

}  // namespace detail

}  // namespace valdorn::matcher
