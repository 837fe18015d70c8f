// Stands for the libusb library the OSBDM/OSJTAG driver library needs: the system only checks
// that it loads.
extern "C" __attribute__((visibility("default"))) int qdx_sim_libusb_present() {
  return 1;
}
