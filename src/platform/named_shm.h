// Named objects shared between processes of one user, in place of named file mappings and named
// mutexes: POSIX shared memory (mode 0600) and a robust process-shared mutex that lives in a
// shared-memory object of its own, so that a mutex and the map it guards are named apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qdx::platform {

// Every name is put behind this prefix, so that parallel test runs stay apart. The prefix may
// hold letters, digits, '.', '_' and '-' only; anything else is refused and the old one kept.
bool set_shared_name_prefix(std::string_view prefix);
std::string shared_name_prefix();
// The POSIX name of an object: "/" + prefix + name.
std::string shared_object_path(std::string_view name);
bool shared_object_unlink(std::string_view name);
// Removes every object whose name starts with the current prefix; does nothing while the prefix
// is empty, so that the product's own names are never swept.
void shared_objects_unlink_prefixed();

// A mapping of `size` bytes of a named object, created when missing. Objects of another user,
// or ones this code did not lay out, are refused.
class shared_mapping {
 public:
  // Null on failure.
  static std::unique_ptr<shared_mapping> open(std::string_view name, std::size_t size);
  ~shared_mapping();
  shared_mapping(const shared_mapping&) = delete;
  shared_mapping& operator=(const shared_mapping&) = delete;

  std::span<std::uint8_t> bytes() const { return {base_, size_}; }
  // Whether some process has zeroed the bytes once under the guarding mutex.
  bool prepared() const;
  void mark_prepared();

 private:
  shared_mapping(std::uint8_t* base, std::size_t size, std::size_t mapped);
  std::uint8_t* base_;
  std::size_t size_;
  std::size_t mapped_;
};

enum class mutex_wait { acquired, abandoned, timed_out, failed };

struct named_mutex_block;

// A re-entrant mutex shared between processes. A holder that ends (process or thread) while
// holding leaves it abandoned, and the next wait takes it over.
class named_mutex {
 public:
  // Null on failure.
  static std::unique_ptr<named_mutex> open(std::string_view name);
  ~named_mutex();
  named_mutex(const named_mutex&) = delete;
  named_mutex& operator=(const named_mutex&) = delete;

  mutex_wait lock(std::uint32_t timeout_ms);
  // Does nothing unless the calling thread holds the mutex.
  void unlock();

 private:
  explicit named_mutex(named_mutex_block* block);
  named_mutex_block* block_;
};

}  // namespace qdx::platform
