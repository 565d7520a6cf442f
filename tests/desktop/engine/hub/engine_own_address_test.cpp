// Another station on the air using this station's own callsign: B is set up
// with A's addresses and sends A a chat. A answers nothing, so nothing goes
// out from A addressed to itself; on AX1200 the chat is filed as received and
// marked as another station's, on FSQ and HX48 the sessions drop a frame
// from their own callsign before anything is filed.

#include <gtest/gtest.h>

#include <string>

#include "core/station/transport_messages.h"
#include "tests/desktop/engine/engine_air_support.h"

namespace {

using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

TEST(EngineOwnAddress, AChatFromAnotherStationUsingOurCallsignGetsNoAnswerAddressedToUs) {
  struct Case {
    RadioTechnology technology;
    std::string to;    // A's own address on the waveform
    bool filedMarked;  // AX1200 files it, marked; the others drop it
  };
  for (const Case& c :
       {Case{RadioTechnology::Ax1200, "ab1cd-7", true}, Case{RadioTechnology::Fsq, "ab1cd", false},
        Case{RadioTechnology::Hx48, "ab1cd", false}}) {
    SCOPED_TRACE(static_cast<int>(c.technology));
    keldrin::test::StationsOnAir s(2);
    RadioConfig config = keldrin::test::airConfig(c.technology, QStringLiteral("AB1CD"));
    config.otherWaveforms = 0;
    // Verified AX.25 chats in the full format, which are acknowledged
    // fragment by fragment, with no capability question first.
    config.axProtocolPreference = 2;
    config.axDeliveryMode = tandrel::transport::Ax25DeliveryMode::verified;
    s.start(0, config);
    s.start(1, config);  // B: the same addresses
    tandrel::ZvkChatCommand chat;
    chat.destination = c.to;
    chat.text = "sent under your callsign";
    chat.verified = true;
    const tandrel::ZvkSubmitResult sent = s.hub(1).primaryServiceSession()->submit(chat);
    ASSERT_EQ(sent.status, 0U) << sent.detail;
    // B's whole transmission, then as long again as an answer takes.
    ASSERT_TRUE(s.pumpUntil([&] { return s.lines[1]->keys > 0 && !s.lines[1]->keyed; }, 3000));
    const auto filed = [&] {
      for (const auto& [id, row] : s.hub(0).history()) {
        if (row.message.body == chat.text) return &row.message;
      }
      return static_cast<const tandrel::ConversationMessage*>(nullptr);
    };
    if (c.filedMarked) {
      ASSERT_TRUE(s.pumpUntil([&] { return filed() != nullptr; }, 500));
    }
    s.pumpUntil([] { return false; }, 750);  // 15 s of air: acknowledgements come within a few
    EXPECT_EQ(s.lines[0]->keys, 0) << "A sent something: to its own address";
    const tandrel::ConversationMessage* m = filed();
    ASSERT_EQ(m != nullptr, c.filedMarked);
    if (m) {
      EXPECT_TRUE(m->incoming);
      EXPECT_EQ(m->assurance, tandrel::MessageAssurance::watch);
      EXPECT_NE(m->assurance_flags & tandrel::transport::kReasonSenderIsOwnAddress, 0U);
    }
  }
}

}  // namespace
