// The port table: every way of reaching a debug interface has a number 1..229 whose range names
// its transport family. The scan finds what is there and fills one record per number with a
// presence value and up to three identity texts; the settings store a port as its number and
// its best identity and find it again by that identity after the numbering has changed.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/short_string.h"

namespace qdx {

// The base of each family's range of port numbers; the base itself is never a port.
inline constexpr std::uint16_t kPciBase = 10;
inline constexpr std::uint16_t kUsbPodBase = 20;
inline constexpr std::uint16_t kNetworkProgrammerBase = 40;
inline constexpr std::uint16_t kUsbProgrammerBase = 100;
inline constexpr std::uint16_t kNetworkTracePodBase = 120;
inline constexpr std::uint16_t kUsbTracePodBase = 160;
inline constexpr std::uint16_t kUsbEmbeddedBase = 180;
inline constexpr std::uint16_t kSerialBase = 190;

// port_record kinds
inline constexpr std::uint8_t kPortKindParallel = 0;  // parallel port or PCI card
inline constexpr std::uint8_t kPortKindUsbPod = 1;
inline constexpr std::uint8_t kPortKindHbx = 2;
inline constexpr std::uint8_t kPortKindAny = 4;  // outside every range; as a search, any port

// Every present port other than a parallel port has this presence value.
inline constexpr std::int32_t kPortPresent = 256;

struct port_record {
  std::int32_t base = 0;  // a parallel port's I/O base, else kPortPresent; 0 = not present
  short_string range_identifier;
  std::uint8_t kind = kPortKindParallel;
  std::uint8_t subkind = 0;  // for kind 2, the hbx_device_kind
  short_string secondary_id;
  short_string unique_id;
};

struct network_device_entry {
  bounded_string<60> address;
  bounded_string<120> name;
  std::int32_t device_type = 0;
};
inline constexpr std::size_t kMaxNetworkProgrammers = 59;
inline constexpr std::size_t kMaxNetworkTracePods = 39;
inline constexpr std::string_view kUserSpecified = "User Specified";
inline constexpr std::int32_t kUserDeviceType = 255;

struct port_count_record {
  std::int32_t parallel_ports = 0;
  std::int32_t pci_cards = 0;
  std::int32_t usb_pods = 0;
  std::int32_t network_programmers = 0;
  std::int32_t usb_programmers = 0;
  std::int32_t network_trace_pods = 0;
  std::int32_t usb_trace_pods = 0;
  std::int32_t usb_embedded = 0;
};

// The record of port n; an empty record for a number outside 1..229.
const port_record& port_entry(std::uint16_t port);
// Presence value (a parallel port's base), 0 when absent or outside 1..229.
std::int32_t port_base(std::uint16_t port);
const port_count_record& port_counts();
std::span<const network_device_entry> network_programmer_list();
std::span<const network_device_entry> network_trace_pod_list();

// The scan runs once until the start-up clears the flag.
bool ports_scanned();
void clear_ports_scanned();
void scan_ports();
// Fills the identity texts and kinds of every present port; writes the table to the trace.
void print_port_table();
void count_usb_pods();

// The best identity text of a present port, saved with the port number.
short_string port_identity(std::uint16_t port);
// Finds the present port whose identity matches `name` within the family of `port` (or any
// family when `port` lies in none); on success `port` becomes its number. With `add` set, a
// network address is added as a user-specified device first.
bool find_port_by_identity(std::uint8_t unused, bool add, std::string_view name,
                           std::uint16_t& port);
// The text shown for a port in the connection assistant.
short_string port_description(std::int32_t port);
// The address or name part of that text for a port with the presence value `base`: a
// parallel port's base (four hex digits), a PCI card's (eight), a USB pod's id, a network
// device's address, a USB device's family entry, "COM" n; empty for an invalid number.
short_string port_detail_text(std::int32_t port, std::int32_t base);
// The network address of a network port, empty for others.
short_string port_ip_address(std::uint16_t port);
// Exactly four dot-separated decimal numbers, each 0 to 255.
bool is_ip_address_text(std::string_view text);
// Offers an address both as a programmer and as a trace pod on the network.
void add_user_device(std::string_view address);

// The user's own additions: parallel-port bases the detection missed and network addresses.
std::int32_t read_virtual_lpt_base(std::int32_t n);
// The user's addresses: the values virtualip<n> in the order of n, each a valid address
// (others are skipped with a trace line); one read of the store.
std::vector<short_string> user_ip_addresses();
std::int32_t count_user_ip_addresses();
short_string read_user_ip_address(std::int32_t n);

void port_table_init();
void port_table_fini();

}  // namespace qdx
