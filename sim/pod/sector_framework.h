// The sector framework's update commands as an interface's firmware runs them, shared by the
// simulated pod and the simulated programmer (each lays out its own regions and decides what
// boots).
//
// Every command is scrambled: the bytes after the command byte are a 32-bit nonce in the clear
// (most significant byte first) and the payload scrambled under the nonce's key; the answer is
// one status byte scrambled under the same key (0 = done), or, for the phase commands, the
// acknowledgement alone. Multi-byte fields are big-endian.
//
// - 173 phase open (0xAA, and on pods with logic a variant byte): erase and write commands are
//   taken until the phase closes; 174 phase close (0xAA).
// - 172 erase sector (region code, sector address): a 4 KiB flash sector to 0xFF; on an eMMC
//   region sector address 1 drops the region's checked mark instead.
// - 170 blank check (0, reserved; count; start): whether the range of the region last erased
//   reads 0xFF.
// - 171 write data (region code, count of at least 8, start, the bytes): flash only clears bits;
//   eMMC takes the bytes as they are.
// - 179 eMMC check (region code, length, CRC-32): the CRC over length bytes from the region's
//   start; a match marks the region checked.
//
// A region is a range of one memory: flash (erased in sectors) or eMMC. The running firmware
// may protect a range it runs from; erases and writes that touch it are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pod/packet_scrambler.h"

namespace qdx::sim {

// The framework's CRC-32: reflected polynomial 0xEDB88320, from 0, no inversion at either end.
std::uint32_t framework_crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

class sector_framework {
 public:
  static constexpr std::uint8_t kBlankCheck = 170;
  static constexpr std::uint8_t kWriteData = 171;
  static constexpr std::uint8_t kEraseSector = 172;
  static constexpr std::uint8_t kPhaseOpen = 173;
  static constexpr std::uint8_t kPhaseClose = 174;
  static constexpr std::uint8_t kEmmcCheck = 179;
  static constexpr std::uint32_t kSectorBytes = 0x1000;
  static constexpr std::uint8_t kPhaseMark = 0xAA;
  static constexpr std::uint32_t kEmmcChecksumSector = 1;
  static constexpr std::uint32_t kShortestWrite = 8;

  // Status bytes.
  static constexpr std::uint8_t kDone = 0x00;
  static constexpr std::uint8_t kNotBlank = 0x01;
  static constexpr std::uint8_t kOutside = 0x02;
  static constexpr std::uint8_t kProtected = 0x03;
  static constexpr std::uint8_t kNoPhase = 0x04;
  static constexpr std::uint8_t kMismatch = 0x05;
  static constexpr std::uint8_t kTooShort = 0x06;
  static constexpr std::uint8_t kWriteFailed = 0x07;
  static constexpr std::uint8_t kUnknownRegion = 0x08;

  enum class memory { flash, emmc };

  // Faults, each in force until cleared.
  struct faults {
    // A write whose range holds this address answers kWriteFailed and writes nothing.
    std::optional<std::uint32_t> failing_write_at;
    // Sector erases answer done and erase nothing.
    bool erase_does_nothing = false;
    // The byte written at this address is stored with its lowest bit flipped.
    std::optional<std::uint32_t> corrupt_write_at;
    // A worn sector: its erase answers done and leaves it as it was.
    std::optional<std::uint32_t> worn_sector = std::nullopt;
  };

  // A region of erased memory (0xFF), first..first + bytes - 1.
  void add_region(std::uint8_t code, std::uint32_t first, std::uint32_t bytes, memory kind);
  bool has_region(std::uint8_t code) const;

  // Whether the command is one of the framework's update commands.
  static bool handles(std::uint8_t command);
  // args: what follows the command byte. False for a packet the firmware refuses (malformed);
  // otherwise reply holds the answer.
  bool run(std::uint8_t command, std::span<const std::uint8_t> args,
           std::vector<std::uint8_t>& reply);

  // The range the running firmware runs from; erases and writes touching it are refused.
  void protect(std::uint8_t code, std::uint32_t first, std::uint32_t bytes);
  void unprotect();

  // The region's bytes (empty when the range lies outside it).
  std::span<std::uint8_t> bytes(std::uint8_t code, std::uint32_t address, std::uint32_t count);
  std::span<const std::uint8_t> bytes(std::uint8_t code, std::uint32_t address,
                                      std::uint32_t count) const;
  // The length an eMMC check last accepted for the region (its CRC held over that many bytes
  // from the start); none before one, or once its checksum sector was erased.
  std::optional<std::uint32_t> checked_length(std::uint8_t code) const;
  void set_checked_length(std::uint8_t code, std::optional<std::uint32_t> length);

  faults& fault_switches() { return faults_; }
  bool phase_open() const { return phase_open_; }
  std::uint32_t phases_opened() const { return phases_; }
  // The bytes of the last phase-open payload.
  const std::vector<std::uint8_t>& last_phase_payload() const { return phase_payload_; }
  std::uint32_t writes() const { return writes_; }
  std::uint32_t erases() const { return erases_; }
  // A restart: no phase open, the region last erased forgotten.
  void restart();

 private:
  struct region {
    std::uint8_t code = 0;
    std::uint32_t first = 0;
    memory kind = memory::flash;
    std::vector<std::uint8_t> data;
    std::optional<std::uint32_t> checked_length;
    bool contains(std::uint32_t address, std::uint32_t count) const;
  };
  region* find(std::uint8_t code);
  const region* find(std::uint8_t code) const;
  bool is_protected(std::uint8_t code, std::uint32_t address, std::uint32_t count) const;
  std::uint8_t erase(std::span<const std::uint8_t> payload, bool& malformed);
  std::uint8_t blank_check(std::span<const std::uint8_t> payload, bool& malformed) const;
  std::uint8_t write(std::span<const std::uint8_t> payload, bool& malformed);
  std::uint8_t emmc_check(std::span<const std::uint8_t> payload, bool& malformed);

  std::vector<region> regions_;
  packet_scrambler scrambler_;
  faults faults_;
  bool phase_open_ = false;
  std::uint32_t phases_ = 0;
  std::vector<std::uint8_t> phase_payload_;
  std::optional<std::uint8_t> last_erased_region_;
  struct protected_range {
    std::uint8_t code = 0;
    std::uint32_t first = 0;
    std::uint32_t bytes = 0;
  };
  std::optional<protected_range> protected_;
  std::uint32_t writes_ = 0;
  std::uint32_t erases_ = 0;
};

}  // namespace qdx::sim
