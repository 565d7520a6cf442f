// A station's signal figure as the chats list, the chats header and the
// network map show it: one figure, of one reception, everywhere.

#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <set>

#include "core/fsq/fsq_engine.h"
#include "desktop/engine/words/message_footer.h"
#include "desktop/pages/map/map_page.h"
#include "desktop/pages/map/network_graph_widget.h"
#include "tests/desktop/pages/chats/chats_test_support.h"
#include "tests/support/qstring_print.h"

namespace {

using keldrin::test::ChatsHub;
using keldrin::test::headerLine;
using keldrin::test::chatsListRow;
using tandrel::desktop::ChatsPage;
using tandrel::desktop::RadioTechnology;

// What the windows say of one station: the list row's words, the header's
// figure (empty when it names none) and the map's label of this station's
// link to it (empty when there is no link).
struct StationShown {
  QString list;
  QString header;
  QString map;
};

StationShown shown(ChatsPage& page, tandrel::desktop::MapPage& map, const QString& key) {
  page.refresh();
  map.refresh();
  StationShown s;
  s.list = chatsListRow(page, key).signalText;
  page.openChat(key);
  const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("signal (\\S+ dB)")).match(headerLine(page));
  s.header = m.hasMatch() ? m.captured(1) : QString();
  for (const tandrel::NetworkEdge& e : map.graphWidget()->graphEdges())
    if (e.hearer == "ab1cd" && e.heard == key.toStdString()) s.map = tandrel::desktop::mapSignalLabel(e.snr_db, e.snr_above_range);
  return s;
}

std::string describe(const StationShown& s) {
  return ("list '" + s.list + "' header '" + s.header + "' map '" + s.map + "'").toStdString();
}

std::int64_t nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// The heard list's entry of W1AW: last heard `ms`, with that reading.
void hearW1aw(ChatsHub& h, std::int64_t ms, std::optional<double> snr, bool aboveRange = false,
              tandrel::transport::LinkTransportKind bearer = tandrel::transport::LinkTransportKind::fsq) {
  tandrel::MultiChannelSnapshot snapshot = h.hub->channelSnapshot();
  snapshot.heard.clear();
  tandrel::HeardStation station;
  station.call = "w1aw";
  station.display = "W1AW";
  station.first_heard = keldrin::test::chatsAt(nowMs() - 3600000);
  station.last_heard = keldrin::test::chatsAt(ms);
  station.last_snr_db = snr;
  station.last_snr_above_range = aboveRange;
  station.last_bearer = bearer;
  station.recent = true;
  snapshot.heard.push_back(station);
  h.hub->setFsqSnapshotForTest(snapshot);
}

}  // namespace

