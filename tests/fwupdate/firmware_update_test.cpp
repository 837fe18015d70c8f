// The update check: which file of which folder wins over folders of candidate files (versions,
// patterns, owners and modes), the retry and the giving up, the re-entry guard, the flows that
// are not there, the OpenSDA firmware that must be updated by hand, and the host dialog's
// requests.
#include "fwupdate/firmware_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/host_double.h"
#include "core/status.h"
#include "core/trace_capture.h"
#include "fresh_library.h"
#include "fwupdate/update_dialog.h"
#include "link/interface_identification.h"
#include "link/link_packet.h"
#include "link/port_driver.h"
#include "link/scripted_carriers.h"
#include "update_support.h"

namespace qdx {
namespace {

using test::update_folder;

constexpr uid_t kOtherUser = 12345;
constexpr std::string_view kPodPattern = "usbqmfs20dscvqs.???";

// The flow doubles: each call notes the file the check chose and answers from a script.
struct flow_record {
  std::vector<std::string> files;
  std::vector<std::uint8_t> sections;
  std::vector<bool> answers;  // the answer of call k; true past the end
  std::uint8_t running_inside = 0;
  bool nested = false;
};
flow_record flows;

bool next_answer() {
  const std::size_t k = flows.files.size() + flows.sections.size() - 1;
  return k < flows.answers.size() ? flows.answers[k] : true;
}

bool legacy_double() {
  flows.files.emplace_back(newest_update_file().view());
  flows.running_inside = firmware_update_running();
  if (flows.nested) ask_firmware_update("9.99");  // does nothing while a check runs
  return next_answer();
}

bool section_double(std::uint8_t section) {
  flows.sections.push_back(section);
  return next_answer();
}

class firmware_update_test : public fresh_library {
 protected:
  void SetUp() override {
    fresh_library::SetUp();
    host.install();
    flows = {};
    set_legacy_update_flow(legacy_double);
    set_section_update_flow(section_double);
  }
  void TearDown() override { close_port_driver(); }

  // A pod's check of one folder, as the identification asks it.
  void check_pod_folder(const std::string& folder, std::uint16_t current) {
    set_update_kind(kUpdateKindPod);
    set_update_file_pattern(folder + "\\" + std::string(kPodPattern));
    set_current_version_number(current);
    ask_firmware_update(version_number_text(current).view());
  }

