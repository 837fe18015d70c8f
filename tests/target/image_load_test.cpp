// S-record files made by srec_cat and objcopy, loaded into the simulated chip and compared with
// the bytes srec_cat itself reads from them; verify, data-memory records, the object download
// after LOAD, and every failure path.
#include "commands/image_load.h"

#include <gtest/gtest.h>

#include <random>

#include "chip_commands.h"
#include "commands/load_commands.h"
#include "core/strkit.h"
#include "debugdb/object_store.h"
#include "loaders/ieee695_writer.h"

namespace qdx::testing {
namespace {

using sim::mem_space;

// Words the loads must leave alone where an odd tail keeps its low byte.
constexpr std::uint16_t kUntouched = 0xA55A;

struct run_of_bytes {
  std::uint32_t address;
  std::size_t length;
};

class image_load_test : public chip_commands {
 protected:
  void SetUp() override {
    chip_commands::SetUp();
    for (std::uint32_t w = 0; w < 0x4000; ++w) {
      chip.poke(mem_space::program, w, kUntouched);
      chip.poke(mem_space::data, w, kUntouched);
    }
  }

  // Binary files of random bytes, one per run, and the srec_cat arguments that place them.
  std::string binaries_for(const std::vector<run_of_bytes>& runs, std::uint32_t data_offset = 0) {
    std::string args;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      std::string name = dir.file("part" + std::to_string(i) + ".bin");
      std::ofstream f(name, std::ios::binary);
      for (std::size_t k = 0; k < runs[i].length; ++k) f.put(static_cast<char>(rng()));
      args += " " + name + " -binary -offset " + std::to_string(runs[i].address + data_offset);
    }
    return args;
  }

  // srec_cat's own reading of the file: byte a of the image at offset a.
  std::vector<std::uint8_t> reference_image(const std::string& srec) {
    std::string out = dir.file("reference.bin");
    EXPECT_TRUE(tool("srec_cat " + srec + " -o " + out + " -binary"));
    return file_bytes(out);
  }

  // A run at image address A lies from word A on, its bytes as big-endian pairs; a last byte
  // alone is the high byte of its word, whose low byte stays.
  void expect_run_in(mem_space space, const std::vector<std::uint8_t>& image,
                     std::uint32_t image_base, const run_of_bytes& r) {
    SCOPED_TRACE("run at " + std::to_string(r.address));
    for (std::size_t k = 0; k < r.length; k += 2) {
      std::uint32_t a = r.address + static_cast<std::uint32_t>(k);
      ASSERT_LT(a + 1 - image_base, image.size() + 1);
      std::uint16_t high = image[a - image_base];
      std::uint16_t low = k + 1 < r.length ? image[a + 1 - image_base] : kUntouched & 0xFF;
      std::uint32_t word = r.address + static_cast<std::uint32_t>(k / 2);
      ASSERT_EQ(chip.peek(space, word), (high << 8) | low) << "word " << word;
    }
    // The word after the run is not written.
    EXPECT_EQ(chip.peek(space, r.address + static_cast<std::uint32_t>((r.length + 1) / 2)),
              kUntouched);
  }

