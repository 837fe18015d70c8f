// The OSBDM/OSJTAG update through the simulated driver library beside this program: the first
// cable reset finds a newer image in the firmware folder, the host's message boxes ask for the
// bootloader jumper (the test's host moves it and answers), the circuit's update area is erased,
// programmed and verified, and the circuit comes back in debug mode; the user's cancels and the
// missing host link; a cable pulled at each step, and the sessions that follow.
#include "fwupdate/osbdm_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/host_double.h"
#include "fresh_library.h"
#include "fwupdate/firmware_folder.h"
#include "fwupdate/firmware_update.h"
#include "fwupdate/update_dialog.h"
#include "fwupdate/update_support.h"
#include "link/interface_identification.h"
#include "link/link_packet.h"
#include "link/osbdm_link.h"
#include "link/port_driver.h"
#include "link/port_table.h"
#include "sim_libraries.h"

namespace qdx {
namespace {

constexpr std::size_t kPayload = 23;  // a Hostwire request's payload after its header
constexpr std::uint16_t kPressedOk = 32;
constexpr std::uint16_t kPressedCancel = 256;
constexpr std::uint32_t kAreaFirst = 0x10B0;
constexpr std::uint32_t kAreaBytes = 0xFC00 - kAreaFirst;
constexpr std::string_view kAllDone = "All steps completed successfully.";

// What the user does at a question: move the jumper first or not, then press OK, or cancel.
enum class user { moves_jumper_and_ok, ok, cancel };

std::vector<std::uint8_t> run_of(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 11 + seed);
  return b;
}

// Blocks below the update area, inside it, and across its top.
std::string circuit_srecords() {
  return test::srec_lines(2, 0x1000, run_of(256, 1)) + test::srec_lines(2, 0x2000, run_of(256, 2)) +
         test::srec_lines(2, 0xF000, run_of(256, 3)) + test::srec_lines(2, 0xFB80, run_of(256, 4));
}

// The firmware area as the update leaves it: the two blocks that lie wholly inside, the rest
// erased.
std::vector<std::uint8_t> updated_area() {
  std::vector<std::uint8_t> area(kAreaBytes, 0xFF);
  for (const auto& [address, seed] : {std::pair{0x2000u, 2}, std::pair{0xF000u, 3}}) {
    const std::vector<std::uint8_t> block = run_of(256, static_cast<std::uint8_t>(seed));
    std::copy(block.begin(), block.end(), area.begin() + (address - kAreaFirst));
  }
  return area;
}

bool holds(const std::uint8_t* request, std::string_view text) {
  const std::string bytes(request + kPayload, request + kHostwireBufferSize);
  return bytes.find(text) != std::string::npos;
}

bool is_box(const std::uint8_t* request) {
  return request[kPayload] == 0 && request[kPayload + 1] == 4;
}

// What the dialog showed in each attempt, up to and with its result.
std::vector<test::dialog_record> attempts_of(
    const std::vector<std::vector<std::uint8_t>>& requests) {
  std::vector<test::dialog_record> attempts;
  std::vector<std::vector<std::uint8_t>> attempt;
  for (const auto& r : requests) {
    attempt.push_back(r);
    if (!test::dialog_of({r}).result_seen) continue;
    attempts.push_back(test::dialog_of(attempt));
    attempt.clear();
  }
  return attempts;
}

class osbdm_update_test : public fresh_library {
 protected:
  void SetUp() override {
    fresh_library::SetUp();
    sim.clear();
    host.answer = [this](const std::uint8_t* request, std::uint8_t* reply) { answer(request, reply); };
    host.install();
    external_load_osbdm_library();
  }
  void TearDown() override { close_port_driver(); }

