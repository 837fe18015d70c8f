// The simulated FTDI library: USB pods behind FTDI USB-to-serial chips, each driving a simulated
// chip. The FTDI chip is a transparent byte pipe: what the host writes reaches the pod's frame
// parser, the pod's answer waits in the chip's receive buffer until the host reads it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chip/chip.h"
#include "ftdi_library/sim_ftdi_control.h"
#include "link/ftdi_api.h"
#include "pod/pod.h"

#define QDX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace qdx::ftdi_api;

// What a babbling pod repeats.
constexpr std::uint8_t kBabbleByte = 0x5A;
// The FTDI chip's EEPROM user area, erased.
constexpr std::size_t kUserAreaBytes = 64;
constexpr std::uint8_t kErased = 0xFF;

struct sim_ftdi_pod {
  sim_ftdi_pod(std::string s, std::string d) : serial(std::move(s)), description(std::move(d)) {}
  std::string serial;
  std::string description;
  qdx::sim::chip chip;
  qdx::sim::chip_pins pins{chip};
  qdx::sim::usb_pod pod{pins};
  bool open = false;
  bool babbling = false;
  std::uint8_t user_area[kUserAreaBytes];
};

struct sim_ftdi_bus {
  std::vector<std::unique_ptr<sim_ftdi_pod>> pods;
  std::string call_log;
  std::uint32_t claimed_count = 0;
  std::uint32_t listing_calls = 0;
};

sim_ftdi_bus& bus() {
  static sim_ftdi_bus b;
  return b;
}

sim_ftdi_pod* pod_by_number(std::int32_t n) {
  if (n < 0 || static_cast<std::size_t>(n) >= bus().pods.size()) return nullptr;
  return bus().pods[static_cast<std::size_t>(n)].get();
}

// Handles are the pods themselves; one that names no open pod is refused.
sim_ftdi_pod* open_pod(ft_handle handle) {
  for (auto& p : bus().pods) {
    if (p.get() == handle && p->open) return p.get();
  }
  return nullptr;
}

void log_call(const std::string& line) {
  bus().call_log += line;
  bus().call_log += '\n';
}

void babble(sim_ftdi_pod& p) {
  if (p.babbling) p.pod.send_unsolicited(std::span<const std::uint8_t>(&kBabbleByte, 1));
}

// A by-index text as the library writes it: at most kListTextBytes bytes, its zero included.
ft_status write_list_text(const std::string& text, void* into) {
  if (!into) return kInvalidParameter;
  std::size_t n = std::min<std::size_t>(text.size(), kListTextBytes - 1);
  std::memcpy(into, text.data(), n);
  static_cast<char*>(into)[n] = '\0';
  return kOk;
}

ft_status open_by_serial(const char* serial, ft_handle* handle) {
  if (!serial || !handle) return kInvalidParameter;
  for (auto& p : bus().pods) {
    if (p->serial != serial) continue;
    if (p->open) return kDeviceNotOpened;
    p->open = true;
    std::fill(std::begin(p->user_area), std::end(p->user_area), kErased);
    *handle = p.get();
    return kOk;
  }
  return kDeviceNotFound;
}

// The entries the system resolves but never calls answer for the pod and change nothing.
ft_status accepted(ft_handle handle) {
  return open_pod(handle) ? kOk : kInvalidHandle;
}

}  // namespace

QDX_EXPORT ft_status FT_ListDevices(void* arg1, void* arg2, std::uint32_t flags) {
  std::size_t count = bus().pods.size();
  if (flags == kListNumberOnly) {
    if (!arg1) return kInvalidParameter;
    std::uint32_t claimed = bus().claimed_count;
    *static_cast<std::uint32_t*>(arg1) = claimed != 0 ? claimed : static_cast<std::uint32_t>(count);
    return kOk;
  }
  ++bus().listing_calls;
  std::uintptr_t index = reinterpret_cast<std::uintptr_t>(arg1);
  if (flags != kListByIndexSerial && flags != kListByIndexDescription) return kInvalidParameter;
  if (index >= count) return kDeviceNotFound;
  const sim_ftdi_pod& p = *bus().pods[index];
  return write_list_text(flags == kListByIndexSerial ? p.serial : p.description, arg2);
}

