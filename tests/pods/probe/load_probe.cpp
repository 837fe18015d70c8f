// Starts the library as a host's load does, then loads the OSBDM/OSJTAG library as the first
// port scan does, and prints whether each driver library is usable and which file the system
// mapped for it: "ftdi <0|1> <file>" and "osbdm <0|1> <file>". Tests copy it into folders of
// their own, so that its own directory is one they fill.
#include <cstdio>

#include "api/startup.h"
#include "link/ftdi_pods.h"
#include "link/osbdm_link.h"

int main() {
  qdx::library_startup();
  std::printf("ftdi %d %s\n", qdx::ftdi_usable() ? 1 : 0, qdx::ftdi_loaded_file().c_str());
  qdx::external_load_osbdm_library();
  std::printf("osbdm %d %s\n", qdx::osbdm_library_usable() ? 1 : 0,
              qdx::osbdm_loaded_file().c_str());
  qdx::library_shutdown();
  return 0;
}
