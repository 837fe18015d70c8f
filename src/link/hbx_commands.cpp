/*
 * Turns device operations into short command byte strings, sends them through the link and decodes
 * the answers. The link keeps one shared reply buffer, so a function has to take its result out
 * before the next exchange overwrites it. Identity, version and status queries go on the device
 * channel, while erasing, writing, speed and CRC work goes on the programming channel. Two
 * replaceable hooks, held in the unit state between init and fini, decide how long waits and the
 * wait after a reset are carried out.
 */
#include "link/hbx_commands.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/byte_cursor.h"
#include "core/strkit.h"
#include "core/trace.h"
#include "core/unit_state.h"
#include "link/hbx_link.h"
#include "link/serial_port.h"
#include "platform/process.h"

namespace qdx {

namespace {

constexpr std::uint8_t kSpeedLowMask = 0x1F;
constexpr std::uint8_t kSpeedHighMask = 0x7F;
constexpr unsigned kSpeedHighShift = 5;
constexpr std::uint8_t kBeforeUpdateMarker = 0x01;
constexpr std::uint32_t kFpgaUpdateSleepMs = 12000;
constexpr std::string_view kFpgaUpdateDone = "SUCCESSFULLY";
constexpr std::size_t kMacBytes = 6;
constexpr std::int32_t kRebootPollMs = 250;
constexpr std::int32_t kDrainLimitMs = 2000;

struct hbx_commands_state {
  reboot_wait_fn reboot_wait = nullptr;
  device_pause_fn pause = nullptr;
};

constinit unit_state<hbx_commands_state> state;

// Long waits go through the installed hook when there is one, so its owner can do other work
// meanwhile; otherwise the thread sleeps.
void device_pause(std::uint32_t ms) {
  if (device_pause_fn pause = state.get().pause) {
    pause(ms);
  } else {
    platform::sleep_ms(ms);
  }
}

bool exchange1(std::uint8_t code, std::uint8_t channel = kHbxDeviceChannel) {
  const std::uint8_t command[] = {code};
  return hbx_exchange(command, channel);
}

// Shared by the text queries. An unanswered query empties dest, so text from an earlier call
// cannot be mistaken for a fresh answer; an answer is cut to max_length characters.
std::int32_t text_query(std::uint8_t code, short_string& dest, std::size_t max_length) {
  if (!exchange1(code)) {
    dest.clear();
    return kHbxNotAnswered;
  }
  short_string text = hbx_reply_text();
  dest = text.view().substr(0, max_length);
  return kHbxOk;
}

// Like text_query, but the reply is a four-byte number put through format_uptime, and an
// unanswered query yields the given placeholder, cut to the same limit.
std::int32_t uptime_query(std::uint8_t code, short_string& dest, std::size_t max_length,
                          std::string_view unanswered) {
  if (!exchange1(code)) {
    dest = unanswered.substr(0, max_length);
    return kHbxNotAnswered;
  }
  dest = format_uptime(hbx_reply_long()).view().substr(0, max_length);
  return kHbxOk;
}

// Asks for the status until the device answers or the time is up.
bool poll_until_answered(std::int32_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::int32_t kept = hbx_get_timeout();
  // Short attempts let the loop look at its deadline often. With 250 ms each, a 30000 ms wait has
  // room for about 120 unanswered attempts, and the final one may run slightly past the deadline.
  hbx_set_timeout(kRebootPollMs);
  bool back = false;
  while (!back && std::chrono::steady_clock::now() < deadline) {
    std::uint8_t status = 0;
    back = hbx_get_status(status) == kHbxOk;
  }
  hbx_set_timeout(kept);
  return back;
}

}  // namespace

std::int32_t hbx_get_identity(short_string& dest, std::size_t max_length) {
  return text_query(kCmdGetIdentity, dest, max_length);
}

// The query's own result can be ignored: without an answer the identity is empty and fails the
// prefix test. Any device whose identity does not start with the prefix is refused too.
std::int32_t hbx_identify() {
  short_string identity;
  hbx_get_identity(identity, 255);
  return identity.view().substr(0, hbx_identity_prefix.size()) == hbx_identity_prefix
             ? kHbxOk
             : kHbxSerialNotOpen;
}

// The link's time-out is shared by all exchanges, so it is put back once the identity has been
// asked for.
std::int32_t hbx_identify_with_timeout(std::int32_t ms) {
  std::int32_t kept = hbx_get_timeout();
  hbx_set_timeout(ms);
  std::int32_t result = hbx_identify();
  hbx_set_timeout(kept);
  return result;
}

std::int32_t hbx_get_firmware_version(short_string& dest, std::size_t max_length) {
  return text_query(kCmdGetFirmwareVersion, dest, max_length);
}
std::int32_t hbx_get_fpga_version(short_string& dest, std::size_t max_length) {
  return text_query(kCmdGetFpgaVersion, dest, max_length);
}
std::int32_t hbx_get_fpga_update_version(short_string& dest, std::size_t max_length) {
  return text_query(kCmdGetFpgaUpdateVersion, dest, max_length);
}

void hbx_get_running_region(short_string& dest) {
  exchange1(kCmdGetRunningRegion);
  dest = hbx_reply_text();
}

void hbx_get_mac(short_string& dest) {
  exchange1(kCmdGetMac);
  dest = hbx_reply_text();
}

void hbx_get_mac_text(short_string& dest) {
  exchange1(kCmdGetMac);
  short_string text;
  // hbx_reply_byte counts from 1, so the loop runs from 1 to 6 and puts a colon before every byte
  // but the first.
  for (std::int32_t i = 1; i <= static_cast<std::int32_t>(kMacBytes); ++i) {
    if (i > 1) text += ":";
    text += hex_byte(hbx_reply_byte(i)).view();
  }
  dest = text;
}

void hbx_get_target_family(short_string& dest, std::size_t max_length) {
  if (!exchange1(kCmdGetTargetFamily)) {
    dest = std::string_view("none").substr(0, max_length);
    return;
  }
  dest = hbx_reply_text().view().substr(0, max_length);
}

std::int32_t hbx_get_uptime_10(short_string& dest, std::size_t max_length) {
  return uptime_query(kCmdGetUptime10, dest, max_length, "--h--m");
}
std::int32_t hbx_get_uptime_11(short_string& dest, std::size_t max_length) {
  return uptime_query(kCmdGetUptime11, dest, max_length, "--h:--m");
}

// Writes status whether or not the device answered, so callers must look at the returned code
// before relying on it.
std::int32_t hbx_get_status(std::uint8_t& status) {
  bool got = exchange1(kCmdGetStatus);
  status = hbx_reply_status();
  return got ? kHbxOk : kHbxNotAnswered;
}

void hbx_get_info(hbx_device_info_record& record) {
  exchange1(kCmdGetInfo);
  // The info text has to be parsed before the queries below, which reuse the link's reply buffer.
  // If parsing fails, those queries are not sent.
  if (!parse_device_info(hbx_reply_text().view(), record)) return;
  short_string text;
  hbx_get_target_family(text, 60);
  record.target_family = text.view();
  hbx_get_mac_text(text);
  record.mac_address = text.view();
  hbx_get_uptime_10(text, 10);
  record.uptime_10 = text.view();
  hbx_get_uptime_11(text, 10);
  record.uptime_11 = text.view();
}

// Splits the value into its low 5 bits and the next 7, dropping bits 12 and up. For 0x0ABC the
// command carries 0x1C and then 0x55.
std::uint8_t hbx_set_speed(std::uint16_t value) {
  const std::uint8_t command[] = {kCmdSetSpeed, static_cast<std::uint8_t>(value & kSpeedLowMask),
                                  static_cast<std::uint8_t>((value >> kSpeedHighShift) &
                                                            kSpeedHighMask)};
  hbx_exchange(command, kHbxProgrammingChannel);
  return hbx_reply_status();
}

// Sends the data in pieces of up to 228 bytes. A count of 500 goes out as 228, 228 and 44 bytes at
// offsets 0, 228 and 456. A count of 0 sends nothing and succeeds. When a piece is refused the
// rest is not sent, but the earlier pieces have already been written.
bool hbx_write_block(std::uint32_t address, std::uint16_t count,
                     std::span<const std::uint8_t> data) {
  if (count > kWriteBlockLimit || count > data.size()) return false;
  std::vector<std::uint8_t> command(1 + 4 + 2 + kWriteChunkBytes);
  for (std::size_t offset = 0; offset < count;) {
    const std::size_t n = std::min(kWriteChunkBytes, count - offset);
    // Shrinks the command for a short last piece, so no leftover bytes of the previous piece are
    // sent. The writer is made after this because it works on the resized buffer.
    command.resize(1 + 4 + 2 + n);
    byte_writer w(command);
    w.u8(kCmdWriteBlock);
    w.u32(static_cast<std::uint32_t>(address + offset));
    w.u16(static_cast<std::uint16_t>(n));
    // The data starts at byte 7, behind the code, the 4-byte address and the 2-byte length.
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), n, command.begin() + 7);
    hbx_exchange(command, kHbxProgrammingChannel);
    // The exchange's own result is not needed here: the link zeroes the status byte beforehand, so
    // a missing reply reads as a refusal.
    if (hbx_reply_status() == 0) return false;
    offset += n;
  }
  return true;
}

