/* qdxdsc: the debugger back end for 56800/56800E digital signal controllers, as a host debugger
 * loads it (libqdxdsc.so, soname libqdxdsc.so.7). Plain C (C89 and later, and C++11 and later),
 * so that any host can include it.
 *
 * A session
 *   1. Fill a host callback record (your log, settings and Hostwire functions) and point it at
 *      your shared record, which points at your device record; call init_interface. It opens
 *      the interface named by your settings (section STARTUP, key PORT; 21, the first USB pod,
 *      when there is none) and connects to the core.
 *   2. Drive the target with the exports below: execute_command for the command language,
 *      target_resume / target_halt / target_step / target_reset, breakpoints, memory, registers.
 *      Poll get_target_state (and get_state_string) for what changed.
 *   3. Call close_interface. The library then calls none of your functions (but a trace
 *      function you attached, see special_features) and no longer touches your records.
 *
 * Units and address spaces
 *   The 56800E has two memory spaces, program (P) and data (X), both made of 16-bit words. An
 *   address is a word address and a count is a number of bytes unless an export says otherwise;
 *   in byte buffers each word is two bytes, high byte first. A byte address b names a byte of
 *   word b / 2, the high byte when b is odd. Exports without a space argument use the library's
 *   default space: data memory when loaded, chosen by special_features 0x40000300, and left at
 *   data or program memory by some command lines (the memory commands, a symbol's value), so
 *   choose it again after such lines or use the exports that take space flags (QDX_SPACE_*).
 *   On the MC56F801x the data RAM (X:0000-07FF) is also program memory from P:8000 on: code
 *   run from RAM lies there, and so do the RAM ranges breakpoints need (see set_breakpoint).
 *
 * Results and errors
 *   No export ever throws, in C++ either. An unexpected failure inside an export logs the status
 *   line "Exception : <message> at <export>" (the message says what failed, a lost link
 *   included; none when the user gave up), sets the shared
 *   record's error_flag (special_features and getmem_prim leave it alone) and makes the export
 *   answer its failure value (given with each export). The library sets error_flag to 1 and
 *   never clears it; init_interface answers 0 while it is set, so clear it before you call
 *   init_interface again. The memory exports answer QDX_MEM_* codes. Command lines report their
 *   results as log text, not through execute_command's result.
 *
 * Loading a file
 *   Loads are command lines: execute_command("LOADALL prog.s19") writes an S-record image (also
 *   LOADV: written, then compared; VERIFY: compared only), execute_command("LOAD prog.elf")
 *   loads a debug file (ELF/DWARF, IEEE-695, ImageCraft, Intel HEX, S-records) and downloads its
 *   object bytes. An S-record's address is a word address: word w of program memory, or of data
 *   memory from 0x1000000 + w on (docs/ADDRESSES.md tells how to make such files). The result of
 *   execute_command does not tell success: the log does. A load that did its work ends with
 *   " loaded." (" verified." for VERIFY), or for LOAD with "Done." after "Downloading object data
 *   ..."; a load that did not prints an error line ("E" text) or one of the status texts
 *   "Load aborted - ...", " Load aborted - ...", " Verify aborted - ...", " Verify error at
 *   address ...", "Downloading object code to target failed.". After a LOADALL that loaded, the
 *   line "Map file does not exist." only says that no map file of the same name lies beside the
 *   image: it is no failure.
 *
 * Ending the program
 *   The command words QUIT and EXIT, and GOEXIT once it has started the core, end the program:
 *   the line prints nothing, execute_command answers -1 and error_flag is set. End the session
 *   then with close_interface (GOEXIT leaves the target running). A host that goes on may send
 *   further lines as before: the key that ended the line's own waits is not left pressed.
 *
 * The log
 *   Everything the library tells the user arrives through host_log_fn, one NUL-terminated text
 *   per call: the letter "U" (status text) or "E" (error text), then the text. A line ends with
 *   a line feed (byte 10); a text without one is continued by the next text, as in "Loading ..."
 *   followed later by "done"; progress texts may step back over what they replace with
 *   backspaces (byte 8), as on a terminal. A text holds at most 255 bytes before its NUL: a
 *   longer one is cut, a line before its line feed, which it keeps. The first byte 1 of a text is
 *   sent as a blank. Nothing is sent while the shared record's log_mute is non-zero.
 *
 * Records and lifetimes
 *   init_interface copies the function slots of the host callback record and the shared-record
 *   pointer: the callback record itself may go once init_interface has returned. The shared
 *   record is read and written in place, and the device record is found through it whenever
 *   the library needs it: both must stay where they are until close_interface has returned, and
 *   the host may change the device record (or its pointer) between calls. A text or buffer that
 *   the library passes to a host function is valid only during that call; pointers the host
 *   passes to an export are used only during that call.
 *
 * Threads
 *   The exports may be called from any thread; one re-entrant lock serialises them, so a call
 *   waits while another thread is inside an export. A command line that waits (GO until the
 *   target halts, DELAY, a start-up waiting for the connection assistant) holds the lock all
 *   the while. Three ways round it:
 *   - execute_command from another thread while a command line or init_interface runs answers
 *     -1 at once, runs nothing and counts as a key press: the waiting line ends (a run is
 *     stopped). This is how a host stops a GO.
 *   - close_interface from another thread first marks the session as ending, which ends a
 *     waiting line or start-up at its next check (as a failure, with error_flag set and the last
 *     line "Ended: the session is closing."), then waits for the lock and closes. Every wait
 *     checks: the run and step words, DELAY, the loads, the reconnect loop and the firmware
 *     update's waits (a wait polls at least every 50 ms; a network reboot probe takes up to
 *     1.25 s). The target is left as the close leaves it: a run keeps running.
 *   - getmem_prim and the four cache functions in the shared record take no lock (see there).
 *   The library calls the host's functions (log, settings, Hostwire, menu, power cycle) only on
 *   the thread that is inside an export (or in the menu handler), and during dlclose (see
 *   close_interface). From inside them the host may call the exports again on the same thread;
 *   a command line sent that way while another runs is not run and counts as a key press. Only
 *   the trace function of special_features 0x77007700 may also be called on the library's own
 *   threads, one line at a time.
 *
 * While the target runs
 *   After target_resume (or a start-up that attached to a running core) the target runs until
 *   target_halt, target_reset, load_connection_information_from_ini, or a get_target_state or
 *   target_running that finds it halted. Meanwhile execute_command answers -1, target_step,
 *   target_resume, set_breakpoint, rem_breakpoint, get_register (with *out = 0) and
 *   set_register answer 0, and internal_refresh_cpu_values does nothing. Memory and registers
 *   can only be reached while the core is halted: while it runs (or when no core answers) every
 *   memory export fails, reaching nothing (QDX_MEM_ACCESS_FAILED, status 2, or 0 from the block
 *   exports; the reads give zeros, which are no values of the target's). Halt the target before
 *   you read or write it.
 */
