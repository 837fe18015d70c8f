#include "platform/named_shm.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/entropy.h"
#include "platform/process.h"

namespace qdx::platform {

struct named_mutex_block {
  std::atomic<std::uint32_t> state;
  pthread_mutex_t mutex;
};

namespace {

// After the user's bytes: marks the object as laid out by this code.
struct shared_mapping_trailer {
  std::atomic<std::uint32_t> magic;
};

constexpr mode_t kOwnerOnly = 0600;
constexpr mode_t kGroupAndOthers = 0077;
constexpr std::size_t kMaxPrefixLength = 100;
constexpr std::size_t kMaxNameLength = 100;
constexpr int kOpenAttempts = 5;
constexpr std::string_view kShmDirectory = "/dev/shm";
constexpr std::string_view kRuntimeDirectoryBase = "/run/user/";
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
constexpr std::size_t kMaxDirectoryLength = 4096;
constexpr const char* kPrefixVariable = "QDX_SHM_PREFIX";
// An opener that finds the exclusive lock taken waits this long between tries.
constexpr auto kUserLockPoll = std::chrono::milliseconds(1);

// Words that mark an object as laid out by this code; zero is a fresh, kernel-zeroed object.
constexpr std::uint32_t kTrailerMagic = 0x5144'5853;
constexpr std::uint32_t kMutexReady = 0x5144'5832;

static_assert(std::atomic<std::uint32_t>::is_always_lock_free,
              "the words live in memory shared between processes");

// Plain storage, so that nothing is built at load or destroyed at exit; the environment is
// read at the first use.
struct prefix_state {
  std::mutex lock;
  bool loaded = false;
  bool refused = false;
  std::size_t length = 0;
  std::array<char, kMaxPrefixLength> text{};
  // A test's directory in place of the rule; empty for the rule.
  std::size_t directory_length = 0;
  std::array<char, kMaxDirectoryLength> directory{};
};

constinit prefix_state prefix_st;
constinit std::atomic<foreign_object_observer> observer{nullptr};

bool name_chars_ok(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool prefix_ok(std::string_view prefix) {
  return prefix.size() <= kMaxPrefixLength && name_chars_ok(prefix);
}

void store_prefix(std::string_view prefix) {
  prefix_st.length = prefix.size();
  std::memcpy(prefix_st.text.data(), prefix.data(), prefix.size());
  prefix_st.refused = false;
  prefix_st.loaded = true;
}

// With the lock held.
void load_prefix_from_environment() {
  if (prefix_st.loaded) return;
  prefix_st.loaded = true;
  const char* from_environment = std::getenv(kPrefixVariable);
  if (!from_environment) return;
  std::string_view text(from_environment);
  if (prefix_ok(text)) {
    store_prefix(text);
    return;
  }
  prefix_st.refused = true;
  std::fprintf(stderr,
               "qdxdsc: %s is refused (at most 100 letters, digits, '.', '_' or '-'); no "
               "cross-process object is used\n",
               kPrefixVariable);
}

// The prefix, or nothing while names are unusable.
bool current_prefix(std::string& out) {
  std::lock_guard<std::mutex> hold(prefix_st.lock);
  load_prefix_from_environment();
  if (prefix_st.refused) return false;
  out.assign(prefix_st.text.data(), prefix_st.length);
  return true;
}

// The object's file name within /dev/shm; empty while names are unusable or the name is bad.
std::string object_name(std::string_view name) {
  std::string prefix;
  if (!current_prefix(prefix)) return {};
  if (name.empty() || name.size() > kMaxNameLength || !name_chars_ok(name)) return {};
  // The user id keeps every user's objects apart in a directory all users share.
  return prefix + std::string(name) + "." + std::to_string(::geteuid());
}

// Only root and this user can make files in it: nobody can take a name there first.
bool private_runtime_directory(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & kWritableByOthers) == 0;
}

std::string in_object_directory(std::string_view file_name) {
  return shared_object_directory() + "/" + std::string(file_name);
}

class fd_guard {
 public:
  explicit fd_guard(int fd) : fd_(fd) {}
  ~fd_guard() {
    if (fd_ >= 0) ::close(fd_);
  }
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

class mapping_guard {
 public:
  mapping_guard(int fd, std::size_t length) : length_(length) {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }
  ~mapping_guard() {
    if (base_) ::munmap(base_, length_);
  }
  mapping_guard(const mapping_guard&) = delete;
  mapping_guard& operator=(const mapping_guard&) = delete;
  std::uint8_t* get() const { return base_; }
  std::uint8_t* release() {
    std::uint8_t* p = base_;
    base_ = nullptr;
    return p;
  }

