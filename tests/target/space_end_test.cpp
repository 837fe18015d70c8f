// Transfers at the end of the address spaces through every block and value export: what ends at
// or before the last word is done, what would go on past it answers the range result with
// nothing sent to the chip and none of the host's buffers touched, so no word wraps round to 0.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "commands/special_features.h"
#include "core/status.h"
#include "link/interface_identification.h"
#include "qdxdsc/qdxdsc.h"
#include "target/chip_on_pod.h"

namespace qdx::testing {
namespace {

using sim::mem_space;

constexpr std::uint32_t kLastWord = 0xFFFFFF;
constexpr std::int32_t kHugeCount = 0x7FFFFFFE;
constexpr std::uint8_t kUntouched = 0xA5;
constexpr std::uint8_t kUntouchedStatus = 9;
constexpr std::size_t kBufferBytes = 64;

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", v);
  return text;
}

// What an export answered, in one vocabulary for all of them.
enum class outcome { done, above_max_address, other };

outcome of_memory_result(std::int32_t r) {
  return r == QDX_MEM_DONE                ? outcome::done
         : r == QDX_MEM_ABOVE_MAX_ADDRESS ? outcome::above_max_address
                                          : outcome::other;
}

// A Boolean export has no range result: false is what it answers for a refused block.
outcome of_bool(qdx_bool ok) {
  return ok ? outcome::done : outcome::above_max_address;
}

class space_end_test : public chip_on_pod {
 protected:
  void SetUp() override {
    chip_on_pod::SetUp();
    connect();
    set_default_data_space(1);
    // Words at the start of both spaces that a transfer wrapping round would reach (X:0 and
    // P:8000 are one RAM on this part).
    for (std::uint32_t a = 0; a < 4; ++a) chip.poke(mem_space::data, a, static_cast<std::uint16_t>(0x1111 * (a + 1)));
    reset_buffers();
  }
  void reset_buffers() {
    buffer.fill(kUntouched);
    status_bytes.fill(kUntouchedStatus);
    done = -1;
    status = -1;
  }
  bool buffers_untouched() const {
    for (std::uint8_t b : buffer)
      if (b != kUntouched) return false;
    for (std::uint8_t b : status_bytes)
      if (b != kUntouchedStatus) return false;
    return true;
  }
  std::array<std::uint16_t, 4> start_words() const {
    std::array<std::uint16_t, 4> w{};
    for (std::uint32_t a = 0; a < 4; ++a) w[a] = chip.peek(mem_space::data, a);
    return w;
  }

  // A special feature's byte or block record: +0 address, +4 selector or count, +8 the byte or
  // a pointer to the bytes.
  outcome feature(std::uint32_t code, bool set, std::uint32_t address, std::uint32_t second,
                  bool block) {
    std::array<std::uint8_t, 16> record{};
    std::memcpy(record.data(), &address, 4);
    std::memcpy(record.data() + 4, &second, 4);
    std::uint8_t* bytes = buffer.data();
    if (block) std::memcpy(record.data() + 8, &bytes, sizeof bytes);
    return of_bool(special_features(code, set, record.data()));
  }

