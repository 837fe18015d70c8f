#include "core/msgbox.h"

#include <gtest/gtest.h>

#include <string>

#include "fresh_library.h"
#include "host_double.h"

namespace {

using qdx::unattended_answer;

class msgbox_test : public fresh_library {
 protected:
  host_double host;
};

struct unattended_case {
  const char* name;
  std::uint32_t buttons;
  unattended_answer unattended;
  std::int32_t expected;
};

TEST_F(msgbox_test, AnsweredWithoutALink) {
  using namespace qdx;
  const auto refuse = unattended_answer::refuse;
  const auto automatic = unattended_answer::automatic;
  const unattended_case cases[] = {
      {"Yes and No: Yes", mb_yes | mb_no, automatic, mr_yes},
      {"OK and Cancel: OK", mb_ok | mb_cancel, automatic, mr_ok},
      {"OK wins over Yes", mb_ok | mb_yes, automatic, mr_ok},
      {"Retry and Cancel: Cancel", mb_retry | mb_cancel, automatic, mr_cancel},
      {"destructive Yes and No: No", mb_yes | mb_no, refuse, mr_no},
      {"destructive OK and Cancel: Cancel", mb_ok | mb_cancel, refuse, mr_cancel},
      {"destructive Yes alone: Cancel", mb_yes, refuse, mr_cancel},
  };
  for (bool host_without_link : {false, true}) {
    if (host_without_link) {
      host.link_up = false;
      host.install();
    }
    for (const unattended_case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (host_without_link ? ", link down" : ", no host"));
      EXPECT_EQ(TKMessageDlg(true, "question", mt_confirmation, 0, c.buttons, c.unattended),
                c.expected);
    }
  }
  EXPECT_TRUE(host.requests.empty());
}

TEST_F(msgbox_test, RequestFrameCarriesTextButtonsAndType) {
  host.answer = reply_with({0x00, 0x20});
  host.install();
  EXPECT_EQ(qdx::TKMessageDlg(true, "Careful", qdx::mt_warning, 99, qdx::mb_ok), qdx::mr_ok);
  ASSERT_EQ(host.requests.size(), 1u);
  const std::vector<std::uint8_t> payload = {0x00, 0x04, 0x00, 0x01, 0x07, 'C',  'a', 'r',
                                             'e',  'f',  'u',  'l',  0x00, 0x20, 0x08};
  const auto& r = host.requests[0];
  EXPECT_EQ(r[6], 23 + payload.size());
  EXPECT_EQ(std::vector<std::uint8_t>(r.begin() + 23, r.begin() + 23 + 15), payload);
}

struct flags_case {
  std::int32_t type;
  std::uint32_t buttons;
  std::uint16_t host_buttons;
  std::uint8_t host_type;
};

TEST_F(msgbox_test, ButtonsAndTypesInTheHostsFlags) {
  using namespace qdx;
  constexpr std::uint32_t help_bit = 1u << 10;
  const flags_case cases[] = {
      {mt_error, mb_ok | help_bit, 32, 1},
      {mt_information, mb_yes | mb_no, 64 | 128, 2},
      {mt_confirmation, mb_cancel | mb_abort | mb_retry, 256 | 512 | 1024, 4},
      {mt_custom, mb_ignore | mb_all, 2048 | 4096, 16},
      {17, mb_no_to_all | mb_yes_to_all, 8192 | 16384, 16},
  };
  host.answer = reply_with({0x00, 0x20});
  host.install();
  for (const flags_case& c : cases) {
    SCOPED_TRACE(c.type);
    host.requests.clear();
    TKMessageDlg(true, "", c.type, 0, c.buttons);
    ASSERT_EQ(host.requests.size(), 1u);
    const auto& r = host.requests[0];
    // code, version, empty text, buttons, type
    EXPECT_EQ(r[28] << 8 | r[29], c.host_buttons);
    EXPECT_EQ(r[30], c.host_type);
  }
}

TEST_F(msgbox_test, HostAnswersMapToResults) {
  struct answer_case {
    std::uint16_t pressed;
    std::int32_t result;
  };
  const answer_case cases[] = {
      {32, 1},   {64, 6},   {128, 7},  {256, 2},    {512, 3}, {1024, 4},
      {2048, 5}, {4096, 8}, {8192, 9}, {16384, 10}, {0, 0},   {96, 0},
  };
  host.install();
  for (const answer_case& c : cases) {
    SCOPED_TRACE(c.pressed);
    host.answer = reply_with(
        {static_cast<std::uint8_t>(c.pressed >> 8), static_cast<std::uint8_t>(c.pressed)});
    EXPECT_EQ(qdx::TKMessageDlg(true, "q", qdx::mt_confirmation, 0, qdx::mb_yes | qdx::mb_no),
              c.result);
  }
}

TEST_F(msgbox_test, LostOrEmptyRepliesAnswerCancel) {
  host.install();
  host.answer = reply_with({});
  EXPECT_EQ(qdx::TKMessageDlg(true, "q", qdx::mt_warning, 0, qdx::mb_ok), qdx::mr_cancel);
  host.answer = reply_with({0x00});
  EXPECT_EQ(qdx::TKMessageDlg(true, "q", qdx::mt_warning, 0, qdx::mb_ok), qdx::mr_cancel);
  host.answer = nullptr;  // the host writes nothing
  EXPECT_EQ(qdx::TKMessageDlg(true, "q", qdx::mt_warning, 0, qdx::mb_ok), qdx::mr_cancel);
}

TEST_F(msgbox_test, DestructiveQuestionStillGoesToAPresentUser) {
  host.answer = reply_with({0x00, 0x40});
  host.install();
  EXPECT_EQ(qdx::TKMessageDlg(true, "Erase the secured chip?", qdx::mt_confirmation, 0,
                              qdx::mb_yes | qdx::mb_no, unattended_answer::refuse),
            qdx::mr_yes);
  EXPECT_EQ(host.requests.size(), 1u);
}

TEST_F(msgbox_test, LongTextIsCutTo255InTheFrame) {
  host.answer = reply_with({0x00, 0x20});
  host.install();
  qdx::TKMessageDlg(true, std::string(300, 'm'), qdx::mt_information, 0, qdx::mb_ok);
  const auto& r = host.requests.at(0);
  EXPECT_EQ(r[27], 255);
  EXPECT_EQ(r[27 + 255], 'm');
  EXPECT_EQ(r[27 + 256], 0x00);  // buttons' high byte follows the text
  EXPECT_EQ(r[27 + 257], 0x20);
}

TEST_F(msgbox_test, UnroutedBoxIsAnsweredAutomatically) {
  host.answer = reply_with({0x00, 0x80});
  host.install();
  EXPECT_EQ(qdx::TKMessageDlg(false, "q", qdx::mt_confirmation, 0, qdx::mb_yes | qdx::mb_no),
            qdx::mr_yes);
  EXPECT_TRUE(host.requests.empty());
}

}  // namespace
