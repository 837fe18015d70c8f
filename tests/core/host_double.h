// A test host as a host debugger would be one: it owns raw byte images of the host callback
// record, the shared record and the device record, writes its callbacks at the records'
// offsets, keeps settings in a map and answers Hostwire exchanges through a function the test
// sets. The offsets are the 64-bit layout's, written out here rather than taken from the
// library's header, so a wrong header shows.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/host_record.h"
#include "qdxdsc/qdxdsc.h"

static_assert(sizeof(void*) == 8, "these tests check the 64-bit layout");

namespace host_double_offsets {
// Host callback record.
constexpr std::size_t kLogFn = 0;
constexpr std::size_t kValue4 = 8;
constexpr std::size_t kProfilePutFn = 16;
constexpr std::size_t kProfileGetFn = 24;
constexpr std::size_t kValue16 = 32;
constexpr std::size_t kConnectFn = 48;
constexpr std::size_t kValue28 = 56;
constexpr std::size_t kExchangeFn = 64;
constexpr std::size_t kSharedRecord = 112;
constexpr std::size_t kCallbackRecordSize = 120;
// Shared record.
constexpr std::size_t kMute = 0;
constexpr std::size_t kArchName = 1;
constexpr std::size_t kWord257 = 257;
constexpr std::size_t kWord261 = 261;
constexpr std::size_t kMenuFn = 265;
constexpr std::size_t kErrorFlag = 278;
constexpr std::size_t kDeviceRecord = 283;
constexpr std::size_t kGetCacheValid = 293;
constexpr std::size_t kSetCacheValid = 301;
constexpr std::size_t kGetCacheEnabled = 309;
constexpr std::size_t kSetCacheEnabled = 317;
constexpr std::size_t kArchCode = 325;
constexpr std::size_t kPowerCycleFn = 1198;
constexpr std::size_t kSharedRecordSize = 1206;
// Device record.
constexpr std::size_t kPartNumber = 8;
constexpr std::size_t kPcStart = 467;
constexpr std::size_t kRamCount = 469;
constexpr std::size_t kRamStart = 471;
constexpr std::size_t kRamEnd = 535;
constexpr std::size_t kDeviceRecordSize = 599;
}  // namespace host_double_offsets

// Thrown by the profile functions when a test asks them to fail.
struct host_profile_failure : std::runtime_error {
  host_profile_failure() : std::runtime_error("profile failure") {}
};

class host_double {
 public:
  using exchange_answer = std::function<void(const std::uint8_t* request, std::uint8_t* reply)>;

  // The shared record is filled with a pattern (the host's own fields aside), so a write at a
  // wrong place shows.
  static constexpr std::uint8_t kPattern = 0xA5;

  host_double() {
    current_ = this;
    shared.fill(kPattern);
    shared[host_double_offsets::kMute] = 0;
    // The host's own pointer slots start empty; tests fill the ones they need.
    put_shared(host_double_offsets::kMenuFn, static_cast<void*>(nullptr));
    put_shared(host_double_offsets::kDeviceRecord, static_cast<void*>(nullptr));
    put_shared(host_double_offsets::kPowerCycleFn, static_cast<void*>(nullptr));
    device.fill(0);
  }
  ~host_double() {
    qdx::clear_host_callbacks();
    current_ = nullptr;
  }
  host_double(const host_double&) = delete;
  host_double& operator=(const host_double&) = delete;

  // Writes the callbacks into the raw record and hands it to the library.
  void install(bool with_shared = true, bool with_link = true) {
    namespace o = host_double_offsets;
    record.fill(0);
    put(record, o::kLogFn, &log_fn);
    put(record, o::kProfilePutFn, &put_fn);
    put(record, o::kProfileGetFn, &get_fn);
    if (with_link) {
      put(record, o::kConnectFn, &connect_fn);
      put(record, o::kExchangeFn, &exchange_fn);
    }
    std::uint8_t* shared_ptr = with_shared ? shared.data() : nullptr;
    put(record, o::kSharedRecord, shared_ptr);
    qdx::set_host_callbacks(reinterpret_cast<const qdx_host_callback_record*>(record.data()));
  }

