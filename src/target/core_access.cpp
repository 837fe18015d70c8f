#include "target/core_access.h"

#include <array>
#include <cstring>
#include <vector>

#include "core/status.h"
#include "core/trace.h"
#include "core/unit_state.h"
#include "link/interface_identification.h"
#include "link/link_packet.h"
#include "link/port_driver.h"
#include "target/jtag_queue.h"
#include "target/once.h"

namespace qdx {

namespace {

// ---- The register table ----------------------------------------------------------------------------

// Placeholders for the written value inside an injected instruction.
constexpr std::uint32_t kValueLow4 = 0x10000;   // v AND 0xF
constexpr std::uint32_t kValueLow2 = 0x10001;   // v AND 3
constexpr std::uint32_t kValueLow16 = 0x10002;  // v AND 0xFFFF
constexpr std::uint32_t kValueHigh16 = 0x10003;

enum class read_source : std::uint8_t {
  unreadable,
  otx,   // after the injected words, transfer register 36 (32 bits)
  otx1,  // transfer register 35 (16 bits)
  r4,    // register 27
  once8,
  once16,
  once24,
  once32,
};

enum class write_kind : std::uint8_t { none, inject, once8, once16, once24, once32 };
// The transfer made before the injected words of a write.
enum class write_first : std::uint8_t { nothing, r4, orx1, orx };

struct inject {
  std::array<std::uint32_t, 3> words{};
  std::uint8_t count = 0;
};

struct read_recipe {
  read_source source = read_source::unreadable;
  std::uint32_t mask = 0xFFFFFFFF;
  std::array<inject, 2> injects{};
  std::uint8_t inject_count = 0;
  std::uint8_t select = 0;
};

struct write_recipe {
  write_kind kind = write_kind::none;
  write_first first = write_first::nothing;
  std::uint32_t mask = 0xFFFFFFFF;
  std::array<inject, 3> injects{};
  std::uint8_t inject_count = 0;
  std::uint8_t select = 0;
};

struct register_row {
  read_recipe read;
  write_recipe write;
};

constexpr inject I(std::uint32_t a) {
  return {{a, 0, 0}, 1};
}
constexpr inject I(std::uint32_t a, std::uint32_t b) {
  return {{a, b, 0}, 2};
}
constexpr inject I(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return {{a, b, c}, 3};
}

constexpr read_recipe rd(read_source src, std::uint32_t mask, inject a) {
  return {src, mask, {a, {}}, 1, 0};
}
constexpr read_recipe rd(read_source src, std::uint32_t mask, inject a, inject b) {
  return {src, mask, {a, b}, 2, 0};
}
constexpr read_recipe rd_once(read_source width, std::uint8_t select,
                              std::uint32_t mask = 0xFFFFFFFF) {
  return {width, mask, {}, 0, select};
}
constexpr read_recipe unreadable() {
  return {};
}

constexpr write_recipe wr(write_first first, inject a) {
  return {write_kind::inject, first, 0xFFFFFFFF, {a, {}, {}}, 1, 0};
}
constexpr write_recipe wr(write_first first, inject a, inject b) {
  return {write_kind::inject, first, 0xFFFFFFFF, {a, b, {}}, 2, 0};
}
constexpr write_recipe wr(write_first first, inject a, inject b, inject c) {
  return {write_kind::inject, first, 0xFFFFFFFF, {a, b, c}, 3, 0};
}
constexpr write_recipe wr_once(write_kind width, std::uint8_t select,
                               std::uint32_t mask = 0xFFFFFFFF) {
  return {width, write_first::nothing, mask, {}, 0, select};
}
constexpr write_recipe no_write() {
  return {};
}

using S = read_source;
using W = write_kind;
using F = write_first;

// Transfers of the core registers: stores to the memory-mapped transmit registers at
// X:0xFFFFFE/0xFFFFFF and loads from the receive registers through R2 (X:0xFFFFFF) and R5
// (X:0xFFFFFE), which the saved context points there.
constexpr std::array<register_row, 71> kRegisters{{
    /* 0 A2 */ {rd(S::otx, 0xF, I(0xE77F, 0xD4FC, 0xFFFE)), wr(F::r4, I(0x848C))},
    /* 1 B2 */ {rd(S::otx, 0xF, I(0xE77F, 0xD5FC, 0xFFFE)), wr(F::r4, I(0x858C))},
    /* 2 C2 */ {rd(S::r4, 0xF, I(0x7C27), I(0xE02C)), wr(F::nothing, I(0x8650, kValueLow4))},
    /* 3 D2 */ {rd(S::r4, 0xF, I(0x7C37), I(0xE02C)), wr(F::nothing, I(0x8651, kValueLow4))},
    /* 4 A0 */ {rd(S::otx, 0xFFFF, I(0xE37F, 0xD07D, 0xFFFF)), wr(F::orx1, I(0xF696))},
    /* 5 A1 */ {rd(S::otx1, 0xFFFF, I(0xE37F, 0xD07D, 0xFFFF)), wr(F::orx1, I(0xF096))},
    /* 6 B0 */ {rd(S::otx, 0xFFFF, I(0xE37F, 0xD17D, 0xFFFF)), wr(F::orx1, I(0xF796))},
    /* 7 B1 */ {rd(S::otx1, 0xFFFF, I(0xE37F, 0xD17D, 0xFFFF)), wr(F::orx1, I(0xF196))},
    /* 8 C0 */ {rd(S::otx, 0xFFFF, I(0xE37F, 0xD27D, 0xFFFF)), wr(F::nothing, I(0x8652, kValueLow16))},
    /* 9 C1 */ {rd(S::otx1, 0xFFFF, I(0xE37F, 0xD27D, 0xFFFF)), wr(F::orx1, I(0xF296))},
    /* 10 D0 */ {rd(S::otx, 0xFFFF, I(0xE37F, 0xD37D, 0xFFFF)), wr(F::nothing, I(0x8653, kValueLow16))},
    /* 11 D1 */ {rd(S::otx1, 0xFFFF, I(0xE37F, 0xD37D, 0xFFFF)), wr(F::orx1, I(0xF396))},
    /* 12 Y0 */ {rd(S::otx1, 0xFFFF, I(0xE77F, 0xD57C, 0xFFFF)), wr(F::orx1, I(0xF516))},
    /* 13 Y1 */ {rd(S::otx1, 0xFFFF, I(0xE77F, 0xD77C, 0xFFFF)), wr(F::orx1, I(0xF716))},
    /* 14 X0 */ {rd(S::otx1, 0xFFFF, I(0xE77F, 0xD47C, 0xFFFF)), wr(F::orx1, I(0xF416))},
    /* 15 N3 */ {rd(S::otx1, 0xFFFF, I(0xE77F, 0xD9FC, 0xFFFF)), wr(F::orx1, I(0xF996))},
    /* 16 M01 */ {rd(S::otx1, 0xFFFF, I(0xE77F, 0xDAFC, 0xFFFF)), wr(F::orx1, I(0xFA96))},
    /* 17 OMR */ {rd(S::otx1, 0xFFFF, I(0xE77F, 0xDCFC, 0xFFFF)), wr(F::orx1, I(0xFC96))},
    /* 18 SR */ {rd(S::otx1, 0xFFFF, I(0xE77F, 0xDDFC, 0xFFFF)), wr(F::orx1, I(0xFD96))},
    /* 19 LC */ {rd(S::otx1, 0xFFFF, I(0xE77F, 0xDEFC, 0xFFFF)), wr(F::orx1, I(0xFE96))},
    /* 20 LC2 */ {unreadable(), no_write()},
    /* 21 PC */
    {rd(S::otx, 0xFFFFFF, I(0xE716), I(0xE37F, 0xDC7D, 0xFFFF)),
     wr(F::nothing, I(0xE4FF), I(0x8A84), I(0xE71E, kValueLow16, kValueHigh16))},
    /* 22 FIRA */ {unreadable(), no_write()},
    /* 23 R0 */ {rd(S::otx, 0xFFFFFF, I(0xE37F, 0xD87D, 0xFFFF)), wr(F::orx, I(0xF83D))},
    /* 24 R1 */ {rd(S::otx, 0xFFFFFF, I(0xE37F, 0xD97D, 0xFFFF)), wr(F::orx, I(0xF93D))},
    /* 25 R2 */ {rd(S::otx, 0xFFFFFF, I(0xE37F, 0xDA7D, 0xFFFF)), wr(F::orx, I(0xFA3D))},
    /* 26 R3 */ {rd(S::otx, 0xFFFFFF, I(0xE37F, 0xDB7D, 0xFFFF)), wr(F::orx, I(0xFB3D))},
    /* 27 R4 */ {rd(S::otx, 0xFFFFFF, I(0xE37F, 0xDC7D, 0xFFFF)), wr(F::orx, I(0xFC3D))},
    /* 28 R5 */
    {rd(S::otx, 0xFFFFFF, I(0xE37F, 0xDD7D, 0xFFFF)), wr(F::orx, I(0xE37F, 0xFD7D, 0xFFFF))},
    /* 29 N */ {rd(S::otx, 0xFFFFFF, I(0xE37F, 0xDE7D, 0xFFFF)), wr(F::orx, I(0xFE3D))},
    /* 30 SP */ {rd(S::otx, 0xFFFFFF, I(0x81BC), I(0xE37F, 0xDC7D, 0xFFFF)), wr(F::r4, I(0x81AB))},
    /* 31 LA */ {unreadable(), no_write()},
    /* 32 LA2 */ {unreadable(), no_write()},
    /* 33 HWS0 */ {unreadable(), wr(F::r4, I(0x875B))},
    /* 34 HWS1 */ {unreadable(), no_write()},
    /* 35 */ {rd_once(S::once16, 9), wr_once(W::once16, 9)},
    /* 36 */ {rd_once(S::once32, 7), wr_once(W::once32, 7)},
    /* 37 */ {rd_once(S::once16, 13), wr_once(W::once16, 13)},
    /* 38 */ {rd_once(S::once32, 11), wr_once(W::once32, 11)},
    /* 39 */ {rd_once(S::once8, 6), wr_once(W::once8, 6)},
    /* 40 */
    {rd(S::otx1, 0x3, I(0xE37F, 0xFC7D, 0xFFFE), I(0xE77F, 0xDC7C, 0xFFFF)),
     wr(F::nothing, I(0x8745, kValueLow2), I(0xE77F, 0xD57C, 0xFFFC))},
    /* 41 */ {rd_once(S::once8, 1), wr_once(W::once8, 1, 0xFF)},
    /* 42 */ {rd_once(S::once24, 2), wr_once(W::once24, 2, 0xFFFFFF)},
    /* 43 */ {rd_once(S::once16, 3, 0x7FFF), no_write()},
    /* 44 */ {rd_once(S::once8, 5), no_write()},
    /* 45 */ {rd_once(S::once16, 14), wr_once(W::once16, 14)},
    /* 46 */ {rd_once(S::once8, 15, 0x7), wr_once(W::once8, 15, 0x7)},
    /* 47 */ {rd_once(S::once24, 16), no_write()},
    /* 48 */ {rd_once(S::once24, 17), wr_once(W::once24, 17)},
    /* 49 */ {rd_once(S::once24, 18), wr_once(W::once24, 18)},
    /* 50 */ {rd_once(S::once32, 19), wr_once(W::once32, 19)},
    /* 51 */ {rd_once(S::once32, 20), wr_once(W::once32, 20)},
    /* 52 */ {rd_once(S::once16, 21), wr_once(W::once16, 21)},
    /* 53 */ {rd_once(S::once16, 22), wr_once(W::once16, 22)},
    /* 54 */ {rd_once(S::once24, 23), wr_once(W::once24, 23)},
    /* 55 */ {rd_once(S::once24, 24), wr_once(W::once24, 24)},
    /* 56 */ {rd_once(S::once32, 25), wr_once(W::once32, 25)},
    /* 57 */ {rd_once(S::once32, 26), wr_once(W::once32, 26)},
    /* 58 */ {rd_once(S::once16, 27), wr_once(W::once16, 27)},
    /* 59 */ {rd_once(S::once24, 29), wr_once(W::once24, 29)},
    /* 60 */ {rd_once(S::once24, 30), wr_once(W::once24, 30)},
    // 61-68 would need selects 32-40, past the command's five select bits: the sixth is the
    // exit bit, so such a command would send a halted core running. No register lies there.
    /* 61 */ {unreadable(), no_write()},
    /* 62 */ {unreadable(), no_write()},
    /* 63 */ {unreadable(), no_write()},
    /* 64 */ {unreadable(), no_write()},
    /* 65 */ {unreadable(), no_write()},
    /* 66 */ {unreadable(), no_write()},
    /* 67 */ {unreadable(), no_write()},
    /* 68 */ {unreadable(), no_write()},
    /* 69 */ {unreadable(), wr_once(W::once16, 4)},
    /* 70 A1:A0 */ {rd(S::otx, 0xFFFFFFFF, I(0xE37F, 0xD07D, 0xFFFF)), wr(F::orx, I(0xF03D))},
}};

constexpr bool selects_fit_the_command() {
  for (const register_row& r : kRegisters)
    if ((r.read.select & ~kOnceSelectBits) != 0 || (r.write.select & ~kOnceSelectBits) != 0)
      return false;
  return true;
}
static_assert(selects_fit_the_command(), "a select past five bits would set the exit bit");

// ---- Memory instruction words ---------------------------------------------------------------------

constexpr std::uint16_t kLoadY0FromX_R0_PostInc = 0xF500;   // move.w X:(R0)+,Y0
constexpr std::uint16_t kStoreY0ToOtx1 = 0xD516;            // move.w Y0,X:(R2)
constexpr std::uint16_t kLoadY0FromP_R0_PostInc = 0x8568;   // move.w P:(R0)+,Y0
constexpr std::uint16_t kLoadY0FromOrx1 = 0xF516;           // move.w X:(R2),Y0
constexpr std::uint16_t kStoreY0ToP_R0_PostInc = 0x8560;    // move.w Y0,P:(R0)+
constexpr std::uint16_t kStoreY0ToX_R0_PostInc = 0xD500;    // move.w Y0,X:(R0)+
constexpr std::uint16_t kStoreY0ToX_R0 = 0xD514;            // move.w Y0,X:(R0)
constexpr std::uint16_t kLoadA10FromX_R0 = 0xF034;          // move.l X:(R0),A10
constexpr std::uint16_t kStoreA10ToX_R0 = 0xD034;           // move.l A10,X:(R0)
constexpr std::uint16_t kLoadByteY0 = 0xF5E0;               // move.b X:(R0+x),Y0
constexpr std::uint16_t kStoreByteA1Even = 0x9800;          // move.b A1,X:(R0+0)
constexpr std::uint16_t kStoreByteA1Odd = 0x9804;           // move.b A1,X:(R0+1)
constexpr std::uint16_t kLoadByteAPostInc = 0xF0A0;         // move.bp X:(R0)+,A
constexpr std::uint16_t kStoreByteAPostInc = 0xD0A0;        // move.bp A,X:(R0)+
constexpr std::array<std::uint16_t, 3> kStoreA10ToOtx{0xE37F, 0xD07D, 0xFFFF};

// Fast block packets.
constexpr std::uint8_t kBlockWriteProgram = 0x49;
constexpr std::uint8_t kBlockWriteDataLong = 0x46;
constexpr std::uint8_t kBlockWriteData = 0x4A;
constexpr std::uint8_t kBlockReadProgram = 0x4B;
constexpr std::uint8_t kBlockReadDataLong = 0x48;
constexpr std::uint8_t kBlockReadData = 0x4C;
constexpr std::int32_t kBlockWriteHeader = 8;
constexpr std::int32_t kBlockReadHeader = 4;

constexpr std::uint32_t kAddressMask = 0xFFFFFF;

struct access_state {
  std::uint8_t memory_error = 0;
  std::int32_t pc_mirror = 0;
};

constinit unit_state<access_state> state;

// Installed by the read cache, which lies above this layer and starts before it; a plain pointer,
// trivially destroyed.
constinit memory_changed_hook memory_changed = nullptr;

access_state& st() {
  return state.get();
}

std::uint16_t word_value(std::uint32_t source, std::uint32_t v) {
  switch (source) {
    case kValueLow4:
      return static_cast<std::uint16_t>(v & 0xF);
    case kValueLow2:
      return static_cast<std::uint16_t>(v & 0x3);
    case kValueLow16:
      return static_cast<std::uint16_t>(v);
    case kValueHigh16:
      return static_cast<std::uint16_t>(v >> 16);
    default:
      return static_cast<std::uint16_t>(source);
  }
}

void run_inject(const inject& in, std::uint32_t v) {
  switch (in.count) {
    case 1:
      once_exec(word_value(in.words[0], v));
      break;
    case 2:
      once_exec2(word_value(in.words[0], v), word_value(in.words[1], v));
      break;
    case 3:
      once_exec3(word_value(in.words[0], v), word_value(in.words[1], v),
                 word_value(in.words[2], v));
      break;
    default:
      break;
  }
}

void r0_set(std::uint32_t address) {
  core_reg_write(kRegR0, address);
}

}  // namespace

// A failed link, or no interface at all, loses the access even though the layer below reports
// nothing.
bool link_failed_now() {
  if (!port_open()) return true;
  std::uint8_t kind = interface_type();
  return (kind == kInterfaceUsbPod || kind == kInterfaceHbx) && HS_ERROR() == kLinkFailed;
}

bool core_in_reach() {
  if (link_failed_now()) return false;
  if (context_saved() && core_state() == kCoreStateDebug) return true;
  return core_status();
}

void set_memory_changed_hook(memory_changed_hook hook) {
  memory_changed = hook;
}

void target_memory_changed() {
  if (memory_changed) memory_changed();
}

namespace {

void note_link_failure() {
  if (link_failed_now()) st().memory_error = 1;
}

// Refused: memory_error set, nothing sent.
bool refuse() {
  st().memory_error = 1;
  return false;
}

bool fast_path() {
  std::uint8_t kind = interface_type();
  return (kind == kInterfaceUsbPod || kind == kInterfaceHbx) && trennavar_framework() != 0;
}

void swap_pairs_in_groups_of_four(std::uint8_t* bytes, std::size_t length) {
  for (std::size_t i = 0; i + 4 <= length; i += 4) {
    std::uint8_t a = bytes[i], b = bytes[i + 1];
    bytes[i] = bytes[i + 2];
    bytes[i + 1] = bytes[i + 3];
    bytes[i + 2] = a;
    bytes[i + 3] = b;
  }
}

void send_block_header(std::uint8_t command, std::uint32_t words, std::uint32_t address) {
  link_send_byte(kLinkExtendedCommand);
  link_send_byte(command);
  link_send_word(static_cast<std::uint16_t>(words));
  link_send_byte(0);
  link_send_byte(static_cast<std::uint8_t>(address >> 16));
  link_send_byte(static_cast<std::uint8_t>(address >> 8));
  link_send_byte(static_cast<std::uint8_t>(address));
}

// Whole words only: a lone last byte of a program-space byte block has no word to go into.
bool fast_write(std::uint32_t address, std::uint32_t length, std::int32_t width,
                std::int32_t space, const std::uint8_t* bytes) {
  jtag_queue_flush();
  auto chunk = static_cast<std::uint32_t>(max_packet_payload() - kBlockWriteHeader) & ~1u;
  bool data_long = space == kSpaceData && width == 4;
  std::uint8_t command = space == kSpaceProgram ? kBlockWriteProgram
                         : data_long            ? kBlockWriteDataLong
                                                : kBlockWriteData;
  length &= ~1u;
  for (std::uint32_t done = 0; done < length && !link_failed_now();) {
    std::uint32_t n = length - done < chunk ? length - done : chunk;
    send_block_header(command, n / 2, address);
    std::vector<std::uint8_t> part(bytes + done, bytes + done + n);
    if (data_long) swap_pairs_in_groups_of_four(part.data(), part.size());
    for (std::size_t i = 0; i + 1 < part.size(); ++i) link_send_byte(part[i]);
    link_execute(part.back());
    address = (address + n / 2) & kAddressMask;
    done += n;
  }
  return !link_failed_now();
}

// Each request asks for no more than the caller's buffer still holds.
bool fast_read(std::uint32_t address, std::uint32_t length, std::int32_t width,
               std::int32_t space, std::uint8_t* bytes) {
  jtag_queue_flush();
  auto chunk = static_cast<std::uint32_t>(max_packet_payload() - kBlockReadHeader) & ~1u;
  bool data_long = space == kSpaceData && width == 4;
  std::uint8_t command = space == kSpaceProgram ? kBlockReadProgram
                         : data_long            ? kBlockReadDataLong
                                                : kBlockReadData;
  for (std::uint32_t done = 0; done < length && !link_failed_now();) {
    std::uint32_t n = length - done < chunk ? length - done : chunk;
    send_block_header(command, n / 2, address);
    link_execute(0);
    for (std::uint32_t i = 0; i < n; ++i) bytes[done + i] = link_recv_byte();
    address = (address + n / 2) & kAddressMask;
    done += n;
  }
  if (data_long) swap_pairs_in_groups_of_four(bytes, length);
  return !link_failed_now();
}

void slow_write(std::uint32_t address, std::uint32_t length, std::int32_t space,
                const std::uint8_t* bytes) {
  r0_set(address);
  for (std::uint32_t i = 0; i + 1 < length; i += 2) {
    core_reg_write(kRegOrx1, static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]));
    once_exec(kLoadY0FromOrx1);
    once_exec(space == kSpaceData ? kStoreY0ToX_R0_PostInc : kStoreY0ToP_R0_PostInc);
    jtag_queue_flush_if_full();
  }
}

