// The process-wide list of hazard records and the per-thread handle on one.
#include "stats/hazard.h"

namespace valdorn::stats::internal {
namespace {

// Head of the record list. Records are only ever pushed, never unlinked.
std::atomic<HazardRecord*> g_records{nullptr};

HazardRecord* AcquireRecord() {
  for (HazardRecord* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    if (!r->owned.load(std::memory_order_relaxed) &&
        !r->owned.exchange(true, std::memory_order_acquire)) {
      return r;
    }
  }
  auto* r = new HazardRecord;
  r->owned.store(true, std::memory_order_relaxed);
  HazardRecord* head = g_records.load(std::memory_order_relaxed);
  do {
    r->next = head;
  } while (!g_records.compare_exchange_weak(head, r, std::memory_order_release,
                                            std::memory_order_relaxed));
  return r;
}

// Gives the record back when its thread exits.
struct ThreadHandle {
  HazardRecord* rec = AcquireRecord();
  ~ThreadHandle() {
    rec->ptr.store(nullptr, std::memory_order_release);
    rec->owned.store(false, std::memory_order_release);
  }
};

}  // namespace

HazardRecord& ThisThreadHazard() {
  thread_local ThreadHandle handle;
  return *handle.rec;
}

bool IsHazard(const void* p) {
  for (HazardRecord* r = g_records.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    if (r->ptr.load() == p) return true;
  }
  return false;
}

}  // namespace valdorn::stats::internal
