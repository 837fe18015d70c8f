#include "platform/named_shm.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

namespace qdx::platform {

struct named_mutex_block {
  std::atomic<std::uint32_t> state;
  pthread_mutex_t mutex;
};

namespace {

// After the user's bytes: marks the object as laid out by this code, and as zeroed once.
struct shared_mapping_trailer {
  std::atomic<std::uint32_t> magic;
  std::atomic<std::uint32_t> prepared;
};

constexpr mode_t kOwnerOnly = 0600;
constexpr std::size_t kMaxPrefixLength = 100;
constexpr std::size_t kMaxNameLength = 100;
constexpr int kOpenAttempts = 5;
constexpr const char* kShmDirectory = "/dev/shm";
constexpr const char* kPrefixVariable = "QDX_SHM_PREFIX";

// Words that mark an object as laid out by this code; zero is a fresh, kernel-zeroed object.
constexpr std::uint32_t kTrailerMagic = 0x5144'5853;
constexpr std::uint32_t kMutexInitializing = 0x5144'5831;
constexpr std::uint32_t kMutexReady = 0x5144'5832;
// The creator fills the mutex in microseconds; a block stuck longer lost its creator.
constexpr auto kMutexSetupWait = std::chrono::milliseconds(500);

static_assert(std::atomic<std::uint32_t>::is_always_lock_free,
              "the words live in memory shared between processes");

bool name_chars_ok(std::string_view text);

struct prefix_state {
  prefix_state() {
    // Lets runs that share a machine (parallel test jobs) keep their objects apart.
    if (const char* from_environment = std::getenv(kPrefixVariable)) {
      std::string_view text(from_environment);
      if (text.size() <= kMaxPrefixLength && name_chars_ok(text)) prefix.assign(text);
    }
  }
  std::mutex lock;
  std::string prefix;
};

prefix_state& prefix_st() {
  static prefix_state s;
  return s;
}

bool name_chars_ok(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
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

 private:
  int fd_;
};

// Opens the object, creating it with owner-only access when missing, and makes sure it holds at
// least `total` bytes. It is grown, never shrunk: a shorter object would fault a mapping that
// another process already made. -1 on failure.
int open_object(std::string_view name, std::size_t total, bool& created) {
  created = false;
  if (name.empty() || name.size() > kMaxNameLength || !name_chars_ok(name)) return -1;
  std::string path = shared_object_path(name);
  int fd = -1;
  for (int attempt = 0; attempt < kOpenAttempts && fd < 0; ++attempt) {
    fd = ::shm_open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, kOwnerOnly);
    if (fd >= 0) {
      created = true;
      // The umask may have narrowed the mode; the object is meant for this user, read and write.
      ::fchmod(fd, kOwnerOnly);
      break;
    }
    if (errno != EEXIST) return -1;
    fd = ::shm_open(path.c_str(), O_RDWR, 0);
    // ENOENT: it was removed between the two calls; try creating again.
    if (fd < 0 && errno != ENOENT) return -1;
  }
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  if (static_cast<std::uint64_t>(info.st_size) < total &&
      ::ftruncate(fd, static_cast<off_t>(total)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void* map_object(int fd, std::size_t length) {
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

std::size_t trailer_offset(std::size_t size) {
  constexpr std::size_t align = alignof(shared_mapping_trailer);
  return (size + align - 1) / align * align;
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

// Exactly one opener fills in a fresh block; the others wait until it is ready.
bool mutex_block_ready(named_mutex_block* block) {
  auto give_up = std::chrono::steady_clock::now() + kMutexSetupWait;
  for (;;) {
    std::uint32_t state = block->state.load(std::memory_order_acquire);
    if (state == kMutexReady) return true;
    if (state == 0) {
      if (!block->state.compare_exchange_strong(state, kMutexInitializing)) continue;
      if (!setup_mutex(&block->mutex)) {
        block->state.store(0, std::memory_order_release);
        return false;
      }
      block->state.store(kMutexReady, std::memory_order_release);
      return true;
    }
    if (state != kMutexInitializing) return false;
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

bool set_shared_name_prefix(std::string_view prefix) {
  if (prefix.size() > kMaxPrefixLength || !name_chars_ok(prefix)) return false;
  std::lock_guard<std::mutex> hold(prefix_st().lock);
  prefix_st().prefix.assign(prefix);
  return true;
}

std::string shared_name_prefix() {
  std::lock_guard<std::mutex> hold(prefix_st().lock);
  return prefix_st().prefix;
}

std::string shared_object_path(std::string_view name) {
  std::string path = "/" + shared_name_prefix();
  path += name;
  return path;
}

bool shared_object_unlink(std::string_view name) {
  return ::shm_unlink(shared_object_path(name).c_str()) == 0;
}

void shared_objects_unlink_prefixed() {
  std::string prefix = shared_name_prefix();
  if (prefix.empty()) return;
  DIR* dir = ::opendir(kShmDirectory);
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view entry_name(entry->d_name);
    if (entry_name.starts_with(prefix)) ::shm_unlink(("/" + std::string(entry_name)).c_str());
  }
  ::closedir(dir);
}

// --- shared_mapping ---

std::unique_ptr<shared_mapping> shared_mapping::open(std::string_view name, std::size_t size) {
  if (size == 0) return nullptr;
  std::size_t mapped = trailer_offset(size) + sizeof(shared_mapping_trailer);
  bool created = false;
  fd_guard fd(open_object(name, mapped, created));
  if (fd.get() < 0) return nullptr;
  auto* base = static_cast<std::uint8_t*>(map_object(fd.get(), mapped));
  if (!base) return nullptr;
  auto* trailer = reinterpret_cast<shared_mapping_trailer*>(base + trailer_offset(size));
  std::uint32_t magic = 0;
  if (!trailer->magic.compare_exchange_strong(magic, kTrailerMagic) && magic != kTrailerMagic) {
    ::munmap(base, mapped);
    return nullptr;
  }
  return std::unique_ptr<shared_mapping>(new shared_mapping(base, size, mapped));
}

shared_mapping::shared_mapping(std::uint8_t* base, std::size_t size, std::size_t mapped)
    : base_(base), size_(size), mapped_(mapped) {}

shared_mapping::~shared_mapping() {
  ::munmap(base_, mapped_);
}

bool shared_mapping::prepared() const {
  auto* trailer = reinterpret_cast<shared_mapping_trailer*>(base_ + trailer_offset(size_));
  return trailer->prepared.load(std::memory_order_acquire) != 0;
}

void shared_mapping::mark_prepared() {
  auto* trailer = reinterpret_cast<shared_mapping_trailer*>(base_ + trailer_offset(size_));
  trailer->prepared.store(1, std::memory_order_release);
}

// --- named_mutex ---

std::unique_ptr<named_mutex> named_mutex::open(std::string_view name) {
  bool created = false;
  fd_guard fd(open_object(name, sizeof(named_mutex_block), created));
  if (fd.get() < 0) return nullptr;
  auto* block = static_cast<named_mutex_block*>(map_object(fd.get(), sizeof(named_mutex_block)));
  if (!block) return nullptr;
  if (!mutex_block_ready(block)) {
    ::munmap(block, sizeof(named_mutex_block));
    return nullptr;
  }
  return std::unique_ptr<named_mutex>(new named_mutex(block));
}

named_mutex::named_mutex(named_mutex_block* block) : block_(block) {}

named_mutex::~named_mutex() {
  // A robust mutex unmapped while held would leave the thread's list of held robust mutexes
  // pointing into freed memory; give back every hold of this thread first.
  while (::pthread_mutex_unlock(&block_->mutex) == 0) {
  }
  ::munmap(block_, sizeof(named_mutex_block));
}

mutex_wait named_mutex::lock(std::uint32_t timeout_ms) {
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000);
  deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1'000'000L;
  if (deadline.tv_nsec >= 1'000'000'000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000L;
  }
  int rc = ::pthread_mutex_clocklock(&block_->mutex, CLOCK_MONOTONIC, &deadline);
  switch (rc) {
    case 0:
      return mutex_wait::acquired;
    case EOWNERDEAD:
      // The holder ended while holding; whatever it guarded is now ours to put right.
      if (::pthread_mutex_consistent(&block_->mutex) == 0) return mutex_wait::abandoned;
      ::pthread_mutex_unlock(&block_->mutex);
      return mutex_wait::failed;
    case ETIMEDOUT:
      return mutex_wait::timed_out;
    default:
      return mutex_wait::failed;
  }
}

void named_mutex::unlock() {
  ::pthread_mutex_unlock(&block_->mutex);
}

}  // namespace qdx::platform