  std::array<std::uint8_t, kBufferBytes> buffer{};
  std::array<std::uint8_t, kBufferBytes> status_bytes{};
  std::int32_t done = -1;
  std::int32_t status = -1;
};

TEST_F(space_end_test, a_transfer_past_the_last_word_is_refused_and_touches_nothing) {
  const std::uint8_t* data = buffer.data();
  std::uint8_t* out = buffer.data();
  std::uint8_t* st = status_bytes.data();
  auto nbit = [this] { return of_memory_result(status); };
  struct row {
    std::string name;
    std::function<outcome()> run;
    bool in_space;
    bool reaches_the_chip = true;  // test_write_bytes only answers
  };
  std::vector<row> rows;
  // Blocks at word addresses: the address, the count in bytes and whether the words end at or
  // before the last one.
  const struct {
    const char* name;
    std::uint32_t address;
    std::int32_t count;
    bool in_space;
  } word_blocks[] = {
      {"the last word alone", kLastWord, 2, true},
      {"ending exactly at the end", kLastWord - 3, 8, true},
      {"one word past", kLastWord - 2, 8, false},
      {"from the last word on", kLastWord, 4, false},
      {"above the end", kLastWord + 1, 2, false},
      {"a count that wraps 32 bits", 0xFFFFFFF0, 0x40, false},
      {"a huge count", 0, kHugeCount, false},
  };
  for (const auto& b : word_blocks) {
    const std::string at = std::string(" (") + b.name + ")";
    std::uint32_t a = b.address;
    std::int32_t n = b.count;
    rows.push_back({"read_bytes" + at, [=, this] {
                      return of_memory_result(read_bytes(a, out, n, &done));
                    }, b.in_space});
    rows.push_back({"read_bytes, cache off" + at, [=, this] {
                      std::uint8_t off = 0;
                      special_features(SF_CACHE_ENABLED, 1, &off);
                      outcome o = of_memory_result(read_bytes(a, out, n, &done));
                      std::uint8_t on = 1;
                      special_features(SF_CACHE_ENABLED, 1, &on);
                      return o;
                    }, b.in_space});
    rows.push_back({"write_bytes" + at, [=, this] {
                      return of_memory_result(write_bytes(a, data, n, &done));
                    }, b.in_space});
    rows.push_back({"test_write_bytes" + at, [=, this] {
                      return of_memory_result(test_write_bytes(a, n, &done));
                    }, b.in_space, false});
    for (std::uint32_t space : {QDX_SPACE_DATA, QDX_SPACE_PROGRAM}) {
      const std::string in = space == QDX_SPACE_DATA ? ", X" : ", P";
      for (std::int32_t width : {2, 4}) {
        const std::string w = " width " + std::to_string(width);
        rows.push_back({"get_block" + in + w + at, [=] {
                          return of_bool(get_block(space, a, n, width, out, st));
                        }, b.in_space});
        rows.push_back({"put_block" + in + w + at, [=] {
                          return of_bool(put_block(space, a, n, width, data, st));
                        }, b.in_space});
      }
    }
  }
  // Program byte blocks of an odd count: the last byte takes a word of its own.
  const struct {
    const char* name;
    std::uint32_t address;
    std::int32_t count;
    bool in_space;
  } program_byte_blocks[] = {
      {"3 bytes ending in the last word", kLastWord - 1, 3, true},
      {"3 bytes from the last word on", kLastWord, 3, false},
      {"1 byte above the end", kLastWord + 1, 1, false},
  };
  for (const auto& b : program_byte_blocks) {
    std::uint32_t a = b.address;
    std::int32_t n = b.count;
    rows.push_back({std::string("put_block, P width 1 (") + b.name + ")", [=] {
                      return of_bool(put_block(QDX_SPACE_PROGRAM, a, n, 1, data, st));
                    }, b.in_space});
  }
  // Data byte blocks step a byte pointer: the last byte address is the end.
  const struct {
    const char* name;
    std::uint32_t address;
    std::int32_t count;
    bool in_space;
  } byte_blocks[] = {
      {"the last byte alone", kLastWord, 1, true},
      {"ending exactly at the end", kLastWord - 3, 4, true},
      {"one byte past", kLastWord - 2, 4, false},
      {"a count that wraps 32 bits", 0xFFFFFFF0, 0x20, false},
      {"a huge count", 0, kHugeCount, false},
  };
  for (const auto& b : byte_blocks) {
    const std::string at = std::string(" (") + b.name + ")";
    std::uint32_t a = b.address;
    std::int32_t n = b.count;
    auto count = static_cast<std::uint32_t>(n);
    rows.push_back({"get_block, X width 1" + at, [=] {
                      return of_bool(get_block(QDX_SPACE_DATA, a, n, 1, out, st));
                    }, b.in_space});
    rows.push_back({"put_block, X width 1" + at, [=] {
                      return of_bool(put_block(QDX_SPACE_DATA, a, n, 1, data, st));
                    }, b.in_space});
    rows.push_back({"special feature block read" + at, [=, this] {
                      return feature(SF_READ_MEMORY_BLOCK, false, a, count, true);
                    }, b.in_space});
    rows.push_back({"special feature block write" + at, [=, this] {
                      return feature(SF_WRITE_MEMORY_BLOCK, true, a, count, true);
                    }, b.in_space});
  }
  // Values: the first address whose value would pass the last word, and the one before it.
  const struct {
    const char* name;
    std::uint32_t last_in_space;
    std::function<outcome(std::uint32_t space, std::uint32_t address)> read, write;
  } values[] = {
      {"64 bits", kLastWord - 3,
       [&](std::uint32_t s, std::uint32_t a) {
         read_64bit_value(s, a, &status);
         return nbit();
       },
       [&](std::uint32_t s, std::uint32_t a) {
         write_64bit_value(s, a, 0x0102030405060708ull, &status);
         return nbit();
       }},
      {"32 bits", kLastWord - 1,
       [&](std::uint32_t s, std::uint32_t a) {
         read_32bit_value(s, a, &status);
         return nbit();
       },
       [&](std::uint32_t s, std::uint32_t a) {
         write_32bit_value(s, a, 0x01020304, &status);
         return nbit();
       }},
      {"16 bits", kLastWord,
       [&](std::uint32_t s, std::uint32_t a) {
         read_16bit_value(s, a, &status);
         return nbit();
       },
       [&](std::uint32_t s, std::uint32_t a) {
         write_16bit_value(s, a, 0x0102, &status);
         return nbit();
       }},
      // A byte address: the byte in the last word's high half is the last.
      {"8 bits", 2 * kLastWord + 1,
       [&](std::uint32_t s, std::uint32_t a) {
         read_8bit_value(s, a, &status);
         return nbit();
       },
       [&](std::uint32_t s, std::uint32_t a) {
         write_8bit_value(s, a, 0x01, &status);
         return nbit();
       }},
  };
  for (const auto& v : values) {
    for (std::uint32_t space : {QDX_SPACE_DATA, QDX_SPACE_PROGRAM}) {
      const std::string in = space == QDX_SPACE_DATA ? " X" : " P";
      const auto& read = v.read;
      const auto& write = v.write;
      for (std::uint32_t a : {v.last_in_space, v.last_in_space + 1, 0xFFFFFFFFu}) {
        const std::string at = " at " + hex(a);
        bool in_space = a == v.last_in_space;
        rows.push_back({std::string("read ") + v.name + in + at, [=] { return read(space, a); },
                        in_space});
        // Program space takes no byte writes: only the refusal of the range is its own.
        if (space == QDX_SPACE_PROGRAM && std::string(v.name) == "8 bits" && in_space) continue;
        rows.push_back({std::string("write ") + v.name + in + at, [=] { return write(space, a); },
                        in_space});
      }
    }
  }
  // One data byte by its word address, and the byte read of the evaluator's hook.
  for (std::uint32_t w : {kLastWord, kLastWord + 1, 0x80000000u}) {
    const std::string at = " at word " + hex(w);
    rows.push_back({"special feature byte read" + at, [=, this] {
                      return feature(SF_READ_MEMORY_BYTE, false, w, 1, false);
                    }, w == kLastWord});
    rows.push_back({"special feature byte write" + at, [=, this] {
                      return feature(SF_WRITE_MEMORY_BYTE, true, w, 1, false);
                    }, w == kLastWord});
  }
  for (std::uint32_t b : {2 * kLastWord + 1, 2 * kLastWord + 2}) {
    rows.push_back({"getmem_prim at " + hex(b), [=] {
                      return getmem_prim(b) <= 0xFF ? outcome::done : outcome::above_max_address;
                    }, b == 2 * kLastWord + 1});
  }

  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    reset_buffers();
    const std::array<std::uint16_t, 4> before = start_words();
    const std::uint64_t clocks = chip.record().tck_cycles();
    const outcome o = r.run();
    if (r.in_space) {
      EXPECT_EQ(o, outcome::done);
      if (r.reaches_the_chip) {
        EXPECT_GT(chip.record().tck_cycles(), clocks);
      }
    } else {
      EXPECT_EQ(o, outcome::above_max_address);
      EXPECT_EQ(chip.record().tck_cycles(), clocks) << "something was sent";
      EXPECT_TRUE(buffers_untouched());
      EXPECT_LE(done, 0) << "*done names no byte";
    }
    EXPECT_EQ(start_words(), before) << "a word at the start of the space changed";
  }
  // The memory results the host reads back, and the chip knew every scan.
  EXPECT_EQ(read_bytes(kLastWord, out, 4, &done), QDX_MEM_ABOVE_MAX_ADDRESS);
  EXPECT_EQ(mem_result(), QDX_MEM_ABOVE_MAX_ADDRESS);
  EXPECT_EQ(done, 0);
  for (const auto& e : chip.record().errors()) ADD_FAILURE() << e.text;
}

