// Transport families a test fills by hand: pod lists, HBX-class devices on USB, the network
// and serial lines, and a port-I/O driver. Each counts its opens and closes; a fixture installs
// them and removes them again, and points the user store at a file of its own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/host_double.h"
#include "fresh_library.h"
#include "link/port_driver.h"
#include "link/port_table.h"
#include "platform/user_store.h"

namespace qdx::testing {

// A carrier that only stands for an open device.
class idle_pod : public pod_carrier {
 public:
  void flush() override {}
  std::int32_t bytes_waiting() override { return 0; }
  std::size_t read(std::span<std::uint8_t>) override { return 0; }
  std::int32_t status() override { return 0; }
  void exchange(std::span<const std::uint8_t>, std::int32_t, bool) override {}
};

class idle_hbx : public hbx_carrier {
 public:
  std::int32_t exchange(std::uint8_t, std::span<const std::uint8_t>, std::int32_t,
                        std::span<std::uint8_t>) override {
    return -1;
  }
  bool over_network() const override { return false; }
};

struct fake_pod {
  std::string id;
  std::string name;
  bool opens = true;
};

class fake_pod_source : public pod_source {
 public:
  explicit fake_pod_source(std::vector<fake_pod> pods = {}) : pods_(std::move(pods)) {}

  std::int32_t enumerate() override { return count(); }
  std::int32_t count() const override { return static_cast<std::int32_t>(pods_.size()); }
  short_string field(std::int32_t index, std::int32_t selector) const override {
    if (index < 1 || index > count()) return {};
    const fake_pod& p = pods_[static_cast<std::size_t>(index - 1)];
    if (selector == 1) return p.id;
    if (selector == 2) return p.name;
    return {};
  }
  pod_carrier* open(std::int32_t index) override {
    ++open_calls;
    last_opened = index;
    if (index < 1 || index > count() || !pods_[static_cast<std::size_t>(index - 1)].opens) {
      return nullptr;
    }
    return &carrier;
  }
  void close() override { ++close_calls; }

  idle_pod carrier;
  int open_calls = 0;
  int close_calls = 0;
  std::int32_t last_opened = 0;

 private:
  std::vector<fake_pod> pods_;
};

class fake_hbx_usb_source : public hbx_usb_source {
 public:
  // Entries of the three family tables: programmers, trace pods, embedded adapters.
  std::vector<std::string> tables[3];
  bool opens = true;
  std::int32_t last_index = 0;
  std::uint8_t last_subkind = 0;
  idle_hbx carrier;

  void enumerate() override {}
  std::int32_t count(std::uint8_t subkind) const override {
    return subkind < 3 ? static_cast<std::int32_t>(tables[subkind].size()) : 0;
  }
  short_string entry(std::uint8_t subkind, std::int32_t index) const override {
    if (subkind >= 3 || index < 1 || index > count(subkind)) return {};
    return tables[subkind][static_cast<std::size_t>(index - 1)];
  }
  hbx_carrier* open(std::int32_t index, std::uint8_t subkind) override {
    last_index = index;
    last_subkind = subkind;
    return opens ? &carrier : nullptr;
  }
  void close() override {}
};

class fake_network_source : public hbx_network_source {
 public:
  std::vector<network_device_record> devices;
  short_string bound;
  std::vector<std::string> binds;
  std::vector<std::string> opened_addresses;
  bool opens = true;
  bool broadcast_sent = false;
  idle_hbx carrier;

  void discovery_broadcast() override { broadcast_sent = true; }
  std::size_t discovery_collect(std::span<network_device_record> into) override {
    std::size_t n = std::min(into.size(), devices.size());
    std::copy_n(devices.begin(), n, into.begin());
    return n;
  }
  short_string bound_address() const override { return bound; }
  void bind_network_card(std::string_view address) override { binds.emplace_back(address); }
  hbx_carrier* open(std::string_view address) override {
    opened_addresses.emplace_back(address);
    return opens ? &carrier : nullptr;
  }
  void close() override {}
};

class fake_serial_source : public hbx_serial_source {
 public:
  std::int32_t last_com = 0;
  idle_hbx carrier;
  hbx_carrier* open(std::int32_t com_index) override {
    last_com = com_index;
    return &carrier;
  }
  void close() override {}
};

class fake_parallel_source : public parallel_source {
 public:
  std::int32_t bases[3] = {0, 0, 0};
  std::vector<std::int32_t> pci_cards;  // the card numbers that open
  std::vector<std::uint32_t> region4_writes;
  std::vector<std::uint32_t> region3_writes;
  std::uint32_t region4 = 0;
  bool regions_mapped = true;

  std::int32_t lpt_base(std::int32_t n) override { return n >= 1 && n <= 3 ? bases[n - 1] : 0; }
  bool open_pci_card(std::int32_t card) override {
    return std::find(pci_cards.begin(), pci_cards.end(), card) != pci_cards.end();
  }
  bool select_pci_card(std::int32_t card) override { return regions_mapped && open_pci_card(card); }
  std::uint8_t io_read(std::uint16_t) override { return 0; }
  void io_write(std::uint16_t, std::uint8_t) override {}
  std::uint32_t read_region4() override { return region4; }
  void write_region4(std::uint32_t word) override { region4_writes.push_back(word); }
  void write_region3(std::uint32_t word) override { region3_writes.push_back(word); }
  void close() override {}
};

// A fresh library with a test host, an empty user store of its own, and every family empty.
class link_fixture : public fresh_library {
 protected:
  void SetUp() override {
    fresh_library::SetUp();
    // The library's own HBX sources (network, serial, USB) stand aside for the tests' fakes.
    set_hbx_usb_source(nullptr);
    set_hbx_network_source(nullptr);
    set_hbx_serial_source(nullptr);
    host.install();
    char name[] = "/tmp/qdx-user-store-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    store_path_ = name;
    platform::set_user_store_path(store_path_);
  }
  // The test's sources are gone by now: forget them before closing the port.
  void TearDown() override {
    for (std::uint8_t list = 0; list < kPodListCount; ++list) set_pod_source(list, nullptr);
    set_hbx_usb_source(nullptr);
    set_hbx_network_source(nullptr);
    set_hbx_serial_source(nullptr);
    set_parallel_source(nullptr);
    close_port_driver();
    platform::set_user_store_path("");
    std::remove(store_path_.c_str());
  }
  void write_user_store(const std::string& text) {
    std::ofstream(store_path_, std::ios::trunc) << text;
  }
  // A fresh scan with what is installed now.
  void rescan() {
    clear_ports_scanned();
    scan_ports();
  }

  host_double host;
  std::string store_path_;
};

}  // namespace qdx::testing
