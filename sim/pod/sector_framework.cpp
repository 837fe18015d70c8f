#include "pod/sector_framework.h"

#include <algorithm>
#include <array>

namespace qdx::sim {

namespace {

constexpr std::uint32_t kCrc32Polynomial = 0xEDB88320;

constexpr std::array<std::uint32_t, 256> crc32_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) != 0 ? kCrc32Polynomial : 0);
    t[i] = c;
  }
  return t;
}
constexpr std::array<std::uint32_t, 256> kCrc32Table = crc32_table();
constexpr std::size_t kNonceBytes = 4;
constexpr std::uint8_t kErased = 0xFF;
// Region code and two 32-bit fields.
constexpr std::size_t kRangeFieldsBytes = 9;
constexpr std::size_t kEraseBytes = 5;

std::uint32_t be32(std::span<const std::uint8_t> b) {
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

}  // namespace

std::uint32_t framework_crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  for (std::uint8_t b : bytes) crc = (crc >> 8) ^ kCrc32Table[(crc ^ b) & 0xFF];
  return crc;
}

bool sector_framework::region::contains(std::uint32_t address, std::uint32_t count) const {
  return address >= first && std::uint64_t{address} - first + count <= data.size();
}

void sector_framework::add_region(std::uint8_t code, std::uint32_t first, std::uint32_t bytes,
                                  memory kind) {
  region r;
  r.code = code;
  r.first = first;
  r.kind = kind;
  r.data.assign(bytes, kErased);
  regions_.push_back(std::move(r));
}

bool sector_framework::has_region(std::uint8_t code) const {
  return find(code) != nullptr;
}

sector_framework::region* sector_framework::find(std::uint8_t code) {
  for (region& r : regions_)
    if (r.code == code) return &r;
  return nullptr;
}

const sector_framework::region* sector_framework::find(std::uint8_t code) const {
  for (const region& r : regions_)
    if (r.code == code) return &r;
  return nullptr;
}

bool sector_framework::handles(std::uint8_t command) {
  return command == kBlankCheck || command == kWriteData || command == kEraseSector ||
         command == kPhaseOpen || command == kPhaseClose || command == kEmmcCheck;
}

bool sector_framework::run(std::uint8_t command, std::span<const std::uint8_t> args,
                           std::vector<std::uint8_t>& reply) {
  if (args.size() <= kNonceBytes) return false;
  const std::uint8_t key = packet_scrambler::key_of(be32(args));
  std::vector<std::uint8_t> payload(args.begin() + kNonceBytes, args.end());
  scrambler_.descramble(key, payload);
  bool malformed = false;
  std::uint8_t status = kDone;
  switch (command) {
    case kPhaseOpen:
      // The mark, and a variant byte on pods with logic.
      if (payload[0] != kPhaseMark || payload.size() > 2) return false;
      phase_open_ = true;
      ++phases_;
      phase_payload_ = payload;
      return true;
    case kPhaseClose:
      if (payload.size() != 1 || payload[0] != kPhaseMark) return false;
      phase_open_ = false;
      return true;
    case kEraseSector:
      status = erase(payload, malformed);
      break;
    case kBlankCheck:
      status = blank_check(payload, malformed);
      break;
    case kWriteData:
      status = write(payload, malformed);
      break;
    case kEmmcCheck:
      status = emmc_check(payload, malformed);
      break;
    default:
      return false;
  }
  if (malformed) return false;
  reply.push_back(status);
  scrambler_.scramble(key, reply);
  return true;
}

std::uint8_t sector_framework::erase(std::span<const std::uint8_t> payload, bool& malformed) {
  if (payload.size() != kEraseBytes) {
    malformed = true;
    return 0;
  }
  region* r = find(payload[0]);
  const std::uint32_t address = be32(payload.subspan(1));
  if (r == nullptr) return kUnknownRegion;
  if (!phase_open_) return kNoPhase;
  last_erased_region_ = r->code;
  if (r->kind == memory::emmc && address == kEmmcChecksumSector) {
    r->checked_length.reset();
    ++erases_;
    return kDone;
  }
  if (address % kSectorBytes != 0 || !r->contains(address, kSectorBytes)) return kOutside;
  if (is_protected(r->code, address, kSectorBytes)) return kProtected;
  ++erases_;
  if (faults_.erase_does_nothing || faults_.worn_sector == address) return kDone;
  std::fill_n(r->data.begin() + (address - r->first), kSectorBytes, kErased);
  return kDone;
}