QDX_EXPORT ft_status FT_Open(int device, ft_handle* handle) {
  sim_ftdi_pod* p = pod_by_number(device);
  return p ? open_by_serial(p->serial.c_str(), handle) : kDeviceNotFound;
}

QDX_EXPORT ft_status FT_OpenEx(void* arg, std::uint32_t flags, ft_handle* handle) {
  if (flags != kOpenBySerialNumber) return kNotSupported;
  return open_by_serial(static_cast<const char*>(arg), handle);
}

QDX_EXPORT ft_status FT_Close(ft_handle handle) {
  sim_ftdi_pod* p = open_pod(handle);
  if (!p) return kInvalidHandle;
  p->open = false;
  log_call("FT_Close");
  return kOk;
}

QDX_EXPORT ft_status FT_Write(ft_handle handle, void* buffer, std::uint32_t count,
                              std::uint32_t* moved) {
  sim_ftdi_pod* p = open_pod(handle);
  if (!p) return kInvalidHandle;
  if (!buffer || !moved) return kInvalidParameter;
  p->pod.receive(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buffer), count));
  *moved = count;
  return kOk;
}

// Answers at once with what the receive buffer holds: the simulated pod has answered before
// the host could wait.
QDX_EXPORT ft_status FT_Read(ft_handle handle, void* buffer, std::uint32_t count,
                             std::uint32_t* moved) {
  sim_ftdi_pod* p = open_pod(handle);
  if (!p) return kInvalidHandle;
  if (!buffer || !moved) return kInvalidParameter;
  babble(*p);
  *moved = static_cast<std::uint32_t>(
      p->pod.take_output(std::span<std::uint8_t>(static_cast<std::uint8_t*>(buffer), count)));
  return kOk;
}

QDX_EXPORT ft_status FT_GetQueueStatus(ft_handle handle, std::uint32_t* waiting) {
  sim_ftdi_pod* p = open_pod(handle);
  if (!p) return kInvalidHandle;
  if (!waiting) return kInvalidParameter;
  babble(*p);
  *waiting = static_cast<std::uint32_t>(p->pod.output_size());
  return kOk;
}

// The FTDI chip's reset and the receive purge drop what it buffered; the pod behind it keeps
// its state.
QDX_EXPORT ft_status FT_ResetDevice(ft_handle handle) {
  sim_ftdi_pod* p = open_pod(handle);
  if (!p) return kInvalidHandle;
  p->pod.clear_output();
  log_call("FT_ResetDevice");
  return kOk;
}

QDX_EXPORT ft_status FT_Purge(ft_handle handle, std::uint32_t mask) {
  sim_ftdi_pod* p = open_pod(handle);
  if (!p) return kInvalidHandle;
  if (mask & kPurgeReceive) p->pod.clear_output();
  log_call("FT_Purge " + std::to_string(mask));
  return kOk;
}

QDX_EXPORT ft_status FT_SetTimeouts(ft_handle handle, std::uint32_t read_ms,
                                    std::uint32_t write_ms) {
  if (!open_pod(handle)) return kInvalidHandle;
  log_call("FT_SetTimeouts " + std::to_string(read_ms) + " " + std::to_string(write_ms));
  return kOk;
}

#ifndef QDX_SIM_FTDI_WITHOUT_LATENCY_TIMER
QDX_EXPORT ft_status FT_SetLatencyTimer(ft_handle handle, std::uint8_t milliseconds) {
  if (!open_pod(handle)) return kInvalidHandle;
  log_call("FT_SetLatencyTimer " + std::to_string(milliseconds));
  return kOk;
}
#endif

QDX_EXPORT ft_status FT_EE_UARead(ft_handle handle, std::uint8_t* data, std::uint32_t length,
                                  std::uint32_t* moved) {
  sim_ftdi_pod* p = open_pod(handle);
  if (!p) return kInvalidHandle;
  if (!data || !moved) return kInvalidParameter;
  std::uint32_t n = std::min<std::uint32_t>(length, kUserAreaBytes);
  std::copy_n(p->user_area, n, data);
  *moved = n;
  log_call("FT_EE_UARead " + std::to_string(length));
  return kOk;
}

