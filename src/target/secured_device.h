// A secured chip: the core stays unreachable while the chip answers on JTAG. The user is asked
// whether to erase it; a Yes mass-erases the chip through its chip-level TAP by the procedure of
// its family, and the core is connected again.
#pragma once

#include <cstdint>
#include <string_view>

namespace qdx {

enum class secured_family : std::uint8_t { none, a, b, c };

// The family by the host's part-number text (compared upper-cased).
secured_family secured_family_of(std::string_view part_number);

// Asks, erases and reconnects; false without asking when the part has no procedure, false when
// the answer is not Yes (nobody there to answer counts as No), else the reconnection's result.
bool secured_device_unsecure(std::string_view part_number);

// The unit installs secured_device_unsecure, with the host's part number, as the connection's
// secured-device step (core_connect_tested); nothing else needs to call it.
void secured_device_init();
void secured_device_fini();

}  // namespace qdx
