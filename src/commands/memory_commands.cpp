#include "commands/memory_commands.h"

#include "commands/command_params.h"
#include "commands/target_commands.h"
#include "core/host_record.h"
#include "core/messages.h"
#include "core/status.h"
#include "target/core_access.h"
#include "target/jtag_queue.h"

namespace qdx {

namespace {

constexpr std::int32_t kAddressMask = 0xFFFFFF;
constexpr std::int32_t kBadParameterMessage = 1;
constexpr std::int32_t kFirstAddressAboveSecond = 38;
// A dot of progress whenever the low byte of the address comes round to 0.
constexpr std::uint32_t kProgressMask = 0xFF;

}  // namespace

void fill_command(fill_width width) {
  std::int32_t params[3] = {};
  for (std::int32_t i = 0; i < 3; ++i) {
    convert_parameter_value(i + 2);
    if (command_param_error()) {
      show_message_by_code(kBadParameterMessage);
      return;
    }
    params[i] = command_param_value();
  }
  auto start = static_cast<std::uint32_t>(params[0] & kAddressMask);
  auto end = static_cast<std::uint32_t>(params[1] & kAddressMask);
  auto value = static_cast<std::uint32_t>(params[2]);
  if (end < start) {
    show_message_by_code(kFirstAddressAboveSecond);
    return;
  }
  WRITE_TO_DEBUG("Filling .");
  bool aborted = false;
  for (std::uint32_t address = start; address <= end;) {
    if (key_pressed()) {
      aborted = true;
      break;
    }
    std::uint32_t step = 1;
    switch (width) {
      case fill_width::byte:
        core_write_data_byte(address, static_cast<std::uint8_t>(value));
        break;
      case fill_width::word:
        core_write_data_word(address, static_cast<std::uint16_t>(value));
        break;
      case fill_width::long_word:
        core_write_data_long(address, value);
        step = 2;
        break;
    }
    // The writes queue; a long fill must not outgrow the queue.
    jtag_queue_flush_if_full();
    address += step;
    if ((address & kProgressMask) == 0) WRITE_TO_DEBUG(".");
  }
  jtag_queue_flush();
  if (aborted) {
    read_key();
    status_line(" User aborted");
  } else {
    status_line(" done");
  }
  request_view_refresh_unless_quiet();
}

}  // namespace qdx
