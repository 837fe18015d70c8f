// What a test may do with the simulated FTDI library beyond the library's own entries: attach
// pods (each on a simulated chip), switch their faults and read the calls the host made. Tests
// reach these entries by name in the loaded library, as the system reaches the others.
#pragma once

#include <cstdint>

extern "C" {
// Detaches every pod and forgets the calls.
using qdx_sim_ftdi_clear_fn = void (*)();
// Attaches a pod with this serial number and description; returns its number from 0.
using qdx_sim_ftdi_attach_fn = std::int32_t (*)(const char* serial, const char* description);
// Bytes the pod sends after each answer, so that they stand before the next reply.
using qdx_sim_ftdi_set_stray_bytes_fn = void (*)(std::int32_t pod, const std::uint8_t* bytes,
                                                 std::uint32_t count);
// A babbling pod keeps sending: every look at the receive queue finds another byte.
using qdx_sim_ftdi_set_babbling_fn = void (*)(std::int32_t pod, std::int32_t on);
using qdx_sim_ftdi_is_open_fn = std::int32_t (*)(std::int32_t pod);
// A broken library: the number-only listing claims this many devices whatever is attached (0:
// the attached ones again); the by-index listing still knows only the attached pods.
using qdx_sim_ftdi_claim_count_fn = void (*)(std::uint32_t count);
// The by-index listing calls since the last clear.
using qdx_sim_ftdi_listing_calls_fn = std::uint32_t (*)();
// The calls on open pods since the last clear, one per line ("FT_Purge 1"); returns the whole
// length, of which at most size - 1 characters and a zero are written.
using qdx_sim_ftdi_call_log_fn = std::uint32_t (*)(char* buffer, std::uint32_t size);
}

inline constexpr const char* kSimFtdiClear = "qdx_sim_ftdi_clear";
inline constexpr const char* kSimFtdiAttach = "qdx_sim_ftdi_attach";
inline constexpr const char* kSimFtdiSetStrayBytes = "qdx_sim_ftdi_set_stray_bytes";
inline constexpr const char* kSimFtdiSetBabbling = "qdx_sim_ftdi_set_babbling";
inline constexpr const char* kSimFtdiIsOpen = "qdx_sim_ftdi_is_open";
inline constexpr const char* kSimFtdiClaimCount = "qdx_sim_ftdi_claim_count";
inline constexpr const char* kSimFtdiListingCalls = "qdx_sim_ftdi_listing_calls";
inline constexpr const char* kSimFtdiCallLog = "qdx_sim_ftdi_call_log";
