#include "link/port_table.h"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/strkit.h"
#include "core/trace.h"
#include "core/unit_state.h"
#include "link/port_driver.h"
#include "platform/user_store.h"

namespace qdx {

namespace {

// Family ranges: each base number is never a port; the family's index is n - base.
constexpr std::uint16_t kParallelLast = 9;
constexpr std::uint16_t kParallelFound = 5;  // LPT1..LPT5 are ever found
constexpr std::int32_t kBiosParallelPorts = 3;
constexpr std::int32_t kPciCards = 6;

// Ports in each USB family's range; a family never reaches into the next range.
constexpr std::int32_t kUsbPodPorts = 19;
constexpr std::int32_t kUsbProgrammerPorts = 19;
constexpr std::int32_t kUsbTracePodPorts = 19;
constexpr std::int32_t kUsbEmbeddedPorts = 9;

constexpr std::array<std::uint16_t, 9> kRangeBases = {
    0,
    kPciBase,
    kUsbPodBase,
    kNetworkProgrammerBase,
    kUsbProgrammerBase,
    kNetworkTracePodBase,
    kUsbTracePodBase,
    kUsbEmbeddedBase,
    kSerialBase,
};

// Device types of the network discovery.
constexpr std::array<std::int32_t, 3> kProgrammerTypes = {1, 13, 14};
constexpr std::int32_t kTracePodType = 2;
constexpr std::size_t kDiscoveryRecords = 100;
// A revision text the USB enumeration also refuses: devices that carry it are not ours.
constexpr std::string_view kUsbPodExclusionText = "fafhasdfuiasdhfuiasdn fico shr";

constexpr std::string_view kScanSettingsFile = "test.bad";
constexpr std::string_view kStartupSection = "STARTUP";
constexpr std::string_view kNetworkCardEnabledKey = "SPECIFY_NETWORKCARD_ENABLED";
constexpr std::string_view kNetworkCardKey = "SPECIFY_NETWORKCARD";
constexpr std::string_view kParallelPortKey = "Software\\Tarvosk\\Parallel Port";
constexpr std::string_view kEthernetIpKey = "Software\\Tarvosk\\Ethernet IP";

constexpr int kTraceNumberWidth = 5;
constexpr int kTraceTextWidth = 25;

struct port_table_state {
  std::array<port_record, kLastPort + 1> table{};  // entry 0 unused
  bool scanned = false;
  port_count_record counts;
  std::vector<network_device_entry> programmers;
  std::vector<network_device_entry> trace_pods;
};

constinit unit_state<port_table_state> state;
constinit const port_record kNoRecord{};

port_table_state& st() {
  return state.get();
}

bool in_range(std::int32_t n, std::int32_t first, std::int32_t last) {
  return n >= first && n <= last;
}

bool is_range_base(std::int32_t n) {
  return std::find(kRangeBases.begin(), kRangeBases.end(), n) != kRangeBases.end();
}

void set_present(std::int32_t n, std::int32_t base = kPortPresent) {
  if (in_range(n, 1, kLastPort)) st().table[static_cast<std::size_t>(n)].base = base;
}

short_string number_text(std::int32_t n) {
  return long_to_str(n);
}

short_string concat(std::initializer_list<std::string_view> parts) {
  short_string out;
  for (std::string_view p : parts) out += p;
  return out;
}

bool equal_no_case(std::string_view a, std::string_view b) {
  return upper_case(a) == upper_case(b).view();
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// A network list entry for port n, or null when the list does not reach it.
const network_device_entry* network_entry(std::int32_t n) {
  port_table_state& s = st();
  if (in_range(n, kNetworkProgrammerBase + 1, kUsbProgrammerBase - 1)) {
    std::size_t i = static_cast<std::size_t>(n - kNetworkProgrammerBase);
    return i <= s.programmers.size() ? &s.programmers[i - 1] : nullptr;
  }
  if (in_range(n, kNetworkTracePodBase + 1, kUsbTracePodBase - 1)) {
    std::size_t i = static_cast<std::size_t>(n - kNetworkTracePodBase);
    return i <= s.trace_pods.size() ? &s.trace_pods[i - 1] : nullptr;
  }
  return nullptr;
}

short_string usb_family_entry(std::uint8_t subkind, std::int32_t index) {
  hbx_usb_source* usb = get_hbx_usb_source();
  return usb ? usb->entry(subkind, index) : short_string();
}

void append_network_device(std::vector<network_device_entry>& list, std::size_t limit,
                           std::string_view address, std::string_view name, std::int32_t type) {
  if (list.size() >= limit) return;
  network_device_entry e;
  e.address = trim_both(address).view();
  e.name = trim_both(name).view();
  e.device_type = type;
  list.push_back(e);
}

void bind_chosen_network_card() {
  short_string file = just_pathname(module_file_path().view()) + kScanSettingsFile;
  if (!GET_INI_BOOLEAN(file.view(), kStartupSection, kNetworkCardEnabledKey, false)) return;
  short_string card =
      trim_both(GET_INI_STRING(file.view(), kStartupSection, kNetworkCardKey, "").view());
  hbx_network_source* net = get_hbx_network_source();
  if (card.empty() || !net) return;
  if (card == trim_both(net->bound_address().view())) return;
  net->bind_network_card(card.view());
}

void probe_parallel_and_pci() {
  parallel_source* par = get_parallel_source();
  if (!par) return;
  port_table_state& s = st();
  for (std::int32_t n = 1; n <= kBiosParallelPorts; ++n) set_present(n, par->lpt_base(n));
  for (std::int32_t n = 1; n <= kParallelFound; ++n) {
    if (s.table[static_cast<std::size_t>(n)].base == 0) set_present(n, read_virtual_lpt_base(n));
  }
  for (std::int32_t card = 1; card <= kPciCards; ++card) {
    if (!par->open_pci_card(card)) continue;
    set_present(kPciBase + card);
    ++s.counts.pci_cards;
  }
  for (std::int32_t n = 1; n <= kParallelFound; ++n) {
    if (s.table[static_cast<std::size_t>(n)].base != 0) ++s.counts.parallel_ports;
  }
}

// Driver and library loads may throw; a family that fails stays empty.
template <class F>
void swallowing(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
  }
}

std::int32_t enumerate_pods(std::uint8_t list) {
  pod_source* source = get_pod_source(list);
  std::int32_t n = 0;
  if (source) swallowing([&] { n = source->enumerate(); });
  return std::max(n, 0);
}

void present_range(std::uint16_t base, std::int32_t count, std::int32_t room) {
  for (std::int32_t i = 1; i <= std::min(count, room); ++i) set_present(base + i);
}

void collect_discovery(hbx_network_source* net) {
  port_table_state& s = st();
  std::vector<network_device_record> records(kDiscoveryRecords);
  std::size_t n = 0;
  swallowing([&] { n = net->discovery_collect(records); });
  for (std::size_t k = 0; k < std::min(n, records.size()); ++k) {
    const network_device_record& r = records[k];
    bool programmer = std::find(kProgrammerTypes.begin(), kProgrammerTypes.end(), r.type) !=
                      kProgrammerTypes.end();
    if (programmer) {
      if (r.revision == kUsbPodExclusionText) continue;
      append_network_device(s.programmers, kMaxNetworkProgrammers, r.address, r.name, r.type);
    } else if (r.type == kTracePodType) {
      append_network_device(s.trace_pods, kMaxNetworkTracePods, r.address, r.name, r.type);
    }
  }
}

void present_network_lists() {
  port_table_state& s = st();
  for (std::size_t k = 1; k <= s.programmers.size(); ++k) {
    set_present(kNetworkProgrammerBase + static_cast<std::int32_t>(k));
  }
  for (std::size_t k = 1; k <= s.trace_pods.size(); ++k) {
    set_present(kNetworkTracePodBase + static_cast<std::int32_t>(k));
  }
}

void fill_network_identity(port_record& r, std::int32_t i, const network_device_entry* e,
                           std::uint8_t subkind) {
  short_string name = e ? trim_both(e->name.view()) : short_string();
  r.unique_id = name == kUserSpecified ? short_string() : name;
  r.range_identifier = concat({"ETHERNET", number_text(i).view()});
  r.secondary_id = e ? trim_both(e->address.view()) : short_string();
  r.kind = kPortKindHbx;
  r.subkind = subkind;
}

void fill_usb_hbx_identity(port_record& r, std::int32_t i, std::uint8_t subkind) {
  r.unique_id = usb_family_entry(subkind, i);
  r.range_identifier = concat({"USB", number_text(i).view()});
  r.kind = kPortKindHbx;
  r.subkind = subkind;
}

void fill_identity(std::int32_t n, port_record& r) {
  r.range_identifier.clear();
  r.secondary_id.clear();
  if (in_range(n, 1, kParallelLast)) {
    r.unique_id = concat({"LPT", number_text(n).view()});
    r.kind = kPortKindParallel;
  } else if (in_range(n, kPciBase + 1, kUsbPodBase - 1)) {
    r.unique_id = concat({"PCI", number_text(n - kPciBase).view()});
    r.kind = kPortKindParallel;
  } else if (in_range(n, kUsbPodBase + 1, kNetworkProgrammerBase - 1)) {
    std::int32_t i = n - kUsbPodBase;
    r.unique_id = usb_pod_id(i);
    r.range_identifier = concat({"USB", number_text(i).view()});
    r.kind = kPortKindUsbPod;
  } else if (in_range(n, kNetworkProgrammerBase + 1, kUsbProgrammerBase - 1)) {
    fill_network_identity(r, n - kNetworkProgrammerBase, network_entry(n), kHbxProgrammer);
  } else if (in_range(n, kUsbProgrammerBase + 1, kNetworkTracePodBase - 1)) {
    fill_usb_hbx_identity(r, n - kUsbProgrammerBase, kHbxProgrammer);
  } else if (in_range(n, kNetworkTracePodBase + 1, kUsbTracePodBase - 1)) {
    fill_network_identity(r, n - kNetworkTracePodBase, network_entry(n), kHbxTracePod);
  } else if (in_range(n, kUsbTracePodBase + 1, kUsbEmbeddedBase - 1)) {
    fill_usb_hbx_identity(r, n - kUsbTracePodBase, kHbxTracePod);
  } else if (in_range(n, kUsbEmbeddedBase + 1, kSerialBase - 1)) {
    fill_usb_hbx_identity(r, n - kUsbEmbeddedBase, kHbxEmbedded);
  } else if (in_range(n, kSerialBase + 1, kLastPort)) {
    std::int32_t i = n - kSerialBase;
    r.unique_id = concat({"COM", number_text(i).view()});
    r.range_identifier = concat({"ttyS", number_text(i).view()});
    r.kind = kPortKindHbx;
    r.subkind = kHbxProgrammer;
  } else {
    r.unique_id.clear();
    r.kind = kPortKindAny;
  }
}

// The family a stored port number searches in.
struct port_family {
  std::uint8_t kind = kPortKindAny;
  std::uint8_t subkind = 0;
};

port_family family_of(std::int32_t n) {
  if (in_range(n, 1, kParallelFound) || in_range(n, kPciBase + 1, kUsbPodBase - 1)) {
    return {kPortKindParallel, 0};
  }
  if (in_range(n, kUsbPodBase + 1, kNetworkProgrammerBase - 1)) return {kPortKindUsbPod, 0};
  if (in_range(n, kNetworkProgrammerBase + 1, kUsbProgrammerBase - 1) ||
      in_range(n, kUsbProgrammerBase + 1, kNetworkTracePodBase - 1) ||
      in_range(n, kSerialBase + 1, kLastPort)) {
    return {kPortKindHbx, kHbxProgrammer};
  }
  if (in_range(n, kNetworkTracePodBase + 1, kUsbEmbeddedBase - 1) && n != kUsbTracePodBase) {
    return {kPortKindHbx, kHbxTracePod};
  }
  if (in_range(n, kUsbEmbeddedBase + 1, kSerialBase - 1)) return {kPortKindHbx, kHbxEmbedded};
  return {};
}

bool matches(std::string_view field, std::string_view name) {
  short_string text = trim_both(field);
  return !text.empty() && equal_no_case(text.view(), name);
}

// Case-sensitive edits of a USB pod's description that give the pods their product names.
constexpr std::string_view kRefPrefix = "USB-QM-12 REF : ";
constexpr std::string_view kPlainPrefix = "USB-QM-12 : ";

void erase_first(std::string& t, std::string_view part) {
  std::size_t at = t.find(part);
  if (at != std::string::npos) t.erase(at, part.size());
}

// Where a product name goes: two characters after the first ':' (the start when there is none).
std::size_t name_position(const std::string& t) {
  std::size_t colon = t.find(':');
  std::size_t p = colon == std::string::npos ? 1 : colon + 2;
  return std::min(p, t.size());
}

// Replaces the text from the name position up to the first "REV" (in any case) with `name`.
void replace_up_to_revision(std::string& t, std::string_view name) {
  std::size_t p = name_position(t);
  std::size_t rev = std::string(upper_case(t).view()).find("REV");
  if (rev != std::string::npos && rev > p) t.erase(p, rev - p);
  t.insert(p, name);
}

std::string apply_pod_rules(std::string t) {
  erase_first(t, kRefPrefix);
  erase_first(t, kPlainPrefix);
  if (contains(t, "DEMO")) t += " *";
  if (contains(t, "Void-5174")) replace_up_to_revision(t, "Quillmark ARM ");
  if (contains(t, "(FS)")) {
    std::size_t p = name_position(t);
    std::string tail = t.substr(p);
    std::size_t fs = tail.find("(FS)");
    if (fs != std::string::npos) tail.erase(0, fs + 4);
    t = t.substr(0, p) + "Quillmark Trennavar" + tail;
  }
  if (contains(t, "FX")) replace_up_to_revision(t, "Quillmark Trennavar FX ");
  return t;
}

short_string network_description(std::string_view maker, const network_device_entry* e) {
  short_string out = concat({maker, " on IP ", e->address.view()});
  if (contains(upper_case(e->name.view()), "USER SPECIFIED")) {
    out += " (User Specified)";
  } else {
    out += concat({" (Name=", e->name.view(), ") (Autodetected)"});
  }
  return out;
}

short_string usb_device_description(std::string_view maker, std::int32_t i,
                                    std::string_view entry) {
  return concat({maker, " on USB", number_text(i).view(), " (Name=", entry, ") (Autodetected)"});
}

short_string usb_not_detected(std::int32_t i) {
  return concat({"USB", number_text(i).view(), " : Not Detected."});
}

}  // namespace

const port_record& port_entry(std::uint16_t port) {
  if (port < 1 || port > kLastPort) return kNoRecord;
  return st().table[port];
}

std::int32_t port_base(std::uint16_t port) {
  return port_entry(port).base;
}

const port_count_record& port_counts() {
  return st().counts;
}

std::span<const network_device_entry> network_programmer_list() {
  return st().programmers;
}

std::span<const network_device_entry> network_trace_pod_list() {
  return st().trace_pods;
}

bool ports_scanned() {
  return st().scanned;
}

void clear_ports_scanned() {
  st().scanned = false;
}

void scan_ports() {
  port_table_state& s = st();
  if (s.scanned) return;
  close_port_driver();
  bind_chosen_network_card();
  s.scanned = true;
  s.table.fill(port_record{});
  s.counts = port_count_record{};
  // Sent first, so the devices answer while the local ports are probed.
  hbx_network_source* net = get_hbx_network_source();
  if (net) swallowing([&] { net->discovery_broadcast(); });
  probe_parallel_and_pci();
  for (std::int32_t n = kSerialBase + 1; n <= kLastPort; ++n) set_present(n);
  count_usb_pods();
  s.programmers.clear();
  s.trace_pods.clear();
  if (net) collect_discovery(net);
  // One read of the user's store for the whole scan.
  for (const short_string& address : user_ip_addresses()) add_user_device(address.view());
  present_network_lists();
  s.counts.network_programmers = static_cast<std::int32_t>(s.programmers.size());
  s.counts.network_trace_pods = static_cast<std::int32_t>(s.trace_pods.size());
  print_port_table();
}

void count_usb_pods() {
  port_table_state& s = st();
  // The USB enumeration classifies the WinDriver pods and the HBX-class families together, so
  // it runs before the families are counted.
  std::int32_t windriver = enumerate_pods(kPodWinDriver);
  if (hbx_usb_source* usb = get_hbx_usb_source()) {
    swallowing([&] { usb->enumerate(); });
    auto family = [&](std::uint8_t subkind) {
      std::int32_t n = 0;
      swallowing([&] { n = usb->count(subkind); });
      return std::max(n, 0);
    };
    s.counts.usb_programmers = std::min(family(kHbxProgrammer), kUsbProgrammerPorts);
    s.counts.usb_trace_pods = std::min(family(kHbxTracePod), kUsbTracePodPorts);
    s.counts.usb_embedded = std::min(family(kHbxEmbedded), kUsbEmbeddedPorts);
  }
  present_range(kUsbProgrammerBase, s.counts.usb_programmers, kUsbProgrammerPorts);
  present_range(kUsbTracePodBase, s.counts.usb_trace_pods, kUsbTracePodPorts);
  present_range(kUsbEmbeddedBase, s.counts.usb_embedded, kUsbEmbeddedPorts);
  std::int32_t osbdm = enumerate_pods(kPodOsbdm);
  std::int32_t ftdi = enumerate_pods(kPodFtdi);
  std::int32_t pods = ftdi + windriver + osbdm;
  s.counts.usb_pods = std::min(pods, kUsbPodPorts);
  trace_line(concat({"osbdm_number_of_devices=", number_text(osbdm).view()}));
  trace_line(concat({"wdusb_number_of_devices_usbquillmark=", number_text(windriver).view()}));
  trace_line(concat({"tkusb2_number_of_devices_enumerated=", number_text(ftdi).view()}));
  present_range(kUsbPodBase, pods, kUsbPodPorts);
}

void print_port_table() {
  port_table_state& s = st();
  bool tracing = trace_enabled();
  if (tracing) {
    trace_line(concat({pad_right("Port#", kTraceNumberWidth).view(),
                       pad_right("Unique ID", kTraceTextWidth).view(),
                       pad_right("Port Range Identifier", kTraceTextWidth).view(),
                       pad_right("Unique Secondary ID", kTraceTextWidth).view()}));
  }
  for (std::int32_t n = 1; n <= kLastPort; ++n) {
    port_record& r = s.table[static_cast<std::size_t>(n)];
    if (r.base == 0) continue;
    fill_identity(n, r);
    if (!tracing) continue;
    trace_line(concat({pad_right(number_text(n).view(), kTraceNumberWidth).view(),
                       pad_right(r.unique_id.view(), kTraceTextWidth).view(),
                       pad_right(r.range_identifier.view(), kTraceTextWidth).view(),
                       pad_right(r.secondary_id.view(), kTraceTextWidth).view()}));
  }
}

short_string port_identity(std::uint16_t port) {
  const port_record& r = port_entry(port);
  if (r.base == 0) return {};
  for (const short_string* field : {&r.unique_id, &r.secondary_id, &r.range_identifier}) {
    short_string text = trim_both(field->view());
    if (!text.empty() && text != kUserSpecified) return text;
  }
  return {};
}

bool find_port_by_identity(std::uint8_t /*unused*/, bool add, std::string_view name,
                           std::uint16_t& port) {
  port_family searched = family_of(port);
  if (!ports_scanned()) scan_ports();
  if (add && searched.kind == kPortKindHbx &&
      (searched.subkind == kHbxProgrammer || searched.subkind == kHbxTracePod) &&
      is_ip_address_text(name)) {
    add_user_device(name);
    print_port_table();
  }
  short_string wanted = trim_both(name);
  for (std::uint16_t n = 1; n <= kLastPort; ++n) {
    const port_record& r = st().table[n];
    if (r.base == 0) continue;
    bool same_family =
        r.kind == searched.kind && (r.subkind == searched.subkind || r.kind != kPortKindHbx);
    bool loose = searched.kind == kPortKindAny || same_family;
    bool found = (loose && matches(r.unique_id.view(), wanted.view())) ||
                 (same_family && matches(r.range_identifier.view(), wanted.view())) ||
                 (loose && matches(r.secondary_id.view(), wanted.view()));
    if (found) {
      port = n;
      return true;
    }
  }
  return false;
}

short_string port_detail_text(std::int32_t n, std::int32_t base) {
  if (n < 1 || n > kLastPort || is_range_base(n)) return {};
  std::uint32_t value = static_cast<std::uint32_t>(base);
  if (n <= kParallelLast) return hex_word(value);
  if (n < kUsbPodBase) return hex_long(value);
  if (n < kNetworkProgrammerBase) return usb_pod_id(n - kUsbPodBase);
  if (n < kUsbProgrammerBase || in_range(n, kNetworkTracePodBase + 1, kUsbTracePodBase - 1)) {
    const network_device_entry* e = network_entry(n);
    return e ? short_string(e->address.view()) : short_string();
  }
  if (n < kNetworkTracePodBase) return usb_family_entry(kHbxProgrammer, n - kUsbProgrammerBase);
  if (n < kUsbEmbeddedBase) return usb_family_entry(kHbxTracePod, n - kUsbTracePodBase);
  if (n < kSerialBase) return usb_family_entry(kHbxEmbedded, n - kUsbEmbeddedBase);
  return concat({"COM", number_text(n - kSerialBase).view()});
}

short_string port_description(std::int32_t n) {
  if (n < 1 || n > kLastPort || is_range_base(n)) {
    return concat({"Port", number_text(n).view(), " is Invalid."});
  }
  std::int32_t base = port_base(static_cast<std::uint16_t>(n));
  bool present = base != 0;
  short_string detail = port_detail_text(n, base);
  if (n <= kParallelLast) {
    short_string head =
        concat({"LPT", number_text(n).view(), " : Parallel Port ", number_text(n).view()});
    if (!present) return head + " (Not Detected)";
    return concat({head.view(), " (Address ", detail.view(), ")"});
  }
  if (n < kUsbPodBase) {
    std::int32_t i = n - kPciBase;
    short_string head =
        concat({"PCI", number_text(i).view(), " : BDM Kestrovin Card ", number_text(i).view()});
    if (!present) return head + " (Not Detected)";
    return concat({head.view(), " (Address ", detail.view(), ")"});
  }
  if (n < kNetworkProgrammerBase) {
    std::int32_t i = n - kUsbPodBase;
    if (!present) return usb_not_detected(i);
    std::string t(concat({usb_pod_name(i).view(), " on USB", number_text(i).view(), " (Name=",
                          detail.view(), ") (Autodetected)"})
                      .view());
    return short_string(apply_pod_rules(std::move(t)));
  }
  if (n < kUsbProgrammerBase || in_range(n, kNetworkTracePodBase + 1, kUsbTracePodBase - 1)) {
    const network_device_entry* e = network_entry(n);
    if (!present || !e) return "Ethernet Device : Not Detected.";
    return network_description(n < kUsbProgrammerBase ? "Vorteno" : "Plinvaren", e);
  }
  if (n < kNetworkTracePodBase) {
    std::int32_t i = n - kUsbProgrammerBase;
    if (!present) return usb_not_detected(i);
    return usb_device_description("Vorteno", i, detail.view());
  }
  if (n < kUsbEmbeddedBase) {
    std::int32_t i = n - kUsbTracePodBase;
    if (!present) return usb_not_detected(i);
    return usb_device_description("Plinvaren", i, detail.view());
  }
  if (n < kSerialBase) {
    std::int32_t i = n - kUsbEmbeddedBase;
    if (!present) return usb_not_detected(i);
    return usb_device_description("OpenSDA", i, detail.view());
  }
  std::int32_t i = n - kSerialBase;
  short_string head =
      concat({"COM", number_text(i).view(), " : Serial Port ", number_text(i).view()});
  return present ? head : head + " (Not Detected)";
}

short_string port_ip_address(std::uint16_t port) {
  if (!ports_scanned()) scan_ports();
  const network_device_entry* e = network_entry(port);
  return e ? short_string(e->address.view()) : short_string();
}

bool is_ip_address_text(std::string_view text) {
  constexpr int kParts = 4;
  constexpr int kMaxPart = 255;
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    int value = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      if (value > kMaxPart) return false;
      ++digits;
      ++i;
    }
    if (digits == 0) return false;
    ++parts;
    if (i == text.size()) return parts == kParts;
    if (text[i] != '.' || parts == kParts) return false;
    ++i;
  }
}