bool hbx_erase_block(std::uint8_t block) {
  const std::uint8_t command[] = {kCmdEraseBlock, block};
  hbx_exchange(command, kHbxProgrammingChannel);
  return hbx_reply_status() != 0;
}

bool hbx_unlock_block(std::uint8_t selector) {
  const std::uint8_t command[] = {kCmdUnlockBlock, selector};
  hbx_exchange(command, kHbxDeviceChannel);
  return hbx_reply_status() != 0;
}

// The reply to the start command is not examined. The verdict comes from the separate check, made
// after the 12-second pause.
bool hbx_update_fpga(std::uint8_t selector) {
  const std::uint8_t command[] = {kCmdUpdateFpga, selector};
  hbx_exchange(command, kHbxProgrammingChannel);
  device_pause(kFpgaUpdateSleepMs);
  return hbx_check_fpga_update();
}

bool hbx_check_fpga_update() {
  if (!exchange1(kCmdCheckFpgaUpdate, kHbxProgrammingChannel)) return false;
  // The word may stand anywhere in the reply and in any letter case.
  return upper_case(hbx_reply_text().view()).view().find(kFpgaUpdateDone) !=
         std::string_view::npos;
}

std::uint32_t hbx_get_crc(std::uint32_t address, std::uint32_t length) {
  std::uint8_t command[9] = {};
  byte_writer w(command);
  w.u8(kCmdGetCrc);
  w.u32(address);
  w.u32(length);
  hbx_exchange(command, kHbxProgrammingChannel);
  return hbx_reply_long();
}