QDX_EXPORT ft_status FT_EE_UAWrite(ft_handle handle, std::uint8_t* data, std::uint32_t length) {
  sim_ftdi_pod* p = open_pod(handle);
  if (!p) return kInvalidHandle;
  if (!data || length > kUserAreaBytes) return kInvalidParameter;
  std::copy_n(data, length, p->user_area);
  return kOk;
}

QDX_EXPORT ft_status FT_EE_Program(ft_handle handle, void*) {
  return open_pod(handle) ? kNotSupported : kInvalidHandle;
}
QDX_EXPORT ft_status FT_EE_Read(ft_handle handle, void*) {
  return open_pod(handle) ? kNotSupported : kInvalidHandle;
}
QDX_EXPORT ft_status FT_SetBaudRate(ft_handle handle, std::uint32_t) {
  return accepted(handle);
}
QDX_EXPORT ft_status FT_SetDataCharacteristics(ft_handle handle, std::uint8_t, std::uint8_t,
                                               std::uint8_t) {
  return accepted(handle);
}
QDX_EXPORT ft_status FT_SetFlowControl(ft_handle handle, std::uint16_t, std::uint8_t,
                                       std::uint8_t) {
  return accepted(handle);
}
QDX_EXPORT ft_status FT_SetDtr(ft_handle handle) {
  return accepted(handle);
}
QDX_EXPORT ft_status FT_ClrDtr(ft_handle handle) {
  return accepted(handle);
}
QDX_EXPORT ft_status FT_SetRts(ft_handle handle) {
  return accepted(handle);
}
QDX_EXPORT ft_status FT_ClrRts(ft_handle handle) {
  return accepted(handle);
}
QDX_EXPORT ft_status FT_GetModemStatus(ft_handle handle, std::uint32_t* status) {
  if (!open_pod(handle)) return kInvalidHandle;
  if (status) *status = 0;
  return kOk;
}
QDX_EXPORT ft_status FT_SetChars(ft_handle handle, std::uint8_t, std::uint8_t, std::uint8_t,
                                 std::uint8_t) {
  return accepted(handle);
}

// ---- The test's side ----

QDX_EXPORT void qdx_sim_ftdi_clear() {
  bus().pods.clear();
  bus().call_log.clear();
  bus().claimed_count = 0;
  bus().listing_calls = 0;
}

QDX_EXPORT void qdx_sim_ftdi_claim_count(std::uint32_t count) {
  bus().claimed_count = count;
}

QDX_EXPORT std::uint32_t qdx_sim_ftdi_listing_calls() {
  return bus().listing_calls;
}

QDX_EXPORT std::int32_t qdx_sim_ftdi_attach(const char* serial, const char* description) {
  bus().pods.push_back(std::make_unique<sim_ftdi_pod>(serial ? serial : "",
                                                      description ? description : ""));
  return static_cast<std::int32_t>(bus().pods.size() - 1);
}

QDX_EXPORT void qdx_sim_ftdi_set_stray_bytes(std::int32_t pod, const std::uint8_t* bytes,
                                             std::uint32_t count) {
  if (sim_ftdi_pod* p = pod_by_number(pod)) {
    p->pod.faults().stray_bytes.assign(bytes, bytes + (bytes ? count : 0));
  }
}

QDX_EXPORT void qdx_sim_ftdi_set_babbling(std::int32_t pod, std::int32_t on) {
  if (sim_ftdi_pod* p = pod_by_number(pod)) p->babbling = on != 0;
}

QDX_EXPORT std::int32_t qdx_sim_ftdi_is_open(std::int32_t pod) {
  sim_ftdi_pod* p = pod_by_number(pod);
  return p && p->open ? 1 : 0;
}

QDX_EXPORT std::uint32_t qdx_sim_ftdi_call_log(char* buffer, std::uint32_t size) {
  const std::string& log = bus().call_log;
  if (buffer && size > 0) {
    std::size_t n = std::min<std::size_t>(log.size(), size - 1);
    std::memcpy(buffer, log.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<std::uint32_t>(log.size());
}
