// The update suites on the simulated bus: a host whose dialog answers every question, the
// dialog's record, a scratch folder for the image tool, the reboot pauses put back at the end.
#pragma once

#include "fwupdate/firmware_update.h"
#include "fwupdate/update_channel.h"
#include "fwupdate/update_support.h"
#include "reboot_harness.h"
#include "usb_fixture.h"

namespace qdx::testing {

class update_bus_fixture : public usb_fixture {
 protected:
  void SetUp() override {
    usb_fixture::SetUp();
    host.answer = reply_with({0xFF});
    host.install();
  }
  void TearDown() override {
    active_harness() = nullptr;
    set_reboot_pause(nullptr);
    usb_fixture::TearDown();
  }
  test::dialog_record dialog() const { return test::dialog_of(host.requests); }
  // The dialog of an update that ran and failed, nothing marked done.
  test::dialog_record failed_dialog() const {
    const test::dialog_record d = dialog();
    EXPECT_TRUE(d.result_seen);
    EXPECT_FALSE(d.succeeded);
    EXPECT_EQ(update_done(), 0);
    return d;
  }

  test::update_folder scratch;
};

}  // namespace qdx::testing
