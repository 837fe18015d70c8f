// The firmware update of an OSBDM/OSJTAG circuit through its bootloader: the user is asked,
// through message boxes the host shows, to set the circuit's bootloader jumper; its firmware
// area is erased, programmed and verified through the driver library's bootloader functions;
// and the user is asked to remove the jumper so that the circuit restarts in debug mode. Without
// the host link nobody can be asked, and the update does not run.
#pragma once

#include <cstdint>

namespace qdx {

// The circuit's update area; an image block counts only when it lies wholly inside.
inline constexpr std::uint32_t kOsbdmUpdateFirst = 0x10B0;
inline constexpr std::uint32_t kOsbdmUpdateLast = 0xFBFF;

// True when the circuit was updated (its firmware written and verified); the dialog has the
// result. A user who cancels the first question ends the update as failed. The second question,
// to remove the jumper, comes after the success: OK reopens the circuit in debug mode, a cancel
// closes it and leaves the link failed, and the answer is true either way.
bool osbdm_firmware_update();

}  // namespace qdx
