// A programmer-class device's component information (command 7,162 on channel 26): the version
// field and the "number,text" after it, as one table of replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fresh_library.h"
#include "link/interface_identification.h"
#include "link/link_packet.h"
#include "link/port_driver.h"
#include "scripted_carriers.h"

namespace qdx {
namespace {

using testing::bytes;
using testing::scripted_hbx;

bytes reply(std::vector<std::uint8_t> version, const std::string& text) {
  bytes r = std::move(version);
  r.insert(r.end(), text.begin(), text.end());
  r.push_back(kLinkAcknowledge);
  return r;
}

class component_info_test : public fresh_library {
 protected:
  void TearDown() override { close_port_driver(); }
};

TEST_F(component_info_test, the_version_field_and_the_number_and_text_after_it) {
  struct row {
    const char* name;
    std::uint8_t component;
    std::vector<bytes> replies;
    std::uint8_t sub_command;
    std::uint32_t version;
    std::int32_t number;
    const char* text;
    bool link_good;
  } rows[] = {
      {"number and text",
       2,
       {reply({0, 0, 0x01, 0x2C}, " 3, Bootloader A ")},
       1,
       300,
       3,
       "Bootloader A",
       true},
      {"a text shorter than two characters", 5, {reply({0, 0, 0, 5}, "7")}, 3, 5, 255, "", true},
      {"a number that does not parse takes the plain version",
       3,
       {reply({0, 0, 0, 9}, "x,y"), reply({0, 0, 0x02, 0x03}, "")},
       5,
       515,
       255,
       "",
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    scripted_hbx device;
    for (const bytes& b : r.replies) device.script(b);
    attach_test_hbx_carrier(device);
    set_HS_ERROR(kLinkGood);
    component_info_record info;
    EXPECT_EQ(get_component_info(r.component, info), r.version);
    EXPECT_EQ(info.version, r.version);
    EXPECT_EQ(info.number, r.number);
    EXPECT_EQ(info.text.view(), r.text);
    EXPECT_EQ(HS_ERROR() != kLinkFailed, r.link_good);
    ASSERT_FALSE(device.sent().empty());
    EXPECT_EQ(device.sent()[0].channel, kHbxFrameworkChannel);
    EXPECT_EQ(device.sent()[0].command, (bytes{kLinkComponentVersion, r.sub_command}));
  }
}

}  // namespace
}  // namespace qdx
