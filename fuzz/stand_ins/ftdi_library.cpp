// A stand-in for the FTDI pod library "ZIVIVO1.dll" whose pods say what the fuzz input says.
// Answers are taken by the listing (the count as 4 bytes, little-endian first; a serial number or
// description as text, cut to what the listing may write), by the open, the settings, reset,
// purge, user-area, write and read calls (their data: the bytes read), and by the receive queue
// (the count waiting, as 4 bytes).
#include <algorithm>
#include <cstdint>

#include "answers.h"
#include "link/ftdi_api.h"

namespace {

using namespace qdx::ftdi_api;
using qdx::stand_in::answer;
using qdx::stand_in::answers;

// What the open hands out: any address that is not null.
std::uint8_t open_pod;

std::uint32_t little_endian_word(const answer& a) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(a.data.size(), 4); ++i)
    v |= static_cast<std::uint32_t>(a.data[i]) << (8 * i);
  return v;
}

ft_status status_only() {
  return answers().next().status;
}

}  // namespace

QDX_STAND_IN_ENTRY ft_status FT_ListDevices(void* arg1, void* arg2, std::uint32_t flags) {
  answer a = answers().next();
  if (flags == kListNumberOnly) {
    if (arg1 != nullptr) *static_cast<std::uint32_t*>(arg1) = little_endian_word(a);
  } else if (arg2 != nullptr) {
    char* text = static_cast<char*>(arg2);
    text[a.copy_to(text, kListTextBytes - 1)] = '\0';
  }
  return a.status;
}

QDX_STAND_IN_ENTRY ft_status FT_OpenEx(void*, std::uint32_t, ft_handle* handle) {
  ft_status status = status_only();
  if (handle != nullptr) *handle = status == kOk ? &open_pod : nullptr;
  return status;
}

QDX_STAND_IN_ENTRY ft_status FT_Read(ft_handle, void* buffer, std::uint32_t count,
                                     std::uint32_t* moved) {
  answer a = answers().next();
  std::uint32_t n = static_cast<std::uint32_t>(a.copy_to(buffer, count));
  if (moved != nullptr) *moved = n;
  return a.status;
}

QDX_STAND_IN_ENTRY ft_status FT_Write(ft_handle, void*, std::uint32_t count, std::uint32_t* moved) {
  if (moved != nullptr) *moved = count;
  return status_only();
}

QDX_STAND_IN_ENTRY ft_status FT_GetQueueStatus(ft_handle, std::uint32_t* waiting) {
  answer a = answers().next();
  if (waiting != nullptr) *waiting = little_endian_word(a);
  return a.status;
}

QDX_STAND_IN_ENTRY ft_status FT_EE_UARead(ft_handle, std::uint8_t* data, std::uint32_t length,
                                          std::uint32_t* moved) {
  answer a = answers().next();
  std::uint32_t n = static_cast<std::uint32_t>(a.copy_to(data, length));
  if (moved != nullptr) *moved = n;
  return a.status;
}

QDX_STAND_IN_ENTRY ft_status FT_Close(ft_handle) { return status_only(); }
QDX_STAND_IN_ENTRY ft_status FT_ResetDevice(ft_handle) { return status_only(); }
QDX_STAND_IN_ENTRY ft_status FT_Purge(ft_handle, std::uint32_t) { return status_only(); }
QDX_STAND_IN_ENTRY ft_status FT_SetTimeouts(ft_handle, std::uint32_t, std::uint32_t) {
  return status_only();
}
QDX_STAND_IN_ENTRY ft_status FT_SetLatencyTimer(ft_handle, std::uint8_t) { return status_only(); }

// Entries the system resolves but never calls.
#define UNUSED_ENTRY(name) \
  QDX_STAND_IN_ENTRY ft_status name() { return kNotSupported; }
UNUSED_ENTRY(FT_Open)
UNUSED_ENTRY(FT_SetBaudRate)
UNUSED_ENTRY(FT_SetDataCharacteristics)
UNUSED_ENTRY(FT_SetFlowControl)
UNUSED_ENTRY(FT_SetDtr)
UNUSED_ENTRY(FT_ClrDtr)
UNUSED_ENTRY(FT_SetRts)
UNUSED_ENTRY(FT_ClrRts)
UNUSED_ENTRY(FT_GetModemStatus)
UNUSED_ENTRY(FT_SetChars)
UNUSED_ENTRY(FT_EE_UAWrite)
UNUSED_ENTRY(FT_EE_Program)
UNUSED_ENTRY(FT_EE_Read)