  void set_shared_byte(std::size_t offset, std::uint8_t value) { shared[offset] = value; }
  template <class T>
  void put_shared(std::size_t offset, const T& value) {
    put(shared, offset, value);
  }
  template <class T>
  T get_shared(std::size_t offset) const {
    T v{};
    std::memcpy(&v, shared.data() + offset, sizeof v);
    return v;
  }
  void attach_device() { put_shared(host_double_offsets::kDeviceRecord, device.data()); }

  template <std::size_t N, class T>
  static void put(std::array<std::uint8_t, N>& raw, std::size_t offset, const T& value) {
    std::memcpy(raw.data() + offset, &value, sizeof value);
  }

  // What reached the host.
  std::vector<std::string> log;
  std::map<std::pair<std::string, std::string>, std::string> profile;
  struct get_call {
    std::string section, key, buffer_in;
    std::int32_t size;
  };
  std::vector<get_call> get_calls;
  // Section and key of every put, in order.
  std::vector<std::pair<std::string, std::string>> put_order;
  std::vector<std::vector<std::uint8_t>> requests;

  // How the host behaves.
  bool fail_profile = false;
  bool link_up = true;
  // Writes this text (or leaves the buffer alone when unset) as the profile get's answer.
  std::optional<std::string> raw_get_answer;
  exchange_answer answer;

  std::array<std::uint8_t, host_double_offsets::kCallbackRecordSize> record{};
  std::array<std::uint8_t, host_double_offsets::kSharedRecordSize> shared{};
  std::array<std::uint8_t, host_double_offsets::kDeviceRecordSize> device{};

 private:
  static std::uint8_t log_fn(const char* line) {
    current_->log.emplace_back(line);
    return 1;
  }
  static void put_fn(const char* section, const char* key, const char* value) {
    if (current_->fail_profile) throw host_profile_failure();
    current_->profile[{section, key}] = value;
    current_->put_order.emplace_back(section, key);
  }
  static void get_fn(const char* section, const char* key, std::int32_t size, char* buffer) {
    host_double& h = *current_;
    h.get_calls.push_back({section, key, buffer, size});
    if (h.fail_profile) throw host_profile_failure();
    if (h.raw_get_answer) {
      std::memcpy(buffer, h.raw_get_answer->data(), h.raw_get_answer->size());
      return;
    }
    auto it = h.profile.find({section, key});
    if (it == h.profile.end()) return;  // the default stays, as a profile reader leaves it
    std::size_t n = std::min<std::size_t>(it->second.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(buffer, it->second.data(), n);
    buffer[n] = '\0';
  }
  static std::uint8_t connect_fn() { return current_->link_up ? 1 : 0; }
  static void exchange_fn(std::uint8_t* reply, const std::uint8_t* request) {
    host_double& h = *current_;
    h.requests.emplace_back(request, request + qdx::kHostwireBufferSize);
    if (h.answer) h.answer(request, reply);
  }

  static inline host_double* current_ = nullptr;
};

// A well-formed reply to a request, with the payload given; tests spoil it afterwards.
inline std::vector<std::uint8_t> hostwire_reply_for(const std::uint8_t* request,
                                                    const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> r = {0xBB, 0x66, 0x01};
  std::uint32_t length = static_cast<std::uint32_t>(23 + payload.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    r.push_back(static_cast<std::uint8_t>(length >> shift));
  for (int i = 7; i <= 10; ++i) r.push_back(static_cast<std::uint8_t>(~request[i]));
  r.resize(23, 0);
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

// An answer that replies with the payload given.
inline host_double::exchange_answer reply_with(std::vector<std::uint8_t> payload) {
  return [payload](const std::uint8_t* request, std::uint8_t* reply) {
    std::vector<std::uint8_t> r = hostwire_reply_for(request, payload);
    std::memcpy(reply, r.data(), r.size());
  };
}