// RAM at both ends of both spaces, so that a block at the last word lands where the chip keeps it
// and one that wrapped round would show at the first; and at the word of the last data byte
// address (a byte pointer is as wide as a word pointer). The core's program space is 21 bits
// wide (P:FFFFFF is the chip's P:1FFFFF), and the data space's last four words are the EOnCE
// registers the core reaches, not memory: the spaces end five words lower here, so that the word
// past the end is RAM too.
constexpr std::uint32_t kEndRamWords = 0x100;
constexpr std::uint32_t kProgramWords = 0x200000;
constexpr std::uint32_t kTop = kLastWord - 5;
constexpr std::uint32_t kLastByteWord = kTop >> 1;
std::vector<sim::region> end_rams() {
  return {
      {mem_space::program, 0, kEndRamWords - 1, sim::region_kind::ram, "program start"},
      {mem_space::program, kProgramWords - kEndRamWords, kProgramWords - 1, sim::region_kind::ram,
       "program end"},
      {mem_space::data, 0, kEndRamWords - 1, sim::region_kind::ram, "data start"},
      {mem_space::data, kLastByteWord - (kEndRamWords - 2), kLastByteWord + 1,
       sim::region_kind::ram, "data bytes' end"},
      {mem_space::data, kTop - (kEndRamWords - 2), kTop + 1, sim::region_kind::ram, "data end"},
  };
}

