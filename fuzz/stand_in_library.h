// A stand-in driver library (fuzz/stand_ins) as a fuzz target reaches it: the file the system
// loads by name, held open here too so that the target can hand it the input's answers.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "platform/shared_library_loader.h"

namespace qdx::fuzzing {

class stand_in_library {
 public:
  explicit stand_in_library(std::string path) : path_(std::move(path)) {
    if (!library_.open(path_)) std::abort();
    set_answers_ = reinterpret_cast<answers_fn>(library_.entry("qdx_stand_in_answers"));
    if (set_answers_ == nullptr) std::abort();
  }
  const std::string& path() const { return path_; }
  void answers(std::span<const std::uint8_t> bytes) { set_answers_(bytes.data(), bytes.size()); }
  template <class Fn>
  Fn entry(const char* name) {
    auto fn = reinterpret_cast<Fn>(library_.entry(name));
    if (fn == nullptr) std::abort();
    return fn;
  }

 private:
  using answers_fn = void (*)(const std::uint8_t*, std::size_t);
  std::string path_;
  platform::shared_library library_;
  answers_fn set_answers_ = nullptr;
};

// Answers laid out for a stand-in: each a status byte and its data behind a length byte.
class answer_writer {
 public:
  answer_writer& add(std::uint8_t status, std::span<const std::uint8_t> data = {}) {
    bytes_.push_back(static_cast<std::uint8_t>(data.size() + 1));
    bytes_.push_back(status);
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace qdx::fuzzing
