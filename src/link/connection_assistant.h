// The connection assistant: when the connection fails while init_interface starts up, the host
// shows a dialog (Hostwire request 17) in which the user picks another transport family, port,
// shift speed and reset delay. The chosen port is opened here; the link recovery and the target
// start-up repeat the assistant until the core connects or the user cancels.
#pragma once

#include <cstdint>

#include "core/short_string.h"

namespace qdx {

inline constexpr std::uint16_t kAssistantRequestVersion = 2;
// Answers of the dialog.
inline constexpr std::uint8_t kAssistantAnswerRescan = 1;
inline constexpr std::uint8_t kAssistantAnswerCancel = 3;
inline constexpr std::int32_t kMaxComPorts = 29;

// On while init_interface connects; the dialog is shown only then.
bool connection_assistant_enabled();
void set_connection_assistant_enabled(bool enabled);

// 4 (kAssistantPortChosen): the user chose a port, which is now open; 3 (kAssistantCancelled):
// cancelled or not offered, after one cable reset when reset_flag is set.
std::int32_t run_connection_assistant(bool reset_flag);
void send_connection_assistant(std::uint8_t flag);
std::uint8_t read_connection_assistant_answer();

// Families 1-9 of the port numbering (parallel, PCI, USB pods, COM ports, programmers on USB and
// on the network, trace pods on USB and on the network, embedded adapters on USB).
std::int32_t port_family_count(std::int32_t family);
short_string port_family_description(std::int32_t family, std::int32_t index);
std::int32_t count_com_ports();
bool rescan_ports();

// The family and 0-based index the dialog shows for a port number.
struct assistant_selection {
  std::uint8_t family = 0;
  std::uint8_t index = 0;
};
assistant_selection assistant_selection_for_port(std::int32_t port);

// Whether COM port n (1-based) can be used; the serial line layer installs the real test.
// Without one no COM port counts as available.
using com_port_probe = bool (*)(std::int32_t n);
void set_com_port_probe(com_port_probe probe);

void connection_assistant_init();
void connection_assistant_fini();

}  // namespace qdx
