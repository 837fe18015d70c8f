// The interface packet protocol: command packets built byte by byte, sent to the open USB pod or
// HBX-class device, the interface's acknowledgement and reply, the one handshake flag HS_ERROR
// that says whether the link still holds, and the recovery of a failed link. Also the three
// registers of a parallel-port cable, emulated over the link for interfaces with their own
// engine.
//
// Parallel ports and PCI cards (interface type 0) do not speak it: every operation does nothing
// there and every receive yields 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/short_string.h"

namespace qdx {

// ---- Wire constants -------------------------------------------------------------------------

// HS_ERROR values.
inline constexpr std::int16_t kLinkGood = -1;
inline constexpr std::int16_t kLinkFailed = 0;
// What ends a command when the link failed and the connection assistant did not restore it.
inline constexpr std::string_view kLinkLostText =
    "The connection to the interface was lost and not restored.";

// The pod frame: two marker bytes, the payload length high byte first, the payload.
inline constexpr std::uint8_t kPodFrameMarkFirst = 0xAA;
inline constexpr std::uint8_t kPodFrameMarkSecond = 0x55;
inline constexpr std::size_t kPodFrameHeaderBytes = 4;
// Sent by a pod before its reply bytes, by an HBX-class device as the last byte of its reply.
inline constexpr std::uint8_t kLinkAcknowledge = 0xEE;

inline constexpr std::size_t kPodCommandBufferBytes = 32768;
inline constexpr std::size_t kPodReplyBufferBytes = 32768;
inline constexpr std::size_t kHbxPacketBufferBytes = 8192;
inline constexpr std::size_t kHbxReplyBufferBytes = 8192;

// Command classes: the first payload byte.
inline constexpr std::uint8_t kLinkReadInterfaceMemory = 4;
inline constexpr std::uint8_t kLinkExtendedCommand = 7;

// Sub-commands of the extended command (the second payload byte).
inline constexpr std::uint8_t kLinkCableStatusRead = 0;
inline constexpr std::uint8_t kLinkCableDataWrite = 1;
inline constexpr std::uint8_t kLinkCableControlWrite = 2;
inline constexpr std::uint8_t kLinkShiftBatch = 5;
inline constexpr std::uint8_t kLinkShiftSpeed = 10;
inline constexpr std::uint8_t kLinkLoadWholeSequences = 16;
inline constexpr std::uint8_t kLinkLoadPatternSequences = 17;
inline constexpr std::uint8_t kLinkPowerDown = 34;
inline constexpr std::uint8_t kLinkPowerUp = 35;
inline constexpr std::uint8_t kLinkPowerStatus = 47;
inline constexpr std::uint8_t kLinkOsbdmClose = 51;
inline constexpr std::uint8_t kLinkSwitchToUpdatedFirmware = 144;
inline constexpr std::uint8_t kLinkUpgradeCrc8 = 149;
inline constexpr std::uint8_t kLinkComponentVersion = 162;
inline constexpr std::uint8_t kLinkBootloaderMode = 163;

inline constexpr std::int32_t kLinkTimeoutMs = 5000;
inline constexpr std::int32_t kLinkFastTimeoutMs = 1250;
// A pod found silent is asked one short question before a transaction no more often than this.
inline constexpr std::uint32_t kSilentPodQuestionEveryMs = 10000;

// HBX channels of pod-protocol packets and of the sector-framework commands (which take no
// command offset).
inline constexpr std::uint8_t kHbxPodChannel = 14;
inline constexpr std::uint8_t kHbxFrameworkChannel = 26;
inline constexpr std::uint8_t kHbxDefaultCommandOffset = 100;

inline constexpr std::int32_t kOsbdmMaxPacketPayload = 56;
inline constexpr std::int32_t kMaxPacketPayload = 1200;

// ---- Building (each appends nothing while HS_ERROR is 0) -------------------------------------

// A byte that does not fit the packet buffer fails the packet (HS_ERROR 0) instead.
void link_send_byte(std::uint8_t b);
// High byte first.
void link_send_word(std::uint16_t w);
void link_send_long(std::uint32_t l);

// ---- Executing: `last` closes the packet -------------------------------------------------------

void link_execute_packet(std::uint8_t last, std::int32_t timeout_ms);
void link_execute(std::uint8_t last);
// The short register and speed commands; over the network the ordinary time-out applies.
void link_execute_fast(std::uint8_t last);
// As above on an HBX channel with a command offset, both put back afterwards; on a pod the
// channel and offset have no effect.
void link_execute_packet_on_channel(std::uint8_t last, std::uint8_t channel, std::uint8_t offset,
                                    std::int32_t timeout_ms);
void link_execute_on_channel(std::uint8_t last, std::uint8_t channel, std::uint8_t offset);
void link_execute_fast_on_channel(std::uint8_t last, std::uint8_t channel, std::uint8_t offset);

// ---- Receiving ---------------------------------------------------------------------------------

// Pod: the bytes the transport holds. HBX device: reply length minus reply position (so one
// less than the unread bytes), never negative. 0 while HS_ERROR is 0.
std::int16_t link_bytes_pending();
// The next reply byte; 0 (and HS_ERROR 0) when none comes.
std::uint8_t link_recv_byte();
// The next two reply bytes, high byte first.
std::uint16_t RECV16();
// After a transaction: true when the link holds or recovery is off. Otherwise recovers and
// returns false (the caller repeats its transaction), or ends the command with CommandException.
// A terminating application ends there through terminate_program.
bool HS_GOOD();
// Before a transaction: when the link of a pod or programmer failed earlier and the core has not
// been connected since (the recovery could not offer the assistant, or its attempt did not
// connect), one more attempt: the port reopened, the interface reset, the core connected, each
// bounded by its own time-outs and with recovery off meanwhile; never inside a start-up or a
// command line under way. True when nothing is pending afterwards; false leaves the link failed,
// and the transaction fails as before.
// A pod its carrier found gone (unplugged) or silent (a transfer waited out its whole time-out)
// is sent nothing more, so that what follows fails at once, until another try is worth its cost:
// no attempt is made until a device has arrived on the pod's bus since the exchange that found it
// so (the reopen then finds it, when it is this pod), the user asks a silent pod again
// (link_ask_pod_again), or, for a silent pod, kSilentPodQuestionEveryMs have passed since it was
// found silent or last asked; a silent pod's attempt begins with one short question. A new open
// of the pod ends it.
bool link_resume();
bool link_reconnect_pending();
// A connection to the core succeeded over a good link: nothing is pending any more.
void link_connection_made();
// The user asks for another try (a new command line, a port chosen in the connection
// assistant): a pod found silent is asked again; one found gone waits for a device to arrive.
void link_ask_pod_again();
// Marked as above, on the pod open now.
bool link_pod_found_dead();
// While one lives, a pod's silence is no sign that it is dead: the framework probe, which an
// older pod leaves unanswered.
class link_silence_expected {
 public:
  link_silence_expected();
  ~link_silence_expected();
  link_silence_expected(const link_silence_expected&) = delete;
  link_silence_expected& operator=(const link_silence_expected&) = delete;

