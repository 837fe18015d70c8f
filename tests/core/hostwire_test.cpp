#include "core/hostwire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/status.h"
#include "fresh_library.h"
#include "host_double.h"

namespace {

namespace o = host_double_offsets;
using bytes = std::vector<std::uint8_t>;

class hostwire_test : public fresh_library {
 protected:
  host_double host;
};

bytes text_field(std::string_view s) {
  bytes b(s.size() + 1);
  b[0] = static_cast<std::uint8_t>(s.size());
  std::memcpy(b.data() + 1, s.data(), s.size());
  return b;
}

bytes header(std::uint32_t length, std::uint32_t sequence) {
  bytes b = {0xAA, 0x55, 0x01};
  for (std::uint32_t v : {length, sequence})
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  b.resize(23, 0);
  return b;
}

bytes sent(const host_double& h, std::size_t i, std::size_t length) {
  return bytes(h.requests.at(i).begin(), h.requests.at(i).begin() + static_cast<long>(length));
}

TEST_F(hostwire_test, HeaderOnlyRequestIsTheGoldenFrame) {
  host.answer = reply_with({});
  host.install();
  qdx::hostwire_begin();
  ASSERT_TRUE(qdx::TK_Hostwire_Transmit());
  ASSERT_EQ(host.requests.size(), 1u);
  const bytes golden = {0xAA, 0x55, 0x01, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 0x01, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(sent(host, 0, 23), golden);
  EXPECT_EQ(qdx::hostwire_sequence(), 1u);
}

TEST_F(hostwire_test, FieldsAreBigEndianAndStringsLengthPrefixed) {
  host.answer = reply_with({});
  host.install();
  qdx::hostwire_begin();
  EXPECT_TRUE(qdx::hostwire_put8(0x12));
  EXPECT_TRUE(qdx::hostwire_put16(0x3456));
  EXPECT_TRUE(qdx::hostwire_put32(0x789ABCDE));
  EXPECT_TRUE(qdx::hostwire_put_string("Hi"));
  EXPECT_TRUE(qdx::hostwire_put_bool(true));
  EXPECT_TRUE(qdx::hostwire_put_bool(false));
  ASSERT_TRUE(qdx::TK_Hostwire_Transmit());
  bytes expected = header(35, 1);
  expected.insert(expected.end(),
                  {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0x02, 'H', 'i', 0xFF, 0x00});
  EXPECT_EQ(sent(host, 0, 35), expected);
}

TEST_F(hostwire_test, PowerDownDialogFrame) {
  host.answer = reply_with({});
  host.install(/*with_shared=*/false);
  EXPECT_EQ(qdx::show_power_dialog(0), 1);
  const std::string message =
      "Turn MCU power off (Under 0.1v) and Click OK. (Do NOT turn it back on yet.)";
  bytes payload = {0x00, 0x02, 0x00, 0x01};
  for (const bytes& f : {text_field("Power Down Dialog"), text_field(message)})
    payload.insert(payload.end(), f.begin(), f.end());
  payload.insert(payload.end(), {0x00, 0x01});
  bytes expected = header(static_cast<std::uint32_t>(23 + payload.size()), 1);
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(sent(host, 0, expected.size()), expected);
}

struct reply_case {
  const char* name;
  std::function<void(bytes&)> spoil;
  bool passes;
  bool payload_readable = false;
};

void set_length(bytes& r, std::uint32_t length) {
  for (int i = 0; i < 4; ++i)
    r[3 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
}

TEST_F(hostwire_test, ReplyChecks) {
  const reply_case cases[] = {
      {"well formed, empty payload (length 23)", [](bytes&) {}, true},
      {"wrong first marker byte", [](bytes& r) { r[0] = 0xAA; }, false},
      {"wrong second marker byte", [](bytes& r) { r[1] = 0x55; }, false},
      {"wrong version byte", [](bytes& r) { r[2] = 0x02; }, false},
      {"sequence not complemented", [](bytes& r) { r[10] = static_cast<std::uint8_t>(~r[10]); },
       false},
      {"complement of another sequence", [](bytes& r) { r[9] ^= 0x01; }, false},
      {"too short: 22", [](bytes& r) { set_length(r, 22); }, false},
      {"too short: 11", [](bytes& r) { set_length(r, 11); }, false},
      {"too short: 10", [](bytes& r) { set_length(r, 10); }, false},
      {"longest: 8191", [](bytes& r) { set_length(r, 8191); }, true, true},
      {"too long: 8192", [](bytes& r) { set_length(r, 8192); }, false},
      {"too long: 0xFFFFFFFF", [](bytes& r) { set_length(r, 0xFFFFFFFF); }, false},
  };
  for (const reply_case& c : cases) {
    SCOPED_TRACE(c.name);
    host.answer = [&c](const std::uint8_t* request, std::uint8_t* reply) {
      bytes r = hostwire_reply_for(request, {});
      c.spoil(r);
      std::memcpy(reply, r.data(), r.size());
    };
    host.install();
    qdx::hostwire_begin();
    EXPECT_EQ(qdx::TK_Hostwire_Transmit(), c.passes);
    std::uint8_t b = 0xEE;
    EXPECT_EQ(qdx::hostwire_get8(b), c.payload_readable);
    if (!c.payload_readable) {
      EXPECT_EQ(b, 0);
    }
  }
}

TEST_F(hostwire_test, NoHostExchangeMeansAFailedCheck) {
  host.install(true, /*with_link=*/false);
  qdx::hostwire_begin();
  EXPECT_FALSE(qdx::TK_Hostwire_Transmit());
  EXPECT_FALSE(qdx::hostwire_available());
}

TEST_F(hostwire_test, SecondRequestCarriesTheNextSequenceAndItsComplement) {
  host.answer = reply_with({});
  host.install();
  qdx::hostwire_begin();
  ASSERT_TRUE(qdx::TK_Hostwire_Transmit());
  bytes first_reply;
  host.answer = [&](const std::uint8_t* request, std::uint8_t* reply) {
    first_reply = hostwire_reply_for(request, {});
    std::memcpy(reply, first_reply.data(), first_reply.size());
  };
  qdx::hostwire_begin();
  ASSERT_TRUE(qdx::TK_Hostwire_Transmit());
  EXPECT_EQ(sent(host, 1, 23), header(23, 2));
  EXPECT_EQ(bytes(first_reply.begin() + 7, first_reply.begin() + 11),
            (bytes{0xFF, 0xFF, 0xFF, 0xFD}));

  // A stale reply (to the first request) fails against the second.
  host.answer = [](const std::uint8_t*, std::uint8_t* reply) {
    bytes r = {0xBB, 0x66, 0x01, 0, 0, 0, 23, 0xFF, 0xFF, 0xFF, 0xFE};
    r.resize(23, 0);
    std::memcpy(reply, r.data(), r.size());
  };
  qdx::hostwire_begin();
  EXPECT_FALSE(qdx::TK_Hostwire_Transmit());
}

TEST_F(hostwire_test, FramesThatDoNotFitAreNotSent) {
  host.answer = reply_with({});
  host.install();
  qdx::hostwire_begin();
  while (qdx::hostwire_request_bytes().size() < 8191) ASSERT_TRUE(qdx::hostwire_put8(0x11));
  ASSERT_TRUE(qdx::TK_Hostwire_Transmit());
  EXPECT_EQ(sent(host, 0, 7), (bytes{0xAA, 0x55, 0x01, 0x00, 0x00, 0x1F, 0xFF}));

  EXPECT_TRUE(qdx::hostwire_put8(0x22));  // the 8192nd byte fits the buffer, not a frame
  EXPECT_FALSE(qdx::TK_Hostwire_Transmit());
  EXPECT_FALSE(qdx::hostwire_put8(0x33));

  // A field that is refused spoils the frame even below the limit.
  qdx::hostwire_begin();
  while (qdx::hostwire_request_bytes().size() < 8190) qdx::hostwire_put8(0);
  EXPECT_FALSE(qdx::hostwire_put32(1));
  EXPECT_FALSE(qdx::TK_Hostwire_Transmit());
  EXPECT_EQ(host.requests.size(), 1u);
}

TEST_F(hostwire_test, ReadsStopAtTheReplyLength) {
  // Payload: u16, a string, a Boolean 0x07, then a string promising more than there is. The
  // bytes after the reply's length must not be read.
  bytes payload = {0x12, 0x34, 0x03, 'a', 'b', 'c', 0x07, 0x05, 'x', 'y'};
  host.answer = [&](const std::uint8_t* request, std::uint8_t* reply) {
    bytes r = hostwire_reply_for(request, payload);
    r.insert(r.end(), {'z', 'z', 'z'});
    std::memcpy(reply, r.data(), r.size());
  };
  host.install();
  qdx::hostwire_begin();
  ASSERT_TRUE(qdx::TK_Hostwire_Transmit());
  std::uint16_t w = 0;
  qdx::short_string s("old");
  bool flag = false;
  EXPECT_TRUE(qdx::hostwire_get16(w));
  EXPECT_EQ(w, 0x1234);
  EXPECT_TRUE(qdx::hostwire_get_string(s, 2));
  EXPECT_EQ(s.str(), "ab");
  EXPECT_TRUE(qdx::hostwire_get_bool(flag));
  EXPECT_TRUE(flag);  // the cut string's rest was consumed
  EXPECT_FALSE(qdx::hostwire_get_string(s));
  EXPECT_EQ(s.str(), "");
  std::uint32_t l = 9;
  EXPECT_FALSE(qdx::hostwire_get32(l));
  EXPECT_EQ(l, 0u);

  // Checking again reads the same payload from its start.
  ASSERT_TRUE(qdx::hostwire_check_reply());
  EXPECT_TRUE(qdx::hostwire_get16(w));
  EXPECT_EQ(w, 0x1234);
}

int power_answer = 0;
int power_calls = 0;
std::int32_t power_cycle(qdx_host_shared_record*) {
  ++power_calls;
  return power_answer;
}

TEST_F(hostwire_test, PowerDialogs) {
  // Before any host: nothing is seen, not done.
  EXPECT_EQ(qdx::show_power_dialog(0), 2);

  host.install(/*with_shared=*/false);
  host.answer = reply_with({});
  EXPECT_EQ(qdx::show_power_dialog(1), 1);
  host.answer = reply_with({0x00, 0x01});
  EXPECT_EQ(qdx::show_power_dialog(1), 2);
  host.answer = nullptr;
  EXPECT_EQ(qdx::show_power_dialog(1), 2);
  // Without a shared record the power cycle goes over the link too.
  host.answer = reply_with({});
  EXPECT_EQ(qdx::show_power_dialog(2), 1);
  ASSERT_EQ(host.requests.size(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&host.requests[3][28]), 18),
            "Power Cycle Dialog");
  EXPECT_EQ(qdx::show_power_dialog(7), 2);
  EXPECT_EQ(host.requests.size(), 4u);
}

TEST_F(hostwire_test, PowerCycleThroughTheSharedRecord) {
  host.answer = reply_with({});
  host.install();
  EXPECT_EQ(qdx::show_power_dialog(2), 2);  // no function: not done, nothing shown
  EXPECT_TRUE(host.requests.empty());

  host.put_shared(o::kPowerCycleFn, &power_cycle);
  power_answer = 1;
  EXPECT_EQ(qdx::show_power_dialog(2), 1);
  power_answer = 2;
  EXPECT_THROW(qdx::show_power_dialog(2), qdx::CommandException);
  EXPECT_EQ(host.shared[o::kErrorFlag], 1);
  EXPECT_EQ(power_calls, 2);
  EXPECT_TRUE(host.requests.empty());
}

}  // namespace
