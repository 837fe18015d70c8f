/* qdxdsc: the debugger back end for 56800/56800E digital signal controllers, as a host debugger
 * loads it. Everything here is plain C so that a C host can include it.
 *
 * The host owns two records and hands them to init_interface: the host callback record (its log,
 * settings and Hostwire functions) and, through a pointer in it, the shared record that both
 * sides read and write. Both are packed. They were laid out for a 32-bit host; on a 64-bit host
 * every pointer-holding slot is pointer-sized, which shifts the offsets. The offset macros below
 * give both layouts; the one in force is checked at compile time at the end of this file.
 */
#ifndef QDXDSC_QDXDSC_H
#define QDXDSC_QDXDSC_H

#include <stddef.h>
#include <stdint.h>

/* Calling conventions at the host boundary. On x86-64 there is one convention and these are
 * empty. On a 32-bit x86 host: QDX_CDECL for the exports and the callback-record functions,
 * QDX_STDCALL for the ZENLUK stubs and the cache setters (callee removes the arguments), and
 * QDX_REGISTER for getmem_prim, the host's menu-item and power-cycle functions and the menu
 * handler (first three arguments in registers, the rest on the stack, callee clean-up). */
#if defined(__i386__) || defined(_M_IX86)
#define QDXDSC_LAYOUT_32 1
#define QDX_CDECL __attribute__((cdecl))
#define QDX_STDCALL __attribute__((stdcall))
#define QDX_REGISTER __attribute__((regparm(3), stdcall))
#else
#define QDXDSC_LAYOUT_32 0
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
typedef uint8_t(QDX_CDECL* qdx_host_log_fn)(const char* line);
typedef void(QDX_CDECL* qdx_host_profile_put_fn)(const char* section, const char* key,
                                                 const char* value);
/* size is always 249; buffer arrives holding the default and the host overwrites it with the
 * value as a NUL-terminated text. */
typedef void(QDX_CDECL* qdx_host_profile_get_fn)(const char* section, const char* key, int32_t size,
                                                 char* buffer);
typedef uint8_t(QDX_CDECL* qdx_host_connect_fn)(void);
/* One Hostwire exchange; both buffers hold QDX_HOSTWIRE_BUFFER_SIZE bytes. */
typedef void(QDX_CDECL* qdx_host_exchange_fn)(uint8_t* reply, const uint8_t* request);

/* Shared record functions of the host (register convention). caption is a length byte followed
 * by at most 255 characters. */
typedef void(QDX_REGISTER* qdx_menu_handler_fn)(int32_t id, int32_t ignored);
typedef int32_t(QDX_REGISTER* qdx_host_menu_item_fn)(int32_t a, int32_t b, const uint8_t* caption,
                                                     qdx_menu_handler_fn handler, int32_t id);
/* 1: the user power-cycled the target and confirmed; 2: the user abandoned. */
typedef int32_t(QDX_REGISTER* qdx_host_power_cycle_fn)(qdx_host_shared_record* shared);

/* The library's cache switches, which it places in the shared record for the host. */
typedef uint8_t(QDX_CDECL* qdx_get_cache_flag_fn)(void);
typedef void(QDX_STDCALL* qdx_set_cache_flag_fn)(uint8_t value);

#define QDX_HOSTWIRE_BUFFER_SIZE 8192

/* ---- Records ---------------------------------------------------------------------------- */

#pragma pack(push, 1)

/* Host callback record: fifteen slots of pointer width.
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

#define QDX_HCR32_HOST_LOG_FN 0
#define QDX_HCR32_VALUE_4 4
#define QDX_HCR32_HOST_PROFILE_PUT_FN 8
#define QDX_HCR32_HOST_PROFILE_GET_FN 12
#define QDX_HCR32_VALUE_16 16
#define QDX_HCR32_HOST_CONNECT_FN 24
#define QDX_HCR32_VALUE_28 28
#define QDX_HCR32_HOST_EXCHANGE_FN 32
#define QDX_HCR32_SHARED_RECORD 56
#define QDX_HCR32_SIZE 60

#define QDX_HCR64_HOST_LOG_FN 0
#define QDX_HCR64_VALUE_4 8
#define QDX_HCR64_HOST_PROFILE_PUT_FN 16
#define QDX_HCR64_HOST_PROFILE_GET_FN 24
#define QDX_HCR64_VALUE_16 32
#define QDX_HCR64_HOST_CONNECT_FN 48
#define QDX_HCR64_VALUE_28 56
#define QDX_HCR64_HOST_EXCHANGE_FN 64
#define QDX_HCR64_SHARED_RECORD 112
#define QDX_HCR64_SIZE 120

/* Shared record, owned by the host.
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
 *   device_record              279     283   4/8       host
 *   gap                        283     291     2
 *   get_cache_valid            285     293   4/8       library
 *   set_cache_valid            289     301   4/8       library
 *   get_cache_enabled          293     309   4/8       library
 *   set_cache_enabled          297     317   4/8       library
 *   architecture_code          301     325     4       library: 8
 *   gap                        305     329   869
 *   host_power_cycle_fn       1174    1198   4/8       host
 *   size                      1178    1206
 */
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

