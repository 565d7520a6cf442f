/*
 * Tests the line of small print under a chat bubble. A message row and a context go into the sent
 * or received function, which gives a list of fields, and join_meta turns that list into one
 * rich-text line. The fields have fixed places, so an unused one stays in the list as an empty
 * string until joining drops it. Further tests cover the signal figures, the decode margin and the
 * escaping of text that came from the air.
 */
#include "desktop/engine/words/message_footer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "desktop/engine/radio/reception_evidence.h"

namespace {

using namespace tandrel;
using namespace tandrel::desktop;

// An outgoing FSQ row with no relay, so that a test changes just the part it is about.
ConversationMessage sentRow(DeliveryState d) {
  ConversationMessage m;
  m.id = "s1";
  m.dest = "q2bbb";
  m.delivery = d;
  m.mode = FsqMode::fsq3;
  return m;
}

// The delivery word has place 3, after time, mode and slot. value() gives an empty string if the
// list is shorter, so a missing field fails the comparison and does not crash.
QString deliveryField(const QStringList& fields) { return fields.value(3); }

TEST(MessageFooter, DeliveryStepsOfEveryState) {
  struct Case {
    // Held as a number so that the table can also try 99, which is expected to read as Failed.
    std::uint32_t state;
    int step;
    const char* text;
    const char* colour;
  };
  const FooterContext c;
  const std::vector<Case> cases = {
      {0, 0, "Queued", "#e0a030"},   {1, 0, "Queued", "#e0a030"},    {2, 1, "Sending", "#e0a030"},
      {3, 1, "Sending", "#e0a030"},  {4, 2, "Sent", "#3fb950"},      {5, 4, "Failed", "#f85149"},
      {6, 5, "Cancelled", "#8b949e"}, {7, 1, "Sending", "#e0a030"},  {8, 3, "Delivered", "#3fb950"},
      {9, 1, "Sending", "#e0a030"},  {10, 4, "Failed", "#f85149"},   {99, 4, "Failed", "#f85149"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.state);
    const auto row = sentRow(static_cast<DeliveryState>(k.state));
    EXPECT_EQ(delivery_step(row.delivery), k.step);
    EXPECT_EQ(deliveryField(sent_footer_fields(row, c)), coloured(k.colour, k.text));
  }
}

TEST(MessageFooter, SentWordAndSendingDisplay) {
  auto row = sentRow(DeliveryState::sent);
  FooterContext c;
  c.time_text = "12:00";
  c.slot_count = 3;
  const auto fields = sent_footer_fields(row, c);
  EXPECT_EQ(fields.value(0), "12:00");
  EXPECT_EQ(fields.value(1), "<span style='color:#3aa0ff;font-weight:700'>FSQ-3</span>");
  EXPECT_EQ(fields.value(2), "slot 1");
  // When another modem transmits, this side knows just that the message was passed on, so the word
  // is weaker than "Sent".
  c.own_modem_transmits = false;
  EXPECT_EQ(deliveryField(sent_footer_fields(row, c)), coloured(c.good, "Handed to the radio"));
  c.own_modem_transmits = true;
  row.relay_via = "q1aaa";
  EXPECT_EQ(deliveryField(sent_footer_fields(row, c)), coloured(c.good, "Sent to relay"));
  // The flag turns a queued row into "Sending". Rows that are already sent or finished must ignore
  // it, which the loop below checks against a default context.
  c.shown_as_sending = true;
  EXPECT_EQ(deliveryField(sent_footer_fields(sentRow(DeliveryState::queued), c)), coloured(c.warn, "Sending"));
  for (auto d : {DeliveryState::sent, DeliveryState::delivered, DeliveryState::failed, DeliveryState::cancelled}) {
    FooterContext plain;
    EXPECT_EQ(deliveryField(sent_footer_fields(sentRow(d), c)), deliveryField(sent_footer_fields(sentRow(d), plain)));
  }
  // With a single slot there is nothing to tell apart, so the field is empty.
  c.slot_count = 1;
  EXPECT_EQ(sent_footer_fields(row, c).value(2), "");
  // A row that still carries an FSQ mode shows neither mode nor slot when it went by another
  // transport.
  auto hx = sentRow(DeliveryState::sent);
  hx.transport_kind = transport::LinkTransportKind::hx48;
  c.slot_count = 3;
  EXPECT_EQ(sent_footer_fields(hx, c).value(1), "");
  EXPECT_EQ(sent_footer_fields(hx, c).value(2), "");
  hx.mode.reset();
  hx.transport_kind = transport::LinkTransportKind::fsq;
  EXPECT_EQ(sent_footer_fields(hx, c).value(1), "");
}

TEST(MessageFooter, SnrTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The scale ends at 40: exactly 40 is shown as it is, 40.01 becomes "40+". A missing value or
  // NaN gives "--", unless the flag says the signal was above the scale. When there is both a
  // value and the flag, the two functions differ: 12 reads "12" in one and "40+" in the other.
  const std::vector<std::tuple<std::optional<double>, bool, const char*, const char*>> cases = {
      {40.0, false, "40", "40"},       {40.01, false, "40+", "40+"}, {40.2, false, "40+", "40+"},
      {std::nullopt, true, "40+", "40+"}, {std::nullopt, false, "--", "--"}, {-0.4, false, "0", "0"},
      {-3.6, false, "-4", "-4"},       {2.5, false, "3", "3"},       {nan, false, "--", "--"},
      {12.0, true, "12", "40+"},
  };
  for (const auto& [snr, above, text, station] : cases) {
    EXPECT_EQ(snr_value_text(snr, above), text);
    EXPECT_EQ(station_snr_value_text(snr, above), station);
  }
}

TEST(MessageFooter, SignedWholeDb) {
  // Halves round away from zero, and a small negative value must not come out as "-0".
  const std::vector<std::pair<double, const char*>> cases = {
      {-0.3, "+0"}, {0.0, "+0"}, {2.5, "+3"}, {-2.5, "-3"}, {5.9, "+6"}, {-10.49, "-10"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(signed_whole_db(value), text) << value;
}

TEST(MessageFooter, JoinMeta) {
  // The finished line may wrap just before a separator bar. Spaces inside a field therefore become
  // &nbsp;, and a word joiner, &#8288;, follows a hyphen, slash or bar. Tags and entities already
  // in the field are left as they are.
  const std::vector<std::pair<QStringList, QString>> cases = {
      {{}, ""},
      {{"", ""}, ""},
      {{"FSQ-3"}, "FSQ-&#8288;3"},
      {{"12:00", "", "a b"}, "12:00 <span style='color:#5a6672'>|</span>&#8288;&nbsp;&nbsp;a&nbsp;b"},
      {{"<span style='color:x'>two words</span>"}, "<span style='color:x'>two&nbsp;words</span>"},
      {{"a/b &nbsp;"}, "a/&#8288;b&nbsp;&nbsp;"},
  };
  for (const auto& [fields, line] : cases) EXPECT_EQ(join_meta(fields), line) << fields.join('|').toStdString();
}

TEST(MessageFooter, ReceivedRelayMarkShownOnce) {
  ConversationMessage m;
  m.incoming = true;
  m.source = "q2bbb";
  m.transport_kind = transport::LinkTransportKind::ax25;
  m.command = DirectedCommand::SignalReport;
  m.ax_via = "wide1";
  const auto fields = received_footer_fields(m, FooterContext{});
  // filter() returns the fields that contain the mark, so a size of 1 means no second field
  // repeats it.
  EXPECT_EQ(fields.filter("via WIDE1").size(), 1);
}

TEST(MessageFooter, DecodeMarginAndLowMargin) {
  ConversationMessage m;
  m.incoming = true;
  m.mode = FsqMode::fsq3;  // one lane, speed class 1: -15 dB
  m.snr = -9.0;
  // The margin is the measured value less the threshold: -9 - (-15) = 6.
  EXPECT_DOUBLE_EQ(*decode_margin_db(m), 6.0);
  EXPECT_EQ(low_margin_text(m), "");
  m.snr = -9.1;
  // The limit is tested before rounding: 5.9 is below 6 and gets the warning, though the text then
  // shows +6.
  EXPECT_EQ(low_margin_text(m), "low margin +6 dB");
  m.mode = FsqMode::fsq6w;  // two lanes, class 1
  // Two lanes raise the threshold by 10·log10(2), about 3 dB, to roughly -12 dB.
  EXPECT_NEAR(decode_threshold_db(FsqMode::fsq6w), -15.0 + 10.0 * std::log10(2.0), 1e-9);
  m.transport_kind = transport::LinkTransportKind::hx48;
  EXPECT_FALSE(decode_margin_db(m).has_value());
}

// Text from the air reaches rich-text footers only as text.
TEST(MessageFooter, AirTextIsEscapedInEveryRichField) {
  // A tag that loads an image, a link, text that already looks escaped, and a right-to-left
  // override character.
  const QStringList hostile = {"<img src=x>", "<a href='http://x'>y</a>", "&amp;", QString(QChar(0x202E)) + "abc"};
  for (const QString& text : hostile) {
    SCOPED_TRACE(text.toStdString());
    const QString escaped = text.toHtmlEscaped();
    auto sent = sentRow(DeliveryState::sent);
    sent.transport_kind = transport::LinkTransportKind::ax25;
    sent.ax_total_units = 3;
    sent.relay_via = text.toStdString();
    sent.relayed_from = text.toStdString();
    sent.delivery_detail = ("No answer from " + text).toStdString();
    FooterContext c;
    c.note = text;
    c.answer_status = text;
    c.ax_progress = text;
    const QString line = join_meta(sent_footer_fields(sent, c));
    // The footer has its own span tags, so the test looks for the foreign tags and not for any
    // "<".
    EXPECT_FALSE(line.contains("<img")) << line.toStdString();
    EXPECT_FALSE(line.contains("<a ")) << line.toStdString();
    auto received = sent;
    received.incoming = true;
    received.partial = true;
    received.source = text.toStdString();
    const QString in = join_meta(received_footer_fields(received, c));
    EXPECT_FALSE(in.contains("<img")) << in.toStdString();
    EXPECT_FALSE(in.contains("<a ")) << in.toStdString();
    if (text == "&amp;") {
      // An "&" in the source must be escaped too, or the reader would see "&" where "&amp;" was
      // sent.
      EXPECT_TRUE(line.contains("&amp;amp;"));
    }
  }
}

}  // namespace