  scratch_dir dir;
  std::mt19937 rng{2026};
};

TEST_F(image_load_test, files_of_srec_cat_and_objcopy_load_and_verify) {
  // Gaps between the runs, odd tails, and a run longer than the 4096-byte buffer.
  const std::vector<run_of_bytes> runs = {{0x0100, 300}, {0x0400, 33}, {0x1F00, 5001}};
  std::string parts = binaries_for(runs);
  struct {
    const char* name;
    std::string make;
    const char* record;
  } tools[] = {
      {"srec_cat S1", "srec_cat" + parts + " -o %s -address-length=2", "S1"},
      {"srec_cat S2", "srec_cat" + parts + " -o %s -address-length=3", "S2"},
      {"srec_cat S3", "srec_cat" + parts + " -o %s -address-length=4", "S3"},
  };
  for (const auto& t : tools) {
    SCOPED_TRACE(t.name);
    std::string file = dir.file(std::string(t.record) + ".s19");
    std::string make = t.make;
    make.replace(make.find("%s"), 2, file);
    ASSERT_TRUE(tool(make));
    text_lines out = run("loadall " + file);
    EXPECT_EQ(out.front(), "ULoading ... ");
    EXPECT_EQ(out[1], "U loaded.\n");
    EXPECT_EQ(out[2].rfind("ULoad time was ", 0), 0u) << out[2];
    EXPECT_EQ(out.back(), "UMap file does not exist.\n");
    EXPECT_FALSE(load_error());
    EXPECT_EQ(last_image_file_name().str(), file);
    std::vector<std::uint8_t> image = reference_image(file);
    for (const auto& r : runs) expect_run_in(mem_space::program, image, 0, r);
    out = run("verify " + file);
    EXPECT_EQ(out[1], "U verified.\n");
    EXPECT_EQ(out[2].rfind("UVerify time was ", 0), 0u) << out[2];
  }
}

TEST_F(image_load_test, objcopy_records_with_an_odd_tail) {
  const run_of_bytes r{0x0601, 4097};
  std::string bin = dir.file("part0.bin");
  binaries_for({r});
  std::string file = dir.file("objcopy.s19");
  ASSERT_TRUE(tool("objcopy -I binary -O srec --srec-forceS3 --change-addresses 0x601 " + bin +
                   " " + file));
  EXPECT_TRUE(has(run("loadall " + file), "U loaded.\n"));
  expect_run_in(mem_space::program, reference_image(file), 0, r);
  EXPECT_TRUE(has(run("verify " + file), "U verified.\n"));
}

// Records at 0x1000000 and above are data memory at their own address, loaded and verified
// there; program memory at the same address stays as it was.
TEST_F(image_load_test, data_memory_records_go_to_data_memory) {
  constexpr std::uint32_t kDataOffset = 0x1000000;
  const std::vector<run_of_bytes> runs = {{0x0200, 65}, {0x0800, 4}};
  std::string file = dir.file("data.s19");
  ASSERT_TRUE(tool("srec_cat" + binaries_for(runs, kDataOffset) + " -o " + file +
                   " -address-length=4"));
  EXPECT_TRUE(has(run("loadall " + file), "U loaded.\n"));
  std::vector<std::uint8_t> image = reference_image(dir.file("data.s19") + " -offset -" +
                                                    std::to_string(kDataOffset));
  for (const auto& r : runs) expect_run_in(mem_space::data, image, 0, r);
  EXPECT_EQ(chip.peek(mem_space::program, 0x200), kUntouched);
  EXPECT_TRUE(has(run("verify " + file), "U verified.\n"));
}

// A difference in the first buffer of a long run: the first differing byte is reported and
// nothing after it is compared (the buffer never grows past its end).
TEST_F(image_load_test, a_verify_mismatch_names_the_first_difference) {
  const run_of_bytes r{0x1000, 9000};
  std::string file = dir.file("long.s19");
  ASSERT_TRUE(tool("srec_cat" + binaries_for({r}) + " -o " + file));
  run("loadall " + file);
  std::uint16_t w = chip.peek(mem_space::program, 0x1010);
  chip.poke(mem_space::program, 0x1010, static_cast<std::uint16_t>(w ^ 0x0100));
  chip.poke(mem_space::program, 0x1900, static_cast<std::uint16_t>(w ^ 0x0001));
  text_lines out = run("verify " + file);
  EXPECT_EQ(out, (text_lines{"UVerifying ... ", "U Verify error at address 00001020.\n",
                             "U Data was read as " + std::string(hex_byte((w ^ 0x0100) >> 8).view()) +
                                 " and should be " + std::string(hex_byte(w >> 8).view()) + ".\n"}));
  EXPECT_TRUE(load_error());
}

TEST_F(image_load_test, bad_and_missing_files_report_and_keep_what_came_before) {
  std::string bad = dir.file("bad.s19");
  write_file(bad, "S00600004844521B\nS1050010ABCD12\nS1050020ZZ\nS1050030EEFF00\n");
  std::string empty = dir.file("empty.s19");
  write_file(empty, "S00600004844521B\r\nS9030000FC\r\n");
  const std::string bad_hex = "EError reading hex from file.\n";
  struct {
    std::string line;
    std::vector<std::string> shown;
    bool failed;
  } cases[] = {
      {"loadall " + bad, {"ULoading ... ", bad_hex}, true},
      {"loadall " + empty, {"U loaded.\n"}, false},
      {"loadall " + dir.file("none.s19"), {"ULoad aborted - File not found.\n", bad_hex}, true},
      {"verify " + dir.file("none.s19"), {"ULoad aborted - File not found.\n"}, true},
      {"verify", {"ULoad aborted - No file specified.\n"}, true},
      {"loadv", {"ULoad aborted - No file specified.\n"}, true},
      {"load_bin " + bad + " 100", {"ULoad aborted - No file specified.\n"}, true},
  };
  for (const auto& c : cases) {
    text_lines out = run(c.line);
    for (const auto& s : c.shown) EXPECT_TRUE(has(out, s)) << c.line << " lacks " << s;
    EXPECT_EQ(load_error(), c.failed) << c.line;
  }
  // The record before the bad line was written, the one after it was not.
  EXPECT_EQ(chip.peek(mem_space::program, 0x10), 0xABCD);
  EXPECT_EQ(chip.peek(mem_space::program, 0x30), kUntouched);
}

TEST_F(image_load_test, a_failed_write_is_no_load) {
  std::string file = dir.file("small.s19");
  ASSERT_TRUE(tool("srec_cat" + binaries_for({{0x100, 64}}) + " -o " + file));
  pod.faults().silent = true;
  text_lines out = run("loadall " + file);
  pod.faults() = {};
  EXPECT_FALSE(has(out, " loaded."));
  EXPECT_TRUE(load_error());
}

// The debug-file load as the load driver leaves it: the object records of the file stored.
bool loads_three_records(std::string_view, std::int32_t mode) {
  const std::uint8_t first[] = {1, 2, 3, 4, 5};
  const std::uint8_t second[] = {6, 7, 8, 9, 10};
  const std::uint8_t data[] = {0x11, 0x22, 0x33};
  return mode == 2 && ctx_put_object_record(0x20, 5, first) &&
         ctx_put_object_record(0x25, 5, second) && ctx_put_object_record(0x1000040, 3, data);
}

// LOAD downloads the object records of the debug-file load: consecutive records as one block,
// an odd tail written, data records in data memory.
TEST_F(image_load_test, load_downloads_the_object_records) {
  install_debug_file_load(loads_three_records);
  text_lines out = run("load app.elf");
  EXPECT_EQ(out.front(), "UDownloading object data ...          ");
  EXPECT_TRUE(has(out, "UDone.\n"));
  EXPECT_TRUE(has(out, "UDownload time was "));
  EXPECT_TRUE(image_loaded());
  EXPECT_EQ(chip.peek(mem_space::program, 0x20), 0x0102);
  EXPECT_EQ(chip.peek(mem_space::program, 0x24), 0x090A);
  EXPECT_EQ(chip.peek(mem_space::program, 0x25), kUntouched);
  EXPECT_EQ(chip.peek(mem_space::data, 0x40), 0x1122);
  EXPECT_EQ(chip.peek(mem_space::data, 0x41), 0x335A);

  pod.faults().silent = true;
  out = run("load app.elf");
  pod.faults() = {};
  EXPECT_TRUE(has(out, "UDownloading object code to target failed.\n"));
  EXPECT_FALSE(image_loaded());
  install_debug_file_load(nullptr);
}

// LOAD of an IEEE-695 module: its data part, a repeated chunk included, lands in the chip.
TEST_F(image_load_test, load_of_an_ieee695_module_downloads_its_data_part) {
  test::ieee695_program p;
  p.data = {{1, 0x100, {{1, 2, 3, 4, 5, 6, 7, 8}}, 2}, {2, 0x200, {{0xAA, 0xBB, 0xCC}}}};
  const std::string file = dir.file("app.695");
  std::vector<std::uint8_t> bytes = test::ieee695_module_writer().encode(p);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  text_lines out = run("load " + file);
  ASSERT_TRUE(has(out, "UDone.\n")) << joined(out);
  EXPECT_TRUE(image_loaded());
  for (std::uint32_t copy = 0; copy < 3; ++copy)
    for (std::uint32_t w = 0; w < 4; ++w)
      EXPECT_EQ(chip.peek(mem_space::program, 0x100 + 4 * copy + w), (2 * w + 1) << 8 | (2 * w + 2));
  EXPECT_EQ(chip.peek(mem_space::program, 0x10C), kUntouched);
  EXPECT_EQ(chip.peek(mem_space::program, 0x200), 0xAABB);
  EXPECT_EQ(chip.peek(mem_space::program, 0x201), 0xCC5A);
}

TEST_F(image_load_test, reset_reconnects_and_says_so) {
  text_lines out = run("reset");
  EXPECT_TRUE(has(out, "CPU reset by debugger.")) << joined(out);
  EXPECT_EQ(chip.state(), sim::run_state::debug);
}

}  // namespace
}  // namespace qdx::testing
