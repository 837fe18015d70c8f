// Carriers whose answers a test writes down: they keep every frame or command they are handed
// and answer each exchange with the next scripted reply.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "link/port_driver.h"

namespace qdx::testing {

using bytes = std::vector<std::uint8_t>;

// A byte-stream pod carrier (the FTDI kind).
class scripted_pod : public pod_carrier {
 public:
  struct sent_frame {
    bytes frame;
    std::int32_t timeout_ms;
    bool expect_reply;
  };

  // Bytes that arrive after the next exchange.
  void script(bytes reply) { replies_.push_back(std::move(reply)); }
  // Bytes that are already waiting before the next exchange.
  void inject(const bytes& b) { waiting_.insert(waiting_.end(), b.begin(), b.end()); }
  void set_status(std::int32_t s) { status_ = s; }

  const std::vector<sent_frame>& sent() const { return sent_; }
  std::size_t waiting() const { return waiting_.size(); }

  void flush() override { waiting_.clear(); }
  std::int32_t bytes_waiting() override { return static_cast<std::int32_t>(waiting_.size()); }
  std::size_t read(std::span<std::uint8_t> into) override {
    std::size_t n = std::min(into.size(), waiting_.size());
    std::copy_n(waiting_.begin(), n, into.begin());
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  std::int32_t status() override { return status_; }
  void exchange(std::span<const std::uint8_t> frame, std::int32_t timeout_ms,
                bool expect_reply) override {
    sent_.push_back({bytes(frame.begin(), frame.end()), timeout_ms, expect_reply});
    if (replies_.empty()) return;
    const bytes& r = replies_.front();
    waiting_.insert(waiting_.end(), r.begin(), r.end());
    replies_.pop_front();
  }

 private:
  std::deque<bytes> replies_;
  std::deque<std::uint8_t> waiting_;
  std::vector<sent_frame> sent_;
  std::int32_t status_ = 0;
};

// An HBX-class device; script_failure makes the next exchange fail.
class scripted_hbx : public hbx_carrier {
 public:
  struct sent_command {
    std::uint8_t channel;
    bytes command;
    std::int32_t timeout_ms;
  };

  explicit scripted_hbx(bool network = false) : network_(network) {}
  void script(bytes reply) { replies_.push_back({true, std::move(reply)}); }
  void script_failure() { replies_.push_back({false, {}}); }
  // A carrier that claims a reply of `claimed` bytes whatever fits (a broken driver).
  void script_claim(std::int32_t claimed) { replies_.push_back({true, {}, claimed}); }
  const std::vector<sent_command>& sent() const { return sent_; }

  std::int32_t exchange(std::uint8_t channel, std::span<const std::uint8_t> command,
                        std::int32_t timeout_ms, std::span<std::uint8_t> reply) override {
    sent_.push_back({channel, bytes(command.begin(), command.end()), timeout_ms});
    if (replies_.empty()) return -1;
    auto [ok, r, claimed] = replies_.front();
    replies_.pop_front();
    if (claimed >= 0) return claimed;
    if (!ok || r.size() > reply.size()) return -1;
    std::copy(r.begin(), r.end(), reply.begin());
    return static_cast<std::int32_t>(r.size());
  }
  bool over_network() const override { return network_; }

 private:
  struct scripted_reply {
    bool ok;
    bytes reply;
    std::int32_t claimed = -1;
  };
  bool network_;
  std::deque<scripted_reply> replies_;
  std::vector<sent_command> sent_;
};

}  // namespace qdx::testing