void slow_read(std::uint32_t address, std::uint32_t length, std::int32_t space,
               std::uint8_t* bytes) {
  r0_set(address);
  for (std::uint32_t i = 0; i + 1 < length; i += 2) {
    once_exec(space == kSpaceData ? kLoadY0FromX_R0_PostInc : kLoadY0FromP_R0_PostInc);
    once_exec(kStoreY0ToOtx1);
    once_read_result16_into(bytes + i);
    jtag_queue_flush_if_full();
  }
  jtag_queue_flush();
  // The words arrived in host order; the caller's block stands high byte first.
  for (std::uint32_t i = 0; i + 1 < length; i += 2) {
    std::uint16_t w = 0;
    std::memcpy(&w, bytes + i, 2);
    bytes[i] = static_cast<std::uint8_t>(w >> 8);
    bytes[i + 1] = static_cast<std::uint8_t>(w);
  }
}

std::uint32_t read_once_register(read_source width, std::uint8_t select) {
  switch (width) {
    case read_source::once8:
      return once_reg_read8(select);
    case read_source::once16:
      return once_reg_read16(select);
    case read_source::once24:
      return once_reg_read24(select);
    default:
      return once_reg_read32(select);
  }
}

void write_once_register(write_kind width, std::uint8_t select, std::uint32_t v) {
  switch (width) {
    case write_kind::once8:
      once_reg_write8(select, v);
      break;
    case write_kind::once16:
      once_reg_write16(select, v);
      break;
    case write_kind::once24:
      once_reg_write24(select, v);
      break;
    default:
      once_reg_write32(select, v);
      break;
  }
}