  void answer(const std::uint8_t* request, std::uint8_t* reply) {
    std::vector<std::uint8_t> payload = {0xFF};
    const bool box = is_box(request);
    std::vector<user>* script = nullptr;
    bool jumper = false;
    if (box && holds(request, "insert a jumper")) {
      script = &set_jumper;
      jumper = true;
      ++set_questions;
    } else if (box && holds(request, "remove the jumper")) {
      script = &remove_jumper;
      ++remove_questions;
    }
    if (script) {
      user u = user::cancel;
      if (!script->empty()) {
        u = script->front();
        script->erase(script->begin());
      }
      if (u == user::moves_jumper_and_ok) sim.replug(board, jumper ? 1 : 0);
      if (u == user::moves_jumper_and_ok && jumper && planned_cut) {
        sim.pull_cable(board, planned_cut->entry, planned_cut->occurrence,
                       planned_cut->after_run ? 1 : 0);
        planned_cut.reset();
      }
      const std::uint16_t pressed = u == user::cancel ? kPressedCancel : kPressedOk;
      payload = {static_cast<std::uint8_t>(pressed >> 8), static_cast<std::uint8_t>(pressed)};
    }
    std::vector<std::uint8_t> r = hostwire_reply_for(request, payload);
    std::copy(r.begin(), r.end(), reply);
  }
  void install(const test::private_firmware_folder& folder, const std::string& srecords) {
    const std::string image = test::make_image(scratch, "osbdm.img", srecords);
    ASSERT_FALSE(image.empty());
    const std::string target = folder.firmware() + "/osbdmvqs_dsc.105";
    std::filesystem::copy_file(image, target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms(0644));
  }
  std::vector<std::uint8_t> flash(std::uint32_t address, std::uint32_t count) {
    std::vector<std::uint8_t> b(count);
    EXPECT_TRUE(sim.read_flash(board, address, b.data(), count));
    return b;
  }
  // The library loaded afresh with no circuit plugged in, and what the user will answer. The
  // update file's image is a build that reports 1.05.
  void fresh_session(bool host_link, std::vector<user> set, std::vector<user> remove) {
    sim.clear();
    next_session(host_link, std::move(set), std::move(remove));
    qdx_sim_osbdm_identity updated = testing::sim_osbdm_library::dsc_identity();
    updated.build_revision = 5;
    const std::vector<std::uint8_t> area = updated_area();
    ASSERT_EQ(sim.add_firmware(&updated, area.data(), kAreaBytes), 1);
  }
  // The library loaded afresh, the circuits as they are.
  void next_session(bool host_link, std::vector<user> set, std::vector<user> remove) {
    library_shutdown();
    library_startup();
    host.link_up = host_link;
    host.install();
    host.requests.clear();
    host.log.clear();
    external_load_osbdm_library();
    set_jumper = std::move(set);
    remove_jumper = std::move(remove);
    set_questions = remove_questions = 0;
  }
  std::size_t boxes_holding(std::string_view text) const {
    return static_cast<std::size_t>(
        std::count_if(host.requests.begin(), host.requests.end(),
                      [&](const auto& r) { return is_box(r.data()) && holds(r.data(), text); }));
  }
  // The circuit plugged in and opened as the scan lists it, then the first cable reset.
  void connect_and_reset() {
    plug_in();
    open_and_reset();
  }
  void plug_in() { board = sim.plug_in(); }
  void open_and_reset() {
    ASSERT_TRUE(open_port());
    ASSERT_EQ(usb_pod_driver(), kPodOsbdm);
    RESET_CABLE();
  }
  bool open_port() {
    clear_ports_scanned();
    scan_ports();
    return LOAD_PORT_DRIVER(kUsbPodBase + 1);
  }