// W1AW is heard: by a chat measured at 12 dB after an older reading of the
// heard list's; by a presence the heard list read at 145 dB (beyond what
// can be measured, shown as its bound); across a mode change with nothing
// heard; by a relayed copy it put on the air for K1ABC (its figure is
// W1AW's, never K1ABC's). The list row, the header and the map's label say
// the same figure at every step, the one of the newest reception.
TEST(ChatsFigures, TheListTheHeaderAndTheMapShowOneFigureOfOneReception) {
  ChatsHub h;
  h.runOn(RadioTechnology::Fsq, [](tandrel::desktop::RadioConfig& config) { config.planMode = 1; });
  ChatsPage& page = h.makePage();
  page.resize(1140, 660);
  page.show();
  tandrel::desktop::MapPage map(h.hub.get());
  map.resize(1140, 660);
  const std::int64_t t0 = nowMs() - 120000;
  // The link tracker's own last reading of W1AW is another figure: the
  // link-quality tip says the station's one figure, not it.
  tandrel::LinkQualityTracker tracker;
  tracker.record("w1aw", tandrel::LinkReceptionEvidence{0, 31.0, std::nullopt}, h.hub->steadyNow());
  h.hub->engine()->restore_link_quality(tracker);
  const auto tipFigure = [&] {
    const auto live = tandrel::desktop::liveLinkFigure(h.hub.get(), "w1aw", keldrin::test::chatsAt(nowMs()), 120);
    if (!live) return QStringLiteral("no live figure");
    const QString tip = tandrel::desktop::linkQualityToolTip(*live, keldrin::test::chatsAt(nowMs()));
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("last reception Q (\\S+) dB")).match(tip);
    if (!m.hasMatch()) return tip;
    return (m.captured(1) == QLatin1String("40+") ? m.captured(1) : QString::number(std::lround(m.captured(1).toDouble()))) +
           QStringLiteral(" dB");
  };

  struct Step {
    const char* what;
    std::function<void()> hear;
    QString figure;  // in the list, the header and on the map
  };
  const std::vector<Step> steps = {
      {"a chat measured after the heard list's older reading",
       [&] {
         hearW1aw(h, t0, 30.0);
         tandrel::SlotMessage row = keldrin::test::chatRow("r1", t0 + 10000, "w1aw", "ab1cd", "first");
         row.message.snr = 12.0;
         row.slot = 2;
         row.message.mode = tandrel::FsqMode::fsq6;
         h.add(row);
       },
       QStringLiteral("12 dB")},
      {"a presence the heard list read beyond the range, with no row",
       [&] { hearW1aw(h, t0 + 20000, 145.0); },
       QStringLiteral("40+ dB")},
      {"a mode change, nothing heard",
       [&] {
         const tandrel::FsqMode other =
             h.hub->engine()->mode() == tandrel::FsqMode::fsq12 ? tandrel::FsqMode::fsq6 : tandrel::FsqMode::fsq12;
         h.hub->requestFsqMode(other);
         for (int i = 0; i < 3000 && (h.hub->pendingFsqMode() || h.hub->engine()->mode() != other); ++i) {
           h.clock.advance(std::chrono::milliseconds(20));
           h.pair.advance(std::chrono::milliseconds(20));
           h.hub->pump();
           QCoreApplication::processEvents();
         }
         ASSERT_EQ(h.hub->engine()->mode(), other);
       },
       QStringLiteral("40+ dB")},
      {"a relayed copy W1AW put on the air",
       [&] {
         tandrel::SlotMessage row = keldrin::test::relayedHx48Row("r2", nowMs() - (t0 + 30000), "w1aw", "k1abc", "via");
         row.message.snr = 7.0;
         h.add(row);
       },
       QStringLiteral("7 dB")},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.hear();
    const StationShown s = shown(page, map, QStringLiteral("w1aw"));
    EXPECT_EQ(s.list, step.figure) << describe(s);
    EXPECT_EQ(s.header, step.figure) << describe(s);
    EXPECT_EQ(s.map, step.figure) << describe(s);
    EXPECT_EQ(tipFigure().toStdString(), step.figure.toStdString());
    const std::optional<tandrel::desktop::StationFigure> figure = h.hub->stationFigure("w1aw");
    ASSERT_TRUE(figure);
    EXPECT_EQ(tandrel::desktop::station_snr_value_text(figure->snr_db, figure->snr_above_range) + QStringLiteral(" dB"),
              step.figure);
    // Nothing heard: a second look changes nothing.
    const StationShown again = shown(page, map, QStringLiteral("w1aw"));
    EXPECT_EQ(describe(again), describe(s));
  }
  // The first row's reception keeps the slot and mode it was heard on.
  ASSERT_TRUE(h.hub->historyRow("r1"));
  EXPECT_EQ(h.hub->historyRow("r1")->slot, 2u);

  // K1ABC reached this station only through W1AW: its row names the relay,
  // its header carries no figure, and the map has no link of ours to it.
  const StationShown origin = shown(page, map, QStringLiteral("k1abc"));
  EXPECT_EQ(origin.list, QStringLiteral("via W1AW")) << describe(origin);
  EXPECT_EQ(origin.header, QString()) << headerLine(page).toStdString();
  EXPECT_EQ(origin.map, QString()) << describe(origin);
  EXPECT_FALSE(h.hub->stationFigure("k1abc"));

  page.openChat(QStringLiteral("w1aw"));
  const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  for (const QSize size : {QSize(1140, 660), QSize(1400, 900)}) {
    page.resize(size);
    QCoreApplication::processEvents();
    page.refresh();
    EXPECT_TRUE(page.grab().save(QDir(dir).filePath(QStringLiteral("chats_station_figure_%1.png").arg(size.width()))));
  }
}

// On HX48 the mode advice under the compose line names the figure the
// header shows, as the heard list's reading and the newest row take turns
// being the newer reception; a station reached only through a relay gets
// no advice from the relay's signal.
TEST(ChatsFigures, TheModeAdviceSaysTheHeadersFigure) {
  ChatsHub h;
  h.runOn(RadioTechnology::Hx48);
  ChatsPage& page = h.makePage();
  page.resize(1140, 660);
  page.show();
  tandrel::desktop::MapPage map(h.hub.get());
  auto* advice = keldrin::test::chatsChild<QLabel>(page, "modeAdvice");
  const auto hx48 = tandrel::transport::LinkTransportKind::hx48;
  const std::int64_t t0 = nowMs() - 120000;
  struct Step {
    const char* what;
    std::function<void()> hear;
    QString figure;
  };
  const std::vector<Step> steps = {
      {"a chat measured after the heard list's older reading",
       [&] {
         hearW1aw(h, t0, 30.0, false, hx48);
         tandrel::SlotMessage row = keldrin::test::chatRow("r1", t0 + 10000, "w1aw", "ab1cd", "first");
         row.message.transport_kind = hx48;
         row.message.snr = 12.0;
         h.add(row);
       },
       QStringLiteral("12 dB")},
      {"a later hearing the heard list read beyond the range, with no row",
       [&] { hearW1aw(h, t0 + 20000, 145.0, false, hx48); },
       QStringLiteral("40+ dB")},
      {"a later hearing the heard list read at 5 dB",
       [&] { hearW1aw(h, t0 + 30000, 5.0, false, hx48); },
       QStringLiteral("5 dB")},
      {"a chat and the heard list's reading of one time, at two figures",
       [&] {
         hearW1aw(h, t0 + 40000, 25.0, false, hx48);
         tandrel::SlotMessage row = keldrin::test::chatRow("r3", t0 + 40000, "w1aw", "ab1cd", "second");
         row.message.transport_kind = hx48;
         row.message.snr = 9.0;
         h.add(row);
       },
       QStringLiteral("9 dB")},
  };
  const QRegularExpression said(QStringLiteral("^Signal from W1AW (?:about )?(\\S+ dB),"));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.hear();
    const StationShown s = shown(page, map, QStringLiteral("w1aw"));
    EXPECT_EQ(s.header, step.figure) << describe(s);
    ASSERT_TRUE(advice->isVisible());
    const QRegularExpressionMatch m = said.match(advice->text());
    ASSERT_TRUE(m.hasMatch()) << advice->text().toStdString();
    EXPECT_EQ(m.captured(1), s.header) << advice->text().toStdString();
  }
  const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  for (const QSize size : {QSize(1140, 660), QSize(1400, 900)}) {
    page.resize(size);
    QCoreApplication::processEvents();
    page.refresh();
    EXPECT_TRUE(page.grab().save(QDir(dir).filePath(QStringLiteral("chats_mode_advice_figure_%1.png").arg(size.width()))));
  }
  // K1ABC reached this station only through W1AW, whose signal the row measured.
  tandrel::SlotMessage relayed = keldrin::test::relayedHx48Row("r2", 5000, "w1aw", "k1abc", "via");
  relayed.message.snr = 20.0;
  h.add(relayed);
  page.refresh();
  page.openChat(QStringLiteral("k1abc"));
  EXPECT_FALSE(advice->isVisible()) << advice->text().toStdString();
}