#define QDX_SR32_LOG_MUTE 0
#define QDX_SR32_ARCHITECTURE_NAME 1
#define QDX_SR32_WORD_257 257
#define QDX_SR32_WORD_261 261
#define QDX_SR32_HOST_MENU_ITEM_FN 265
#define QDX_SR32_ERROR_FLAG 274
#define QDX_SR32_DEVICE_RECORD 279
#define QDX_SR32_GET_CACHE_VALID 285
#define QDX_SR32_SET_CACHE_VALID 289
#define QDX_SR32_GET_CACHE_ENABLED 293
#define QDX_SR32_SET_CACHE_ENABLED 297
#define QDX_SR32_ARCHITECTURE_CODE 301
#define QDX_SR32_HOST_POWER_CYCLE_FN 1174
#define QDX_SR32_SIZE 1178

#define QDX_SR64_LOG_MUTE 0
#define QDX_SR64_ARCHITECTURE_NAME 1
#define QDX_SR64_WORD_257 257
#define QDX_SR64_WORD_261 261
#define QDX_SR64_HOST_MENU_ITEM_FN 265
#define QDX_SR64_ERROR_FLAG 278
#define QDX_SR64_DEVICE_RECORD 283
#define QDX_SR64_GET_CACHE_VALID 293
#define QDX_SR64_SET_CACHE_VALID 301
#define QDX_SR64_GET_CACHE_ENABLED 309
#define QDX_SR64_SET_CACHE_ENABLED 317
#define QDX_SR64_ARCHITECTURE_CODE 325
#define QDX_SR64_HOST_POWER_CYCLE_FN 1198
#define QDX_SR64_SIZE 1206

/* Device record, owned by the host, describing the selected device. It holds no pointer, so both
 * layouts are the same; the host's record may go on past the last field the library reads.
 *
 *   field                   offset  size
 *   part_number                  8   256  length-prefixed
 *   pc_start                   467     2
 *   ram_range_count            469     2  at most 16
 *   ram_range_start            471    64  u32[16]
 *   ram_range_end              535    64  u32[16]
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

#define QDX_DEV_PART_NUMBER 8
#define QDX_DEV_PC_START 467
#define QDX_DEV_RAM_RANGE_COUNT 469
#define QDX_DEV_RAM_RANGE_START 471
#define QDX_DEV_RAM_RANGE_END 535
#define QDX_DEV_SIZE 599

#pragma pack(pop)

/* The offsets of the layout in force. */
#if QDXDSC_LAYOUT_32
#define QDX_HCR(field) QDX_HCR32_##field
#define QDX_SR(field) QDX_SR32_##field
#else
#define QDX_HCR(field) QDX_HCR64_##field
#define QDX_SR(field) QDX_SR64_##field
#endif

/* ---- Exports ---------------------------------------------------------------------------- */

/* Memory result codes of the memory exports and mem_result. */
#define QDX_MEM_DONE 0
#define QDX_MEM_EXCEPTION 1
#define QDX_MEM_ACCESS_FAILED 2
#define QDX_MEM_ABOVE_MAX_ADDRESS 3
#define QDX_MEM_BAD_COUNT 5

/* Space flags of put_block, get_block and the N-bit value exports; data wins when both are set,
 * neither follows the library's default space. */
#define QDX_SPACE_PROGRAM 2u
#define QDX_SPACE_DATA 4u

/* The library builds with hidden symbols; these are the ones it shows. */
#define QDX_EXPORT __attribute__((visibility("default")))

