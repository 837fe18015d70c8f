// The holder of a unit's module state. It is constant-initialised and trivially destructible, so
// no C++ exit handler ever destroys the state: a host may exit without unloading the library, and
// the state must still be whole when the unit's fini runs. The unit's init creates the state and
// its fini releases it.
#pragma once

#include <atomic>
#include <type_traits>
#include <utility>

namespace qdx {

template <class T>
class unit_state {
 public:
  constexpr unit_state() noexcept = default;
  unit_state(const unit_state&) = delete;
  unit_state& operator=(const unit_state&) = delete;

  // A fresh state, replacing any earlier one.
  template <class... Args>
  T& create(Args&&... args) {
    T* fresh = new T(std::forward<Args>(args)...);
    delete state_.exchange(fresh, std::memory_order_acq_rel);
    return *fresh;
  }

  // The state, made on first use for callers that may run before the unit's init. Two threads
  // meeting at the first use get the same state.
  T& get() {
    T* p = state_.load(std::memory_order_acquire);
    if (p != nullptr) return *p;
    T* fresh = new T();
    if (state_.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
    return *p;
  }

  void release() noexcept { delete state_.exchange(nullptr, std::memory_order_acq_rel); }

  [[nodiscard]] bool exists() const noexcept {
    return state_.load(std::memory_order_acquire) != nullptr;
  }
  T* operator->() { return &get(); }
  T& operator*() { return get(); }

 private:
  std::atomic<T*> state_{nullptr};
};

static_assert(std::is_trivially_destructible_v<std::atomic<int*>>);

}  // namespace qdx
