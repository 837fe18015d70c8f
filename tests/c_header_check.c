/* The public header must compile as C for a C host, and a C compiler must lay its records out at
 * the offsets the library reads them at. */
#include "core/host_layout.h"
#include "qdxdsc/qdxdsc.h"

/* Every export's prototype is taken as a C function pointer, so a declaration that only C++
 * accepts fails here. */
typedef qdx_bool(QDX_CDECL* init_fn)(const qdx_host_callback_record*);
static const init_fn check_init = init_interface;
static uint16_t(QDX_REGISTER* const check_getmem)(uint32_t) = getmem_prim;
static uint64_t(QDX_CDECL* const check_read64)(uint32_t, uint32_t, int32_t*) = read_64bit_value;

int qdx_c_header_check(void) {
  return check_init != 0 && check_getmem != 0 && check_read64 != 0;
}
