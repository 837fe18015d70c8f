#include "core/thread_objects.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/strkit.h"
#include "core/trace.h"
#include "platform/process.h"

namespace qdx {

namespace {

// Slots never move, so a number stays valid while other threads create objects.
constexpr std::size_t kMaxThreadObjects = 64;

struct thread_slot {
  std::atomic<std::recursive_mutex*> section{nullptr};
  std::atomic<std::int32_t> holds{0};
  // Owner and depth let release refuse a thread that does not hold the section; unlocking an
  // unheld mutex is undefined.
  std::atomic<std::uint32_t> owner{0};
  std::int32_t depth = 0;
};

struct registry_state {
  std::atomic<bool> enabled{false};
  std::atomic<std::int32_t> count{0};
  std::mutex create_lock;
  std::array<thread_slot, kMaxThreadObjects> slots;
};

registry_state& reg() {
  static registry_state r;
  return r;
}

thread_slot* slot_of(std::int32_t number) {
  registry_state& r = reg();
  if (!r.enabled || number < 0 || number >= r.count) return nullptr;
  return &r.slots[static_cast<std::size_t>(number)];
}

std::string thread_prefix() {
  return "[ThreadID=" + pad_left(std::to_string(platform::current_thread_id()), 6).str() + "]";
}

void trace_holds(const char* verb, std::int32_t number, const thread_slot& s) {
  trace_line("Thread " + thread_prefix() + " " + verb + " thread object #" +
             std::to_string(number) + " NumberHolds=" + std::to_string(s.holds.load()));
}

}  // namespace

std::int32_t create_thread_object() {
  registry_state& r = reg();
  std::lock_guard<std::mutex> g(r.create_lock);
  if (!r.enabled || r.count >= static_cast<std::int32_t>(kMaxThreadObjects)) return -1;
  std::int32_t number = r.count;
  thread_slot& s = r.slots[static_cast<std::size_t>(number)];
  s.section = new std::recursive_mutex;
  s.holds = 0;
  s.owner = 0;
  s.depth = 0;
  r.count = number + 1;
  return number;
}

void acquire_thread_object(std::int32_t number) {
  thread_slot* s = slot_of(number);
  if (!s) return;
  bool flagged = s->holds >= 1;
  if (flagged)
    trace_line("WARNING!!!!! Aquiring thread object #" + std::to_string(number) +
               " while already held by another thread!48329043252 : ");
  std::recursive_mutex* section = s->section;
  if (!section) return;
  if (flagged) trace_holds("Acquiring", number, *s);
  ++s->holds;
  section->lock();
  s->owner = platform::current_thread_id();
  ++s->depth;
  if (flagged) trace_holds("Acquired", number, *s);
}

void release_thread_object(std::int32_t number) {
  thread_slot* s = slot_of(number);
  if (!s) return;
  std::recursive_mutex* section = s->section;
  if (!section || s->owner != platform::current_thread_id()) return;
  bool flagged = s->holds >= 2;
  if (flagged)
    trace_line("WARNING!!!!! Releasing Thread object #" + std::to_string(number) +
               " with Pending Routine Waiting 48329043252 : ");
  std::int32_t h = s->holds;
  while (h > 0 && !s->holds.compare_exchange_weak(h, h - 1)) {
  }
  if (--s->depth == 0) s->owner = 0;
  section->unlock();
  if (flagged) trace_holds("Released", number, *s);
}

void free_thread_objects() {
  registry_state& r = reg();
  std::lock_guard<std::mutex> g(r.create_lock);
  r.enabled = false;
  for (std::int32_t i = 0; i < r.count; ++i) {
    thread_slot& s = r.slots[static_cast<std::size_t>(i)];
    std::recursive_mutex* section = s.section.exchange(nullptr);
    // A section still held cannot be destroyed safely; it is left to the process.
    if (section && s.holds == 0) delete section;
  }
  r.count = 0;
}

std::int32_t thread_object_holds(std::int32_t number) {
  thread_slot* s = slot_of(number);
  return s ? s->holds.load() : -1;
}

void thread_objects_init() {
  registry_state& r = reg();
  std::lock_guard<std::mutex> g(r.create_lock);
  r.count = 0;
  r.enabled = true;
}

void thread_objects_fini() {
  free_thread_objects();
}

}  // namespace qdx
