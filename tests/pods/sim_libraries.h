// The simulated driver libraries beside this test program: the library under test loads them by
// file name at start-up and at the first port scan; a test reaches their own entries by name in
// the same loaded file, as the system reaches the others.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "ftdi_library/sim_ftdi_control.h"
#include "osbdm_library/sim_osbdm_control.h"

namespace qdx::testing {

class loaded_library {
 public:
  explicit loaded_library(const char* file) : handle_(dlopen(file, RTLD_NOW | RTLD_LOCAL)) {}
  ~loaded_library() {
    if (handle_) dlclose(handle_);
  }
  loaded_library(const loaded_library&) = delete;
  loaded_library& operator=(const loaded_library&) = delete;

  template <class F>
  F entry(const char* name) const {
    F f = handle_ ? reinterpret_cast<F>(dlsym(handle_, name)) : nullptr;
    EXPECT_NE(f, nullptr) << name;
    return f;
  }

 private:
  void* handle_;
};

struct sim_ftdi_library {
  loaded_library library{QDX_SIM_FTDI_LIBRARY};
  qdx_sim_ftdi_clear_fn clear = library.entry<qdx_sim_ftdi_clear_fn>(kSimFtdiClear);
  qdx_sim_ftdi_attach_fn attach = library.entry<qdx_sim_ftdi_attach_fn>(kSimFtdiAttach);
  qdx_sim_ftdi_set_stray_bytes_fn set_stray_bytes =
      library.entry<qdx_sim_ftdi_set_stray_bytes_fn>(kSimFtdiSetStrayBytes);
  qdx_sim_ftdi_set_babbling_fn set_babbling =
      library.entry<qdx_sim_ftdi_set_babbling_fn>(kSimFtdiSetBabbling);
  qdx_sim_ftdi_is_open_fn is_open = library.entry<qdx_sim_ftdi_is_open_fn>(kSimFtdiIsOpen);
  qdx_sim_ftdi_claim_count_fn claim_count =
      library.entry<qdx_sim_ftdi_claim_count_fn>(kSimFtdiClaimCount);
  qdx_sim_ftdi_listing_calls_fn listing_calls =
      library.entry<qdx_sim_ftdi_listing_calls_fn>(kSimFtdiListingCalls);
  qdx_sim_ftdi_call_log_fn call_log_fn = library.entry<qdx_sim_ftdi_call_log_fn>(kSimFtdiCallLog);

  std::string call_log() const {
    std::string text(call_log_fn(nullptr, 0) + 1, '\0');
    call_log_fn(text.data(), static_cast<std::uint32_t>(text.size()));
    text.pop_back();
    return text;
  }
};

struct sim_osbdm_library {
  loaded_library library{QDX_SIM_OSBDM_LIBRARY};
  qdx_sim_osbdm_clear_fn clear = library.entry<qdx_sim_osbdm_clear_fn>(kSimOsbdmClear);
  qdx_sim_osbdm_plug_in_fn plug_in_fn = library.entry<qdx_sim_osbdm_plug_in_fn>(kSimOsbdmPlugIn);
  qdx_sim_osbdm_replug_fn replug = library.entry<qdx_sim_osbdm_replug_fn>(kSimOsbdmReplug);
  qdx_sim_osbdm_sessions_closed_fn sessions_closed =
      library.entry<qdx_sim_osbdm_sessions_closed_fn>(kSimOsbdmSessionsClosed);
  qdx_sim_osbdm_read_flash_fn read_flash =
      library.entry<qdx_sim_osbdm_read_flash_fn>(kSimOsbdmReadFlash);
  qdx_sim_osbdm_add_firmware_fn add_firmware =
      library.entry<qdx_sim_osbdm_add_firmware_fn>(kSimOsbdmAddFirmware);
  qdx_sim_osbdm_pull_cable_fn pull_cable =
      library.entry<qdx_sim_osbdm_pull_cable_fn>(kSimOsbdmPullCable);

  // A DSC circuit with firmware 1.2 unless the test says otherwise.
  static qdx_sim_osbdm_identity dsc_identity() { return {0x10, 0x10, 1, 5, 1, 2, 0, 0}; }
  std::int32_t plug_in(std::uint8_t target_type = 5, bool bootloader = false) const {
    qdx_sim_osbdm_identity id = dsc_identity();
    id.target_type = target_type;
    return plug_in_fn(&id, bootloader ? 1 : 0);
  }
};

}  // namespace qdx::testing