#ifndef QDXDSC_QDXDSC_H
#define QDXDSC_QDXDSC_H

#include <stdint.h>

/* QDXDSC_VERSION_MAJOR, _MINOR, _PATCH and QDXDSC_VERSION_STRING ("7.59.0"): the version of the
 * library this header belongs to, the same as the CMake package's and pkg-config's; the soname
 * carries the major version. */
#include "qdxdsc/qdxdsc_version.h"

/* Calling conventions at the host boundary. On x86-64 there is one convention and these are
 * empty. On a 32-bit x86 host: QDX_CDECL for the exports and the callback-record functions,
 * QDX_STDCALL for three of the ZENLUK stubs and the cache setters (callee removes the
 * arguments), and QDX_REGISTER for getmem_prim, the host's menu-item and power-cycle functions
 * and the menu handler (first three arguments in registers, the rest on the stack, callee
 * clean-up). Define your own callbacks with them. */
#if defined(__i386__) || defined(_M_IX86)
#define QDX_CDECL __attribute__((cdecl))
#define QDX_STDCALL __attribute__((stdcall))
#define QDX_REGISTER __attribute__((regparm(3), stdcall))
#else
#define QDX_CDECL
#define QDX_STDCALL
#define QDX_REGISTER
#endif

#ifdef __cplusplus
extern "C" {
#define QDX_NOEXCEPT noexcept
#else
#define QDX_NOEXCEPT
#endif

/* A Boolean at the boundary is one byte: 0 false, 1 true in results; any non-zero is true when
 * it comes from the host. */
typedef uint8_t qdx_bool;

typedef struct qdx_host_shared_record qdx_host_shared_record;

/* ---- Callback types --------------------------------------------------------------------- */

/* Host callback record functions (C convention). */

/* One text of the log (see "The log" above). The result is ignored. */
typedef uint8_t(QDX_CDECL* qdx_host_log_fn)(const char* line);
/* Stores a setting. Section, key and value are texts without leading or trailing blanks. */
typedef void(QDX_CDECL* qdx_host_profile_put_fn)(const char* section, const char* key,
                                                 const char* value);
/* Reads a setting. size is always 249; buffer arrives holding the default as a NUL-terminated
 * text and the host overwrites it with the value, at most size bytes with the NUL. An empty
 * answer (or leaving the buffer alone) gives the default. */
typedef void(QDX_CDECL* qdx_host_profile_get_fn)(const char* section, const char* key, int32_t size,
                                                 char* buffer);
/* Non-zero when the host shows message boxes (Hostwire request 4, below); without it, or while
 * it answers 0, a box is answered without the user: OK when offered, else Yes, else Cancel (No,
 * else Cancel, for a question whose Yes would destroy data). */
typedef uint8_t(QDX_CDECL* qdx_host_connect_fn)(void);
/* One Hostwire exchange: the library's request frame in request, and the host writes its reply
 * frame into reply (which arrives zero-filled) before it returns; both buffers hold
 * QDX_HOSTWIRE_BUFFER_SIZE bytes. Numbers are big-endian, a string is a length byte and that many
 * characters, a Boolean 0xFF or 0 (any non-zero byte is true in a reply).
 *   request  bytes 0-2 AA 55 01, 3-6 u32 frame length (header included), 7-10 u32 sequence
 *            number (1 for the first request), 11-22 zero, then the payload: u16 request code,
 *            u16 version, the request's fields
 *   reply    bytes 0-2 BB 66 01, 3-6 u32 frame length (23 to 8191), 7-10 each byte of the
 *            request's sequence number complemented, 11-22 ignored, then the payload
 * A reply that breaks these rules (a reply left zero among them) counts as no answer. Requests:
 *   4  message box, only while host_connect_fn answers non-zero: string text, u16 the buttons
 *      offered (32 OK, 64 Yes, 128 No, 256 Cancel, 512 Abort, 1024 Retry, 2048 Ignore, 4096 All,
 *      8192 No to all, 16384 Yes to all), u8 kind (8 warning, 1 error, 2 information,
 *      4 confirmation, 16 other). Reply: u16, the one button pressed; no answer is Cancel.
 *   7  firmware update dialog, sent while an interface's firmware is updated, whatever
 *      host_connect_fn answers; for the host to show, its reply is not used. A u8 after the
 *      version: 0 opens it (strings title, text, the labels of the original, current and update
 *      firmware, the three versions (a label or version is empty when there is none to show;
 *      an original firmware the pod's block does not hold is "none"; the update version is the
 *      one the image holds), u8 product, u8 state 0 running), 1 adds a progress line (string),
 *      2 ends it (Boolean success, u8 state 1 succeeded or 2 failed, strings result text and
 *      firmware version).
 *   17 connection assistant, sent by init_interface (version 2) while it cannot connect,
 *      whatever host_connect_fn answers: the families of ports and the ports found, the speeds
 *      and the reset delay to choose from. Reply: u16 (must be there), u16 (not used), u8 1 scan
 *      again and ask again, 3 give up, other: connect with u8 family (0 USB pod, 1 serial,
 *      2 programmer on USB, 3 programmer on the network, 4 parallel port, 5 PCI card), u8 index
 *      from 0, u8 speed code, Boolean reset delay on, string reset delay in milliseconds. No
 *      answer gives up, and init_interface then answers 0.
 *   2  power cycle, only for a host that gave no shared record (see host_power_cycle_fn):
 *      strings title and message, u16 3. A reply without payload confirms it; any payload, or
 *      no answer, means not done. */
typedef void(QDX_CDECL* qdx_host_exchange_fn)(uint8_t* reply, const uint8_t* request);

/* The trace function a host attaches with special_features 0x77007700, passing the function
 * itself as data: one developer trace line a call, without a line end. */
typedef void(QDX_CDECL* qdx_trace_fn)(const char* line);

/* Shared record functions of the host (register convention). */

/* The library's handler of a menu entry: call it with the entry's id (and 0) when the user picks
 * the entry, from the thread that calls the exports, while the library is loaded. */
typedef void(QDX_REGISTER* qdx_menu_handler_fn)(int32_t id, int32_t ignored);
/* Adds a menu entry (see debug_add_low_level_menus): a and b are 0, caption is a length byte
 * followed by at most 255 characters. The result is ignored. */
typedef int32_t(QDX_REGISTER* qdx_host_menu_item_fn)(int32_t a, int32_t b, const uint8_t* caption,
                                                     qdx_menu_handler_fn handler, int32_t id);
/* Asks the user to power-cycle the target. 1: done and confirmed; 2: the user abandoned, which
 * ends the current export as a failure (error_flag set); anything else: not done. */
typedef int32_t(QDX_REGISTER* qdx_host_power_cycle_fn)(qdx_host_shared_record* shared);

/* The library's read-cache switches, which init_interface places in the shared record: "valid"
 * says the cache may serve reads (0 makes the next reads fetch afresh), "enabled" says reads
 * go through it at all (setting it also empties the cache). They take no lock: call them from
 * the thread that calls the exports, while no other thread is inside an export. */
typedef uint8_t(QDX_CDECL* qdx_get_cache_flag_fn)(void);
typedef void(QDX_STDCALL* qdx_set_cache_flag_fn)(uint8_t value);

#define QDX_HOSTWIRE_BUFFER_SIZE 8192

/* ---- Records ---------------------------------------------------------------------------- */

/* The records are packed, laid out for a 32-bit host; on a 64-bit host every pointer-holding
 * slot is pointer-sized, which shifts the offsets. The tables give both. */
#pragma pack(push, 1)

/* Host callback record, passed to init_interface: fifteen slots of pointer width. Any function
 * may be null; the library then does without it (no log, settings at their defaults, no
 * Hostwire link). The value slots are kept but not read.
 *
 *   field                   32-bit  64-bit
 *   host_log_fn                  0       0
 *   value_4                      4       8
 *   host_profile_put_fn          8      16
 *   host_profile_get_fn         12      24
 *   value_16                    16      32
 *   unused_20                   20      40
 *   host_connect_fn             24      48
 *   value_28                    28      56
 *   host_exchange_fn            32      64
 *   unused_36[5]                36      72
 *   shared_record               56     112
 *   size                        60     120
 */
typedef struct qdx_host_callback_record {
  qdx_host_log_fn host_log_fn;
  uintptr_t value_4; /* kept, not read */
  qdx_host_profile_put_fn host_profile_put_fn;
  qdx_host_profile_get_fn host_profile_get_fn;
  uintptr_t value_16; /* kept, not read */
  uintptr_t unused_20;
  qdx_host_connect_fn host_connect_fn;
  uintptr_t value_28; /* kept, not read */
  qdx_host_exchange_fn host_exchange_fn;
  uintptr_t unused_36[5];
  qdx_host_shared_record* shared_record;
} qdx_host_callback_record;

/* Shared record, owned by the host, read and written in place until close_interface returns.
 * Fill it with zeros, then set the host's fields. A null function pointer is done without.
 *
 *   field                   32-bit  64-bit  size32/64  written by
 *   log_mute                     0       0     1       host: non-zero silences all text
 *   architecture_name            1       1   256       library ("ARM"), length-prefixed
 *   word_257                   257     257     4       library: -1
 *   word_261                   261     261     4       library: 0
 *   host_menu_item_fn          265     265   4/8       host
 *   gap                        269     273     5
 *   error_flag                 274     278     1       library: set to 1, never cleared
 *   gap                        275     279     4
 *   device_record              279     283   4/8       host (may be null: no device known)
 *   gap                        283     291     2
 *   get_cache_valid            285     293   4/8       library
 *   set_cache_valid            289     301   4/8       library
 *   get_cache_enabled          293     309   4/8       library
 *   set_cache_enabled          297     317   4/8       library
 *   architecture_code          301     325     4       library: 8
 *   gap                        305     329   869
 *   host_power_cycle_fn       1174    1198   4/8       host
 *   size                      1178    1206
 *
 * The library writes its fields at the start of every init_interface, before anything else. */
struct qdx_host_shared_record {
  uint8_t log_mute;
  uint8_t architecture_name[256];
  int32_t word_257;
  int32_t word_261;
  qdx_host_menu_item_fn host_menu_item_fn;
  uint8_t gap_after_menu[5];
  uint8_t error_flag;
  uint8_t gap_after_error[4];
  struct qdx_host_device_record* device_record;
  uint8_t gap_after_device[2];
  qdx_get_cache_flag_fn get_cache_valid;
  qdx_set_cache_flag_fn set_cache_valid;
  qdx_get_cache_flag_fn get_cache_enabled;
  qdx_set_cache_flag_fn set_cache_enabled;
  int32_t architecture_code;
  uint8_t gap_after_code[869];
  qdx_host_power_cycle_fn host_power_cycle_fn;
};

/* Device record, owned by the host, describing the selected device; the library only reads it.
 * It holds no pointer, so both layouts are the same; the host's record may go on past the last
 * field the library reads.
 *
 *   field                   offset  size
 *   part_number                  8   256  length-prefixed, e.g. "MC56F8013": chooses the
 *                                         secured-device erase, the flash page write's sequence
 *                                         and the device register sequences of special_features
 *   pc_start                   467     2  the program counter set after every connection
 *   ram_range_count            469     2  at most 16
 *   ram_range_start            471    64  u32[16], program word addresses
 *   ram_range_end              535    64  u32[16], inclusive; breakpoints go only in these
 *   (end of what is read)      599
 */
#define QDX_DEVICE_RAM_RANGES 16
typedef struct qdx_host_device_record {
  uint8_t gap_before_part[8];
  uint8_t part_number[256];
  uint8_t gap_after_part[203];
  uint16_t pc_start;
  uint16_t ram_range_count;
  uint32_t ram_range_start[QDX_DEVICE_RAM_RANGES];
  uint32_t ram_range_end[QDX_DEVICE_RAM_RANGES];
} qdx_host_device_record;

#pragma pack(pop)

/* ---- Exports ---------------------------------------------------------------------------- */

/* Memory result codes of the memory exports and mem_result. */
#define QDX_MEM_DONE 0
#define QDX_MEM_EXCEPTION 1         /* the call failed as a whole (also a null pointer) */
#define QDX_MEM_ACCESS_FAILED 2     /* the target refused the access or the link failed */
#define QDX_MEM_ABOVE_MAX_ADDRESS 3 /* the access ends above 0xFFFFFF; nothing was done */
#define QDX_MEM_BAD_COUNT 5         /* an odd byte count, or a block the core cannot take */

/* Space flags of put_block, get_block and the N-bit value exports; data wins when both are set,
 * neither follows the library's default space. */
#define QDX_SPACE_PROGRAM 2u
#define QDX_SPACE_DATA 4u

/* The library builds with hidden symbols; these are the ones it shows. */
#define QDX_EXPORT __attribute__((visibility("default")))

/* -- The session -- */

/* Starts a session: keeps the host's functions and the shared-record pointer (see "Records and
 * lifetimes"), writes the library's fields of the shared record, queues state 5 ("MCU Device
 * Selection has been changed."), reads the settings, scans the ports, opens the configured
 * interface, identifies it (which may offer a firmware update through a message box) and
 * connects to the core: a reset into debug mode, the PC set to the device record's pc_start,
 * and a register written and read back. When that proof fails it runs the reconnect loop, which
 * offers the host's connection assistant over Hostwire until the core answers or the user gives
 * up (a host without the link gives up at once). It can therefore take long and wait for the
 * user; close_interface from another thread ends it. May be called again at any time: each call
 * replaces what the last one kept and starts over, port scan included.
 * Result: 1 when the core was reached (halted, or left running when the settings ask to attach
 * to a running target); 0 when it was not, when the user gave up, after an exception, and
 * whenever error_flag is set, also from before the call. The log tells why. */
QDX_EXPORT qdx_bool QDX_CDECL init_interface(const qdx_host_callback_record* host) QDX_NOEXCEPT;

/* Ends the session: powers the target off when the settings ask for it, closes the USB pods,
 * unloads the USB driver kit and the OSBDM library, saves the connection settings through
 * host_profile_put_fn and forgets the host's functions and records, which the host may then
 * free. A later init_interface in the same load loads the kit and the OSBDM library again and
 * reaches every interface the first session could. May be called from another thread (see
 * "Threads"). Unloading the library (dlclose) without close_interface saves the connection
 * settings once more through the functions still kept, so they must still work then; at process
 * exit without either, nothing of the host is called. The trace function of special_features
 * stays attached until detached. */
QDX_EXPORT void QDX_CDECL close_interface(void) QDX_NOEXCEPT;

/* -- Commands and run control -- */

/* Runs one line of the command language (VER, DUMP.W 100 10F, BR 8203, GO, LOAD, ...); what it
 * prints arrives through the log. line is a NUL-terminated text; "HELP" runs nothing (and
 * answers what the line before it did).
 * Result: -1 when nothing was run: a null line, the target running, a word that is in no
 * command table, after close_interface (until the next init_interface), or a line from
 * another thread while a line or init_interface runs (a key press for that line, see
 * "Threads"); -1 also when the line ended the program (QUIT, EXIT, GOEXIT: see "Ending the
 * program") or an exception ended it, as close_interface from another thread ends a GO that
 * waits; 2 when the line ran and the host's views (memory,
 * registers, variables) should be read again; 0 when it ran and they need not. 0 and 2 do not
 * say that the command succeeded: its log text does (some failures arrive as "E" text, others
 * as status text). A line waits as long as its command does (GO until the target halts or a
 * key press). A line is also the user's request to try again: a pod that fell silent is asked
 * once more first (see get_target_state, code 11). */
QDX_EXPORT int32_t QDX_CDECL execute_command(const char* line) QDX_NOEXCEPT;

/* Steps the core by one instruction (the STEP command). 1 when the core stepped and came back
 * to debug mode with its step control put back over a link that held (its state known); 0
 * while the target runs, when the link failed before that (also after the halt was seen), when
 * the step did not come back (the core then runs,
 * see get_target_state), when no core was reached (before init_interface, after
 * close_interface, a failed link, no core answering: state 10 queued, or 11 for the link), and
 * after an exception. The log says why. */
QDX_EXPORT qdx_bool QDX_CDECL target_step(void) QDX_NOEXCEPT;

/* Resets the target and connects again (the RESET command, with the proof and reconnect loop of
 * init_interface); when the target was running, the run is ended and state 1 queued. 1 when the
 * reset was run, 0 after an exception (a user who gave up in the reconnect loop). */
QDX_EXPORT qdx_bool QDX_CDECL target_reset(void) QDX_NOEXCEPT;

/* Stops the core (debug mode), ends a run under way (breakpoints lifted, the PC read again) and
 * empties the read cache. 1 and state 1 queued when the core is halted, 0 when it could not be
 * stopped. */
QDX_EXPORT qdx_bool QDX_CDECL target_halt(void) QDX_NOEXCEPT;

/* 1 while the target runs. When it runs and the core has halted meanwhile (a breakpoint, a halt
 * instruction), the stop is handled (state 3 for a breakpoint, then state 1 queued) and the
 * result is 0. When no status reaches the core any more (no interface open, a failed link, no
 * core answering) the run is given up: 0 (get_target_state tells 10 or 11). Without a run under
 * way: 0, and the core is not asked. */
QDX_EXPORT qdx_bool QDX_CDECL target_running(void) QDX_NOEXCEPT;

/* Starts the core from its PC with the breakpoints planted; queues state 0 (with an empty text),
 * and state 1 as well when the target stopped at once. The export returns while the target runs:
 * poll get_target_state or target_running. 1 unless the target already runs (0), no core was
 * reached or the link failed on the way (0: before init_interface, after close_interface, no
 * core answering; state 10 queued, or 11 for the link, and no state 0), or an exception ended
 * the call (0); a target that did not start has state 1 queued. */
QDX_EXPORT qdx_bool QDX_CDECL target_resume(void) QDX_NOEXCEPT;

/* The next state change, one per call. With a port open it first asks the core: halted ends a
 * run under way (a breakpoint queues state 3), and a run state (halted, running, not connected)
 * other than the last one queued is queued with its text. Then it answers the oldest queued
 * state, 9 when none is left. Codes the library queues:
 *   0 running ("Target is Running.", or empty when target_resume queued it)
 *   1 halted ("Target has halted." or "Target is Halted.")
 *   3 breakpoint ("Breakpoint Encountered.")
 *   5 new configuration, queued by init_interface
 *   9 nothing new
 *   10 not connected: no core answers ("Target is not connected."); the queue is emptied
 *   11 the link to the interface failed: error_flag is set and the queue emptied; each later
 *      call of an export that reaches the target (this one among them) first tries once to bring
 *      it back: the port reopened, the interface reset, the core connected again. That connection
 *      resets the core, which the status line "The target was reset to reconnect to it." says:
 *      the PC, SR, OMR and M01 start over, the other registers keep the user's values (or, the
 *      one a lost save may have overwritten, R4, answers get_register 0 until written or run). A
 *      USB pod found gone (unplugged) or silent (a transfer waited out its whole time-out) is
 *      not tried at every call, which would cost each call that time again: such calls fail at
 *      once until a device arrives on the bus (the pod plugged back in, even at once: the next
 *      call opens it afresh), a command line asks a silent pod again (execute_command), 10 s
 *      have passed since a silent pod was found so or last asked (the next call then asks it one
 *      short question, whose time-out is the short one, not the whole 5 s), or init_interface opens
 *      anew
 * Codes 2, 4, 6-8 and 12-31 are part of the numbering, but the library queues none of them.
 * After an exception: 10. */
QDX_EXPORT int32_t QDX_CDECL get_target_state(void) QDX_NOEXCEPT;

/* The text of the state that get_target_state answered last, NUL-terminated in dest, cut to
 * size - 1 characters. 1 when the text is not empty; 0 when it is empty, and without touching
 * dest when dest is null or size is 0 or less. After an exception dest holds "TKDEBUG module
 * Aborting." and the result is 0. */
QDX_EXPORT qdx_bool QDX_CDECL get_state_string(char* dest, int32_t size) QDX_NOEXCEPT;

/* Always 0: the library counts no cycles. */
QDX_EXPORT int32_t QDX_CDECL get_cycles(void) QDX_NOEXCEPT;

/* Sets a breakpoint at a program word address. Breakpoints are planted in program memory while
 * the target runs, so the address must lie in one of the device record's RAM ranges
 * (ram_range_start / ram_range_end, which the host fills from the part's memory map: the
 * program-space view of the data RAM, from P:8000 on for the 56F80xx); at most 255. 1 when set (or already set), 0 outside the RAM ranges (always without a device record),
 * when the table is full, or while the target runs. */
QDX_EXPORT qdx_bool QDX_CDECL set_breakpoint(uint32_t address) QDX_NOEXCEPT;
/* Removes the breakpoint at a program word address: 1 when there was one, 0 when not or while
 * the target runs. */
QDX_EXPORT qdx_bool QDX_CDECL rem_breakpoint(uint32_t address) QDX_NOEXCEPT;

/* -- Memory in the default space --
 * These answer a QDX_MEM_* code, which mem_result keeps, and QDX_MEM_EXCEPTION (not kept) when
 * a pointer argument is null. The reads go straight to the target, past the read cache; the
 * writes empty the cache. QDX_MEM_ABOVE_MAX_ADDRESS when the last byte lies above the highest
 * address 0xFFFFFF, counted as address + 3 for a long, + 1 for a word. */

/* The long at a word address: the word at address + 1 is the high half. */
QDX_EXPORT int32_t QDX_CDECL read_data_long(uint32_t address, uint32_t* out) QDX_NOEXCEPT;
/* The word at a word address. */
QDX_EXPORT int32_t QDX_CDECL read_data_word(uint32_t address, uint16_t* out) QDX_NOEXCEPT;
/* The byte at a byte address. */
QDX_EXPORT int32_t QDX_CDECL read_data_byte(uint32_t address, uint8_t* out) QDX_NOEXCEPT;
/* The long at a word address, the high half at address + 1. */
QDX_EXPORT int32_t QDX_CDECL write_data_long(uint32_t address, uint32_t value) QDX_NOEXCEPT;
/* The low 16 bits of value at a word address. */
QDX_EXPORT int32_t QDX_CDECL write_data_word(uint32_t address, uint32_t value) QDX_NOEXCEPT;
/* The low 8 bits of value at a byte address, always in data memory. */
QDX_EXPORT int32_t QDX_CDECL write_data_byte(uint32_t address, uint32_t value) QDX_NOEXCEPT;

/* The result of the last read_data_*, write_data_*, read_bytes, write_bytes or test_write_bytes
 * (not of a count of 0, nor of one that answered QDX_MEM_EXCEPTION); QDX_MEM_DONE at load. */
QDX_EXPORT int32_t QDX_CDECL mem_result(void) QDX_NOEXCEPT;

/* count bytes (count / 2 words) from a word address into buffer, each word high byte first:
 * through the read cache while it is enabled (emptied first for a count of 2), else as one
 * block. *done (may be null) receives the bytes read: count when every word was read, those
 * of the words before the first that failed through the cache, else 0. QDX_MEM_DONE,
 * QDX_MEM_ACCESS_FAILED when a word could not be read (through the cache its bytes are 0),
 * QDX_MEM_BAD_COUNT for an odd count (or a block the core refused), QDX_MEM_ABOVE_MAX_ADDRESS
 * when the last word lies above 0xFFFFFF (nothing is read, buffer is left alone),
 * QDX_MEM_EXCEPTION for a negative count or a null buffer. A count of 0 answers QDX_MEM_DONE
 * and leaves mem_result alone. */
QDX_EXPORT int32_t QDX_CDECL read_bytes(uint32_t word_address, uint8_t* buffer, int32_t count,
                                        int32_t* done) QDX_NOEXCEPT;
/* count bytes to a word address, each word high byte first, and empties the read cache. *done
 * (may be null) receives count once the words were sent, also when the result is
 * QDX_MEM_ACCESS_FAILED. QDX_MEM_DONE, QDX_MEM_ACCESS_FAILED, QDX_MEM_BAD_COUNT for an odd count,
 * QDX_MEM_ABOVE_MAX_ADDRESS when the last word lies above 0xFFFFFF (nothing is written),
 * QDX_MEM_EXCEPTION for a negative count or null data; a count of 0 as for read_bytes. */
QDX_EXPORT int32_t QDX_CDECL write_bytes(uint32_t word_address, const uint8_t* data, int32_t count,
                                         int32_t* done) QDX_NOEXCEPT;
/* Writes nothing: *done := count, the result QDX_MEM_DONE; QDX_MEM_ABOVE_MAX_ADDRESS (*done :=
 * 0) when the words of count bytes from the word address would pass 0xFFFFFF, QDX_MEM_EXCEPTION
 * for a negative count. */
QDX_EXPORT int32_t QDX_CDECL test_write_bytes(uint32_t address, int32_t count,
                                              int32_t* done) QDX_NOEXCEPT;

/* -- Memory in a chosen space --
 * space_flags: QDX_SPACE_DATA or QDX_SPACE_PROGRAM (0: the default space). An access that would
 * pass the end of its space (a word above 0xFFFFFF, or a byte above it for a byte block of
 * put_block and get_block) is refused before anything is sent, rather than wrapped round to
 * address 0. */

/* count bytes to address, each word high byte first, moved width bytes at a time (1, 2 or 4;
 * 4 falls back to 2 for an odd address or a count that is no multiple of 4). With width 1 in
 * data space the address is a byte address and any count goes; otherwise it is a word address
 * and the count must be even, but for width 1 in program space, where an odd count's last byte
 * is the high byte of its word and the low byte is written back as the target holds it (a read
 * of that word first). status (may be null) receives count bytes, each 0 when the block
 * was written and 2 when not; a block past the end of the space answers 0 with status left
 * alone. 1 when written, also for a count of 0; 0 when not. The read cache is emptied. */
QDX_EXPORT qdx_bool QDX_CDECL put_block(uint32_t space_flags, uint32_t address, int32_t count,
                                        int32_t width, const uint8_t* data,
                                        uint8_t* status) QDX_NOEXCEPT;
/* count bytes from address into data, as put_block lays them out; width must be 1, 2 or 4.
 * status (may be null) receives count bytes, each 0 when the block was read and 2 when not.
 * 1 when read, 0 when not (also when the link failed on the way: data then holds no values of
 * the target's). Straight from the target, past the read cache. */
QDX_EXPORT qdx_bool QDX_CDECL get_block(uint32_t space_flags, uint32_t address, int32_t count,
                                        int32_t width, uint8_t* data, uint8_t* status) QDX_NOEXCEPT;

/* Values of 8 to 64 bits at an address, straight from the target (the writes empty the read
 * cache). The 16-bit value is the word at a word address; the 32-bit value two words, the high
 * half at address + 1; the 64-bit value four words, in data space the low 32 bits at the
 * address and the high ones at address + 2, in program space the other way round, so that a
 * value reads back as it was written. The 8-bit value is at a byte address; program space takes
 * no 8-bit writes (status 2, nothing written). *status (may be null): 0 done, 2 failed, 3 when a
 * word of the value (for 8 bits the word at half the byte address) lies above 0xFFFFFF and
 * nothing was done, 1 after an exception (the reads then answer 0). */
QDX_EXPORT uint64_t QDX_CDECL read_64bit_value(uint32_t space_flags, uint32_t address,
                                               int32_t* status) QDX_NOEXCEPT;
QDX_EXPORT uint32_t QDX_CDECL read_32bit_value(uint32_t space_flags, uint32_t address,
                                               int32_t* status) QDX_NOEXCEPT;
QDX_EXPORT uint16_t QDX_CDECL read_16bit_value(uint32_t space_flags, uint32_t address,
                                               int32_t* status) QDX_NOEXCEPT;
QDX_EXPORT uint8_t QDX_CDECL read_8bit_value(uint32_t space_flags, uint32_t address,
                                             int32_t* status) QDX_NOEXCEPT;
QDX_EXPORT void QDX_CDECL write_64bit_value(uint32_t space_flags, uint32_t address, uint64_t value,
                                            int32_t* status) QDX_NOEXCEPT;
QDX_EXPORT void QDX_CDECL write_32bit_value(uint32_t space_flags, uint32_t address, uint32_t value,
                                            int32_t* status) QDX_NOEXCEPT;
QDX_EXPORT void QDX_CDECL write_16bit_value(uint32_t space_flags, uint32_t address, uint32_t value,
                                            int32_t* status) QDX_NOEXCEPT;
QDX_EXPORT void QDX_CDECL write_8bit_value(uint32_t space_flags, uint32_t address, uint32_t value,
                                           int32_t* status) QDX_NOEXCEPT;

/* -- Registers --
 * Numbers 0-34 are the core registers A2 B2 C2 D2 A0 A1 B0 B1 C0 C1 D0 D1 Y0 Y1 X0 N3 M01 OMR SR
 * LC LC2 PC FIRA R0 R1 R2 R3 R4 R5 N SP LA LA2 HWS0 HWS1 (PC is 21, R0 23, SP 30), 35-60 and 69
 * OnCE and EOnCE registers by their select, 70 the pair A1:A0; values are 32-bit. LC2, FIRA,
 * LA, LA2, HWS0, HWS1 and 61-69 read as 0xBADBAD; of them only HWS0 and 69 take a write. A
 * refresh of every number leaves the core as it was. While the core is
 * halted these are the user's values, which the library puts back before the core runs; a value
 * written is kept as the register holds it, cut to its width (A1 0x12345678 reads 0x5678). */

/* 1 for a number 0-70, with the value in *out. 0 for another number (*out = 0xBADBAD), while the
 * target runs, when no core answers or the link fails before or during the read (*out = 0: no
 * value of the core's), or for a null out. */
QDX_EXPORT qdx_bool QDX_CDECL get_register(int32_t number, int32_t* out) QDX_NOEXCEPT;
/* 1 for a number 0-70; 0 for another number, while the target runs, or when no core answers or
 * the link fails before the value reaches the core. */
QDX_EXPORT qdx_bool QDX_CDECL set_register(int32_t number, int32_t value) QDX_NOEXCEPT;
/* get_register and set_register; the first argument is ignored. get_mcu_register stores 0 in
 * *out after an exception. */
QDX_EXPORT qdx_bool QDX_CDECL get_mcu_register(int32_t ignored, int32_t number,
                                               int32_t* out) QDX_NOEXCEPT;
QDX_EXPORT qdx_bool QDX_CDECL set_mcu_register(int32_t ignored, int32_t number,
                                               int32_t value) QDX_NOEXCEPT;
/* Empties the read cache and reads the PC again; nothing while the target runs. */
QDX_EXPORT void QDX_CDECL internal_refresh_cpu_values(void) QDX_NOEXCEPT;

/* -- Extensions -- */

/* Always 0. */
QDX_EXPORT qdx_bool QDX_CDECL control_cache(void) QDX_NOEXCEPT;

/* The operations the other exports lack, selected by code; set tells a write (non-zero) from a
 * read; data points to the code's record (fields little-endian, at byte offsets). 0 for an
 * unknown code, a set to a read-only code (or the reverse), or a null data where a record is
 * needed; an exception logs "Warning - Exception Occured. (TK.438)" and answers 0, leaving
 * error_flag alone.
 *   0x40000300 set: default space, +0 i32: 1 data, 2 program (0 for another value)
 *   0x40000301 set: executes a core instruction, +0 u16[3] words, +6 u8 word count 1-3
 *   0x40000310 set: writes a flash page while the core runs: six u32 (page word address,
 *              length in bytes, data word address of the flash controller's registers, unused,
 *              variant 1-3 written back as 3 when promoted, 1 when the page is written with
 *              data-space moves), then a pointer to the bytes, each word high byte first.
 *              Only one page of the device record's part is taken: the address must be the
 *              first word of a page of its program flash and the length at most the page's
 *              (MC56F8011, MC56F8013, MC56F8014: pages of 256 words; 56F84xxx and MC56F837xx:
 *              sectors of 1024 words; MC56F827xx: sectors of 512 words; no other part's flash
 *              is known). Another part, another address, a length of 0 or a
 *              longer one, data-space moves with variant 1 or a null byte pointer answer 0,
 *              touch nothing and trace "ACK TK_DSC_PROGRAM_BLOCK_DURING_ERASE BAD PARAMS" and
 *              a line that says why. 1 means that the erase and every program command were
 *              seen completed with the controller's error bits clear (HFM: ACCERR and PVIOL;
 *              FTFx: ACCERR, FPVIOL and RDCOLERR), read with the completion they belong to,
 *              over a link that held; words past the length stay erased (an odd length leaves
 *              the low byte of its last word erased). The words are read back and compared
 *              only with variant 1 and only while a trace function is attached (0x77007700):
 *              without one, 1 does not say the page was read back; a host that must know reads
 *              it.
 *              0 also, with a status line that says why, for an HFM whose clock divider is not
 *              loaded, an error bit or a command that never completed ("Error during breakpoint
 *              page erase ($" or "... page write ($" and the status), a variant without a
 *              sequence and a target that stopped answering; the page may then be erased or
 *              partly programmed, never another page
 *   0x40000311 set / 0x40000312 get: one data byte, +0 u32 word address, +4 u32 0 for the low
 *              byte or 1 for the high one, +8 the byte to write (u8) or the byte read (u32);
 *              0 when the access failed or the word lies above 0xFFFFFF
 *   0x40000313 set / 0x40000314 get: data bytes, +0 u32 byte address, +4 u32 count, +8 pointer
 *              to the bytes; 0 when the access failed or its last byte address lies above
 *              0xFFFFFF (nothing is sent: the byte pointer would wrap round to 0)
 *   0x40000315 set / 0x40000316 get: the device's register sequences chosen by the device
 *              record's part number, u32 values (99 or 18 of them, after a u32 that is not read
 *              when writing)
 *   0x41000001 either: detaches the trace function
 *   0x58006009 set: +0 u32 1 makes the next interface reset treat the firmware as outdated
 *              (0 undoes it); a get does nothing
 *   0x59000050 either: reboots the interface and waits for it, +0 u32 time-out in ms; 1 when it
 *              answered again
 *   0x77000001 either: +0 u8 := 0 for an OSBDM/OSJTAG circuit, else 1
 *   0x77000002 either: +0 u8 := 1 for a trace pod, else 0
 *   0x77000100 either: empties the read cache
 *   0x77000101 either: +0 u8 the read cache's enabled switch (null data: nothing)
 *   0x77000102 either: +0 u8 whether a run first steps off a breakpoint at the PC (1 at load)
 *   0x77007700 either: data is the trace function itself, a qdx_trace_fn:
 *              developer trace lines (indented, "QDX:" and the text, without a line end),
 *              possibly from the library's own threads, one at a time; attached until
 *              0x41000001 or the process's exit, across close_interface and into dlclose */
QDX_EXPORT qdx_bool QDX_CDECL special_features(uint32_t code, qdx_bool set,
                                               void* data) QDX_NOEXCEPT;

/* -- Sharing the interface with other programs -- */

/* Saves the connection settings and lets go of the interface so that another program may use
 * it: a USB pod or a programmer on USB is closed, a network programmer's link suspended. */
QDX_EXPORT void QDX_CDECL save_connection_information_to_ini(void) QDX_NOEXCEPT;
/* Takes the interface back after save_connection_information_to_ini (it reads no settings) and
 * connects to the core again (a reset into debug mode); the target counts as halted. */
QDX_EXPORT void QDX_CDECL load_connection_information_from_ini(void) QDX_NOEXCEPT;
/* The reconnect loop of init_interface. Outside init_interface the connection assistant is not
 * offered: the interface is reset once and the export ends as a user's cancel does, with
 * error_flag set. */
QDX_EXPORT void QDX_CDECL show_communication_dialog(void) QDX_NOEXCEPT;
/* Adds the library's entries to the host's menu through host_menu_item_fn ("Compatible Hardware
 * Interfaces ..." id 2, "OSBDM Documentation ..." id 3 while an OSBDM circuit is open, "Tarvosk
 * Homepage ..." id 1). Picking one opens the page named by the setting HOME_PAGE,
 * INTERFACES_PAGE or OSBDM_PAGE of section WEB, when that is an http or https address. */
QDX_EXPORT void QDX_CDECL debug_add_low_level_menus(void) QDX_NOEXCEPT;

/* Stubs kept for hosts that look for them; the arguments are ignored and the result is 0. */
QDX_EXPORT int32_t QDX_STDCALL ZENLUK_Initialize(int32_t a, int32_t b) QDX_NOEXCEPT;
QDX_EXPORT int32_t QDX_STDCALL ZENLUK_Enable(int32_t a) QDX_NOEXCEPT;
QDX_EXPORT int32_t QDX_STDCALL ZENLUK_Update(int32_t a, int32_t b, int32_t c) QDX_NOEXCEPT;
QDX_EXPORT int32_t QDX_CDECL ZENLUK_Close(void) QDX_NOEXCEPT;

/* The byte at a byte address in the default space, in the low 8 bits; a value above 255 when it
 * could not be read or its word (half the byte address) lies above 0xFFFFFF. Takes no lock:
 * call it only from inside another export (from one of the host's functions) or while no other
 * thread is inside one. */
QDX_EXPORT uint16_t QDX_REGISTER getmem_prim(uint32_t byte_address) QDX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

/* Helpers of the declarations above, not for hosts. */
#undef QDX_EXPORT
#undef QDX_NOEXCEPT

#endif /* QDXDSC_QDXDSC_H */