  testing::sim_osbdm_library sim;
  host_double host;
  test::update_folder scratch;
  std::int32_t board = 0;
  std::vector<user> set_jumper;
  std::vector<user> remove_jumper;
  int set_questions = 0;
  int remove_questions = 0;
  // The cable pulled at a call of the driver library once the user has set the jumper.
  struct cable_cut {
    const char* entry;
    std::uint32_t occurrence;
    bool after_run;
  };
  std::optional<cable_cut> planned_cut;
};

TEST_F(osbdm_update_test, the_user_moves_the_jumper_and_the_circuit_is_updated) {
  struct answers_case {
    const char* name;
    std::vector<user> set, remove;
    int questions;  // each of the two
    bool reopened;  // in debug mode at the end; else closed, with the link failed
  };
  const answers_case cases[] = {
      {"at once", {user::moves_jumper_and_ok}, {user::moves_jumper_and_ok}, 1, true},
      {"asked again until the jumper is moved",
       {user::ok, user::moves_jumper_and_ok},
       {user::ok, user::moves_jumper_and_ok},
       2,
       true},
      // Written and verified before the last question: the update stands.
      {"a cancel at the last question", {user::moves_jumper_and_ok}, {user::cancel}, 1, false},
  };
  for (const answers_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session(true, c.set, c.remove);
    test::private_firmware_folder folder;
    install(folder, circuit_srecords());
    connect_and_reset();

    const test::dialog_record d = test::dialog_of(host.requests);
    EXPECT_TRUE(d.succeeded);
    EXPECT_EQ(update_done(), 1);
    EXPECT_EQ(set_questions, c.questions);
    EXPECT_EQ(remove_questions, c.questions);
    EXPECT_EQ(update_abandoned(), 0);
    EXPECT_EQ(osbdm_device_open(), c.reopened);
    EXPECT_EQ(HS_ERROR(), c.reopened ? kLinkGood : kLinkFailed);
    // Only the blocks wholly inside 0x10B0-0xFBFF were written; the rest of the area is erased.
    EXPECT_EQ(flash(0x2000, 256), run_of(256, 2));
    EXPECT_EQ(flash(0xF000, 256), run_of(256, 3));
    EXPECT_EQ(flash(0x10B0, 0x50), std::vector<std::uint8_t>(0x50, 0xFF));
    EXPECT_EQ(flash(0xFB80, 0x80), std::vector<std::uint8_t>(0x80, 0xFF));
    std::size_t erase_lines = std::count_if(d.lines.begin(), d.lines.end(), [](const std::string& l) {
      return l.rfind("Erasing Address $", 0) == 0;
    });
    EXPECT_EQ(erase_lines, 117u);
    EXPECT_TRUE(test::in_order(d.lines, {"Booting OSBDM to bootloader (please wait) ... ",
                                         "Erasing Address $00001200", "Erasing Address $0000FA00",
                                         "Flash Erase Success.",
                                         "Updating OSBDM/OSJTAG firmware at $00002000",
                                         "Updating OSBDM/OSJTAG firmware at $0000F000",
                                         "Programming MCU Flash ... Success.",
                                         "Verifying OSBDM/OSJTAG firmware at $00002000",
                                         "Verifying OSBDM/OSJTAG firmware at $0000F000",
                                         "All steps completed successfully."}));
    EXPECT_EQ(test::count_of(d.lines, "Updating OSBDM/OSJTAG firmware at $00001000"), 0u);
  }
}

TEST_F(osbdm_update_test, a_cancel_or_no_host_ends_the_update_as_failed) {
  struct cancel_case {
    const char* name;
    bool host_link;
    std::vector<user> set, remove;
    int attempts;  // the flow's attempts (the check retries once unless it gave up)
    const char* line;
  };
  const cancel_case cases[] = {
      {"a cancel at the first question, twice", true, {user::cancel, user::cancel}, {}, 2,
       "Error. Check Port, Power, and Connections."},
      {"no host to ask", false, {}, {}, 0, nullptr},
  };
  for (const cancel_case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_session(c.host_link, c.set, c.remove);
    test::private_firmware_folder folder;
    install(folder, circuit_srecords());
    plug_in();
    const std::vector<std::uint8_t> factory = flash(kAreaFirst, kAreaBytes);
    open_and_reset();

    const test::dialog_record d = test::dialog_of(host.requests);
    EXPECT_FALSE(d.succeeded);
    EXPECT_EQ(update_done(), 0);
    EXPECT_EQ(update_abandoned(), 1);
    EXPECT_EQ(HS_ERROR(), kLinkFailed);
    EXPECT_EQ(set_questions, c.host_link ? c.attempts : 0);
    EXPECT_EQ(test::count_of(d.lines, "All steps completed successfully."), 0u);
    if (c.line) {
      ASSERT_FALSE(d.lines.empty());
      EXPECT_EQ(d.lines.back(), c.line);
      EXPECT_EQ(d.result_seen, true);
    }
    EXPECT_EQ(flash(kAreaFirst, kAreaBytes), factory);
    if (!c.host_link) {
      const bool told = std::any_of(host.log.begin(), host.log.end(), [](const std::string& l) {
        return l.find("Old OSJTAG/OSBDM firmware has been detected. Please update firmware and "
                      "relaunch debug session.") != std::string::npos;
      });
      EXPECT_TRUE(told);
    }
  }
}

TEST_F(osbdm_update_test, only_a_whole_good_image_or_a_plain_object_file_is_written) {
  // Every kind of update file, and the S-record file itself cut or with a flipped digit as the
  // image of the kind is: the flow tries a file the scrambled reader refuses as a plain one.
  test::update_file_maker files(scratch, circuit_srecords(),
                                test::srec_lines(2, 0xFC00, run_of(256, 5)), false);
  for (const test::update_file_case& c : test::kUpdateFileCases) {
    for (const bool plain : {false, true}) {
      const std::string damaged = files.damaged_text(c.kind);
      if (plain && damaged.empty()) continue;
      SCOPED_TRACE(std::string(c.name) + (plain ? ", the S-record file" : ""));
      fresh_session(true, {user::moves_jumper_and_ok}, {user::moves_jumper_and_ok});
      test::private_firmware_folder folder;
      if (plain) {
        scratch.write("damaged.s19", damaged);
        std::filesystem::copy_file(scratch.file("damaged.s19"),
                                   folder.firmware() + "/osbdmvqs_dsc.105");
      } else if (!files.put(folder.firmware(), "osbdmvqs_dsc.105", c.kind)) {
        std::printf("skipped without another user: %s\n", c.name);
        continue;
      }
      // The flow takes a plain object file in place of an image.
      const test::update_file_outcome outcome = c.kind == test::update_file_kind::plain_srecords
                                                    ? test::update_file_outcome::updated
                                                    : test::expected_outcome(c.kind);
      plug_in();
      // The firmware the circuit left the factory with fills its update area.
      const std::vector<std::uint8_t> factory = flash(kAreaFirst, kAreaBytes);
      open_and_reset();

      const test::dialog_record d = test::dialog_of(host.requests);
      EXPECT_EQ(d.succeeded, outcome == test::update_file_outcome::updated);
      EXPECT_EQ(d.starts != 0, outcome != test::update_file_outcome::not_offered);
      if (outcome == test::update_file_outcome::refused) {
        ASSERT_FALSE(d.lines.empty());
        test::expect_refusal_line(d.lines.back(), "osbdmvqs_dsc.105", c.kind,
                                  "Cant find Update file.");
        EXPECT_EQ(test::count_of(d.lines, "Erasing MCU Firmware \"update\" block ... "), 0u);
      }
      if (outcome == test::update_file_outcome::updated) {
        EXPECT_EQ(flash(0x2000, 256), run_of(256, 2));
        EXPECT_EQ(flash(0xF000, 256), run_of(256, 3));
      } else {
        // Nothing erased, nothing written.
        EXPECT_EQ(flash(kAreaFirst, kAreaBytes), factory);
      }
    }
  }
}

TEST_F(osbdm_update_test, a_cable_pulled_at_any_step_leaves_a_circuit_that_says_what_it_runs) {
  constexpr const char* kErase = "osbdm_bootloader_erase_flash_block";
  constexpr const char* kProgram = "osbdm_bootloader_program_flash_block";
  constexpr const char* kVerify = "osbdm_bootloader_verify_flash_block";
  constexpr const char* kOpen = "osbdm_open";
  // What the firmware area holds once the cable is out: the factory's build, the update's, or
  // neither whole.
  enum class holds { factory, update, neither };
  struct cut_case {
    const char* name;
    cable_cut cut;       // counted from the jumper set at the first question
    const char* shows;   // the cut attempt's last line
    holds left;
  };
  // 118 erases, then the two blocks that count, each programmed and then verified; then the
  // circuit reopened in debug mode.
  const cut_case cases[] = {
      {"before the first erase", {kErase, 1, false}, "Flash Erase Failed.", holds::factory},
      {"after the first erase", {kErase, 1, true}, "Flash Erase Failed.", holds::neither},
      {"after the last erase", {kErase, 118, true}, "Flash Erase Failed.", holds::neither},
      {"after the first block is written", {kProgram, 1, true},
       "Updating OSBDM/OSJTAG firmware : ERROR!!!", holds::neither},
      {"after the last block is written", {kProgram, 2, true},
       "Updating OSBDM/OSJTAG firmware : ERROR!!!", holds::update},
      {"before the first block is verified", {kVerify, 1, false},
       "Verifying OSBDM/OSJTAG firmware : ERROR!!!", holds::update},
      {"after the last block is verified", {kVerify, 2, true},
       "Verifying OSBDM/OSJTAG firmware : ERROR!!!", holds::update},
      {"as the circuit is reopened in debug mode", {kOpen, 1, false}, kAllDone.data(),
       holds::update},
  };
  const std::vector<std::uint8_t> update = updated_area();
  for (const cut_case& c : cases) {
    // At the next question the user either plugs the cable back in as asked, or gives up.
    for (const bool plugs_back : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (plugs_back ? ", plugged back" : ", given up"));
      const user next = plugs_back ? user::moves_jumper_and_ok : user::cancel;
      fresh_session(true, {user::moves_jumper_and_ok, next}, {user::moves_jumper_and_ok, next});
      test::private_firmware_folder folder;
      install(folder, circuit_srecords());
      plug_in();
      const std::vector<std::uint8_t> factory = flash(kAreaFirst, kAreaBytes);
      planned_cut = c.cut;
      open_and_reset();

      // The attempt the cable was pulled in says only what it did; a second one asks for the
      // jumper again, since the flow left the circuit in bootloader mode.
      const bool finished = c.shows == kAllDone;
      const std::vector<test::dialog_record> tries = attempts_of(host.requests);
      ASSERT_EQ(tries.size(), finished ? 1u : 2u);
      ASSERT_FALSE(tries[0].lines.empty());
      EXPECT_EQ(tries[0].lines.back(), c.shows);
      EXPECT_EQ(tries[0].succeeded, finished);
      EXPECT_EQ(test::count_of(tries[0].lines, std::string(kAllDone)), finished ? 1u : 0u);
      if (!finished) {
        ASSERT_FALSE(tries[1].lines.empty());
        EXPECT_EQ(tries[1].lines.back(),
                  plugs_back ? kAllDone : "Error. Check Port, Power, and Connections.");
        EXPECT_EQ(tries[1].succeeded, plugs_back);
      }
      EXPECT_EQ(update_done() != 0, finished || plugs_back);
      EXPECT_EQ(HS_ERROR(), plugs_back ? kLinkGood : kLinkFailed);
      const std::vector<std::uint8_t> area = flash(kAreaFirst, kAreaBytes);
      if (plugs_back) {
        EXPECT_EQ(area, update);
      } else if (c.left == holds::neither) {
        EXPECT_NE(area, factory);
        EXPECT_NE(area, update);
      } else {
        EXPECT_EQ(area, c.left == holds::factory ? factory : update);
      }

      // The next session, with the jumper as the user left it: a circuit in bootloader mode is
      // refused and named so; then with the jumper off, the circuit says what it runs.
      const holds runs = plugs_back ? holds::update : c.left;
      std::vector<bool> jumper_set = {false};
      if (!plugs_back && !finished) jumper_set.insert(jumper_set.begin(), true);
      for (const bool jumper : jumper_set) {
        SCOPED_TRACE(jumper ? "the next session, the jumper set" : "the next session");
        next_session(true, {user::moves_jumper_and_ok}, {user::moves_jumper_and_ok});
        sim.replug(board, jumper ? 1 : 0);
        const bool answers = !jumper && runs != holds::neither;
        EXPECT_EQ(open_port(), answers);
        EXPECT_EQ(osbdm_device_count(), jumper || answers ? 1 : 0);
        if (answers) RESET_CABLE();
        EXPECT_EQ(boxes_holding("currently in bootloader mode"), jumper ? 1u : 0u);
        const std::string announced = test::announced_version(host.log);
        const test::dialog_record d = test::dialog_of(host.requests);
        if (!answers) {
          // Nothing to announce and nothing to update: a circuit left with no whole firmware
          // comes back to one only through the second attempt's question, as the rows that
          // plug the cable back show.
          EXPECT_EQ(announced, "");
          EXPECT_EQ(d.starts, 0u);
        } else if (runs == holds::factory) {
          // The factory firmware is offered the update, which now runs to the end.
          EXPECT_EQ(announced, "1.02");
          EXPECT_TRUE(d.succeeded);
          EXPECT_EQ(flash(kAreaFirst, kAreaBytes), update);
        } else {
          EXPECT_EQ(announced, "1.05");
          EXPECT_EQ(d.starts, 0u);
        }
        close_port_driver();
      }
    }
  }
}

}  // namespace
}  // namespace qdx