 private:
  std::uint8_t* base_;
  std::size_t length_;
};

// Lays out a new object's bytes through a mapping of it; false when it cannot.
using layout_fn = std::function<bool(std::uint8_t* bytes)>;

bool lay_out(int fd, std::size_t total, const layout_fn& layout) {
  if (::fchmod(fd, kOwnerOnly) != 0 || ::ftruncate(fd, static_cast<off_t>(total)) != 0)
    return false;
  mapping_guard map(fd, total);
  return map.get() && layout(map.get());
}

// Makes the object under a name nobody opens, lays it out and links it into place, so that it
// appears whole or not at all. -1 when another process linked its own first (EEXIST in errno)
// or on failure.
int create_object(const std::string& file, std::size_t total, const layout_fn& layout) {
  std::string dir = file.substr(0, file.rfind('/'));
  // An unnamed file leaves nothing behind when its creator dies before the link; linking it
  // goes through /proc.
  bool unnamed = ::access("/proc/self/fd", F_OK) == 0;
  fd_guard fd(unnamed ? ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kOwnerOnly) : -1);
  std::string temporary;
  if (fd.get() < 0) {
    std::array<std::uint8_t, 8> draw{};
    std::uint64_t token = 0;
    if (random_bytes(draw)) std::memcpy(&token, draw.data(), sizeof token);
    temporary = file + ".new" + std::to_string(process_id()) + "-" + std::to_string(token);
    fd.reset(::open(temporary.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC,
                    kOwnerOnly));
    if (fd.get() < 0) return -1;
  }
  // The creator is a user from the start: a later opener must not take it for an unused one.
  if (!lay_out(fd.get(), total, layout) || ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (!temporary.empty()) ::unlink(temporary.c_str());
    return -1;
  }
  int linked = -1;
  if (temporary.empty()) {
    std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, file.c_str(), AT_SYMLINK_FOLLOW);
  } else {
    linked = ::link(temporary.c_str(), file.c_str());
    int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
  }
  return linked == 0 ? fd.release() : -1;
}

// Takes the object's shared user lock. Exclusive first: when that succeeds nobody else has the
// object open, and the caller starts it afresh before the lock becomes a shared one. Sets
// `only_user` accordingly; false when the lock was not had within the wait.
bool take_user_lock(int fd, std::uint32_t wait_ms, bool& only_user,
                    const std::function<bool()>& start_afresh) {
  only_user = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (only_user && !start_afresh()) return false;
  // Converting gives the lock up for a moment; another opener may then start the object afresh
  // once more, which it finishes before this one gets its shared lock back.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(kUserLockPoll);
  }
  return true;
}

