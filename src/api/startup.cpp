#include "api/startup.h"

#include <array>

#include "commands/command_engine.h"
#include "commands/command_params.h"
#include "commands/breakpoints.h"
#include "commands/command_tables.h"
#include "commands/general_commands.h"
#include "commands/hit_counters.h"
#include "commands/macro_files.h"
#include "commands/image_load.h"
#include "commands/load_commands.h"
#include "commands/memory_cache.h"
#include "commands/memory_commands.h"
#include "commands/run_control.h"
#include "commands/special_features.h"
#include "commands/target_startup.h"
#include "commands/target_commands.h"
#include "commands/tokenizer.h"
#include "commands/trace_buffer.h"
#include "api/exports.h"
#include "core/host_record.h"
#include "core/hostwire.h"
#include "core/messages.h"
#include "core/record_region.h"
#include "core/shared_memory.h"
#include "core/status.h"
#include "core/thread_objects.h"
#include "core/timer.h"
#include "core/trace.h"
#include "core/vlm_decl.h"
#include "debugdb/debug_context.h"
#include "debugdb/read_hooks.h"
#include "debugdb/symbol_evaluation.h"
#include "debugdb/symbol_services.h"
#include "debugdb/value_format.h"
#include "fwupdate/firmware_update.h"
#include "fwupdate/image_loader.h"
#include "fwupdate/legacy_update.h"
#include "fwupdate/programmer_update.h"
#include "fwupdate/sector_update.h"
#include "fwupdate/update_channel.h"
#include "fwupdate/update_dialog.h"
#include "fwupdate/update_files.h"
#include "fwupdate/update_keys.h"
#include "link/connection_assistant.h"
#include "link/connection_settings.h"
#include "link/ftdi_pods.h"
#include "link/hbx_commands.h"
#include "link/hbx_link.h"
#include "link/link_packet.h"
#include "link/osbdm_link.h"
#include "link/parallel_driver.h"
#include "link/port_driver.h"
#include "link/port_table.h"
#include "link/interface_identification.h"
#include "link/usb_devices.h"
#include "link/usb_frames.h"
#include "link/usb_kit.h"
#include "link/usb_pod_source.h"
#include "link/serial_port.h"
#include "link/udp_transport.h"
#include "link/usb_slot_lock.h"
#include "target/core_access.h"
#include "target/exec_control.h"
#include "target/jtag_queue.h"
#include "platform/port_io.h"
#include "platform/user_store.h"
#include "target/once.h"
#include "target/secured_device.h"
#include "loaders/dwarf_expression.h"
#include "loaders/dwarf_frame.h"
#include "loaders/dwarf_damage.h"
#include "loaders/dwarf_line.h"
#include "loaders/dwarf_locations.h"
#include "loaders/dwarf_readers.h"
#include "loaders/elf_loader.h"
#include "loaders/ieee695_loader.h"
#include "loaders/imagecraft_loader.h"
#include "loaders/intel_hex_loader.h"
#include "loaders/load_file_cache.h"
#include "loaders/loader_registry.h"
#include "loaders/srec_loader.h"
#include "loaders/symbol_location.h"