void add_user_device(std::string_view address) {
  port_table_state& s = st();
  short_string a = trim_both(address);
  auto add_to = [&](std::vector<network_device_entry>& list, std::size_t limit,
                    std::uint16_t base) {
    bool known = std::any_of(list.begin(), list.end(),
                             [&](const network_device_entry& e) { return e.address == a.view(); });
    if (known || list.size() >= limit) return;
    append_network_device(list, limit, a.view(), kUserSpecified, kUserDeviceType);
    set_present(base + static_cast<std::int32_t>(list.size()));
  };
  add_to(s.programmers, kMaxNetworkProgrammers, kNetworkProgrammerBase);
  add_to(s.trace_pods, kMaxNetworkTracePods, kNetworkTracePodBase);
  s.counts.network_programmers = static_cast<std::int32_t>(s.programmers.size());
  s.counts.network_trace_pods = static_cast<std::int32_t>(s.trace_pods.size());
}

std::int32_t read_virtual_lpt_base(std::int32_t n) {
  std::string name = "virtuallpt" + std::to_string(n);
  std::optional<std::uint32_t> v = platform::user_store_integer(kParallelPortKey, name);
  return v ? static_cast<std::int32_t>(*v) : 0;
}

std::vector<short_string> user_ip_addresses() {
  // The values are found by their names, so a gap in the numbering loses nothing; each must
  // be an address before it becomes a port.
  constexpr std::string_view kPrefix = "virtualip";
  std::map<std::uint32_t, short_string> numbered;
  for (const auto& [name, value] : platform::user_store_values(kEthernetIpKey)) {
    std::string_view digits(name);
    if (digits.size() <= kPrefix.size() || !equal_no_case(digits.substr(0, kPrefix.size()), kPrefix))
      continue;
    digits.remove_prefix(kPrefix.size());
    std::uint32_t n = 0;
    bool number = digits.size() <= 9 && std::all_of(digits.begin(), digits.end(), [](char c) {
                    return c >= '0' && c <= '9';
                  });
    if (!number) continue;
    for (char c : digits) n = n * 10 + static_cast<std::uint32_t>(c - '0');
    short_string address = trim_both(value);
    if (!is_ip_address_text(address.view())) {
      trace_line(concat({"User address ", name, " is not an IP address: ", address.view()}));
      continue;
    }
    numbered.emplace(n, address);
  }
  std::vector<short_string> out;
  for (auto& [n, address] : numbered) out.push_back(address);
  return out;
}

std::int32_t count_user_ip_addresses() {
  return static_cast<std::int32_t>(user_ip_addresses().size());
}

short_string read_user_ip_address(std::int32_t n) {
  std::vector<short_string> all = user_ip_addresses();
  if (n < 1 || n > static_cast<std::int32_t>(all.size())) return {};
  return all[static_cast<std::size_t>(n - 1)];
}

void port_table_init() {
  state.create();
}

void port_table_fini() {
  state.release();
}

}  // namespace qdx
