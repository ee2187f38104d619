// Hazard pointers: how a thread tells the rest of the process "I am reading
// this object, do not free it", without a lock and without a shared counter.
//
// Every thread that reads a collector's word trie owns one hazard record, a
// cache line of its own holding one pointer. Before it touches the trie it
// publishes the trie's address there and checks that the trie is still the
// current one; when it is done it clears the record. A thread that has
// replaced a trie frees it only once no record holds its address.
//
// Cost on the reading side: one sequentially consistent store and one load
// per protected stretch (x86: an xchg on a line that stays in this core's
// cache), one plain store to clear. No reader ever waits for anything.
//
// Records are process-wide (one per live thread, shared by all collectors),
// handed out on a thread's first use and given back when the thread exits,
// for the next thread to reuse. They are never freed: their number is
// bounded by the most threads ever alive at once.
#pragma once

#include <atomic>

namespace valdorn::stats::internal {

struct alignas(64) HazardRecord {
  std::atomic<const void*> ptr{nullptr};
  std::atomic<bool> owned{false};
  HazardRecord* next = nullptr;  // set before the record is published, then fixed
};

// This thread's record.
HazardRecord& ThisThreadHazard();

// Whether any thread currently protects p.
bool IsHazard(const void* p);

// Protects the object that src points to for the life of the guard. One
// guard at a time per thread (the guards here never nest).
template <typename T>
class HazardGuard {
 public:
  explicit HazardGuard(const std::atomic<T*>& src) : rec_(ThisThreadHazard()) {
    T* p = src.load(std::memory_order_acquire);
    for (;;) {
      // Publish, then confirm that p is still current. Both are seq_cst: if
      // a replacer swaps src after our confirming load, its later scan of
      // the records is ordered after our store and sees p.
      rec_.ptr.store(p);
      T* again = src.load();
      if (again == p) break;
      p = again;
    }
    p_ = p;
  }
  ~HazardGuard() { rec_.ptr.store(nullptr, std::memory_order_release); }
  HazardGuard(const HazardGuard&) = delete;
  HazardGuard& operator=(const HazardGuard&) = delete;

  T* get() const { return p_; }
  T* operator->() const { return p_; }

 private:
  HazardRecord& rec_;
  T* p_;
};

}  // namespace valdorn::stats::internal
