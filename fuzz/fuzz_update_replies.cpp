// Whatever an interface answers to the update's commands, its readers stay inside their buffers
// and no step answers success over a link left failed: the logic programmers' script answers (the
// MAX II's in the clear and scrambled, the MAX 10's), the legacy flow's reads of interface
// memory, version texts and the logic's version, and the framework's status bytes.
// The input: a byte for the carrier, the reader and the framework's section, then the
// interface's answers as length-prefixed chunks, one per exchange.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "fwupdate/cpld_programmers.h"
#include "fwupdate/firmware_update.h"
#include "fwupdate/image_loader.h"
#include "fwupdate/legacy_update.h"
#include "fwupdate/sector_update.h"
#include "fwupdate/update_channel.h"
#include "link_driving.h"
#include "loader_fuzz.h"
#include "scripted_carriers.h"

namespace {

using qdx::fuzzing::chunk;

// Where the legacy flow reads: the update block as the interface shows it, the updated
// firmware's version text and the original firmware's.
constexpr std::uint16_t kUpdateBlockView = 0x4000;
constexpr std::uint16_t kUpdatedVersionText = 0x4058;
constexpr std::uint16_t kOriginalVersionText = 0xC058;
constexpr std::size_t kMaxReadBytes = 64;
constexpr std::size_t kFrameworkWriteBytes = 64;
constexpr std::uint8_t kSections = 6;

// One S3 record line with its checksum.
std::string s3_line(std::uint32_t address, std::size_t count, std::uint8_t fill) {
  const auto length = static_cast<std::uint8_t>(4 + count + 1);
  std::uint32_t sum = length;
  char hex[3];
  std::string line = "S3";
  auto put = [&](std::uint8_t b) {
    std::snprintf(hex, sizeof hex, "%02X", b);
    line += hex;
  };
  put(length);
  for (int shift = 24; shift >= 0; shift -= 8) {
    put(static_cast<std::uint8_t>(address >> shift));
    sum += static_cast<std::uint8_t>(address >> shift);
  }
  for (std::size_t i = 0; i < count; ++i) {
    put(static_cast<std::uint8_t>(fill + i));
    sum += static_cast<std::uint8_t>(fill + i);
  }
  put(static_cast<std::uint8_t>(~sum));
  return line + "\n";
}

// The S7 record that closes an S3 file's data (start address 0), which a plain image needs.
constexpr std::string_view kS3Terminator = "S70500000000FA\n";

// The erase waits and the reboot wait pass no time.
void no_pause(std::uint32_t) {}

// A few words for each programmer (the MAX 10's first and last page), so that every step runs.
void load_logic_image_once() {
  static bool loaded = [] {
    constexpr std::size_t kRecordBytes = 16;
    const std::uint32_t max10_last_page =
        qdx::TMAX10_programmer::image_start +
        static_cast<std::uint32_t>(qdx::TMAX10_programmer::kMainPages *
                                   qdx::TMAX10_programmer::kPageBytes);
    const std::string text = s3_line(qdx::TMAXII_programmer::image_start, kRecordBytes, 0x11) +
                             s3_line(qdx::TMAX10_programmer::image_start, kRecordBytes, 0x22) +
                             s3_line(max10_last_page, kRecordBytes, 0x33) + std::string(kS3Terminator);
    const std::string path =
        qdx::fuzzing::write_input_file(std::vector<std::uint8_t>(text.begin(), text.end()), "s19");
    if (!qdx::image_loader().load_plain_image(path)) std::abort();
    qdx::set_reboot_pause(no_pause);
    return true;
  }();
  (void)loaded;
}

bool run_steps(qdx::TCPLD_programmer& p) {
  return p.InitializeLogic() && p.EraseLogic() && p.ProgramLogic() && p.VerifyLogic() &&
         p.FinalizeLogic();
}

// The reader the input chose.
void read_replies(std::uint8_t reader, std::uint8_t selector,
                  std::span<const std::uint8_t> payload) {
  switch (reader) {
    case 0:
    case 1: {
      qdx::TMAXII_programmer programmer(reader == 1);
      if (run_steps(programmer) && qdx::link_failed()) std::abort();
      break;
    }
    case 2: {
      auto programmer = std::make_unique<qdx::TMAX10_programmer>();
      if (run_steps(*programmer) && qdx::link_failed()) std::abort();
      break;
    }
    case 3: {
      std::array<std::uint8_t, kMaxReadBytes> bytes{};
      const std::size_t n = payload.empty() ? 1 : payload[0] % kMaxReadBytes;
      qdx::read_interface_bytes(kUpdateBlockView, std::span(bytes).first(n));
      break;
    }
    case 4:
      qdx::read_pod_version_at(kUpdatedVersionText);
      qdx::read_pod_version_at(kOriginalVersionText);
      break;
    case 5:
      qdx::read_pld_version();
      break;
    default: {
      // The framework's commands for a section, each answered by a scrambled status byte.
      const auto section = static_cast<std::uint8_t>(1 + selector % kSections);
      const auto held = [](bool done) {
        if (done && qdx::link_failed()) std::abort();
      };
      qdx::framework_phase_open();
      held(qdx::Trennavar_framework_erase_sector(section, qdx::kSectionRecordAddress));
      held(qdx::Trennavar_framework_blank_check(kFrameworkWriteBytes, qdx::kSectionRecordAddress));
      held(qdx::Trennavar_framework_write_data(
          section, qdx::kSectionRecordAddress,
          payload.first(std::min(payload.size(), kFrameworkWriteBytes))));
      held(qdx::framework_emmc_crc_check(section, kFrameworkWriteBytes, 0));
      qdx::framework_phase_close();
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qdx::fuzzing::prepare_link_once();
  load_logic_image_once();
  if (size < 2) return 0;
  const bool stream_pod = (data[0] & 0x80) != 0;
  const std::uint8_t reader = data[0] & 7;
  const auto selector = static_cast<std::uint8_t>(data[0] >> 3 & 0x0F);
  const std::span<const std::uint8_t> rest(data + 1, size - 1);

  qdx::testing::scripted_pod stream;
  qdx::fuzzing::chunk_packet_carrier packets;
  for (const chunk& c : qdx::fuzzing::split_chunks(rest)) {
    stream.script(qdx::testing::bytes(c.data.begin(), c.data.end()));
    packets.replies.push_back(c);
  }
  if (stream_pod) {
    qdx::attach_test_pod_carrier(stream, qdx::kPodFtdi);
  } else {
    qdx::attach_test_pod_carrier(packets, qdx::kPodWinDriver);
  }
  qdx::set_update_kind(qdx::kUpdateKindPod);
  qdx::reset_link_state();
  qdx::set_link_acks_enabled(1);
  try {
    read_replies(reader, selector, rest);
  } catch (const qdx::CommandException&) {
  }
  qdx::set_exit_requested(false);
  qdx::close_port_driver();
  return 0;
}