bool is_once_state_register(std::int32_t number) {
  return number == kRegOtx1 || number == kRegOtx || number == kRegOtxrxsr;
}

constexpr std::uint32_t kA2SignExtension = 0xF;
constexpr std::uint32_t kLongSignBit = 0x80000000;

// The pair A1:A0 while the context is saved lives in the saved copies of its halves.
bool saved_pair(std::uint32_t& value) {
  std::uint32_t a1 = 0, a0 = 0;
  if (!saved_register(kRegA1, a1) || !saved_register(kRegA0, a0)) return false;
  value = a1 << 16 | a0;
  return true;
}

// As the core's long move into A10 does, the extension takes the sign of A1.
void set_saved_pair(std::uint32_t value) {
  set_saved_register(kRegA1, register_read_mask(kRegA1) & (value >> 16));
  set_saved_register(kRegA0, register_read_mask(kRegA0) & value);
  set_saved_register(kRegA2, (value & kLongSignBit) ? kA2SignExtension : 0);
}

}  // namespace

// ---- Registers ---------------------------------------------------------------------------------------

std::uint32_t register_read_mask(std::int32_t number) {
  if (number < 0 || number > kLastRegister) return 0;
  const read_recipe& r = kRegisters[static_cast<std::size_t>(number)].read;
  switch (r.source) {
    case read_source::unreadable:
      return 0;
    case read_source::once8:
      return r.mask & 0xFF;
    case read_source::otx1:
    case read_source::once16:
      return r.mask & 0xFFFF;
    case read_source::once24:
      return r.mask & 0xFFFFFF;
    default:
      return r.mask;
  }
}