// Opens the object, creating it laid out when missing, and checks it: a regular file of this
// user (a looser mode is narrowed to owner-only), at least `total` bytes (grown when shorter).
// -1 on failure.
int open_object(std::string_view name, std::size_t total, const layout_fn& layout) {
  std::string file_name = object_name(name);
  if (file_name.empty()) return -1;
  std::string file = in_object_directory(file_name);
  fd_guard fd(-1);
  for (int attempt = 0; attempt < kOpenAttempts && fd.get() < 0; ++attempt) {
    fd.reset(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) break;
    if (errno != ENOENT) {
      // Refused (another user's file of mode 0600) or a link in the object's place.
      note_foreign_holder(file);
      return -1;
    }
    int created = create_object(file, total, layout);
    if (created >= 0) return created;
    // EEXIST: another process linked its object first; open that one.
    if (errno != EEXIST) return -1;
  }
  if (fd.get() < 0) return -1;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return -1;
  if (info.st_uid != ::geteuid()) {
    if (foreign_object_observer tell = observer.load()) tell(file, info.st_uid);
    return -1;
  }
  if (!S_ISREG(info.st_mode)) return -1;
  if ((info.st_mode & kGroupAndOthers) != 0 && ::fchmod(fd.get(), kOwnerOnly) != 0) return -1;
  if (static_cast<std::uint64_t>(info.st_size) < total &&
      ::ftruncate(fd.get(), static_cast<off_t>(total)) != 0)
    return -1;
  return fd.release();
}

std::size_t trailer_offset(std::size_t size) {
  constexpr std::size_t align = alignof(shared_mapping_trailer);
  return (size + align - 1) / align * align;
}

shared_mapping_trailer* trailer_of(std::uint8_t* base, std::size_t size) {
  return reinterpret_cast<shared_mapping_trailer*>(base + trailer_offset(size));
}

