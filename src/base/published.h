// Published<T>: a shared_ptr that one writer replaces while any number of
// readers take copies, for the word store's current automaton.
//
// This is what std::atomic<std::shared_ptr<T>> does in libstdc++ 12: a
// one-bit spin lock held just long enough to copy or swap the pointer (a
// reference-count increment, a few nanoseconds), never across any real
// work. We keep our own because that implementation releases the lock bit
// with a relaxed store after a read, which leaves the reader's read of the
// pointer formally unordered with the next writer's swap — the thread
// sanitizer rightly reports it. Here every unlock is a release, so the
// usual lock reasoning holds and the sanitizer can check it.
//
// An old value is freed by whoever drops its last reference: the writer,
// or the last reader still holding it.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace valdorn::base {

template <typename T>
class Published {
 public:
  Published() = default;
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  std::shared_ptr<T> load() const {
    lock();
    std::shared_ptr<T> copy = value_;
    unlock();
    return copy;
  }

  // Publishes next and returns the value it replaces.
  std::shared_ptr<T> exchange(std::shared_ptr<T> next) {
    lock();
    value_.swap(next);
    unlock();
    return next;
  }

  void store(std::shared_ptr<T> next) { exchange(std::move(next)); }

 private:
  void lock() const {
    while (busy_.exchange(true, std::memory_order_acquire)) {
      while (busy_.load(std::memory_order_relaxed)) cpuRelax();
    }
  }
  void unlock() const { busy_.store(false, std::memory_order_release); }
  static void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  mutable std::atomic<bool> busy_{false};
  std::shared_ptr<T> value_;  // guarded by busy_
};

}  // namespace valdorn::base
