#include "link/serial_port.h"

#include <array>

#include "core/shared_memory.h"
#include "core/strkit.h"
#include "core/timer.h"
#include "core/trace.h"
#include "core/unit_state.h"
#include "platform/shared_library_loader.h"
#include "platform/process.h"
#include "platform/serialcm2_api.h"

namespace qdx {

const char* const kSerialEntryNames[kSerialEntryCount] = {
    "InitPort", "InitPortDontSetDTRRTS", "DonePort", "InitTracing", "DumpTrace", "Getchar",
    "GetCharTimeout", "GetStringTimeout", "Putstring", "dump_encode_file", "addtraceentry",
    "AddTracestring", "AddTracestringtime", "Putchar", "kdelay", "delay", "Waitdelay",
    "change_baud_rate", "transmitter_empty", "charready", "flushinbuffer", "flushoutbuffer",
    "bufferflush", "DrainoutBuffer", "Sendbreak", "Setrts", "Setdtr", "checkdsr", "checkdtr",
    "checkrts", "checklinebreak", "getlineerror", "GetBlockTimeout", "IsComPortOpen",
    "DoProcessCommunications", "wait_for_output_done", "CheckTE", "receiver_empty", "checkcts",
    "putBlock", "get_comport_baud", "get_comport_tracing", "get_comport_outbuffused",
    "get_comport_stopbits", "get_comport_comnumber", "set_comport_stopbits",
    "is_com_component_created", "set_comdelay", "set_comdelayenter",
    "set_board_response_multiply", "breakdetected", "comtrace", "AsyncStatus",
    "clear_asyncstatus", "set_asyncstatus", "board_response_multiply", "Setbreak",
    "delay_in_microseconds_with_async"};

namespace {

// Positions in kSerialEntryNames of the entries the wrappers call.
enum entry_index : std::size_t {
  kInitPortDontSetDtrRts = 1,
  kDonePort = 2,
  kGetCharTimeout = 6,
  kPutchar = 13,
  kDelay = 15,
  kTransmitterEmpty = 18,
  kCharReady = 19,
  kFlushIn = 20,
  kFlushOut = 21,
  kSetRts = 25,
  kSetDtr = 26,
  kIsComPortOpen = 33,
  kProcess = 34,
  kAsyncStatus = 52,
};

// No subdirectory of the library's own directory is configured.
constexpr std::string_view kDllSubdirectory = "";

struct pending_line {
  bool flagged = false;
  bool on = false;
};

struct serial_port_state {
  bool ready = false;
  bool load_failed = false;
  bool all_found = false;
  std::array<void*, kSerialEntryCount> entries{};
  platform::shared_library module;
  std::string path;
  pending_line pending_rts;
  pending_line pending_dtr;
};

constinit unit_state<serial_port_state> state;

serial_port_state& st() {
  return state.get();
}

template <typename Fn>
Fn entry(entry_index i) {
  return reinterpret_cast<Fn>(st().entries[i]);
}

short_string on_off(bool on) {
  return on ? "TRUE" : "FALSE";
}

std::int32_t status_with_trace() {
  return serial_async_status();
}

}  // namespace

bool serial_port_load(const std::string& path) {
  serial_port_state& s = st();
  s.path = path;
  serial_port_unload();
  try {
    if (!s.module.open(path)) {
      s.load_failed = true;
      return false;
    }
    s.all_found = true;
    for (std::size_t i = 0; i < kSerialEntryCount; ++i) {
      s.entries[i] = s.module.entry(kSerialEntryNames[i]);
      if (s.entries[i] == nullptr) s.all_found = false;
    }
  } catch (...) {
    s.module.close();
    s.all_found = false;
  }
  if (!s.all_found) {
    // A library lacking an entry is not used at all.
    s.module.close();
    s.entries.fill(nullptr);
  }
  s.load_failed = !s.all_found;
  return s.all_found;
}

void serial_port_unload() {
  serial_port_state& s = st();
  s.module.close();
  s.entries.fill(nullptr);
  s.all_found = false;
  s.ready = false;
  s.load_failed = false;
}

bool serial_port_ensure_loaded() {
  serial_port_state& s = st();
  if (s.ready) return true;
  if (s.load_failed) return false;
  if (!s.all_found) {
    const std::string dir = platform::library_directory();
    const std::string name = platform::kSerialLibraryName;
    const std::string candidates[] = {dir + name, dir + std::string(kDllSubdirectory) + name,
                                      name};
    bool loaded = false;
    for (const std::string& c : candidates) {
      if (serial_port_load(c)) {
        loaded = true;
        break;
      }
    }
    // A copy beside the library that another user could have changed is not loaded: said now.
    report_foreign_shared_objects();
    if (!loaded) {
      s.load_failed = true;
      return false;
    }
  }
  s.ready = true;
  return true;
}

bool serial_library_ready() {
  return st().ready;
}
bool serial_load_failed() {
  return st().load_failed;
}
std::string serial_library_path() {
  return st().path;
}

void serial_init_port(std::uint16_t com_port, std::uint32_t baud, char parity,
                      std::uint16_t data_bits, std::uint16_t stop_bits, std::uint16_t input_size,
                      std::uint16_t output_size) {
  if (!serial_port_ensure_loaded()) return;
  serial_port_state& s = st();
  entry<platform::serial_init_port_fn>(kInitPortDontSetDtrRts)(
      com_port, baud, parity, data_bits, stop_bits, input_size, output_size);
  if (s.pending_rts.flagged) serial_set_rts(s.pending_rts.on);
  if (s.pending_dtr.flagged) serial_set_dtr(s.pending_dtr.on);
  s.pending_rts = {};
  s.pending_dtr = {};
}

void serial_done_port() {
  if (st().ready) entry<platform::serial_void_fn>(kDonePort)();
}

void serial_get_char_timeout(std::uint8_t& out, std::uint16_t ticks) {
  if (!st().ready) return;
  stopwatch_start();
  entry<platform::serial_get_char_timeout_fn>(kGetCharTimeout)(&out, ticks);
  if (trace_enabled()) {
    trace_line(std::string("SERIAL GETCHARTIMEOUT = ") + hex_byte(out).str());
    status_with_trace();
    trace_line("Function Execution Time = " + stopwatch_elapsed_text());
  }
}

void serial_put_char(std::uint8_t b) {
  if (!st().ready) return;
  entry<platform::serial_put_char_fn>(kPutchar)(b);
  if (trace_enabled()) {
    trace_line(std::string("SERIAL PUTCHAR = ") + hex_byte(b).str());
    status_with_trace();
  }
}

void serial_delay(std::uint32_t milliseconds) {
  if (!serial_port_ensure_loaded()) return;
  entry<platform::serial_delay_fn>(kDelay)(milliseconds);
}

bool serial_transmitter_empty() {
  if (!st().ready) return true;
  return entry<platform::serial_query_fn>(kTransmitterEmpty)() != 0;
}

bool serial_char_ready() {
  if (!st().ready) return false;
  return entry<platform::serial_query_fn>(kCharReady)() != 0;
}

void serial_flush_in() {
  if (st().ready) entry<platform::serial_void_fn>(kFlushIn)();
}

void serial_flush_out() {
  if (st().ready) entry<platform::serial_void_fn>(kFlushOut)();
}

void serial_set_rts(bool on) {
  serial_port_state& s = st();
  if (!s.ready) {
    s.pending_rts = {true, on};
    return;
  }
  entry<platform::serial_set_line_fn>(kSetRts)(on ? 1 : 0);
  if (trace_enabled()) {
    trace_line(std::string("SERIAL SETRTS = ") + on_off(on).str());
    status_with_trace();
  }
}

void serial_set_dtr(bool on) {
  serial_port_state& s = st();
  if (!s.ready) {
    s.pending_dtr = {true, on};
    return;
  }
  entry<platform::serial_set_line_fn>(kSetDtr)(on ? 1 : 0);
  if (trace_enabled()) {
    trace_line(std::string("SERIAL SETDTR = ") + on_off(on).str());
    status_with_trace();
  }
}

bool serial_is_port_open() {
  if (!st().ready) return false;
  return entry<platform::serial_query_fn>(kIsComPortOpen)() != 0;
}

void serial_process() {
  if (st().ready) entry<platform::serial_void_fn>(kProcess)();
}

std::int32_t serial_async_status() {
  if (!st().ready) return 0;
  std::int32_t status = entry<platform::serial_query_fn>(kAsyncStatus)();
  if (trace_enabled()) trace_line("SERIAL Status=" + long_to_str(status).str());
  return status;
}

void serial_port_init() {
  state.create();
}

void serial_port_fini() {
  if (serial_is_port_open()) serial_done_port();
  serial_port_unload();
  // No wrapper loads the library again while the rest shuts down.
  st().load_failed = true;
  state.release();
}

}  // namespace qdx