 private:
  bool was_;
};

// ---- State -------------------------------------------------------------------------------------

std::int16_t HS_ERROR();
// Making the link failed drops the packet being built.
void set_HS_ERROR(std::int16_t value);
std::int16_t hs_error_start_value();
// The firmware update sets HS_ERROR and its start value together.
void set_hs_error_and_start_value(std::int16_t value);
// HS_ERROR and its start value good, the bit-banging delay cleared; returns -1.
std::int16_t reset_link_state();
// The start of every identification: HS_ERROR from its start value, both packet buffers empty,
// the HBX reply read from its first byte.
void link_begin_identification();
// "(HS_ERROR=0!!!)" while the link has failed, else empty; every trace line of the link begins
// with it.
short_string hs_error_annotation();
std::int32_t max_packet_payload();

// The last value received (a byte or a word); 0 at the start of every receive.
std::uint32_t link_response_word();
std::uint8_t link_acks_enabled();
void set_link_acks_enabled(std::uint8_t enabled);
std::uint8_t link_recovery_enabled();
void set_link_recovery_enabled(std::uint8_t enabled);
std::uint8_t hbx_command_offset();
std::uint8_t hbx_channel();

// The last HBX reply without its acknowledgement; the reply position counts from 1.
std::span<const std::uint8_t> hbx_reply();
std::int32_t hbx_reply_length();
std::uint16_t hbx_reply_position();

// ---- Cable registers over the link -------------------------------------------------------------

// At lpt_base_address (data), + 1 (status) and + 2 (control); addresses of 64 or less and any
// other address answer 255. The data and control registers answer their last written byte (255
// before any write); the status register is read from the interface.
std::uint8_t cable_register_read(std::uint16_t address);
// Keeps the byte and sends it to the interface; other addresses are ignored.
void cable_register_write(std::uint16_t address, std::uint8_t b);

// ---- The firmware update's seam ----------------------------------------------------------------

// 1 while the firmware update runs its check, which sets it on entry and clears it on every way
// out: the recovery then makes one attempt only, link_resume waits, and the cable reset skips its
// shift tables, speeds and power.
std::uint8_t firmware_update_running();
void set_firmware_update_running(std::uint8_t running);

// ---- Recovery steps ----------------------------------------------------------------------------

// What recovery calls in the layers above: the connection assistant (4 when the user chose a
// port, which is now open; 3 when cancelled or not offered), the cable reset and the core
// connection. Until those layers are built the assistant is never offered: it makes one cable
// reset with recovery off and answers 3. Tests install doubles.
struct link_recovery_steps {
  std::int32_t (*run_connection_assistant)(bool reset_flag) = nullptr;
  void (*reset_cable)() = nullptr;
  bool (*core_connect)() = nullptr;
};
inline constexpr std::int32_t kAssistantCancelled = 3;
inline constexpr std::int32_t kAssistantPortChosen = 4;
// Null members take the defaults.
void set_link_recovery_steps(const link_recovery_steps& steps);
// The assistant's answer when it is not offered: one cable reset (when reset_flag is set) with
// recovery off, then 3.
std::int32_t connection_assistant_not_offered(bool reset_flag);

void link_packet_init();
void link_packet_fini();

}  // namespace qdx
