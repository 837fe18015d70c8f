// The system's port-I/O backend: parallel ports through Linux's ppdev. Device n is the kernel's
// /dev/parport(n-1); a missing device node answers "not there". Bases come from
// /proc/sys/dev/parport/parportK/base-addr (the conventional base when the kernel does not say).
// No PCI debug card has a Linux driver, so no device maps register windows.
#pragma once

#include <memory>
#include <string>

#include "platform/port_io.h"

namespace qdx::platform {

// The roots stand in for /dev and /proc/sys/dev/parport in tests.
std::unique_ptr<port_io_backend> make_ppdev_backend(std::string dev_root = "/dev",
                                                    std::string proc_root =
                                                        "/proc/sys/dev/parport");

}  // namespace qdx::platform
