// The sector-based framework update: one section of an interface that runs the framework. It
// loads the section's keyed image, erases the sector that holds the application's checksum,
// reboots the interface into its bootloader where the section needs it, erases and
// blank-checks the section's flash, writes the image in chunks, closes it with a CRC-32 and
// length record (or lets the interface check its eMMC region) and reboots into the new
// firmware. Its init installs it as the check's section flow.
//
// Every framework command is scrambled under its own nonce on channel 26 and answers one
// scrambled status byte (0 = done); the phase commands bracket each group of erases and writes.
//
// | section | name | range | region code |
// |---|---|---|---|
// | 1 pods' bootloader, 4 pods' application | "Bootloader", "Application" | 0x60000-0xF7FFF | 0 |
// | 2 programmers' primary bootloader | "Bootloader" | 0x88000-0xF7FFF | 0 |
// | 3 programmers' bootstrap | "Bootstrap" | 0x88000-0xF7FFF | 5 |
// | 5, 6 programmers' eMMC | "Application" | 0x8000000-0x81F7FFF, 0x9000000-0x91F7FFF | 1, 2 |
//
// The record of a flash section (CRC-32, then the image's length, each least significant byte
// first) stands at 0xF8000, above every range.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qdx {

inline constexpr std::uint32_t kSectionRecordAddress = 0xF8000;
inline constexpr std::size_t kSectionRecordBytes = 8;
inline constexpr std::uint32_t kShortestFrameworkWrite = 8;

// True when the section was written, checked and the interface rebooted into it; the dialog
// has the result either way.
bool trennavar_framework_update(std::uint8_t section);
std::string_view section_name(std::uint8_t section);
// Sections 5 and 6 take every chunk; the others only those holding a byte other than 0xFF.
bool chunk_needs_writing(std::uint8_t section, std::span<const std::uint8_t> chunk);

// The framework's commands. Each builds its own scrambled packet; a status byte answers the
// erase, blank check, write and eMMC check, which succeed only when it is 0 and the link held.
void framework_phase_open();
void framework_phase_close();
bool Trennavar_framework_erase_sector(std::uint8_t section, std::uint32_t sector_address);
bool Trennavar_framework_blank_check(std::uint32_t num_bytes, std::uint32_t start_address);
// Refused (false, nothing sent) for fewer than 8 bytes or more than one packet holds.
bool Trennavar_framework_write_data(std::uint8_t section, std::uint32_t start_address,
                                    std::span<const std::uint8_t> bytes);
bool framework_emmc_crc_check(std::uint8_t section, std::uint32_t length, std::uint32_t crc);
// The logic variant of a framework pod of the FX model (its answer to 7,164): 0, 1 or 2; 0
// without asking for any other interface.
std::uint8_t query_logic_variant();

// The record of a flash section: the CRC, then the length, least significant byte first.
void section_record_bytes(std::uint32_t crc, std::uint32_t length,
                          std::span<std::uint8_t, kSectionRecordBytes> record);

void sector_update_init();
void sector_update_fini();

}  // namespace qdx
