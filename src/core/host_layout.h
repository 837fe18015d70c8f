/* Byte offsets of the host's packed records in both layouts, for the library's byte accessors
 * (core/host_record) and the tests' raw records, and the compile-time checks that the structures
 * of qdxdsc.h put every member there. Plain C too, so that a C compiler checks the structures as
 * a C host sees them (tests/c_header_check.c). Not installed: hosts use the structures. */
#ifndef QDX_CORE_HOST_LAYOUT_H
#define QDX_CORE_HOST_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#include "qdxdsc/qdxdsc.h"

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

/* The device record holds no pointer: one layout. */
#define QDX_DEV_PART_NUMBER 8
#define QDX_DEV_PC_START 467
#define QDX_DEV_RAM_RANGE_COUNT 469
#define QDX_DEV_RAM_RANGE_START 471
#define QDX_DEV_RAM_RANGE_END 535
#define QDX_DEV_SIZE 599

/* The layout in force follows the width of a pointer, as the records' slots do. */
#if UINTPTR_MAX == 0xFFFFFFFFu
#define QDX_HCR(field) QDX_HCR32_##field
#define QDX_SR(field) QDX_SR32_##field
#else
#define QDX_HCR(field) QDX_HCR64_##field
#define QDX_SR(field) QDX_SR64_##field
#endif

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

#endif /* QDX_CORE_HOST_LAYOUT_H */