std::uint32_t core_reg_read(std::int32_t number) {
  if (number < 0 || number > kLastRegister) return REG_UNREADABLE;
  const read_recipe& r = kRegisters[static_cast<std::size_t>(number)].read;
  std::uint32_t v = 0;
  switch (r.source) {
    case read_source::unreadable:
      return REG_UNREADABLE;
    case read_source::otx:
    case read_source::otx1:
    case read_source::r4:
      for (std::size_t i = 0; i < r.inject_count; ++i) run_inject(r.injects[i], 0);
      v = r.source == read_source::otx    ? once_reg_read32(kSelectOtx)
          : r.source == read_source::otx1 ? once_reg_read16(kSelectOtx1)
                                          : core_reg_read(kRegR4);
      break;
    default:
      v = read_once_register(r.source, r.select);
      break;
  }
  v &= r.mask;
  set_core_result_value(static_cast<std::int32_t>(v));
  return v;
}

bool core_reg_write(std::int32_t number, std::uint32_t value) {
  if (number < 0 || number > kLastRegister) return true;
  const write_recipe& w = kRegisters[static_cast<std::size_t>(number)].write;
  std::uint32_t v = value & w.mask;
  switch (w.kind) {
    case write_kind::none:
      return true;
    case write_kind::inject:
      switch (w.first) {
        case write_first::r4:
          core_reg_write(kRegR4, v);
          break;
        case write_first::orx1:
          core_reg_write(kRegOrx1, v);
          break;
        case write_first::orx:
          core_reg_write(kRegOrx, v);
          break;
        case write_first::nothing:
          break;
      }
      for (std::size_t i = 0; i < w.inject_count; ++i) run_inject(w.injects[i], v);
      return true;
    default:
      write_once_register(w.kind, w.select, v);
      return true;
  }
}

