#include "core/host_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/status.h"
#include "fresh_library.h"
#include "host_double.h"

namespace {

namespace o = host_double_offsets;
using qdx::short_string;

class host_record_test : public fresh_library {
 protected:
  host_double host;
};

std::uint8_t get_valid() {
  return 1;
}
void set_valid(std::uint8_t) {}
std::uint8_t get_enabled() {
  return 0;
}
void set_enabled(std::uint8_t) {}

int menu_calls = 0;
std::string menu_caption;
std::int32_t menu_args[3];
std::int32_t host_menu_item(std::int32_t a, std::int32_t b, const std::uint8_t* caption,
                            qdx_menu_handler_fn, std::int32_t id) {
  ++menu_calls;
  menu_caption.assign(reinterpret_cast<const char*>(caption + 1), caption[0]);
  menu_args[0] = a;
  menu_args[1] = b;
  menu_args[2] = id;
  return 77;
}

qdx_host_shared_record* power_cycle_arg = nullptr;
std::int32_t host_power_cycle(qdx_host_shared_record* shared) {
  power_cycle_arg = shared;
  return 1;
}

TEST_F(host_record_test, CallbackSlotsAreTakenFromTheirOffsets) {
  host.answer = reply_with({});
  host.install();
  qdx::LOG_OUTPUT("hello");
  qdx::host_profile_put_string("f", "S", "K", "V");
  qdx::host_profile_get_string("f", "S", "K", "d");
  EXPECT_TRUE(qdx::host_link_connect());
  std::array<std::uint8_t, qdx::kHostwireBufferSize> request{}, reply{};
  request[0] = 0x42;
  qdx::host_link_exchange(request, reply);
  qdx::shared_set_error_flag();

  EXPECT_EQ(host.log, std::vector<std::string>{"hello"});
  EXPECT_EQ((host.profile[{"S", "K"}]), "V");
  ASSERT_EQ(host.get_calls.size(), 1u);
  ASSERT_EQ(host.requests.size(), 1u);
  EXPECT_EQ(host.requests[0][0], 0x42);
  EXPECT_EQ(host.shared[o::kErrorFlag], 1);
}

TEST_F(host_record_test, SharedRecordFieldsSitAtTheirOffsetsAndNothingElseIsTouched) {
  host.put_shared(o::kMenuFn, &host_menu_item);
  host.put_shared(o::kPowerCycleFn, &host_power_cycle);
  host.install();
  qdx::shared_set_architecture_name("ARM");
  qdx::shared_set_word_257(-1);
  qdx::shared_set_word_261(0);
  qdx::shared_set_error_flag();
  qdx::shared_set_cache_callbacks(&get_valid, &set_valid, &get_enabled, &set_enabled);
  qdx::shared_set_architecture_code(8);

  struct field {
    const char* name;
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
  };
  auto bytes_of = [](const auto& v) {
    std::vector<std::uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
  };
  const field written[] = {
      {"mute (host's)", o::kMute, {0}},
      {"device record (host's)", o::kDeviceRecord, std::vector<std::uint8_t>(8, 0)},
      {"architecture name", o::kArchName, {3, 'A', 'R', 'M'}},
      {"word 257", o::kWord257, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"word 261", o::kWord261, {0, 0, 0, 0}},
      {"error flag", o::kErrorFlag, {1}},
      {"get_cache_valid", o::kGetCacheValid, bytes_of(&get_valid)},
      {"set_cache_valid", o::kSetCacheValid, bytes_of(&set_valid)},
      {"get_cache_enabled", o::kGetCacheEnabled, bytes_of(&get_enabled)},
      {"set_cache_enabled", o::kSetCacheEnabled, bytes_of(&set_enabled)},
      {"architecture code", o::kArchCode, {8, 0, 0, 0}},
      {"menu function (host's)", o::kMenuFn, bytes_of(&host_menu_item)},
      {"power-cycle function (host's)", o::kPowerCycleFn, bytes_of(&host_power_cycle)},
  };
  std::vector<bool> covered(host.shared.size(), false);
  for (const field& f : written) {
    for (std::size_t i = 0; i < f.bytes.size(); ++i) {
      EXPECT_EQ(host.shared[f.offset + i], f.bytes[i]) << f.name << " byte " << i;
      covered[f.offset + i] = true;
    }
  }
  for (std::size_t i = 0; i < host.shared.size(); ++i)
    if (!covered[i]) {
      EXPECT_EQ(host.shared[i], host_double::kPattern) << "stray write at " << i;
    }

  EXPECT_EQ(qdx::shared_architecture_name().str(), "ARM");
  EXPECT_EQ(qdx::shared_architecture_code(), 8);
  EXPECT_EQ(qdx::host_add_menu_item(0, 5, "Tarvosk Homepage ...", nullptr, 1), 77);
  EXPECT_EQ(menu_caption, "Tarvosk Homepage ...");
  EXPECT_EQ(menu_args[1], 5);
  EXPECT_EQ(menu_args[2], 1);
  EXPECT_EQ(qdx::shared_call_power_cycle(), 1);
  EXPECT_EQ(static_cast<void*>(power_cycle_arg), static_cast<void*>(host.shared.data()));
}

TEST_F(host_record_test, MuteByteAtOffsetZeroSilencesText) {
  host.install();
  host.set_shared_byte(o::kMute, 1);
  qdx::host_status_line("x");
  EXPECT_TRUE(host.log.empty());
  host.set_shared_byte(o::kMute, 0);
  qdx::host_status_line("x");
  EXPECT_EQ(host.log.size(), 1u);
}

TEST_F(host_record_test, DeviceRecordFieldsAreReadAtTheirOffsets) {
  host.device[o::kPartNumber] = 9;
  std::memcpy(host.device.data() + o::kPartNumber + 1, "MC56F8367", 9);
  host_double::put(host.device, o::kPcStart, std::uint16_t{0x1234});
  host_double::put(host.device, o::kRamCount, std::uint16_t{2});
  host_double::put(host.device, o::kRamStart + 4, std::uint32_t{0x8000});
  host_double::put(host.device, o::kRamEnd + 4, std::uint32_t{0x8FFF});
  host_double::put(host.device, o::kRamEnd + 60, std::uint32_t{0xDEAD});
  host.attach_device();
  host.install();

  EXPECT_TRUE(qdx::device_record_present());
  EXPECT_EQ(qdx::device_part_number().str(), "MC56F8367");
  EXPECT_EQ(qdx::device_pc_start(), 0x1234);
  EXPECT_EQ(qdx::device_ram_range_count(), 2);
  EXPECT_EQ(qdx::device_ram_range_start(1), 0x8000u);
  EXPECT_EQ(qdx::device_ram_range_end(1), 0x8FFFu);
  EXPECT_EQ(qdx::device_ram_range_end(15), 0xDEADu);
  EXPECT_EQ(qdx::device_ram_range_end(16), 0u);
}

TEST_F(host_record_test, AbsentSharedRecordLeavesTextFlowingAndFieldsSilent) {
  host.install(/*with_shared=*/false);
  EXPECT_FALSE(qdx::host_shared_record_present());
  qdx::shared_set_error_flag();
  qdx::shared_set_architecture_name("ARM");
  EXPECT_FALSE(qdx::shared_error_flag());
  EXPECT_FALSE(qdx::device_record_present());
  EXPECT_EQ(qdx::device_part_number().str(), "");
  EXPECT_EQ(qdx::host_add_menu_item(0, 0, "x", nullptr, 1), 0);
  EXPECT_EQ(qdx::shared_call_power_cycle(), 0);
  qdx::host_status_line("still here");
  EXPECT_EQ(host.log, std::vector<std::string>{"Ustill here\n"});
}

TEST_F(host_record_test, ClearedCallbacksReachNothing) {
  host.install();
  qdx::clear_host_callbacks();
  qdx::host_status_line("x");
  qdx::host_profile_put_string("f", "S", "K", "V");
  EXPECT_EQ(qdx::host_profile_get_string("f", "S", "K", "dflt").str(), "dflt");
  EXPECT_FALSE(qdx::host_link_connect());
  qdx::shared_set_error_flag();
  EXPECT_TRUE(host.log.empty());
  EXPECT_TRUE(host.profile.empty());
  EXPECT_EQ(host.shared[o::kErrorFlag], host_double::kPattern);
}

enum class form { status_text, status_line, error_text, error_line };

struct text_case {
  const char* name;
  bool muted;
  form how;
  std::string text;
  const char* expected;  // null: nothing sent
  bool open_after;
};

void send(form how, const std::string& text) {
  switch (how) {
    case form::status_text:
      return qdx::host_status_text(text);
    case form::status_line:
      return qdx::host_status_line(text);
    case form::error_text:
      return qdx::host_error_text(text);
    case form::error_line:
      return qdx::host_error_line(text);
  }
}

TEST_F(host_record_test, StatusAndErrorText) {
  const std::string x254(254, 'x'), x253(253, 'x'), x300(300, 'x');
  const std::string u254 = "U" + x254, u253lf = "U" + x253 + "\n", e253lf = "E" + x253 + "\n";
  const text_case cases[] = {
      {"status text", false, form::status_text, "abc", "Uabc", true},
      {"status line", false, form::status_line, "abc", "Uabc\n", false},
      {"error text", false, form::error_text, "abc", "Eabc", true},
      {"error line", false, form::error_line, "abc", "Eabc\n", false},
      {"empty line", false, form::status_line, "", "U\n", false},
      {"muted line leaves the open state", true, form::status_line, "abc", nullptr, true},
      {"muted text", true, form::error_text, "abc", nullptr, true},
      {"first char 1 becomes a blank", false, form::status_line,
       "a\x01"
       "b\x01",
       "Ua b\x01\n", false},
      {"char 1 right after the prefix", false, form::error_text, "\x01z", "E z", true},
      {"text cut to 255 with prefix", false, form::status_text, x300, u254.c_str(), true},
      {"a full line keeps its line feed", false, form::status_line, x254, u253lf.c_str(), false},
      {"a long line keeps its line feed", false, form::error_line, x300, e253lf.c_str(), false},
      {"line feed fits at 255", false, form::status_line, x253, u253lf.c_str(), false},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.name);
    qdx::library_shutdown();
    qdx::library_startup();
    host.log.clear();
    host.install();
    host.set_shared_byte(o::kMute, c.muted ? 1 : 0);
    ASSERT_TRUE(qdx::host_line_open());
    send(c.how, c.text);
    if (c.expected) {
      ASSERT_EQ(host.log.size(), 1u);
      EXPECT_EQ(host.log[0], c.expected);
    } else {
      EXPECT_TRUE(host.log.empty());
    }
    EXPECT_EQ(qdx::host_line_open(), c.open_after);
  }
}

