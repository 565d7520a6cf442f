// The FSQ decoder rack as the Channel page draws it from its view of the hub:
// one button a slot, one card a head of the chosen slot, each card worded
// from that head's figures. A small fake view stands in for the hub, so each
// head's state is set exactly.

#include <QLabel>
#include <QToolButton>

#include <gtest/gtest.h>

#include <vector>

#include "desktop/engine/views/channel_view.h"
#include "desktop/pages/channel/channel_page.h"
#include "desktop/pages/channel/channel_state.h"

namespace {

using namespace tandrel::desktop;
using tandrel::FsqMode;
using tandrel::ReceiveHead;

// Checks the wording of the decoder rack against a view whose answers are plain fields that the
// test fills in. The page keeps a pointer to the view and reads it again when the rack is rebuilt
// or refreshed, so the test changes a field first and then calls one of the two. The fsq flag
// drives several answers together: the primary kind, whether the hub runs, and whether there is a
// decoder plan. The view is declared before the page and so outlives it.
class FakeChannelView final : public ChannelView {
 public:
  HubSignals hub;
  bool fsq = true;
  FsqDecoderPlan plan;
  std::vector<FsqHeadFigures> figures;
  ChannelActivity activity;
  RadioConfig config;
  double squelch = -1.0;

  HubSignals& hubSignals() override { return hub; }
  int primaryKind() const override { return fsq ? 1 : 0; }
  bool running() const override { return fsq; }
  BearerPolicy runningPolicy() const override { return fsq_bearer_policy(); }
  std::chrono::steady_clock::time_point uiRefreshClock() const override { return {}; }
  void noteUiRefresh(const char*, std::int64_t) override {}
  bool fsqPrimaryRunning() const override { return fsq; }
  void setFsqMonitorSquelchDb(double db) override { squelch = db; }
  std::optional<FsqDecoderPlan> fsqDecoderPlan() const override {
    return fsq ? std::optional<FsqDecoderPlan>(plan) : std::nullopt;
  }
  std::vector<FsqHeadFigures> fsqHeadFigures() const override { return figures; }
  ChannelActivity channelActivity() const override { return activity; }
  const RadioConfig& runningConfig() const override { return config; }
  QString localEndpoint() const override { return QStringLiteral("ab1cd"); }
  // With no log store the page has no history to read, which leaves the rack as the part under
  // test.
  ChannelLog* channelLogStore() const override { return nullptr; }
  int channelRetentionHours() const override { return 24; }
  void clearChannelHistory(int) override {}
  void clearChannelBearerHistory(const QString&, int) override {}
  QString ax1200DiagnosticsSummary() const override { return {}; }
  QString ax1200DiagnosticsDetail() const override { return {}; }
  QString hx48DiagnosticsSummary() const override { return {}; }
  QString hx48DiagnosticsDetail() const override { return {}; }
  void setDiagnosticRecording(bool) override {}
  QString diagnosticBundleContents() const override { return {}; }
  QString saveDiagnosticBundleInBackground(const QString&) override { return {}; }
};

ReceiveHead head(std::int32_t slot, double hz) {
  ReceiveHead h;
  h.slot = slot;
  h.center_hz = hz;
  h.mode = FsqMode::fsq3;
  return h;
}

std::vector<QToolButton*> named(const QWidget& page, const char* name) {
  std::vector<QToolButton*> found;
  for (QToolButton* b : page.findChildren<QToolButton*>(QString::fromLatin1(name))) found.push_back(b);
  return found;
}

// Found by position among the card's labels: the second holds the state word and the third the
// detail line. A label added ahead of them in the card shifts both.
QString cardState(const QToolButton& card) { return card.findChildren<QLabel*>().at(1)->text(); }
QString cardDetail(const QToolButton& card) { return card.findChildren<QLabel*>().at(2)->text(); }

TEST(ChannelPageRack, EachSlotHasAButtonAndTheChosenSlotsHeadsACardWordedFromTheirFigures) {
  FakeChannelView view;
  view.plan.slots = {{0, 1500.0, true}, {1, 1800.0, false}};
  view.plan.heads = {head(0, 1500.0), head(1, 1800.0), head(0, 1500.0)};
  view.plan.headSlots = {0, 1, 0};
  // Figures belong to heads by position, and the first number picks the state word: figures[0] has
  // 2 and reads Candidate, figures[2] has 0 and reads Listening. Slot S1 therefore shows the first
  // and third entries.
  view.figures = {{2, "CQ", "hello", true, 12.0, 9.0}, {1, "", "", false, 0.0, 0.0}, {0, "", "", false, 0.0, 3.0}};
  // The transmitting slot is an index, so 0 means S1 is sending while the busy flag marks S2. The
  // two tooltips below check one state each.
  view.activity.busy = {false, true};
  view.activity.transmitting = 0;
  ChannelPage page(&view);
  page.rebuildDecoderRack();

  const std::vector<QToolButton*> slotButtons = named(page, "decoderSlotButton");
  ASSERT_EQ(slotButtons.size(), 2u);
  EXPECT_EQ(slotButtons[0]->text(), QStringLiteral("S1"));
  EXPECT_TRUE(slotButtons[0]->toolTip().contains(QStringLiteral("1500 Hz")));
  EXPECT_TRUE(slotButtons[0]->toolTip().contains(channel_state_word(channel_state(true, false, true))));
  EXPECT_TRUE(slotButtons[1]->toolTip().contains(channel_state_word(channel_state(true, true, false))));

  // Slot 1 holds heads 1 and 3: the first hears a candidate, the other listens.
  const std::vector<QToolButton*> cards = named(page, "decoderCard");
  // The plan has three heads, but the second sits on the other slot, so the slot chosen at the
  // start gets two cards.
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cardState(*cards[0]), QStringLiteral("Candidate"));
  EXPECT_EQ(cardDetail(*cards[0]), QStringLiteral("Provisional: CQ: hello"));
  EXPECT_TRUE(cards[0]->accessibleDescription().contains(decoder_card_metrics_text(12.0, false, true, 9.0)));
  EXPECT_EQ(cardState(*cards[1]), QStringLiteral("Listening"));
  EXPECT_EQ(cardDetail(*cards[1]), QStringLiteral("No active candidate"));
  EXPECT_TRUE(cards[1]->accessibleDescription().contains(decoder_card_metrics_text(std::nullopt, false, false, 3.0)));

  // The figures move on: the page words the head anew on its next refresh.
  view.figures[2] = {1, "", "", false, 0.0, 3.0};
  page.refreshDecoderRack();
  // The card pointers were found before the refresh, so the refresh has to reword the existing
  // cards in place; replacing them would leave these pointers dangling.
  EXPECT_EQ(cardState(*cards[1]), QStringLiteral("Carrier"));

  // Without an FSQ primary the rack says how to wake it.
  view.fsq = false;
  page.rebuildDecoderRack();
  // findChildren still lists a widget that is merely waiting for deleteLater, so the old cards
  // must be gone from the page, or no longer carry the name, by the time the rebuild returns.
  EXPECT_TRUE(named(page, "decoderCard").empty());
  EXPECT_TRUE(named(page, "decoderSlotButton").empty());
}

}  // namespace
