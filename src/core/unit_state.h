// The holder of a unit's module state. It is constant-initialised and trivially destructible, so
// no C++ exit handler ever destroys the state: a host may exit without unloading the library, and
// the state must still be whole when the unit's fini runs. The unit's init creates the state and
// its fini releases it.
#pragma once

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
    release();
    state_ = new T(std::forward<Args>(args)...);
    return *state_;
  }

  // The state, made on first use for callers that may run before the unit's init.
  T& get() {
    if (state_ == nullptr) state_ = new T();
    return *state_;
  }

  void release() noexcept {
    delete state_;
    state_ = nullptr;
  }

  [[nodiscard]] bool exists() const noexcept { return state_ != nullptr; }
  T* operator->() { return &get(); }
  T& operator*() { return get(); }

 private:
  T* state_ = nullptr;
};

}  // namespace qdx