bool setup_mutex(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  // Re-entrant and left abandoned by a holder that ends, as the named mutexes of the design are.
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
            pthread_mutex_init(m, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

bool lay_out_mutex(std::uint8_t* bytes) {
  auto* block = reinterpret_cast<named_mutex_block*>(bytes);
  if (!setup_mutex(&block->mutex)) return false;
  block->state.store(kMutexReady, std::memory_order_release);
  return true;
}

bool thread_exists(std::uint32_t tid) {
  // Without /proc nothing can be told about other threads; they count as alive then.
  if (::access("/proc/self", F_OK) != 0) return true;
  return ::access(("/proc/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// A holder whose end the kernel could not record (the mutex was gone from its list of held
// robust mutexes, say because it unmapped the block while holding) leaves the mutex naming a
// thread that does not exist, and every wait would time out for good. The word of a robust
// mutex is the kernel's: the owner's thread id, a waiters bit and an owner-died bit. Marking it
// as the kernel marks a holder's death makes the next lock take it over as abandoned.
bool mark_dead_owner(pthread_mutex_t* m) {
#if defined(__GLIBC__)
  auto* word = reinterpret_cast<std::atomic<int>*>(&m->__data.__lock);
  static_assert(sizeof(std::atomic<int>) == sizeof(m->__data.__lock));
  int seen = word->load();
  auto owner = static_cast<std::uint32_t>(seen) & FUTEX_TID_MASK;
  if (owner == 0 || (seen & FUTEX_OWNER_DIED) != 0 || thread_exists(owner)) return false;
  int died = (seen & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
  if (!word->compare_exchange_strong(seen, died)) return false;
  ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  return true;
#else
  (void)m;
  return false;
#endif
}

timespec clock_after(clockid_t clock, std::int64_t wait_ns) {
  timespec at{};
  ::clock_gettime(clock, &at);
  std::int64_t ns = at.tv_nsec + wait_ns % 1'000'000'000;
  at.tv_sec += static_cast<time_t>(wait_ns / 1'000'000'000 + ns / 1'000'000'000);
  at.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return at;
}

// Waits for the mutex until the deadline on the monotonic clock. GCC 12's and clang 14's
// ThreadSanitizer do not know pthread_mutex_clocklock; the sanitizer build waits on the real
// time clock instead, again for what is left whenever a clock change cut a wait short.
int timed_lock(pthread_mutex_t* m, std::uint32_t timeout_ms) {
  const std::int64_t wait_ns = static_cast<std::int64_t>(timeout_ms) * 1'000'000;
#if defined(QDX_MUTEX_TIMEDLOCK)
  auto monotonic_ns = [] {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  };
  const std::int64_t until = monotonic_ns() + wait_ns;
  std::int64_t left = wait_ns;
  for (;;) {
    const timespec deadline = clock_after(CLOCK_REALTIME, left);
    const int rc = ::pthread_mutex_timedlock(m, &deadline);
    left = until - monotonic_ns();
    if (rc != ETIMEDOUT || left <= 0) return rc;
  }
#else
  const timespec deadline = clock_after(CLOCK_MONOTONIC, wait_ns);
  return ::pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
#endif
}

}  // namespace

bool set_shared_name_prefix(std::string_view prefix) {
  if (!prefix_ok(prefix)) return false;
  std::lock_guard<std::mutex> hold(prefix_st.lock);
  store_prefix(prefix);
  return true;
}

std::string shared_name_prefix() {
  std::string prefix;
  current_prefix(prefix);
  return prefix;
}

bool shared_names_usable() {
  std::string prefix;
  return current_prefix(prefix);
}

std::string shared_object_directory() {
  {
    std::lock_guard<std::mutex> hold(prefix_st.lock);
    if (prefix_st.directory_length != 0)
      return std::string(prefix_st.directory.data(), prefix_st.directory_length);
  }
  std::string runtime = std::string(kRuntimeDirectoryBase) + std::to_string(::geteuid());
  return private_runtime_directory(runtime) ? runtime : std::string(kShmDirectory);
}

void set_shared_object_directory(std::string_view directory) {
  while (directory.size() > 1 && directory.back() == '/') directory.remove_suffix(1);
  if (directory.size() > kMaxDirectoryLength) return;
  std::lock_guard<std::mutex> hold(prefix_st.lock);
  std::memcpy(prefix_st.directory.data(), directory.data(), directory.size());
  prefix_st.directory_length = directory.size();
}

std::string shared_object_file(std::string_view name) {
  std::string file_name = object_name(name);
  return file_name.empty() ? std::string() : in_object_directory(file_name);
}

void set_foreign_object_observer(foreign_object_observer tell) {
  observer.store(tell);
}

void note_foreign_holder(const std::string& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || info.st_uid == ::geteuid()) return;
  if (foreign_object_observer tell = observer.load()) tell(file, info.st_uid);
}

bool shared_object_unlink(std::string_view name) {
  std::string file = shared_object_file(name);
  return !file.empty() && ::unlink(file.c_str()) == 0;
}

void shared_objects_unlink_prefixed() {
  std::string prefix;
  if (!current_prefix(prefix) || prefix.empty()) return;
  std::string dir_name = shared_object_directory();
  DIR* dir = ::opendir(dir_name.c_str());
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view entry_name(entry->d_name);
    if (entry_name.starts_with(prefix))
      ::unlink((dir_name + "/" + std::string(entry_name)).c_str());
  }
  ::closedir(dir);
}

// --- shared_mapping ---

std::unique_ptr<shared_mapping> shared_mapping::open(std::string_view name, std::size_t size,
                                                     std::uint32_t wait_ms) {
  if (size == 0) return nullptr;
  std::size_t mapped = trailer_offset(size) + sizeof(shared_mapping_trailer);
  fd_guard fd(open_object(name, mapped, [&](std::uint8_t* bytes) {
    trailer_of(bytes, size)->magic.store(kTrailerMagic);
    return true;
  }));
  if (fd.get() < 0) return nullptr;
  mapping_guard map(fd.get(), mapped);
  if (!map.get()) return nullptr;
  shared_mapping_trailer* trailer = trailer_of(map.get(), size);
  // An object of the right name whose trailer holds something else was not made by this code.
  std::uint32_t magic = 0;
  if (!trailer->magic.compare_exchange_strong(magic, kTrailerMagic) && magic != kTrailerMagic)
    return nullptr;
  bool only_user = false;
  bool locked = take_user_lock(fd.get(), wait_ms, only_user, [&] {
    // Nobody else has it open: whatever the bytes hold was left by processes that have ended.
    std::memset(map.get(), 0, size);
    return true;
  });
  if (!locked) return nullptr;
  return std::unique_ptr<shared_mapping>(
      new shared_mapping(fd.release(), map.release(), size, mapped, only_user));
}

shared_mapping::shared_mapping(int fd, std::uint8_t* base, std::size_t size, std::size_t mapped,
                               bool fresh)
    : fd_(fd), base_(base), size_(size), mapped_(mapped), fresh_(fresh) {}

shared_mapping::~shared_mapping() {
  ::munmap(base_, mapped_);
  // Closing gives up this opener's user lock.
  ::close(fd_);
}

bool shared_mapping::intact() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return false;
  if (static_cast<std::uint64_t>(info.st_size) >= mapped_) return true;
  return ::ftruncate(fd_, static_cast<off_t>(mapped_)) == 0;
}

// --- named_mutex ---

std::unique_ptr<named_mutex> named_mutex::open(std::string_view name) {
  constexpr std::size_t size = sizeof(named_mutex_block);
  fd_guard fd(open_object(name, size, lay_out_mutex));
  if (fd.get() < 0) return nullptr;
  mapping_guard map(fd.get(), size);
  if (!map.get()) return nullptr;
  auto* block = reinterpret_cast<named_mutex_block*>(map.get());
  bool only_user = false;
  constexpr std::uint32_t kMutexUserWaitMs = 1000;
  // The only user makes the mutex new, whatever a process before it left there (a zeroed
  // block, a holder that vanished).
  bool locked = take_user_lock(fd.get(), kMutexUserWaitMs, only_user,
                               [&] { return lay_out_mutex(map.get()); });
  if (!locked || block->state.load(std::memory_order_acquire) != kMutexReady) return nullptr;
  return std::unique_ptr<named_mutex>(
      new named_mutex(fd.release(), reinterpret_cast<named_mutex_block*>(map.release())));
}

named_mutex::named_mutex(int fd, named_mutex_block* block) : fd_(fd), block_(block) {}

named_mutex::~named_mutex() {
  std::uint32_t me = current_thread_id();
  if (owner_.load() == me) {
    while (depth_ > 0) unlock();
  } else if (owner_.load() != 0) {
    // Another thread of this process still holds it: its list of held robust mutexes points
    // into the block, which must stay mapped. Only the user lock goes.
    ::close(fd_);
    return;
  }
  ::munmap(block_, sizeof(named_mutex_block));
  ::close(fd_);
}

mutex_wait named_mutex::lock(std::uint32_t timeout_ms) {
  pthread_mutex_t* m = &block_->mutex;
  int rc = ::pthread_mutex_trylock(m);
  if (rc == EBUSY) {
    mark_dead_owner(m);
    rc = timed_lock(m, timeout_ms);
    // The holder may have gone while this thread waited.
    if (rc == ETIMEDOUT && mark_dead_owner(m)) rc = timed_lock(m, 0);
  }
  mutex_wait result = mutex_wait::failed;
  switch (rc) {
    case 0:
      result = mutex_wait::acquired;
      break;
    case EOWNERDEAD:
      // The holder ended while holding; whatever it guarded is now ours to put right.
      if (::pthread_mutex_consistent(m) == 0) {
        result = mutex_wait::abandoned;
        break;
      }
      ::pthread_mutex_unlock(m);
      return mutex_wait::failed;
    case ETIMEDOUT:
      return mutex_wait::timed_out;
    default:
      return mutex_wait::failed;
  }
  std::uint32_t me = current_thread_id();
  if (owner_.load() == me) {
    ++depth_;
  } else {
    owner_.store(me);
    depth_ = 1;
  }
  return result;
}

void named_mutex::unlock() {
  if (owner_.load() != current_thread_id() || depth_ == 0) return;
  if (--depth_ == 0) owner_.store(0);
  ::pthread_mutex_unlock(&block_->mutex);
}

}  // namespace qdx::platform