bool core_reg_get_cached(std::int32_t number, std::uint32_t& value) {
  if (number < 0 || number > kLastRegister) {
    value = REG_UNREADABLE;
    return false;
  }
  if (!core_in_reach() || (context_saved() && !saved_register_known(number))) {
    value = 0;
    return false;
  }
  if (context_saved()) {
    if (is_once_state_register(number)) {
      once_state_restore();
      value = core_reg_read(number);
      once_state_prepare();
    } else if (number == kRegA10) {
      saved_pair(value);
    } else if (!saved_register(number, value)) {
      value = core_reg_read(number);
    }
  } else {
    value = core_reg_read(number);
  }
  // A link lost during the read gave back zeros, which no core holds.
  if (link_failed_now()) {
    value = 0;
    return false;
  }
  if (number == kRegPC) st().pc_mirror = static_cast<std::int32_t>(value);
  return true;
}

bool core_reg_set_cached(std::int32_t number, std::uint32_t value) {
  if (number < 0 || number > kLastRegister || !core_in_reach()) return false;
  if (context_saved()) {
    if (is_once_state_register(number)) {
      once_state_restore();
      core_reg_write(number, value);
      once_state_prepare();
    } else if (number == kRegA10) {
      set_saved_pair(value);
    } else if (!set_saved_register(number, register_read_mask(number) & value)) {
      core_reg_write(number, value);
    }
  } else {
    core_reg_write(number, value);
  }
  if (number == kRegPC) st().pc_mirror = static_cast<std::int32_t>(register_read_mask(kRegPC) & value);
  return true;
}