// The heard list's reading of W1AW's newest reception is measured again
// with no new time (a late measurement): the list shows the new figure at
// once, and only W1AW's row is told it changed.
TEST(ChatsFigures, AFigureThatChangesWithoutANewTimeRedrawsItsRowAlone) {
  ChatsHub h;
  h.runOn(RadioTechnology::Fsq);
  ChatsPage& page = h.makePage();
  page.show();
  const std::int64_t t = nowMs() - 5000;
  h.add(keldrin::test::chatRow("r1", t - 60000, "k1abc", "ab1cd", "hello"));
  hearW1aw(h, t, 3.0);
  page.refresh();
  ASSERT_EQ(chatsListRow(page, QStringLiteral("w1aw")).signalText, QStringLiteral("3 dB"));
  auto* list = keldrin::test::chatsChild<QListWidget>(page, "conversationList");
  ASSERT_GE(list->count(), 3) << "allcall, k1abc and w1aw are listed";
  const int w1aw = static_cast<int>(keldrin::test::chatsListKeys(page).indexOf(QStringLiteral("w1aw")));
  std::set<int> told;
  const QMetaObject::Connection watch =
      QObject::connect(list->model(), &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex& to) {
        for (int r = from.row(); r <= to.row(); ++r) told.insert(r);
      });
  hearW1aw(h, t, 4.0);
  page.refresh();
  QObject::disconnect(watch);
  EXPECT_EQ(chatsListRow(page, QStringLiteral("w1aw")).signalText, QStringLiteral("4 dB"));
  EXPECT_EQ(told, std::set<int>{w1aw});
}

// While FSQ runs, only a station last heard on FSQ has a slot on its list
// row: a chat received on HX48, or an HX48 copy a relay carried, was heard
// on no slot. The index and a full walk agree on it.
TEST(ChatsFigures, OnlyAnFsqReceptionNamesASlot) {
  ChatsHub h;
  h.runOn(RadioTechnology::Fsq, [](tandrel::desktop::RadioConfig& config) { config.planMode = 1; });
  ChatsPage& page = h.makePage();
  page.show();
  const std::int64_t t = nowMs() - 60000;
  tandrel::SlotMessage fsq = keldrin::test::chatRow("f1", t, "q2bbb", "ab1cd", "on fsq");
  fsq.slot = 2;
  fsq.message.transport_kind = tandrel::transport::LinkTransportKind::fsq;
  fsq.message.mode = h.hub->engine()->mode();
  h.add(fsq);
  tandrel::SlotMessage hx48 = keldrin::test::chatRow("h1", t, "q1aaa", "ab1cd", "on hx48");
  hx48.message.transport_kind = tandrel::transport::LinkTransportKind::hx48;
  hx48.message.mode.reset();
  h.add(hx48);
  tandrel::SlotMessage relayed = keldrin::test::relayedHx48Row("h2", 30000, "w1aw", "k1abc", "carried");
  relayed.message.mode.reset();
  h.add(relayed);
  page.refresh();
  ASSERT_GE(h.hub->engine()->plan().size(), 3u);
  EXPECT_EQ(chatsListRow(page, QStringLiteral("q2bbb")).slotText, QStringLiteral("Slot 3"));
  EXPECT_EQ(chatsListRow(page, QStringLiteral("q1aaa")).slotText, QString());
  EXPECT_EQ(chatsListRow(page, QStringLiteral("k1abc")).slotText, QString());
  QString why;
  EXPECT_TRUE(page.testConversationDataMatches(&why)) << why.toStdString();
}