  host_double host;
};

struct candidate {
  const char* name;
  mode_t mode = 0644;
  bool other_owner = false;
};

struct folder_setup {
  std::vector<candidate> files;
  mode_t mode = 0700;
  bool other_owner = false;
  bool below_sticky = false;  // in a folder of root's that everybody may write, sticky
};

// Lays the candidates out; false when the row needs another owner and this user cannot give one.
bool lay_out(const update_folder& scratch, const std::string& name, const folder_setup& setup,
             std::string& folder) {
  const bool needs_root = setup.other_owner || setup.below_sticky ||
                          std::any_of(setup.files.begin(), setup.files.end(),
                                      [](const candidate& c) { return c.other_owner; });
  if (needs_root && ::geteuid() != 0) return false;
  std::string parent = scratch.path();
  if (setup.below_sticky) {
    parent = scratch.file("shared");
    ::mkdir(parent.c_str(), 0700);
    ::chmod(parent.c_str(), 01777);
  }
  folder = parent + "/" + name;
  ::mkdir(folder.c_str(), 0700);
  for (const candidate& c : setup.files) {
    const std::string path = folder + "/" + c.name;
    if (std::string(c.name).find("(dir)") != std::string::npos) {
      ::mkdir(path.substr(0, path.size() - 5).c_str(), 0700);
      continue;
    }
    std::ofstream(path) << "image";
    ::chmod(path.c_str(), c.mode);
    if (c.other_owner && ::chown(path.c_str(), kOtherUser, kOtherUser) != 0) return false;
  }
  ::chmod(folder.c_str(), setup.mode);
  if (setup.other_owner && ::chown(folder.c_str(), kOtherUser, kOtherUser) != 0) return false;
  return true;
}

TEST_F(firmware_update_test, the_newest_trusted_file_wins_first_beside_the_library) {
  struct row {
    const char* name;
    folder_setup library;
    folder_setup temporary;
    std::uint16_t current;
    bool forced;
    const char* chosen_folder;  // "library", "temporary" or "" for no update
    const char* chosen_name;
  };
  const row rows[] = {
      {"the highest version of the library folder; the other folder is not searched",
       {{{"usbqmfs20dscvqs.815"}, {"usbqmfs20dscvqs.816"}, {"usbqmfs20dscvqs.9"}}},
       {{{"usbqmfs20dscvqs.900"}}},
       815,
       false,
       "library",
       "usbqmfs20dscvqs.816"},
      {"a version not above the running one: the temporary folder's newer file",
       {{{"usbqmfs20dscvqs.815"}}},
       {{{"usbqmfs20dscvqs.817"}}},
       815,
       false,
       "temporary",
       "usbqmfs20dscvqs.817"},
      {"nothing newer anywhere",
       {{{"usbqmfs20dscvqs.815"}}},
       {{{"usbqmfs20dscvqs.99"}}},
       815,
       false,
       "",
       ""},
      {"names of either case; one to three digits",
       {{{"USBQMFS20DSCVQS.816"}, {"usbqmfs20dscvqs.80"}}},
       {},
       815,
       false,
       "library",
       "USBQMFS20DSCVQS.816"},
      {"no number, four digits, other names and a folder do not count",
       {{{"usbqmfs20dscvqs.abc"},
         {"usbqmfs20dscvqs.8160"},
         {"usbqmfs20dscvqs.816.bak"},
         {"xusbqmfs20dscvqs.999"},
         {"usbqmfs20dscvqs.998(dir)"}}},
       {},
       815,
       false,
       "",
       ""},
      {"a forced update takes any version",
       {{{"usbqmfs20dscvqs.100"}}},
       {},
       815,
       true,
       "library",
       "usbqmfs20dscvqs.100"},
      {"a file of another user is passed over",
       {{{"usbqmfs20dscvqs.816", 0644, true}, {"usbqmfs20dscvqs.812"}}},
       {},
       810,
       false,
       "library",
       "usbqmfs20dscvqs.812"},
      {"a file others may write is passed over",
       {{{"usbqmfs20dscvqs.816", 0666}, {"usbqmfs20dscvqs.812", 0640}}},
       {},
       810,
       false,
       "library",
       "usbqmfs20dscvqs.812"},
      {"a library folder others may write is not used",
       {{{"usbqmfs20dscvqs.816"}}, 0770},
       {{{"usbqmfs20dscvqs.814"}}},
       810,
       false,
       "temporary",
       "usbqmfs20dscvqs.814"},
      {"a library folder of another user is not used",
       {{{"usbqmfs20dscvqs.816"}}, 0755, true},
       {{{"usbqmfs20dscvqs.814"}}},
       810,
       false,
       "temporary",
       "usbqmfs20dscvqs.814"},
      {"below a sticky folder of root's that all may write",
       {{{"usbqmfs20dscvqs.816"}}, 0755, false, true},
       {},
       810,
       false,
       "library",
       "usbqmfs20dscvqs.816"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    update_folder scratch;
    std::string library;
    std::string temporary;
    if (!lay_out(scratch, "library", r.library, library) ||
        !lay_out(scratch, "temporary", r.temporary, temporary)) {
      std::printf("skipped without another owner: %s\n", r.name);
      continue;
    }
    flows = {};
    set_force_update_pending(r.forced ? 1 : 0);
    check_pod_folder(library, r.current);
    if (update_done() == 0) check_pod_folder(temporary, r.current);
    if (std::string(r.chosen_folder).empty()) {
      EXPECT_TRUE(flows.files.empty());
      continue;
    }
    const std::string folder = std::string(r.chosen_folder) == "library" ? library : temporary;
    ASSERT_EQ(flows.files.size(), 1u);
    EXPECT_EQ(flows.files[0], folder + "\\" + r.chosen_name);
    EXPECT_EQ(update_done(), 1);
    EXPECT_EQ(force_update_pending(), 0);
  }
}

TEST_F(firmware_update_test, a_programmers_upgrade_pattern_wins_over_a_higher_firmware_file) {
  update_folder scratch;
  scratch.write("vortenoprovqs.900", "image");
  scratch.write("vortenoprovq2.820", "image");
  set_update_kind(kUpdateKindProgrammer);
  const std::string d = scratch.path() + "\\";
  set_update_file_pattern(d + "vortenoprovqs.???");
  set_programmer_firmware_pattern(d + "vortenoprovqs.???");
  set_programmer_upgrade_pattern(d + "vortenoprovq2.???");
  set_current_version_number(815);
  ask_firmware_update("8.15");
  ASSERT_EQ(flows.files.size(), 1u);
  EXPECT_EQ(flows.files[0], d + "vortenoprovq2.820");
  EXPECT_EQ(newest_firmware_version(), 900);
  EXPECT_EQ(newest_upgrade_version(), 820);
  EXPECT_EQ(newest_version(), 820);
  EXPECT_EQ(current_version_text().view(), "8.15");
  EXPECT_EQ(update_version_text().view(), "8.20");
}

TEST_F(firmware_update_test, a_failing_legacy_update_is_tried_twice_then_given_up_for_the_load) {
  update_folder scratch;
  scratch.write("usbqmfs20dscvqs.816", "image");
  struct row {
    const char* name;
    std::vector<bool> answers;
    std::size_t calls;
    bool done;
    bool abandoned;
  };
  const row rows[] = {
      {"the first attempt succeeds", {true}, 1, true, false},
      {"the second attempt succeeds", {false, true}, 2, true, false},
      {"both attempts fail", {false, false}, 2, false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    library_shutdown();
    library_startup();
    host.install();
    set_legacy_update_flow(legacy_double);
    flows = {};
    flows.answers = r.answers;
    check_pod_folder(scratch.path(), 815);
    EXPECT_EQ(flows.files.size(), r.calls);
    EXPECT_EQ(update_done(), r.done ? 1 : 0);
    EXPECT_EQ(update_abandoned(), r.abandoned ? 1 : 0);
    EXPECT_EQ(HS_ERROR(), r.abandoned ? kLinkFailed : kLinkGood);
    // After giving up no check runs again, of either kind.
    set_HS_ERROR(kLinkGood);
    flows = {};
    check_pod_folder(scratch.path(), 815);
    EXPECT_EQ(flows.files.size(), r.abandoned ? 0u : 1u);
  }
}

TEST_F(firmware_update_test, a_check_inside_a_check_returns_at_once) {
  update_folder scratch;
  scratch.write("usbqmfs20dscvqs.816", "image");
  flows.nested = true;
  check_pod_folder(scratch.path(), 815);
  ASSERT_EQ(flows.files.size(), 1u);
  EXPECT_EQ(flows.running_inside, 1);
  EXPECT_EQ(firmware_update_running(), 0);
  EXPECT_EQ(update_done(), 1);
}

TEST_F(firmware_update_test, without_its_flow_an_update_found_changes_nothing) {
  update_folder scratch;
  scratch.write("usbqmfs20dscvqs.816", "image");
  set_legacy_update_flow(nullptr);
  set_force_update_pending(1);
  trace_capture trace;
  check_pod_folder(scratch.path(), 815);
  EXPECT_TRUE(trace_capture::contains("is not available in this build"));
  EXPECT_EQ(update_done(), 0);
  EXPECT_EQ(update_abandoned(), 0);
  EXPECT_EQ(HS_ERROR(), kLinkGood);
  EXPECT_EQ(force_update_pending(), 1);
  EXPECT_EQ(firmware_update_running(), 0);
}

// A flow that an exception ends: before its dialog, inside it, or after its result.
enum class thrown_at { before_dialog, inside_dialog, after_result };
thrown_at throwing_stage = thrown_at::before_dialog;
bool throwing_flow() {
  if (throwing_stage != thrown_at::before_dialog) update_dialog_start("Application");
  if (throwing_stage == thrown_at::after_result) report_update_failure();
  throw CommandException("");
}

TEST_F(firmware_update_test, a_flow_an_exception_ends_leaves_its_dialog_answered_and_the_link_failed) {
  struct row {
    const char* name;
    thrown_at stage;
    std::size_t starts;
  } rows[] = {
      {"before its dialog", thrown_at::before_dialog, 0},
      {"inside its dialog", thrown_at::inside_dialog, 1},
      {"after its dialog's result", thrown_at::after_result, 1},
  };
  update_folder scratch;
  scratch.write("usbqmfs20dscvqs.816", "image");
  host.answer = reply_with({0xFF});
  set_legacy_update_flow(throwing_flow);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    host.requests.clear();
    set_HS_ERROR(kLinkGood);
    throwing_stage = r.stage;
    EXPECT_THROW(check_pod_folder(scratch.path(), 815), CommandException);
    const test::dialog_record d = test::dialog_of(host.requests);
    EXPECT_EQ(d.starts, r.starts);
    const std::size_t results = static_cast<std::size_t>(
        std::count_if(host.requests.begin(), host.requests.end(),
                      [](const std::vector<std::uint8_t>& q) {
                        return q.size() > 27 && q[24] == 7 && q[27] == 2;
                      }));
    // One result for every dialog, the failure.
    EXPECT_EQ(results, r.starts);
    EXPECT_FALSE(d.succeeded);
    EXPECT_EQ(update_result_state(), r.starts != 0 ? kUpdateFailed : kUpdateRunning);
    // No second attempt: the exception goes on, the link failed.
    EXPECT_EQ(HS_ERROR(), kLinkFailed);
    EXPECT_EQ(firmware_update_running(), 0);
    EXPECT_EQ(update_done(), 0);
    EXPECT_EQ(update_abandoned(), 0);
  }
}

TEST_F(firmware_update_test, old_opensda_firmware_ends_the_program_with_a_message) {
  testing::scripted_hbx adapter;
  attach_test_hbx_carrier(adapter, kHbxEmbedded);
  set_update_kind(kUpdateKindProgrammer);
  EXPECT_THROW(ask_firmware_update("0.95"), CommandException);
  EXPECT_EQ(firmware_update_running(), 0);
  EXPECT_EQ(HS_ERROR(), kLinkFailed);
  EXPECT_TRUE(exit_requested());
  bool shown = false;
  for (const auto& request : host.requests) {
    const std::string bytes(request.begin(), request.end());
    shown = shown || bytes.find("older Debug APP firmware") != std::string::npos;
  }
  EXPECT_TRUE(shown);
}

// The payload of a Hostwire request (after its 23-byte header).
std::vector<std::uint8_t> payload_of(const std::vector<std::uint8_t>& request, std::size_t length) {
  return std::vector<std::uint8_t>(request.begin() + 23, request.begin() + 23 + length);
}

void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
  out.push_back(static_cast<std::uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

TEST_F(firmware_update_test, the_dialog_requests_carry_their_fields_in_order) {
  host.answer = reply_with({0xFF});
  set_update_kind(kUpdateKindPod);
  set_original_version_text("3.01");
  set_current_version_text("3.07");
  set_update_version_text("3.10");
  update_dialog_start("Application");
  update_progress("Loading new Firmware data ...");
  report_update_failure();
  ASSERT_GE(host.requests.size(), 3u);

  // The running firmware reads 0.00 here: no current label, no current or original version.
  std::vector<std::uint8_t> start = {0, 7, 0, 2, 0};
  put_text(start, "Updating firmware of TVK Interface...");
  put_text(start, "Interface hardware detected with old firmware. Updating...      (Please Wait)");
  put_text(start, "Original Firmware:");
  put_text(start, "");
  put_text(start, "Update Firmware:");
  put_text(start, "");
  put_text(start, "");
  put_text(start, "3.10");
  start.push_back(0);  // product code of a pod
  start.push_back(0);  // running
  EXPECT_EQ(payload_of(host.requests[0], start.size()), start);

  std::vector<std::uint8_t> line = {0, 7, 0, 1, 1};
  put_text(line, "Loading new Firmware data ...");
  EXPECT_EQ(payload_of(host.requests[1], line.size()), line);

  std::vector<std::uint8_t> result = {0, 7, 0, 1, 2, 0x00, 2};
  put_text(result, "Firmware update failed.");
  put_text(result, "");  // the current version, cleared with the 0.00 firmware
  EXPECT_EQ(payload_of(host.requests[2], result.size()), result);
  EXPECT_EQ(update_result_state(), kUpdateFailed);
  bool status = false;
  for (const auto& l : host.log)
    status = status || l.find("Loading new Firmware data") != std::string::npos;
  EXPECT_TRUE(status);
}

TEST_F(firmware_update_test, the_product_code_by_interface_and_first_pattern) {
  struct row {
    const char* name;
    std::uint8_t kind;
    std::uint8_t hbx_kind;
    const char* pattern;
    std::uint8_t code;
  } rows[] = {
      {"pod", kUpdateKindPod, kHbxProgrammer, "D\\usbqmdsc_vqs.???", 0},
      {"trace pod", kUpdateKindProgrammer, kHbxTracePod, "D\\plinvarendscvq2.???", 4},
      {"OpenSDA adapter", kUpdateKindProgrammer, kHbxEmbedded, "D\\UNUSED.UUU", 5},
      {"programmer of type 0", kUpdateKindProgrammer, kHbxProgrammer, "D\\vortenoprovqs.???", 2},
      {"programmer of type 1", kUpdateKindProgrammer, kHbxProgrammer, "D\\VortenoMaxvqs.???", 3},
      {"numbered type 7", kUpdateKindProgrammer, kHbxProgrammer, "D\\vortenohbx7vqs.???", 2},
      {"numbered type 13", kUpdateKindProgrammer, kHbxProgrammer, "D\\vortenohbx13vqs.???", 7},
      {"numbered type 14", kUpdateKindProgrammer, kHbxProgrammer, "D\\vortenohbx14vqs.???", 6},
      {"another name", kUpdateKindProgrammer, kHbxProgrammer, "D\\xxxbadxxx", 2},
  };
  testing::scripted_hbx device;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    attach_test_hbx_carrier(device, r.hbx_kind);
    set_update_kind(r.kind);
    set_update_file_pattern(r.pattern);
    set_update_product_code();
    EXPECT_EQ(update_product_code(), r.code);
  }
}

}  // namespace
}  // namespace qdx