bool register_writable(std::int32_t number) {
  return number >= 0 && number <= kLastRegister &&
         kRegisters[static_cast<std::size_t>(number)].write.kind != write_kind::none;
}

// Out of reach the mirror keeps the PC last read or written.
std::int32_t core_read_pc() {
  if (core_in_reach()) st().pc_mirror = static_cast<std::int32_t>(core_reg_read(kRegPC));
  return st().pc_mirror;
}

void core_write_pc() {
  if (core_in_reach()) core_reg_write(kRegPC, static_cast<std::uint32_t>(st().pc_mirror));
}

std::int32_t pc_mirror() {
  return st().pc_mirror;
}

void set_pc_mirror(std::int32_t pc) {
  st().pc_mirror = pc;
}

std::uint8_t memory_error() {
  return st().memory_error;
}

void clear_memory_error() {
  st().memory_error = 0;
}

void set_memory_error() {
  st().memory_error = 1;
}

// ---- Words and longs ----------------------------------------------------------------------------------

std::uint16_t core_read_prog_word(std::uint32_t address) {
  if (!core_in_reach()) {
    refuse();
    return 0;
  }
  r0_set(address);
  once_exec(kLoadY0FromP_R0_PostInc);
  once_exec(kStoreY0ToOtx1);
  auto w = static_cast<std::uint16_t>(core_reg_read(kRegOtx1));
  note_link_failure();
  return w;
}