QDX_EXPORT qdx_bool QDX_CDECL init_interface(const qdx_host_callback_record* host) QDX_NOEXCEPT;
QDX_EXPORT void QDX_CDECL close_interface(void) QDX_NOEXCEPT;
QDX_EXPORT int32_t QDX_CDECL execute_command(const char* line) QDX_NOEXCEPT;
QDX_EXPORT qdx_bool QDX_CDECL target_step(void) QDX_NOEXCEPT;
QDX_EXPORT qdx_bool QDX_CDECL target_reset(void) QDX_NOEXCEPT;
QDX_EXPORT qdx_bool QDX_CDECL target_halt(void) QDX_NOEXCEPT;
QDX_EXPORT qdx_bool QDX_CDECL target_running(void) QDX_NOEXCEPT;
QDX_EXPORT qdx_bool QDX_CDECL target_resume(void) QDX_NOEXCEPT;
QDX_EXPORT int32_t QDX_CDECL get_target_state(void) QDX_NOEXCEPT;
QDX_EXPORT qdx_bool QDX_CDECL get_state_string(char* dest, int32_t size) QDX_NOEXCEPT;
QDX_EXPORT int32_t QDX_CDECL get_cycles(void) QDX_NOEXCEPT;
QDX_EXPORT qdx_bool QDX_CDECL set_breakpoint(uint32_t address) QDX_NOEXCEPT;
QDX_EXPORT qdx_bool QDX_CDECL rem_breakpoint(uint32_t address) QDX_NOEXCEPT;

QDX_EXPORT int32_t QDX_CDECL read_data_long(uint32_t address, uint32_t* out) QDX_NOEXCEPT;
QDX_EXPORT int32_t QDX_CDECL read_data_word(uint32_t address, uint16_t* out) QDX_NOEXCEPT;
QDX_EXPORT int32_t QDX_CDECL read_data_byte(uint32_t address, uint8_t* out) QDX_NOEXCEPT;
QDX_EXPORT int32_t QDX_CDECL write_data_long(uint32_t address, uint32_t value) QDX_NOEXCEPT;
QDX_EXPORT int32_t QDX_CDECL write_data_word(uint32_t address, uint32_t value) QDX_NOEXCEPT;
QDX_EXPORT int32_t QDX_CDECL write_data_byte(uint32_t address, uint32_t value) QDX_NOEXCEPT;
QDX_EXPORT int32_t QDX_CDECL mem_result(void) QDX_NOEXCEPT;
QDX_EXPORT int32_t QDX_CDECL read_bytes(uint32_t word_address, uint8_t* buffer, int32_t count,
                                        int32_t* done) QDX_NOEXCEPT;
QDX_EXPORT int32_t QDX_CDECL write_bytes(uint32_t word_address, const uint8_t* data, int32_t count,
                                         int32_t* done) QDX_NOEXCEPT;
QDX_EXPORT int32_t QDX_CDECL test_write_bytes(uint32_t address, int32_t count,
                                              int32_t* done) QDX_NOEXCEPT;

QDX_EXPORT qdx_bool QDX_CDECL put_block(uint32_t space_flags, uint32_t address, int32_t count,
                                        int32_t width, const uint8_t* data,
                                        uint8_t* status) QDX_NOEXCEPT;
QDX_EXPORT qdx_bool QDX_CDECL get_block(uint32_t space_flags, uint32_t address, int32_t count,
                                        int32_t width, uint8_t* data, uint8_t* status) QDX_NOEXCEPT;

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

QDX_EXPORT qdx_bool QDX_CDECL get_register(int32_t number, int32_t* out) QDX_NOEXCEPT;
QDX_EXPORT qdx_bool QDX_CDECL set_register(int32_t number, int32_t value) QDX_NOEXCEPT;
QDX_EXPORT qdx_bool QDX_CDECL get_mcu_register(int32_t ignored, int32_t number,
                                               int32_t* out) QDX_NOEXCEPT;
QDX_EXPORT qdx_bool QDX_CDECL set_mcu_register(int32_t ignored, int32_t number,
                                               int32_t value) QDX_NOEXCEPT;
QDX_EXPORT void QDX_CDECL internal_refresh_cpu_values(void) QDX_NOEXCEPT;
QDX_EXPORT qdx_bool QDX_CDECL control_cache(void) QDX_NOEXCEPT;
QDX_EXPORT qdx_bool QDX_CDECL special_features(uint32_t code, qdx_bool set,
                                               void* data) QDX_NOEXCEPT;

QDX_EXPORT void QDX_CDECL save_connection_information_to_ini(void) QDX_NOEXCEPT;
QDX_EXPORT void QDX_CDECL load_connection_information_from_ini(void) QDX_NOEXCEPT;
QDX_EXPORT void QDX_CDECL show_communication_dialog(void) QDX_NOEXCEPT;
QDX_EXPORT void QDX_CDECL debug_add_low_level_menus(void) QDX_NOEXCEPT;