namespace qdx {

namespace {

struct unit_entry {
  const char* name;
  void (*init)();
  void (*fini)();
};

// Order matters: each unit may use the ones above it. The thread-object registry is enabled
// before anything else creates a lock; the trace lock and the library-wide lock come last.
constexpr std::array kUnits = {
    // The status storage outlives every other unit: their finis read the settings file name.
    unit_entry{"status_storage", status_storage_init, status_storage_fini},
    unit_entry{"user_store", platform::user_store_init, platform::user_store_fini},
    unit_entry{"thread_objects", thread_objects_init, thread_objects_fini},
    // Every record store takes its chunks here, so the range goes after the last of them.
    unit_entry{"record_region", record_region_init, record_region_fini},
    unit_entry{"timer", timer_init, timer_fini},
    unit_entry{"shared_memory", shared_memory_init, shared_memory_fini},
    unit_entry{"usb_slot_lock", usb_slot_lock_init, usb_slot_lock_fini},
    unit_entry{"memory_cache", memory_cache_init, memory_cache_fini},
    unit_entry{"link_packet", link_packet_init, link_packet_fini},
    // The three debug contexts with empty databases and object stores.
    unit_entry{"debug_context", debug_context_init, debug_context_fini},
    unit_entry{"symbol_services", symbol_services_init, symbol_services_fini},
    unit_entry{"read_hooks", read_hooks_init, read_hooks_fini},
    unit_entry{"symbol_evaluation", symbol_evaluation_init, symbol_evaluation_fini},
    unit_entry{"value_format", value_format_init, value_format_fini},
    // What one load has read of its files (nothing between loads).
    unit_entry{"load_file_cache", load_file_cache_init, load_file_cache_fini},
    // The ELF/DWARF loader's container and its DWARF tables (empty until a load).
    unit_entry{"elf_loader", elf_loader_init, elf_loader_fini},
    unit_entry{"dwarf_damage", dwarf_damage_init, dwarf_damage_fini},
    unit_entry{"dwarf_readers", dwarf_readers_init, dwarf_readers_fini},
    unit_entry{"dwarf_line", dwarf_line_init, dwarf_line_fini},
    unit_entry{"srec_loader", srec_loader_init, srec_loader_fini},
    unit_entry{"ieee695_loader", ieee695_loader_init, ieee695_loader_fini},
    unit_entry{"imagecraft_loader", imagecraft_loader_init, imagecraft_loader_fini},
    unit_entry{"intel_hex_loader", intel_hex_loader_init, intel_hex_loader_fini},
    // Each context's registry: its loaders are the units above.
    unit_entry{"loader_registry", loader_registry_init, loader_registry_fini},
    // The per-core call-frame objects (none until an ELF debug load), the DWARF evaluation stack
    // and the location classification's working tables.
    unit_entry{"dwarf_frame", dwarf_frame_init, dwarf_frame_fini},
    unit_entry{"dwarf_expression", dwarf_expression_init, dwarf_expression_fini},
    unit_entry{"dwarf_locations", dwarf_locations_init, dwarf_locations_fini},
    // Symbol evaluation finds ELF/DWARF symbols' run-time places through it.
    unit_entry{"symbol_location", symbol_location_init, symbol_location_fini},
    // The update image loader in its own debug context; its fini empties that context's store.
    unit_entry{"image_loader", image_loader_init, image_loader_fini},
    // The update files read in the current check (none between checks).
    unit_entry{"update_files", update_files_init, update_files_fini},
    unit_entry{"command_tables", command_tables_init, command_tables_fini},
    unit_entry{"tokenizer", tokenizer_init, tokenizer_fini},
    unit_entry{"command_params", command_params_init, command_params_fini},
    unit_entry{"macro_files", macro_files_init, macro_files_fini},
    unit_entry{"image_load", image_load_init, image_load_fini},
    unit_entry{"memory_commands", memory_commands_init, memory_commands_fini},
    unit_entry{"load_commands", load_commands_init, load_commands_fini},
    // Breakpoint tables, hit counters, the trace buffer and the run state, empty at load.
    unit_entry{"breakpoints", breakpoints_init, breakpoints_fini},
    unit_entry{"hit_counters", hit_counters_init, hit_counters_fini},
    unit_entry{"trace_buffer", trace_buffer_init, trace_buffer_fini},
    unit_entry{"run_control", run_control_init, run_control_fini},
    unit_entry{"target_commands", target_commands_init, target_commands_fini},
    unit_entry{"general_commands", general_commands_init, general_commands_fini},
    // Loads the two command tables from their texts.
    unit_entry{"command_engine", command_engine_init, command_engine_fini},
    unit_entry{"trace", trace_init, trace_fini},
    unit_entry{"vlm_decl", vlm_decl_init, vlm_decl_fini},
    unit_entry{"host_record", host_record_init, host_record_fini},
    unit_entry{"hostwire", hostwire_init, hostwire_fini},
    unit_entry{"messages", messages_init, messages_fini},
    unit_entry{"exports", exports_init, exports_fini},
    // The port table cleared and the speed defaults set; the settings' fini saves them once
    // more at unload, while the port table can still name the port.
    unit_entry{"port_driver", port_driver_init, port_driver_fini},
    // Port I/O through ppdev, and the parallel ports and PCI cards over it as a port source.
    unit_entry{"port_io", platform::port_io_init, platform::port_io_fini},
    unit_entry{"parallel_driver", parallel_driver_init, parallel_driver_fini},
    // The FTDI library is loaded here; both pod lists register with the port driver.
    unit_entry{"ftdi_pods", ftdi_init, ftdi_fini},
    unit_entry{"osbdm_link", osbdm_link_init, osbdm_link_fini},
    // The USB kit, the device lists and frames, and their place among the port driver's
    // sources; the lists' fini shuts the kit down before the kit's fini unloads it.
    unit_entry{"usb_kit", usb_kit_init, usb_kit_fini},
    unit_entry{"usb_devices", usb_devices_init, usb_devices_fini},
    unit_entry{"usb_frames", usb_frames_init, usb_frames_fini},
    unit_entry{"usb_pod_source", usb_pod_source_init, usb_pod_source_fini},
    // The HBX-class devices' transports and link, which register their sources with the port
    // driver; their finis run after the settings are saved, before the port driver goes.
    unit_entry{"serial_port", serial_port_init, serial_port_fini},
    unit_entry{"udp_transport", udp_transport_init, udp_transport_fini},
    unit_entry{"hbx_commands", hbx_commands_init, hbx_commands_fini},
    unit_entry{"hbx_link", hbx_link_init, hbx_link_fini},
    unit_entry{"port_table", port_table_init, port_table_fini},
    unit_entry{"connection_settings", connection_settings_init, connection_settings_fini},
    // Installs the cable reset into the link recovery and the speed command into the settings.
    unit_entry{"interface_identification", interface_identification_init,
               interface_identification_fini},
    // The update check (nothing running, no patterns, no flows), which installs itself into the
    // identification, its dialog, the update secrets' tables, made when first asked for, and
    // the flows, which install themselves: the legacy flow into the check, the programmers'
    // steps into the legacy flow, the sector-based flow into the check.
    unit_entry{"firmware_update", firmware_update_init, firmware_update_fini},
    unit_entry{"update_dialog", update_dialog_init, update_dialog_fini},
    unit_entry{"update_keys", update_keys_init, update_keys_fini},
    unit_entry{"legacy_update", legacy_update_init, legacy_update_fini},
    unit_entry{"programmer_update", programmer_update_init, programmer_update_fini},
    unit_entry{"sector_update", sector_update_init, sector_update_fini},
    unit_entry{"connection_assistant", connection_assistant_init, connection_assistant_fini},
    // The access layer; the OnCE unit installs the core connection into the link recovery.
    unit_entry{"jtag_queue", jtag_queue_init, jtag_queue_fini},
    unit_entry{"core_access", core_access_init, core_access_fini},
    unit_entry{"once", once_init, once_fini},
    // Installs the secured-device step into the connection.
    unit_entry{"secured_device", secured_device_init, secured_device_fini},
    unit_entry{"exec_control", exec_control_init, exec_control_fini},
    unit_entry{"special_features", special_features_init, special_features_fini},
    // Installs the interface reboot and its wait into the special features and the programmers'
    // device reset, so it comes after both.
    unit_entry{"update_channel", update_channel_init, update_channel_fini},
    // Installs the whole link recovery road (assistant, cable reset, core connection) and the
    // communication test after each target command.
    unit_entry{"target_startup", target_startup_init, target_startup_fini},
    // Last: the start-up values (highest address, default space, search paths) are set once
    // every other unit is up.
    unit_entry{"status", status_init, status_fini},
};

bool started = false;

}  // namespace

void library_startup() {
  if (started) return;
  set_application_terminating(false);
  for (const unit_entry& u : kUnits) u.init();
  started = true;
}

void library_shutdown() {
  if (!started) return;
  for (auto it = kUnits.rbegin(); it != kUnits.rend(); ++it) it->fini();
  started = false;
}

void library_shutdown_at_exit() {
  if (!started) return;
  // The host application is ending: a start-up waiting on another thread stops asking.
  set_application_terminating(true);
  // The host's main has returned: its callbacks may reach objects that are gone (a ctypes host's
  // thunks are freed before the C exit handlers run), so the finis run without a host. What the
  // host did not save through close_interface is not saved now.
  clear_host_callbacks();
  forget_trace_callback();
  library_shutdown();
}

bool library_started() {
  return started;
}

}  // namespace qdx