std::uint16_t core_read_data_word(std::uint32_t address) {
  clear_memory_error();
  if (!core_in_reach()) {
    refuse();
    return 0;
  }
  r0_set(address);
  once_exec(kLoadY0FromX_R0_PostInc);
  once_exec(kStoreY0ToOtx1);
  auto w = static_cast<std::uint16_t>(core_reg_read(kRegOtx1));
  note_link_failure();
  return w;
}

bool core_write_prog_word(std::uint32_t address, std::uint16_t value) {
  if (!core_in_reach()) return refuse();
  r0_set(address);
  core_reg_write(kRegOrx1, value);
  once_exec(kLoadY0FromOrx1);
  once_exec(kStoreY0ToP_R0_PostInc);
  jtag_queue_flush();
  note_link_failure();
  return true;
}

bool core_write_data_word(std::uint32_t address, std::uint16_t value) {
  clear_memory_error();
  if (!core_in_reach()) return refuse();
  r0_set(address);
  core_reg_write(kRegOrx1, value);
  once_exec(kLoadY0FromOrx1);
  once_exec(kStoreY0ToX_R0);
  return true;
}

std::uint32_t core_read_data_long(std::uint32_t address) {
  clear_memory_error();
  if (!core_in_reach()) {
    refuse();
    return 0;
  }
  r0_set(address);
  once_exec(kLoadA10FromX_R0);
  std::uint32_t high = core_reg_read(kRegA1);
  std::uint32_t low = core_reg_read(kRegA0);
  std::uint32_t v = (high << 16) | low;
  set_core_result_value(static_cast<std::int32_t>(v));
  note_link_failure();
  return v;
}

void core_write_data_long(std::uint32_t address, std::uint32_t value) {
  clear_memory_error();
  if (!core_in_reach()) {
    refuse();
    return;
  }
  r0_set(address);
  core_reg_write(kRegA1, value >> 16);
  core_reg_write(kRegA0, value & 0xFFFF);
  once_exec(kStoreA10ToX_R0);
}

std::uint32_t core_read_prog_long(std::uint32_t address) {
  std::uint32_t low = core_read_prog_word(address);
  std::uint32_t high = core_read_prog_word(address + 1);
  std::uint32_t v = (high << 16) | low;
  set_core_result_value(static_cast<std::int32_t>(v));
  return v;
}

void core_write_prog_long(std::uint32_t address, std::uint32_t value) {
  clear_memory_error();
  core_write_prog_word(address + 1, static_cast<std::uint16_t>(value >> 16));
  core_write_prog_word(address, static_cast<std::uint16_t>(value));
}

void core_write_data_64(std::uint32_t address, std::uint32_t first, std::uint32_t second) {
  core_write_data_long(address, first);
  core_write_data_long(address + 2, second);
}

void core_write_prog_64(std::uint32_t address, std::uint32_t first, std::uint32_t second) {
  core_write_prog_long(address, first);
  bool failed = memory_error() != 0;
  core_write_prog_long(address + 2, second);
  if (failed) set_memory_error();
}

std::uint64_t core_read_prog_64(std::uint32_t address) {
  std::uint64_t high = core_read_prog_long(address);
  bool failed = memory_error() != 0;
  std::uint64_t low = core_read_prog_long(address + 2);
  if (failed) set_memory_error();
  return high << 32 | low;
}

std::uint64_t core_read_data_64(std::uint32_t address) {
  std::uint64_t low = core_read_data_long(address);
  bool failed = memory_error() != 0;
  std::uint64_t high = core_read_data_long(address + 2);
  if (failed) set_memory_error();
  return high << 32 | low;
}

// ---- Data bytes -----------------------------------------------------------------------------------------

std::uint8_t core_read_data_byte(std::uint32_t byte_address) {
  if (!core_in_reach()) {
    refuse();
    return 0;
  }
  r0_set(byte_address >> 1);
  once_exec2(kLoadByteY0, byte_address & 1);
  auto b = static_cast<std::uint8_t>(core_reg_read(kRegY0) & 0xFF);
  set_core_result_value(b);
  note_link_failure();
  return b;
}

void core_write_data_byte(std::uint32_t byte_address, std::uint8_t value) {
  if (!core_in_reach()) {
    refuse();
    return;
  }
  core_reg_write(kRegA1, value);
  r0_set(byte_address >> 1);
  once_exec((byte_address & 1) ? kStoreByteA1Odd : kStoreByteA1Even);
}

void core_read_data_bytes(std::uint32_t byte_address, std::uint32_t count, std::uint8_t* buffer) {
  if (!core_in_reach()) {
    refuse();
    return;
  }
  r0_set(byte_address);
  for (std::uint32_t i = 0; i < count; ++i) {
    once_exec(kLoadByteAPostInc);
    once_exec3(kStoreA10ToOtx[0], kStoreA10ToOtx[1], kStoreA10ToOtx[2]);
    once_read_result8_into(buffer + i);
    jtag_queue_flush_if_full();
  }
  jtag_queue_flush();
  note_link_failure();
}