sim::chip_config ends_of_spaces_chip() {
  sim::chip_config c = sim::mc56f8013_config();
  c.regions = end_rams();
  c.security = sim::security_family::none;
  return c;
}

class byte_count_test : public chip_on_pod {
 protected:
  byte_count_test() : chip_on_pod(ends_of_spaces_chip()) {}
  void SetUp() override {
    chip_on_pod::SetUp();
    connect();
    set_default_data_space(1);
    set_max_address(kTop);
  }
  struct place {
    mem_space space;
    std::uint32_t address;
  };
  // Every word of the RAMs.
  static std::vector<place> every_word() {
    std::vector<place> all;
    for (const sim::region& r : end_rams())
      for (std::uint32_t a = r.first; a <= r.last; ++a) all.push_back({r.space, a});
    return all;
  }
  static bool feature_block_write(std::uint32_t byte_address, std::uint32_t count,
                                  const std::uint8_t* bytes) {
    std::array<std::uint8_t, 16> record{};
    std::memcpy(record.data(), &byte_address, 4);
    std::memcpy(record.data() + 4, &count, 4);
    std::memcpy(record.data() + 8, &bytes, sizeof bytes);
    return special_features(SF_WRITE_MEMORY_BLOCK, 1, record.data()) != 0;
  }
};