void hbx_get_stored_crc(std::uint32_t& crc, std::uint32_t& length) {
  exchange1(kCmdGetStoredCrc, kHbxProgrammingChannel);
  std::uint8_t bytes[8];
  for (std::int32_t i = 0; i < 8; ++i) bytes[i] = hbx_reply_byte(i + 1);
  byte_reader r(bytes);
  // The reply holds the length first and the CRC second, the reverse of the parameter order, and
  // the reader consumes the bytes in sequence.
  length = r.u32();
  crc = r.u32();
}

void hbx_before_update(std::uint8_t device_type) {
  const std::uint8_t command[] = {kCmdBeforeUpdate, device_type, kBeforeUpdateMarker};
  hbx_exchange(command, kHbxDeviceChannel);
}

void hbx_after_update() {
  exchange1(kCmdAfterUpdate);
}

// Succeeds at once when no device is open. The command is sent without waiting for a data reply,
// and the result says whether the device answered again within kRebootWaitMs.
std::int32_t RESETDEVICE(std::int32_t wait_ms) {
  if (!hbx_device_open()) return kHbxOk;
  trace_line("RESETDEVICE Called");
  const std::uint8_t command[] = {kCmdResetDevice};
  hbx_send(command, kHbxProgrammingChannel);
  if (Commsmode() == kCommsSerial) {
    serial_set_rts(true);
    serial_set_dtr(true);
    platform::sleep_ms(1);
    serial_set_rts(false);
    serial_set_dtr(false);
    // Bounded: a line that never drains must not hold the host.
    const auto drained_by =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainLimitMs);
    while (!serial_transmitter_empty() && std::chrono::steady_clock::now() < drained_by)
      serial_process();
  }
  // This pause comes before the polling, because a device that had not yet gone down could still
  // answer the status query and be taken for restarted.
  if (wait_ms > 0) device_pause(static_cast<std::uint32_t>(wait_ms));
  reboot_wait_fn wait = state.get().reboot_wait;
  bool back = wait ? wait(kRebootWaitMs) : poll_until_answered(kRebootWaitMs);
  return back ? kHbxOk : kHbxNotBack;
}

// Passing null brings back the built-in status polling.
void set_reboot_wait(reboot_wait_fn fn) {
  state.get().reboot_wait = fn;
}

void set_device_pause(device_pause_fn fn) {
  state.get().pause = fn;
}

void hbx_commands_init() {
  state.create();
}

void hbx_commands_fini() {
  state.release();
}

}  // namespace qdx
