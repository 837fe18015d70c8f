// A stand-in driver library (fuzz/stand_ins) as a fuzz target reaches it: the file the system
// loads by name, held open here too so that the target can hand it the input's answers; and the
// run of an input of a pod list whose driver library is a stand-in.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "link/port_driver.h"
#include "link/port_table.h"
#include "link_driving.h"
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

// The targets of a pod list whose driver library is a stand-in: the port of the list's first
// pod, present once the start-up scan has listed one pod from the answers given to it.
inline constexpr std::uint16_t kFirstPodPort = kUsbPodBase + 1;

inline void scan_one_pod(stand_in_library& library, const answer_writer& answers) {
  library.answers(answers.bytes());
  scan_ports();
  if (port_base(kFirstPodPort) == 0) std::abort();
}

// One input: a few link steps, then the library's answers to the list's enumeration (as the
// scan runs it), to the open of the first pod's port through the port driver and to every call
// of the link steps after it.
inline void run_pod_list_input(stand_in_library& library, std::uint8_t pod_list,
                               std::span<const std::uint8_t> input) {
  link_input in = split_link_input(input);
  library.answers(in.rest);
  get_pod_source(pod_list)->enumerate();
  LOAD_PORT_DRIVER(kFirstPodPort);
  run_link_steps(in.ops);
  close_port_driver();
}

}  // namespace qdx::fuzzing
