// A host for tests of the status output and the exports: its log callback keeps every text the
// library sends, and its shared record is a raw byte block read at the documented offsets.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/host_layout.h"
#include "qdxdsc/qdxdsc.h"

class capture_host {
 public:
  capture_host() {
    texts().clear();
    record.host_log_fn = &log;
    record.shared_record = reinterpret_cast<qdx_host_shared_record*>(shared.data());
  }

  static std::vector<std::string>& texts() {
    static std::vector<std::string> t;
    return t;
  }

  // Everything sent since the last take, as one text.
  static std::string take() {
    std::string all;
    for (const std::string& t : texts()) all += t;
    texts().clear();
    return all;
  }

  std::uint8_t byte_at(std::size_t offset) const { return shared[offset]; }
  std::int32_t i32_at(std::size_t offset) const {
    std::int32_t v = 0;
    std::memcpy(&v, shared.data() + offset, sizeof v);
    return v;
  }
  template <typename T>
  void put_at(std::size_t offset, const T& value) {
    std::memcpy(shared.data() + offset, &value, sizeof value);
  }
  bool error_flag() const { return byte_at(QDX_SR(ERROR_FLAG)) != 0; }

  qdx_host_callback_record record{};
  std::array<std::uint8_t, QDX_SR(SIZE)> shared{};

 private:
  static std::uint8_t log(const char* line) {
    texts().emplace_back(line);
    return 1;
  }
};
