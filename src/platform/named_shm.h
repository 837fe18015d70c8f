// Named objects shared between processes of one user, in place of named file mappings and named
// mutexes: files (mode 0600, the user id in the name) and a robust process-shared mutex that
// lives in an object of its own, so that a mutex and the map it guards are named apart.
//
// The files lie in the user's runtime directory, /run/user/<uid>, where no other user can make
// a file first; without one, in /dev/shm, where another user can take a name before this user
// and so keep the object from this user (the observer hears of every such object).
//
// The design's named objects vanish with their last user. These files outlive their users, so
// every opener holds a shared lock (flock) on the object for as long as it has it open, and an
// opener that obtains the exclusive lock is the only user there is: it starts the object afresh,
// as if it had just been made. Entries of processes that died therefore go with them.
//
// A new object is laid out completely before it gets its name, so no opener ever sees one half
// made, whenever its creator dies.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qdx::platform {

// Every name is put behind this prefix, so that parallel test runs stay apart. The prefix may
// hold letters, digits, '.', '_' and '-' only, at most 100 of them; anything else is refused and
// the old one kept. The environment variable QDX_SHM_PREFIX gives the first prefix; an invalid
// one is reported on standard error and switches every named object off, so that a run meant
// to stay apart never falls back to the real names.
bool set_shared_name_prefix(std::string_view prefix);
std::string shared_name_prefix();
// False while the environment's prefix was refused (until a valid one is set).
bool shared_names_usable();
// The directory of the objects: /run/user/<uid> when it is a real directory of this user that
// no other user may write, else /dev/shm. Without a trailing '/'.
std::string shared_object_directory();
// Tests put the objects in a directory of their own; empty goes back to the rule above.
void set_shared_object_directory(std::string_view directory);
// The object's file: directory + "/" + prefix + name + "." + user id; empty while names are
// unusable.
std::string shared_object_file(std::string_view name);
bool shared_object_unlink(std::string_view name);
// Removes every object whose name starts with the current prefix; does nothing while the prefix
// is empty, so that the product's own names are never swept.
void shared_objects_unlink_prefixed();

// Told of every object that was not used because its name is held by something of another
// user (a file, a link); called on the opener's thread, any number of times.
using foreign_object_observer = void (*)(const std::string& file, std::uint32_t owner_uid);
void set_foreign_object_observer(foreign_object_observer observer);
// Tells the observer when what lies under the name (not followed) belongs to another user.
void note_foreign_holder(const std::string& file);

// A mapping of `size` bytes of a named object, created when missing. Objects of another user,
// or ones this code did not lay out, are refused; one of this user with a looser mode is made
// owner-only first.
class shared_mapping {
 public:
  // Null on failure. An opener that finds no other user zeroes the bytes. Waits at most
  // `wait_ms` for an opener that is zeroing them at that moment.
  static std::unique_ptr<shared_mapping> open(std::string_view name, std::size_t size,
                                              std::uint32_t wait_ms);
  ~shared_mapping();
  shared_mapping(const shared_mapping&) = delete;
  shared_mapping& operator=(const shared_mapping&) = delete;

  std::span<std::uint8_t> bytes() const { return {base_, size_}; }
  // Whether this opener was the only user and zeroed the bytes.
  bool fresh() const { return fresh_; }
  // A process that cuts the object shorter would make every touch of the lost pages fault
  // (SIGBUS). Call before touching the bytes: an object found shorter is grown back, its lost
  // bytes reading as zero; false when even that fails and the bytes must not be touched.
  bool intact() const;

 private:
  shared_mapping(int fd, std::uint8_t* base, std::size_t size, std::size_t mapped, bool fresh);
  int fd_;
  std::uint8_t* base_;
  std::size_t size_;
  std::size_t mapped_;
  bool fresh_;
};

enum class mutex_wait { acquired, abandoned, timed_out, failed };

struct named_mutex_block;

// A re-entrant mutex shared between processes. A holder that ends (process or thread) while
// holding leaves it abandoned, and the next wait takes it over; so does a wait that finds the
// mutex naming a thread that no longer exists.
class named_mutex {
 public:
  // Null on failure.
  static std::unique_ptr<named_mutex> open(std::string_view name);
  // Gives back the holds of the calling thread.
  ~named_mutex();
  named_mutex(const named_mutex&) = delete;
  named_mutex& operator=(const named_mutex&) = delete;

  mutex_wait lock(std::uint32_t timeout_ms);
  // Does nothing unless the calling thread holds the mutex through this object.
  void unlock();

 private:
  named_mutex(int fd, named_mutex_block* block);
  int fd_;
  named_mutex_block* block_;
  // This process's own holds through this object, so that nothing relies on the shared block
  // to say who holds it (a block another process zeroed unlocks "successfully" for ever).
  std::atomic<std::uint32_t> owner_{0};
  std::uint32_t depth_ = 0;
};

}  // namespace qdx::platform