void core_write_data_bytes(std::uint32_t byte_address, std::uint32_t count,
                           const std::uint8_t* bytes) {
  if (!core_in_reach()) {
    refuse();
    return;
  }
  r0_set(byte_address & kAddressMask);
  for (std::uint32_t i = 0; i < count; ++i) {
    core_reg_write(kRegA1, bytes[i]);
    once_exec(kStoreByteAPostInc);
    jtag_queue_flush_if_full();
  }
  jtag_queue_flush();
  note_link_failure();
}

// ---- The end of the spaces ------------------------------------------------------------------------------

bool within_max_address(std::uint32_t first, std::uint64_t count) {
  if (count == 0) return true;
  return std::uint64_t{first} + (count - 1) <= max_address();
}

bool block_within_max_address(std::uint32_t address, std::int32_t length, std::int32_t width,
                              std::int32_t space) {
  if (length <= 0) return true;
  auto bytes = static_cast<std::uint64_t>(length);
  if (space == kSpaceData && width == 1) return within_max_address(address, bytes);
  // A lone last byte still goes to a word of its own.
  return within_max_address(address, (bytes + 1) / 2);
}

// ---- Blocks -------------------------------------------------------------------------------------------------

namespace {

// Width 4 needs an even address and a length in whole longs; otherwise an even length goes word
// by word and an odd one is refused.
bool settle_long_width(std::uint32_t address, std::int32_t length, std::int32_t& width) {
  if (width == 4 && ((address & 1) != 0 || length % 4 != 0)) {
    if (length % 2 != 0) return false;
    width = 2;
  }
  return true;
}

// A lone last byte of a block is the high byte of its word: the low byte is written back as the
// core holds it.
bool write_last_high_byte(std::uint32_t word, std::uint8_t high) {
  const std::uint16_t held = core_read_prog_word(word);
  if (memory_error() != 0) return false;
  core_write_prog_word(word, static_cast<std::uint16_t>(high << 8 | (held & 0xFF)));
  return memory_error() == 0;
}

void clear_status(std::uint8_t* status, std::int32_t length) {
  if (status != nullptr) std::memset(status, 0, static_cast<std::size_t>(length));
}

}  // namespace

bool core_write_block(std::uint32_t address, std::int32_t length, std::int32_t width,
                      std::int32_t space, const std::uint8_t* bytes) {
  clear_memory_error();
  if (length < 0 || (length > 0 && bytes == nullptr)) return refuse();
  if (!settle_long_width(address, length, width)) return refuse();
  if (length % 2 != 0 && width != 1) return refuse();
  if (length == 0) return true;
  if (space != kSpaceProgram && space != kSpaceData) return refuse();
  if (!core_in_reach()) return refuse();
  auto n = static_cast<std::uint32_t>(length);
  if (space == kSpaceData && width == 1) {
    core_write_data_bytes(address, n, bytes);
    return memory_error() == 0;
  }
  // Only a program-space byte block gets here with an odd length.
  const std::uint32_t whole = n & ~1u;
  if (fast_path()) {
    if (!fast_write(address, whole, width, space, bytes)) return refuse();
  } else {
    // Queued: the words travel with the next flush.
    slow_write(address, whole, space, bytes);
  }
  if (whole == n) return true;
  return write_last_high_byte((address + whole / 2) & kAddressMask, bytes[n - 1]);
}

bool core_read_block(std::uint32_t address, std::int32_t length, std::int32_t width,
                     std::int32_t space, std::uint8_t* bytes, std::uint8_t* status) {
  clear_memory_error();
  if (length < 0 || (length > 0 && bytes == nullptr)) return refuse();
  if (!settle_long_width(address, length, width)) return refuse();
  if (width != 1 && width != 2 && width != 4) return refuse();
  if (space != kSpaceProgram && space != kSpaceData) return refuse();
  if (length == 0) return true;
  if (!core_in_reach()) return refuse();
  auto n = static_cast<std::uint32_t>(length);
  if (space == kSpaceData && width == 1) {
    core_read_data_bytes(address, n, bytes);
    if (memory_error() != 0) return false;
    clear_status(status, length);
    return true;
  }
  if (length % 2 != 0) return refuse();
  if (fast_path()) {
    if (!fast_read(address, n, width, space, bytes)) return refuse();
  } else {
    slow_read(address, n, space, bytes);
    note_link_failure();
    if (memory_error() != 0) return false;
  }
  clear_status(status, length);
  return true;
}

bool core_write_program_block(std::uint32_t address, std::int32_t length,
                              const std::uint8_t* bytes) {
  return core_write_block(address, length, 4, kSpaceProgram, bytes);
}

void core_access_init() {
  state.create();
}

void core_access_fini() {
  trace_line("core_access finalized");
  state.release();
}

}  // namespace qdx
