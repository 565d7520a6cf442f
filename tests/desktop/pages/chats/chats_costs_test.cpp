// What a compose text costs on AX1200 and HX48, and the FSQ refusal of a
// text longer than one transmission.

#include <QLineEdit>

#include <gtest/gtest.h>

#include "core/hx48/hx48_envelope.h"
#include "desktop/rig/ptt_safety.h"
#include "desktop/widgets/prompt_hook.h"
#include "tests/desktop/pages/chats/chats_test_support.h"

namespace {

using keldrin::test::chatsChild;
using keldrin::test::ChatsHub;
using tandrel::FsqMode;
using tandrel::desktop::ChatsPage;
using tandrel::desktop::PromptAnswer;
using tandrel::desktop::PromptRequest;
using tandrel::desktop::RadioTechnology;
namespace hx = tandrel::transport::hx48;

TEST(ChatsCosts, Ax1200FragmentsAndAirtime) {
  struct Case {
    bool aprs;
    int bytes;
    const char* hint;
  };
  // The pairs sit on either side of a full packet: 185 bytes, or 118 with aprsCoexistence. For
  // 1500 bytes, eight packets carry 1480, so the last 20 need a ninth. Only that long text is
  // expected to name its airtime.
  const std::vector<Case> cases = {
      {false, 185, "185 bytes · 1 packet · Live"},
      {false, 186, "186 bytes · 2 packets · Live"},
      {false, 1500, "1500 bytes · 9 packets · Live · about 12 s on the air"},
      {true, 118, "118 bytes · 1 packet · Live"},
      {true, 119, "119 bytes · 2 packets · Live"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint);
    ChatsHub h;
    h.runOn(RadioTechnology::Ax1200, [&](tandrel::desktop::RadioConfig& config) { config.aprsCoexistence = c.aprs; });
    ChatsPage& page = h.makePage();
    page.openChat("q1aaa");
    // The letter x is one byte in UTF-8, so the number of characters is the number of bytes.
    chatsChild<QLineEdit>(page, "composeInput")->setText(QString(c.bytes, u'x'));
    EXPECT_EQ(page.ax1200ComposeCost(), QString::fromUtf8(c.hint));
    // Each cost is an empty string while another waveform runs, so at most one of the two hints
    // has anything to say.
    EXPECT_EQ(page.hx48ComposeCost(), "");
  }
  ChatsHub h;
  h.runOn(RadioTechnology::Fsq);
  ChatsPage& page = h.makePage();
  chatsChild<QLineEdit>(page, "composeInput")->setText("hello");
  EXPECT_EQ(page.ax1200ComposeCost(), "");
}

// With Verified chosen, a chat sent straight counts as Verified; one typed
// through a relay goes Live, as it is sent, and says so.
TEST(ChatsCosts, Ax1200RelayedChatCountsAsLive) {
  ChatsHub h;
  h.runOn(RadioTechnology::Ax1200, [](tandrel::desktop::RadioConfig& config) {
    config.axDeliveryMode = tandrel::transport::Ax25DeliveryMode::verified;
  });
  ChatsPage& page = h.makePage();
  page.openChat("q1aaa");
  auto* input = chatsChild<QLineEdit>(page, "composeInput");
  input->setText("hello there");
  EXPECT_EQ(page.ax1200ComposeCost(), "11 bytes · 1 packet · Verified");
  // The typed route counts towards the size: "K1ABC-7;Q1AAA " is 14 bytes and "hello there" 11,
  // which makes 25. No route is stored, so the typed prefix alone turns Verified into Live.
  input->setText("K1ABC-7;Q1AAA hello there");
  EXPECT_EQ(page.ax1200ComposeCost(), "25 bytes · 1 packet · Live");
}

TEST(ChatsCosts, Hx48PayloadLiveLimitAndBroadcasts) {
  ChatsHub h;
  h.runOn(RadioTechnology::Hx48, [](tandrel::desktop::RadioConfig& config) {
    config.hx48Profile = {tandrel::Hx48Mode::b2400, tandrel::Hx48Fec::F0};
  });
  ChatsPage& page = h.makePage();
  auto* box = chatsChild<QLineEdit>(page, "composeInput");
  // The names travel in each packet, so the room left for text depends on their length. The sizes
  // below are therefore worked out from the hub's own endpoint instead of being written as fixed
  // numbers.
  const std::string source = h.hub->localEndpoint().toStdString();
  const std::size_t live = hx::hx48_payload_capacity(hx::Hx48PacketType::chat, source, "q1aaa");
  // With a capacity of zero the texts below would be empty or a single letter and would prove
  // nothing.
  ASSERT_GT(live, 0u);
  page.openChat("q1aaa");
  box->setText(QString(static_cast<qsizetype>(3 * live), u'x'));
  // The 5 is the length of "q1aaa" and must change with it.
  const std::size_t overhead = hx::hx48_envelope_overhead(hx::Hx48PacketType::chat, source.size(), 5);
  // Three full packets, overhead and text, at 2400 bits or 300 bytes a second. If overhead and
  // text came to 1000 bytes a packet, that would be 3000 / 300 = 10 seconds, just enough for the
  // airtime to be shown.
  const double seconds = (3.0 * static_cast<double>(overhead) + 3.0 * static_cast<double>(live)) / 300.0;
  EXPECT_EQ(page.hx48ComposeCost(), QStringLiteral("%1 bytes · 3 packets · Live").arg(3 * live) +
                                        (seconds >= 10.0 ? QStringLiteral(" · about %1 s on the air").arg(seconds, 0, 'f', 0)
                                                         : QString()));
  // Three packets are the most a Live chat to a station may take; one byte more makes a fourth and
  // brings the warning.
  box->setText(QString(static_cast<qsizetype>(3 * live + 1), u'x'));
  EXPECT_EQ(page.hx48ComposeCost(), QStringLiteral("%1 bytes · 4 packets · Live · too long to send Live — shorten it "
                                                   "or switch to Verified")
                                        .arg(3 * live + 1));
  // A group counts its name as the destination, allcall none, and both stay Live.
  const std::size_t group = hx::hx48_payload_capacity(hx::Hx48PacketType::chat, source, "@ares");
  page.openChat("@ares");
  // One byte over the capacity worked out for "@ares" has to spill into a second packet, which it
  // would not do at this size if the group's name were left out of the count.
  box->setText(QString(static_cast<qsizetype>(group + 1), u'x'));
  EXPECT_EQ(page.hx48ComposeCost(), QStringLiteral("%1 bytes · 2 packets · Live").arg(group + 1));
  const std::size_t all = hx::hx48_payload_capacity(hx::Hx48PacketType::chat, source, "");
  page.openChat("allcall");
  box->setText(QString(static_cast<qsizetype>(all), u'x'));
  EXPECT_EQ(page.hx48ComposeCost(), QStringLiteral("%1 bytes · 1 packet · Live").arg(all));
}

// Each mode gets its own hub and its own search, because the longest text that fits depends on the
// mode and on the transmitter's lead and tail times.
TEST(ChatsCosts, FsqRefusesOneByteOverTheLongestTextThatFits) {
  for (int m = 0; m <= 10; ++m) {
    const auto mode = static_cast<FsqMode>(m);
    SCOPED_TRACE(m);
    ChatsHub h;
    h.runOn(RadioTechnology::Fsq, [mode](tandrel::desktop::RadioConfig& config) { config.fsqMode = mode; });
    const auto& config = h.hub->runningConfig();
    const std::chrono::milliseconds lead(config.pttLeadMs), tail(config.pttTailMs);
    // The longest run of letters that, ended by a two-byte character, still fits.
    auto text = [](int n) { return QString(n, u'a') + QStringLiteral("é"); };
    // A binary search in which lo is the longest length known to fit, taking 0 on trust until the
    // check after the loop. The middle is rounded up because with lo = 4 and hi = 5 rounding down
    // would give 4 again and the loop would never end.
    int lo = 0, hi = 1 << 16;
    while (lo < hi) {
      const int mid = (lo + hi + 1) / 2;
      if (tandrel::desktop::fsq_fits_one_transmission(mode, text(mid).toStdString(), lead, tail)) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    ASSERT_GT(lo, 0);
    std::vector<PromptRequest> told;
    // Answers the prompt with Ok, so that no dialog waits for a click, and keeps each request for
    // the checks below. It holds a reference to told, so it is removed before told goes out of
    // scope.
    tandrel::desktop::setPromptHook([&](const PromptRequest& r) {
      told.push_back(r);
      return PromptAnswer{QMessageBox::Ok, std::nullopt};
    });
    EXPECT_FALSE(tandrel::desktop::refuse_overlong_fsq_transmission(nullptr, h.hub.get(), text(lo)));
    EXPECT_TRUE(told.empty());
    // text(lo) ends in a character of two bytes, so a check that counted characters instead of
    // bytes would put the limit elsewhere. The extra letter adds exactly one byte.
    EXPECT_TRUE(tandrel::desktop::refuse_overlong_fsq_transmission(nullptr, h.hub.get(), text(lo) + u'a'));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].title, "Too long for one transmission");
    EXPECT_TRUE(told[0].text.contains("one transmission may last at most 120 seconds")) << told[0].text.toStdString();
    tandrel::desktop::setPromptHook(nullptr);
    h.runOn(RadioTechnology::Ax1200);
    // The same text passes on AX1200: the limit belongs to FSQ alone.
    EXPECT_FALSE(tandrel::desktop::refuse_overlong_fsq_transmission(nullptr, h.hub.get(), text(lo) + u'a'));
  }
}

}  // namespace
