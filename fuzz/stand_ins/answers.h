// What a stand-in driver library answers: the fuzz input's answers in order, each a length byte
// and that many bytes. Every call through which the device or its driver reports something
// takes the next answer (each stand-in names its calls): the answer's first byte is the call's
// status (0 when the answer is empty) and the rest its data. Once the answers run out every call
// succeeds and delivers nothing, as a device that went quiet.
//
// A stand-in is loaded by the library as the real one is, by file name; the fuzz target sets its
// answers through qdx_stand_in_answers. This header defines that entry: each stand-in's one
// source includes it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#define QDX_STAND_IN_ENTRY extern "C" __attribute__((visibility("default")))

namespace qdx::stand_in {

struct answer {
  std::uint8_t status = 0;
  std::span<const std::uint8_t> data;
  // Copies the data into `into` (at most its size); returns how many bytes were copied.
  std::size_t copy_to(void* into, std::size_t room) const {
    std::size_t n = std::min(room, data.size());
    if (n > 0) std::memcpy(into, data.data(), n);
    return n;
  }
};

class answer_queue {
 public:
  void set(const std::uint8_t* data, std::size_t size) {
    bytes_.assign(data, data + size);
    at_ = 0;
  }
  answer next() {
    if (at_ >= bytes_.size()) return {};
    std::size_t n = std::min<std::size_t>(bytes_[at_], bytes_.size() - at_ - 1);
    std::span<const std::uint8_t> all(bytes_.data() + at_ + 1, n);
    at_ += 1 + n;
    if (all.empty()) return {};
    return {all[0], all.subspan(1)};
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// The queue of this stand-in (one per loaded library file).
inline answer_queue& answers() {
  static answer_queue* queue = new answer_queue;
  return *queue;
}

}  // namespace qdx::stand_in

QDX_STAND_IN_ENTRY void qdx_stand_in_answers(const std::uint8_t* data, std::size_t size) {
  qdx::stand_in::answers().set(data, size);
}