/* Stubs kept for hosts that look for them; the arguments are ignored and the result is 0. */
QDX_EXPORT int32_t QDX_STDCALL ZENLUK_Initialize(int32_t a, int32_t b) QDX_NOEXCEPT;
QDX_EXPORT int32_t QDX_STDCALL ZENLUK_Enable(int32_t a) QDX_NOEXCEPT;
QDX_EXPORT int32_t QDX_STDCALL ZENLUK_Update(int32_t a, int32_t b, int32_t c) QDX_NOEXCEPT;
QDX_EXPORT int32_t QDX_CDECL ZENLUK_Close(void) QDX_NOEXCEPT;

/* The byte at a byte address in the default space, in the low 8 bits. Takes no lock: call it
 * only from inside another export or while no other thread is inside one. */
QDX_EXPORT uint16_t QDX_REGISTER getmem_prim(uint32_t byte_address) QDX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

/* ---- Layout checks for the layout in force ---------------------------------------------- */

#ifdef __cplusplus
#define QDX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QDX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define QDX_CHECK_HCR(member, field)                                              \
  QDX_STATIC_ASSERT(offsetof(qdx_host_callback_record, member) == QDX_HCR(field), \
                    "host callback record: " #member)
#define QDX_CHECK_SR(member, field)                                            \
  QDX_STATIC_ASSERT(offsetof(qdx_host_shared_record, member) == QDX_SR(field), \
                    "shared record: " #member)
#define QDX_CHECK_DEV(member, field)                                             \
  QDX_STATIC_ASSERT(offsetof(qdx_host_device_record, member) == QDX_DEV_##field, \
                    "device record: " #member)

QDX_CHECK_HCR(host_log_fn, HOST_LOG_FN);
QDX_CHECK_HCR(value_4, VALUE_4);
QDX_CHECK_HCR(host_profile_put_fn, HOST_PROFILE_PUT_FN);
QDX_CHECK_HCR(host_profile_get_fn, HOST_PROFILE_GET_FN);
QDX_CHECK_HCR(value_16, VALUE_16);
QDX_CHECK_HCR(host_connect_fn, HOST_CONNECT_FN);
QDX_CHECK_HCR(value_28, VALUE_28);
QDX_CHECK_HCR(host_exchange_fn, HOST_EXCHANGE_FN);
QDX_CHECK_HCR(shared_record, SHARED_RECORD);
QDX_STATIC_ASSERT(sizeof(qdx_host_callback_record) == QDX_HCR(SIZE), "host callback record size");

QDX_CHECK_SR(log_mute, LOG_MUTE);
QDX_CHECK_SR(architecture_name, ARCHITECTURE_NAME);
QDX_CHECK_SR(word_257, WORD_257);
QDX_CHECK_SR(word_261, WORD_261);
QDX_CHECK_SR(host_menu_item_fn, HOST_MENU_ITEM_FN);
QDX_CHECK_SR(error_flag, ERROR_FLAG);
QDX_CHECK_SR(device_record, DEVICE_RECORD);
QDX_CHECK_SR(get_cache_valid, GET_CACHE_VALID);
QDX_CHECK_SR(set_cache_valid, SET_CACHE_VALID);
QDX_CHECK_SR(get_cache_enabled, GET_CACHE_ENABLED);
QDX_CHECK_SR(set_cache_enabled, SET_CACHE_ENABLED);
QDX_CHECK_SR(architecture_code, ARCHITECTURE_CODE);
QDX_CHECK_SR(host_power_cycle_fn, HOST_POWER_CYCLE_FN);
QDX_STATIC_ASSERT(sizeof(qdx_host_shared_record) == QDX_SR(SIZE), "shared record size");

QDX_CHECK_DEV(part_number, PART_NUMBER);
QDX_CHECK_DEV(pc_start, PC_START);
QDX_CHECK_DEV(ram_range_count, RAM_RANGE_COUNT);
QDX_CHECK_DEV(ram_range_start, RAM_RANGE_START);
QDX_CHECK_DEV(ram_range_end, RAM_RANGE_END);
QDX_STATIC_ASSERT(sizeof(qdx_host_device_record) == QDX_DEV_SIZE, "device record size");

#endif /* QDXDSC_QDXDSC_H */
