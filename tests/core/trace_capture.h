// Collects trace lines for tests; the callback is a plain function, as the host's is.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/trace.h"

class trace_capture {
 public:
  trace_capture() {
    lines().clear();
    qdx::attach_trace_callback(&collect);
  }
  ~trace_capture() { qdx::detach_trace_callback(); }

  static std::vector<std::string> taken() {
    std::lock_guard<std::mutex> g(lock());
    return lines();
  }
  static bool contains(const std::string& fragment) {
    for (const auto& l : taken())
      if (l.find(fragment) != std::string::npos) return true;
    return false;
  }

 private:
  static void collect(const char* line) {
    std::lock_guard<std::mutex> g(lock());
    lines().emplace_back(line);
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
};