std::uint8_t sector_framework::blank_check(std::span<const std::uint8_t> payload,
                                           bool& malformed) const {
  if (payload.size() != kRangeFieldsBytes || payload[0] != 0) {
    malformed = true;
    return 0;
  }
  const std::uint32_t count = be32(payload.subspan(1));
  const std::uint32_t start = be32(payload.subspan(5));
  const region* r = find(last_erased_region_.value_or(0));
  if (r == nullptr) return kUnknownRegion;
  if (!r->contains(start, count)) return kOutside;
  auto at = r->data.begin() + (start - r->first);
  return std::all_of(at, at + count, [](std::uint8_t b) { return b == kErased; }) ? kDone
                                                                                  : kNotBlank;
}

std::uint8_t sector_framework::write(std::span<const std::uint8_t> payload, bool& malformed) {
  if (payload.size() < kRangeFieldsBytes) {
    malformed = true;
    return 0;
  }
  const std::uint32_t count = be32(payload.subspan(1));
  const std::uint32_t start = be32(payload.subspan(5));
  std::span<const std::uint8_t> data = payload.subspan(kRangeFieldsBytes);
  if (data.size() != count) {
    malformed = true;
    return 0;
  }
  region* r = find(payload[0]);
  if (r == nullptr) return kUnknownRegion;
  if (!phase_open_) return kNoPhase;
  if (count < kShortestWrite) return kTooShort;
  if (!r->contains(start, count)) return kOutside;
  if (is_protected(r->code, start, count)) return kProtected;
  if (faults_.failing_write_at && *faults_.failing_write_at >= start &&
      *faults_.failing_write_at - start < count)
    return kWriteFailed;
  std::uint8_t* at = r->data.data() + (start - r->first);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Flash programming only clears bits; eMMC blocks take the bytes as they are.
    at[i] = r->kind == memory::flash ? static_cast<std::uint8_t>(at[i] & data[i]) : data[i];
    if (faults_.corrupt_write_at && *faults_.corrupt_write_at == start + i) at[i] ^= 0x01;
  }
  ++writes_;
  return kDone;
}

std::uint8_t sector_framework::emmc_check(std::span<const std::uint8_t> payload, bool& malformed) {
  if (payload.size() != kRangeFieldsBytes) {
    malformed = true;
    return 0;
  }
  region* r = find(payload[0]);
  if (r == nullptr || r->kind != memory::emmc) return kUnknownRegion;
  const std::uint32_t length = be32(payload.subspan(1));
  const std::uint32_t crc = be32(payload.subspan(5));
  if (length > r->data.size()) return kOutside;
  if (framework_crc32(std::span<const std::uint8_t>(r->data).first(length)) != crc)
    return kMismatch;
  r->checked_length = length;
  return kDone;
}

void sector_framework::protect(std::uint8_t code, std::uint32_t first, std::uint32_t bytes) {
  protected_ = protected_range{code, first, bytes};
}

void sector_framework::unprotect() {
  protected_.reset();
}

bool sector_framework::is_protected(std::uint8_t code, std::uint32_t address,
                                    std::uint32_t count) const {
  if (!protected_ || protected_->code != code) return false;
  const std::uint64_t end = std::uint64_t{address} + count;
  const std::uint64_t guarded_end = std::uint64_t{protected_->first} + protected_->bytes;
  return address < guarded_end && end > protected_->first;
}

std::span<std::uint8_t> sector_framework::bytes(std::uint8_t code, std::uint32_t address,
                                                std::uint32_t count) {
  region* r = find(code);
  if (r == nullptr || !r->contains(address, count)) return {};
  return std::span(r->data).subspan(address - r->first, count);
}

std::span<const std::uint8_t> sector_framework::bytes(std::uint8_t code, std::uint32_t address,
                                                      std::uint32_t count) const {
  const region* r = find(code);
  if (r == nullptr || !r->contains(address, count)) return {};
  return std::span(r->data).subspan(address - r->first, count);
}

std::optional<std::uint32_t> sector_framework::checked_length(std::uint8_t code) const {
  const region* r = find(code);
  return r != nullptr ? r->checked_length : std::nullopt;
}

void sector_framework::set_checked_length(std::uint8_t code, std::optional<std::uint32_t> length) {
  if (region* r = find(code)) r->checked_length = length;
}

void sector_framework::restart() {
  phase_open_ = false;
  last_erased_region_.reset();
}

}  // namespace qdx::sim
