// Parallel ports and PCI debug cards through the platform's port-I/O facade, as the port driver's
// parallel source: the scan's discovery of the parallel-port bases and of the cards, the card's
// register windows kept per card and put back when its port opens, and the ports' byte I/O.
#pragma once

namespace qdx {

void parallel_driver_init();
void parallel_driver_fini();

}  // namespace qdx