TEST_F(host_record_test, BlankLineOnlyAfterAClosedLine) {
  host.install();
  qdx::host_status_blank_line();  // the line is open at load
  qdx::host_status_text("open");
  qdx::host_status_blank_line();
  qdx::host_status_line("closed");
  qdx::host_status_blank_line();
  EXPECT_EQ(host.log, (std::vector<std::string>{"Uopen", "Uclosed\n", "U\n"}));

  host.set_shared_byte(o::kMute, 1);
  host.log.clear();
  qdx::host_status_line("muted");
  qdx::host_status_blank_line();
  EXPECT_TRUE(host.log.empty());
}

TEST_F(host_record_test, KeyReadsClearTheKeyFlagAndTheKeyCheckDoesNot) {
  qdx::set_key_hit(true);
  EXPECT_TRUE(qdx::key_pressed());
  EXPECT_TRUE(qdx::key_pressed());
  EXPECT_EQ(qdx::read_key(), '\0');
  EXPECT_EQ(qdx::read_key(), ' ');
  qdx::set_key_hit(true);
  EXPECT_EQ(qdx::read_key_extended(), 256);
  EXPECT_EQ(qdx::read_key_extended(), 32);
  EXPECT_FALSE(qdx::key_pressed());
}

TEST_F(host_record_test, ExchangeHandsTheHostACopyOfTheRequest) {
  std::array<std::uint8_t, qdx::kHostwireBufferSize> request{}, reply{};
  host.answer = [&](const std::uint8_t* seen, std::uint8_t* out) {
    EXPECT_NE(seen, request.data());
    out[0] = seen[1];
  };
  host.install();
  request[1] = 0x5A;
  qdx::host_link_exchange(request, reply);
  EXPECT_EQ(reply[0], 0x5A);
}

}  // namespace
