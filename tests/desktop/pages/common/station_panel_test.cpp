// The station panel as its user sees it: one heard station's facts, the
// not-heard texts, the message count and "Open chat".

#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/radio/reception_evidence.h"
#include "desktop/pages/common/station_panel.h"
#include "desktop/profile/age_phrase.h"
#include "tests/desktop/pages/settings/settings_page_support.h"

namespace {

using namespace tandrel;
using namespace tandrel::desktop;

// Three tests drive a StationPanel against an EngineController filled by hand, with no radio
// running. Heard facts go in through a test snapshot and messages through the hub's own upserts;
// after a change the tests emit snapshotUpdated themselves and then read the panel's labels back
// as text. The helpers build that input and find a value by its label's accessible name, so the
// tests depend on those names and not on layout order. Message rows left from earlier steps stay
// in the hub, so expected counts build up through a test.
WallTime wallAt(const QDateTime& when) {
  return WallTime(std::chrono::nanoseconds(when.toMSecsSinceEpoch() * 1000000));
}

// Returns the text of the first label whose accessible name equals the row name. The "(no row)"
// fallback keeps a missing label distinct from one that is merely empty, so a renamed row shows up
// plainly in the failure output.
QString valueOf(const StationPanel& panel, const QString& row) {
  for (QLabel* label : panel.findChildren<QLabel*>())
    if (label->accessibleName() == row) return label->text();
  return QStringLiteral("(no row)");
}

// Stamps the row a minute before the current clock and leaves direction and link quality at their
// defaults. Two calls may therefore differ in time, so a test that needs exact ties must set the
// timestamp itself.
ConversationMessage message(std::string id, std::optional<std::string> source, std::optional<std::string> dest) {
  ConversationMessage m;
  m.id = std::move(id);
  m.source = std::move(source);
  m.dest = std::move(dest);
  m.body = "hello";
  m.timestamp = wallAt(QDateTime::currentDateTime().addSecs(-60));
  return m;
}

TEST(StationPanel, PresenceAndWhenTexts) {
  keldrin::test::settingsApp();
  const QDateTime now = QDateTime::currentDateTime();
  // Every text below is computed from this one `now`, so the elapsed phrase cannot shift between
  // the expected and the actual string.
  const WallTime before = wallAt(now.addSecs(-300));
  EXPECT_EQ(stationPanelPresenceText(true, false, before, now), QStringLiteral("Heard recently \u2014 on the channel now."));
  EXPECT_EQ(stationPanelPresenceText(false, true, before, now),
            QStringLiteral("Not heard since the radio started \u2014 from the saved heard list."));
  EXPECT_EQ(stationPanelPresenceText(false, false, before, now), QStringLiteral("Heard this session, not currently active."));
  EXPECT_EQ(stationPanelPresenceText(true, true, before, now),
            QStringLiteral("Heard %1, before the radio restarted \u2014 from the saved heard list.")
                .arg(elapsedPhrase(now.addSecs(-300), now)));
  // A default-constructed time means no time is known and gives a bare dash, not a date at the
  // epoch.
  EXPECT_EQ(stationPanelWhenText(WallTime{}, now), QStringLiteral("\u2014"));
  EXPECT_EQ(stationPanelWhenText(before, now),
            QStringLiteral("%1  \u00b7  %2").arg(calendarStamp(now.addSecs(-300), now), elapsedPhrase(now.addSecs(-300), now)));
}

TEST(StationPanel, HeardStationFactsMessagesAndOpenChat) {
  // Declared first, so it is destroyed last: the hub and the panel that points to it are both gone
  // before the scratch settings are.
  keldrin::test::SettingsScratch scratch;
  EngineController hub;
  HeardStation heard;
  heard.call = "W2XYZ";
  heard.first_heard = WallTime{};
  heard.last_heard = wallAt(QDateTime::currentDateTime().addSecs(-120));
  // The two figures straddle the display limit: 40.1 must read "40+ dB", while exactly 40.0 stays
  // "40 dB".
  heard.last_snr_db = 40.1;
  heard.best_snr_db = 40.0;
  heard.last_bearer = transport::LinkTransportKind::fsq;
  heard.crc_valid = true;
  heard.recent = true;
  MultiChannelSnapshot snapshot = hub.channelSnapshot();
  snapshot.heard = {heard};
  hub.setFsqSnapshotForTest(snapshot);
  // m1 names the station at both ends yet counts once, m2 matches despite its upper-case call, and
  // m3 belongs to someone else, which gives the 2 expected below.
  hub.upsertAxMessage({0, message("m1", "w2xyz", "w2xyz")}, true);
  hub.upsertAxMessage({0, message("m2", "k1own", "W2XYZ")}, false);
  hub.upsertAxMessage({0, message("m3", "k1own", "n3qrp")}, false);

  StationPanel panel(&hub);
  QSignalSpy chat(&panel, &StationPanel::openChatRequested);
  // The padded upper-case call checks the normalising: the key is trimmed and lower-cased, while
  // the title and header show it in upper case.
  panel.showStation(QStringLiteral("  W2XYZ "));
  EXPECT_EQ(panel.station(), QStringLiteral("w2xyz"));
  EXPECT_EQ(panel.windowTitle(), QStringLiteral("Station W2XYZ"));
  EXPECT_EQ(panel.findChild<QLabel*>(QStringLiteral("peerHeader"))->text(), QStringLiteral("W2XYZ"));
  EXPECT_EQ(valueOf(panel, QStringLiteral("Last SNR")), QStringLiteral("40+ dB"));
  EXPECT_EQ(valueOf(panel, QStringLiteral("Best SNR")), QStringLiteral("40 dB"));
  EXPECT_EQ(valueOf(panel, QStringLiteral("First heard")), QStringLiteral("\u2014"));
  EXPECT_EQ(valueOf(panel, QStringLiteral("Callsign CRC")), QStringLiteral("verified"));
  EXPECT_EQ(valueOf(panel, QStringLiteral("Messages with you")), QStringLiteral("2"));
  auto* form = panel.findChild<QFormLayout*>();
  // The pointer is kept and used again after the refresh and the change of station, so the panel
  // has to hide and show this same label's row, not rebuild it.
  QLabel* crc = nullptr;
  for (QLabel* label : panel.findChildren<QLabel*>())
    if (label->accessibleName() == QStringLiteral("Callsign CRC")) crc = label;
  ASSERT_NE(crc, nullptr);
  EXPECT_TRUE(form->isRowVisible(crc));
  QPushButton* open = nullptr;
  for (QPushButton* b : panel.findChildren<QPushButton*>())
    if (b->text() == QStringLiteral("Open chat")) open = b;
  ASSERT_NE(open, nullptr);
  QTest::mouseClick(open, Qt::LeftButton);
  ASSERT_EQ(chat.count(), 1);
  EXPECT_EQ(chat.at(0).at(0).toString(), QStringLiteral("w2xyz"));

  // Last heard on AX1200: no checksum row.
  snapshot.heard[0].last_bearer = transport::LinkTransportKind::ax25;
  hub.setFsqSnapshotForTest(snapshot);
  // The row is checked straight after the emit with no event loop turn between, so the panel must
  // update within the signal call.
  Q_EMIT hub.snapshotUpdated();
  EXPECT_FALSE(form->isRowVisible(crc));

  // This station has neither a heard entry nor messages, so the count reads "none yet" instead of
  // a zero.
  panel.showStation(QStringLiteral("n9new"));
  EXPECT_EQ(valueOf(panel, QStringLiteral("Last heard")), QStringLiteral("\u2014"));
  EXPECT_EQ(valueOf(panel, QStringLiteral("Messages with you")), QStringLiteral("none yet"));
  bool presence = false;
  for (QLabel* label : panel.findChildren<QLabel*>())
    presence = presence || label->text() == QStringLiteral("Not heard yet this session \u2014 you can still call them.");
  EXPECT_TRUE(presence);
  EXPECT_FALSE(form->isRowVisible(crc));
}

// A refresh folds in the rows the history names as touched; what it shows
// is what one walk over the whole cache gives: the count, and the newest
// link figure (the later time; the greater id between equal times).
TEST(StationPanel, RefreshFoldsOnlyTheTouchedRows) {
  keldrin::test::SettingsScratch scratch;
  EngineController hub;
  // Times hang from a fixed second, not the clock, so two rows given the same `secondsAgo` tie
  // exactly and only their ids decide.
  const auto received = [](std::string id, int secondsAgo, double quality) {
    ConversationMessage m = message(std::move(id), "w2xyz", "k1own");
    m.incoming = true;
    m.link_quality = quality;
    m.timestamp = wallAt(QDateTime::fromSecsSinceEpoch(1'900'000'000 - secondsAgo));
    return m;
  };
  hub.upsertAxMessage({0, received("m1", 600, 41.0)}, true);
  hub.upsertAxMessage({0, message("m2", "k1own", "w2xyz")}, false);
  hub.upsertAxMessage({0, message("m3", "k1own", "n3qrp")}, false);
  StationPanel panel(&hub);
  panel.showStation(QStringLiteral("w2xyz"));
  // The test never calls show(), so showStation itself must have made the panel visible.
  ASSERT_TRUE(panel.isVisible());
  auto* badge = panel.findChild<QLabel*>();
  for (QLabel* label : panel.findChildren<QLabel*>())
    if (label->accessibleName() == QStringLiteral("Link quality")) badge = label;
  // Cuts the number out of the badge's rich text: from after the last "&nbsp;" before the first
  // percent sign. With that entity at 10 and the sign at 18, start is 10 + 6 = 16 and two
  // characters remain, such as "41".
  const auto shownPercent = [&]() -> QString {
    if (badge->isHidden()) return QStringLiteral("hidden");
    const QString text = badge->text();
    const qsizetype end = text.indexOf(u'%');
    const qsizetype start = text.lastIndexOf(QStringLiteral("&nbsp;"), end) + 6;
    return text.mid(start, end - start);
  };
  // The reference value, worked out afresh from all the hub's messages. It gives "hidden" when the
  // station has no figure, matching what shownPercent returns for a hidden badge.
  const auto walkedPercent = [&]() -> QString {
    const auto all = newest_stored_link_figures(hub.messages(), hub.localEndpoint());
    const auto it = all.find("w2xyz");
    return it == all.end() ? QStringLiteral("hidden") : QString::number(it->second.percent, 'f', 0);
  };
  EXPECT_EQ(valueOf(panel, QStringLiteral("Messages with you")), QStringLiteral("2"));
  EXPECT_EQ(shownPercent(), QStringLiteral("41"));

  struct Step {
    const char* what;
    // Returns void because ASSERT_TRUE inside a lambda needs it; a failure there leaves only the
    // lambda, and the loop goes on.
    std::function<void()> change;
    const char* messages;
    const char* percent;
  };
  // The steps share one hub, so order matters. m4, m6 and m0 tie at 60 seconds: m6 wins with 77,
  // and once it is deleted the figure falls back to m4's 93, not m0's 55, since "m4" is the
  // greater id.
  const Step steps[] = {
      {"a newer reception", [&] { hub.upsertAxMessage({0, received("m4", 60, 93.0)}, true); }, "3", "93"},
      {"an older one leaves the newest", [&] { hub.upsertAxMessage({0, received("m5", 900, 12.0)}, true); }, "4", "93"},
      {"the same time, a greater id", [&] { hub.upsertAxMessage({0, received("m6", 60, 77.0)}, true); }, "5", "77"},
      {"the same time, a smaller id", [&] { hub.upsertAxMessage({0, received("m0", 60, 55.0)}, true); }, "6", "77"},
      {"another station's row", [&] { hub.upsertAxMessage({0, message("m7", "k1own", "n3qrp")}, false); }, "6", "77"},
      {"the newest deleted", [&] { ASSERT_TRUE(hub.deleteMessage("m6")); }, "5", "93"},
  };
  for (const Step& step : steps) {
    step.change();
    Q_EMIT hub.snapshotUpdated();
    EXPECT_EQ(valueOf(panel, QStringLiteral("Messages with you")), QString::fromLatin1(step.messages)) << step.what;
    EXPECT_EQ(shownPercent(), QString::fromLatin1(step.percent)) << step.what;
    EXPECT_EQ(shownPercent(), walkedPercent()) << step.what;
  }
  // The single walk is the one showStation made; all six refreshes, the deletion included, were
  // folded in without another.
  EXPECT_EQ(panel.historyFullWalks(), 1u);
  // Another station is one more walk; the minute tick's rebuild is none.
  panel.showStation(QStringLiteral("n3qrp"));
  // m3 and m7, the rows that left the first station's count alone.
  EXPECT_EQ(valueOf(panel, QStringLiteral("Messages with you")), QStringLiteral("2"));
  panel.repopulate();
  EXPECT_EQ(panel.historyFullWalks(), 2u);
}

}  // namespace
