// A stand-in host for command tests: keeps every text the library sends to the host's log, and
// can re-enter the library from inside the log callback, as a host's message handling does.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/host_record.h"
#include "fresh_library.h"
#include "qdxdsc/qdxdsc.h"

class host_capture : public fresh_library {
 protected:
  void SetUp() override {
    fresh_library::SetUp();
    texts().clear();
    reentry() = nullptr;
    record_ = {};
    record_.host_log_fn = &collect;
    qdx::set_host_callbacks(&record_);
  }
  void TearDown() override {
    reentry() = nullptr;
    qdx::clear_host_callbacks();
  }
  // A fresh start-up (for a test double that units pick up only then), this host kept.
  void restart_library() {
    qdx::library_shutdown();
    qdx::library_startup();
    qdx::set_host_callbacks(&record_);
  }

  // Every text as the host received it ("U" status, "E" error; a line ends in a line feed).
  static std::vector<std::string>& texts() {
    static std::vector<std::string> t;
    return t;
  }
  static std::string joined() {
    std::string all;
    for (const auto& t : texts()) all += t;
    return all;
  }
  static bool received(const std::string& text) {
    for (const auto& t : texts())
      if (t == text) return true;
    return false;
  }
  // Called with each text before it is kept.
  static std::function<void(const std::string&)>& reentry() {
    static std::function<void(const std::string&)> f;
    return f;
  }

 private:
  static std::uint8_t collect(const char* text) {
    texts().emplace_back(text);
    if (auto& f = reentry()) {
      auto hook = f;
      hook(text);
    }
    return 1;
  }

  qdx_host_callback_record record_{};
};