// Each byte count a block export or the block special feature takes: 0, 1, odd, even, ending on
// the last word and one unit past it, by each interface path. A count the form takes is written
// whole (a program block's lone last byte is the high byte of its word, the low byte as the chip
// held it; a data byte block's odd byte address is a word's high byte) and answers success; any
// other answers failure; no other word of either space changes.
TEST_F(byte_count_test, a_block_writes_every_byte_it_was_given_or_answers_failure) {
  enum class form { put_block, write_bytes, feature_block };
  const struct {
    const char* name;
    form how;
    mem_space space;
    std::int32_t width;  // put_block's
    bool byte_address;   // the address counts bytes
    bool odd_counts;     // an odd count is taken
  } forms[] = {
      {"put_block P width 1", form::put_block, mem_space::program, 1, false, true},
      {"put_block P width 2", form::put_block, mem_space::program, 2, false, false},
      {"put_block P width 4", form::put_block, mem_space::program, 4, false, false},
      {"put_block X width 1", form::put_block, mem_space::data, 1, true, true},
      {"put_block X width 2", form::put_block, mem_space::data, 2, false, false},
      {"put_block X width 4", form::put_block, mem_space::data, 4, false, false},
      {"write_bytes", form::write_bytes, mem_space::data, 2, false, false},
      {"special feature block write", form::feature_block, mem_space::data, 1, true, true},
  };
  constexpr std::uint32_t kMiddle = 0x40;
  const std::vector<place> all = every_word();
  std::vector<std::uint16_t> want;
  std::int32_t done = -1;
  std::vector<std::uint8_t> bytes(8);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
  for (bool fast : {false, true}) {
    set_trennavar_framework(fast);
    for (const auto& f : forms) {
      for (std::int32_t count : {0, 1, 3, 4, 8}) {
        // Units the block covers: bytes of a byte address, else its words.
        const std::uint32_t units = f.byte_address ? static_cast<std::uint32_t>(count)
                                                   : static_cast<std::uint32_t>(count + 1) / 2;
        const std::uint32_t last_unit = kTop;
        const struct {
          const char* name;
          std::uint32_t address;
          bool past_the_end;
        } places[] = {
            {"in the middle", f.byte_address ? 2 * kMiddle + 1 : kMiddle, false},
            {"ending on the last unit", last_unit - (units > 0 ? units - 1 : 0), false},
            {"one unit past the end", last_unit - (units > 0 ? units - 1 : 0) + 1, units > 0},
        };
        for (const auto& p : places) {
          SCOPED_TRACE(std::string(f.name) + ", " + std::to_string(count) + " bytes " + p.name +
                       (fast ? ", fast" : ", slow"));
          // Both bytes of every word differ from the data and from each other.
          want.clear();
          for (const place& w : all) {
            const auto v = static_cast<std::uint16_t>(0xA000 | (w.address & 0xFF) << 4 |
                                                      (w.space == mem_space::data ? 5 : 9));
            chip.poke(w.space, w.address, v);
            want.push_back(v);
          }
          const bool taken = !p.past_the_end && (count % 2 == 0 || f.odd_counts);
          if (taken) {
            auto at = [&](std::uint32_t word) -> std::uint16_t& {
              if (f.space == mem_space::program) word %= kProgramWords;
              for (std::size_t k = 0; k < all.size(); ++k)
                if (all[k].space == f.space && all[k].address == word) return want[k];
              ADD_FAILURE() << "no RAM at " << hex(word);
              return want[0];
            };
            for (std::int32_t i = 0; i < count; ++i) {
              const std::uint32_t unit = p.address + static_cast<std::uint32_t>(i);
              // A byte address: its odd byte is the word's high byte. A word address: the block's
              // even bytes are the high bytes.
              const bool high = f.byte_address ? (unit & 1) != 0 : i % 2 == 0;
              std::uint16_t& w = at(f.byte_address ? unit >> 1 : p.address + i / 2);
              w = high ? static_cast<std::uint16_t>(bytes[i] << 8 | (w & 0xFF))
                       : static_cast<std::uint16_t>((w & 0xFF00) | bytes[i]);
            }
          }
          bool answered = false;
          switch (f.how) {
            case form::put_block: {
              const std::uint32_t flags =
                  f.space == mem_space::data ? QDX_SPACE_DATA : QDX_SPACE_PROGRAM;
              answered = put_block(flags, p.address, count, f.width, bytes.data(), nullptr);
              break;
            }
            case form::write_bytes: {
              std::int32_t r = write_bytes(p.address, bytes.data(), count, &done);
              answered = r == QDX_MEM_DONE;
              if (!taken) {
                EXPECT_EQ(r, count % 2 != 0 ? QDX_MEM_BAD_COUNT : QDX_MEM_ABOVE_MAX_ADDRESS);
              }
              break;
            }
            case form::feature_block:
              answered =
                  feature_block_write(p.address, static_cast<std::uint32_t>(count), bytes.data());
              break;
          }
          EXPECT_EQ(answered, taken);
          std::size_t wrong = 0;
          for (std::size_t k = 0; k < all.size(); ++k) {
            const std::uint16_t now = chip.peek(all[k].space, all[k].address);
            if (now != want[k] && ++wrong <= 4)
              ADD_FAILURE() << (all[k].space == mem_space::data ? "X:" : "P:")
                            << hex(all[k].address) << " holds " << hex(now) << ", not "
                            << hex(want[k]);
          }
          EXPECT_EQ(wrong, 0u);
        }
      }
    }
  }
  for (const auto& e : chip.record().errors()) ADD_FAILURE() << e.text;
}

}  // namespace
}  // namespace qdx::testing
