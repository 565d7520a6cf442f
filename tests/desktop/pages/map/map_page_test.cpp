// The Network page as its user sees it: a running station, its history and
// heard list, the graph, the table, Reset and the crawl's stops.

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QTableView>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QTextLayout>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include "core/services/zvk_file_events.h"
#include "core/station/service_session.h"
#include "desktop/pages/map/heard_us_proofs.h"
#include "desktop/pages/map/map_heard_table.h"
#include "desktop/pages/map/map_page.h"
#include "desktop/pages/map/network_graph_widget.h"
#include "desktop/widgets/plain_text.h"
#include "desktop/widgets/theme.h"
#include "tests/desktop/engine/engine_test_support.h"
#include "tests/desktop/pages/map/graph_label_support.h"
#include "tests/desktop/pages/map/map_support.h"
#include "tests/desktop/pages/settings/settings_page_support.h"
#include "tests/desktop/widgets/sheet_support.h"

namespace {

using namespace tandrel;
using namespace tandrel::desktop;
using keldrin::test::boxDistance;
using keldrin::test::curveCrosses;
using keldrin::test::curveDistance;
using keldrin::test::heardStation;
using keldrin::test::mapRow;

WallTime wallNow(std::chrono::minutes ago = std::chrono::minutes(0)) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) - ago;
}

ConversationMessage rowAt(std::string id, bool incoming, std::string source, std::string dest, std::string body,
                          WallTime at) {
  ConversationMessage m = mapRow(std::move(id), incoming, std::move(source), std::move(dest), std::move(body));
  m.timestamp = at;
  return m;
}

// A running FSQ station "k1own" on loopback sound.
struct MapHub {
  MapHub() { hub.start(keldrin::test::fsqConfig(QStringLiteral("K1OWN"))); }
  ~MapHub() { hub.stop(); }
  keldrin::test::SettingsScratch scratch;
  keldrin::test::LoopbackAudioPair pair;
  keldrin::test::SimulatedClock clock;
  std::shared_ptr<keldrin::test::FakePttController::State> line =
      std::make_shared<keldrin::test::FakePttController::State>();
  EngineController hub{keldrin::test::loopbackSeams(pair, 0, clock, line)};

  void hear(std::vector<HeardStation> heard) {
    MultiChannelSnapshot snapshot = hub.channelSnapshot();
    snapshot.heard = std::move(heard);
    hub.setFsqSnapshotForTest(std::move(snapshot));
  }
  void add(ConversationMessage m) { hub.upsertAxMessage({0, std::move(m)}, m.incoming); }
};

// About thirty stations: eight heard here (two of them hours ago), three
// neighbours' heard lists naming seven more each, and their reports of us.
void fillFixture(MapHub& h) {
  std::vector<HeardStation> heard;
  const char* const near[] = {"w1aw", "n2rly", "k3abc", "ve3xyz", "g4ham", "dl5qrp", "ja1old", "vk2old"};
  for (int i = 0; i < 8; ++i) {
    const auto ago = std::chrono::minutes(i >= 6 ? 200 + i : 2 + i);
    HeardStation s = heardStation(near[i], wallNow(ago), 18.0 - 3 * i);
    if (i % 3 == 1) s.last_bearer = transport::LinkTransportKind::ax25;
    heard.push_back(s);
  }
  h.hear(heard);
  const char* const neighbours[] = {"w1aw", "n2rly", "k3abc"};
  for (int n = 0; n < 3; ++n) {
    const std::string who = neighbours[n];
    ConversationMessage ask = rowAt("ask-" + who, false, "k1own", who, "$", wallNow(std::chrono::minutes(20)));
    ask.command = DirectedCommand::HeardList;
    h.add(ask);
    std::string body = "Heard:\n";
    for (int k = 0; k < 7; ++k) body += "R" + std::to_string(n) + "X" + std::string(1, char('A' + k)) + "," +
                                        std::to_string(3 + k) + " m ago," + std::to_string(20 - 4 * k) + "\n";
    body += "K1OWN,1 m ago," + std::to_string(9 - 4 * n) + "\n";
    h.add(rowAt("ans-" + who, true, who, "k1own", body, wallNow(std::chrono::minutes(19))));
  }
}

// The contrast ratio of two colours, from their relative luminance (1 to 21).
double mapColourContrast(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& c) {
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

template <typename W>
W* child(QWidget* page, const char* name) {
  return page->findChild<W*>(QString::fromLatin1(name));
}

// The status line at the foot of the page, and the line under the table.
QLabel* hintLine(QWidget* page, bool underTable) {
  for (QLabel* l : page->findChildren<QLabel*>(QStringLiteral("hintLabel")))
    if ((l->accessibleName() == QLatin1String("Stations heard earlier")) == underTable) return l;
  return nullptr;
}

TEST(MapPage, PageWithARealGraph) {
  MapHub h;
  fillFixture(h);
  MapPage page(&h.hub);
  page.resize(1400, 900);
  page.show();
  page.refresh();
  auto* graph = page.graphWidget();
  EXPECT_GE(graph->graphStations().size(), 30u);
  int firstHand = 0;
  int reported = 0;
  int aboutUs = 0;
  for (const NetworkEdge& e : graph->graphEdges()) {
    firstHand += e.first_hand;
    reported += !e.first_hand && !e.confirmed;
    aboutUs += e.heard == "k1own" && e.confirmed;
  }
  EXPECT_EQ(firstHand, 8);
  EXPECT_EQ(reported, 21);
  EXPECT_EQ(aboutUs, 3);
  auto* table = child<QTableView>(&page, "nearbyTable");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->model()->rowCount(), 6);  // two heard hours ago wait behind Recent
  QLabel* hint = hintLine(&page, true);
  EXPECT_TRUE(hint->isVisible());
  EXPECT_TRUE(hint->text().startsWith("2 more heard earlier")) << hint->text().toStdString();

  const QImage image = page.grab().toImage();
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 3)
    for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
  EXPECT_GT(colours.size(), 50u);
  const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR");
  if (!dir.isEmpty()) {
    EXPECT_TRUE(image.save(dir + "/network_map.png"));
  }

  // No signal label sits on a station's circle or on a mode label.
  const double fit = graph->layoutFit();
  int signalLabels = 0;
  for (const auto& label : graph->paintedLabels()) {
    if (label.edge < 0) continue;
    ++signalLabels;
    for (const QString& name : graph->graphStations()) {
      const std::optional<QPointF> c = graph->stationCenter(name);
      ASSERT_TRUE(c.has_value()) << name.toStdString();
      const double r = graph->nodeRadius(name == QLatin1String("k1own"), fit);
      const double dx = c->x() - std::clamp(c->x(), label.rect.left(), label.rect.right());
      const double dy = c->y() - std::clamp(c->y(), label.rect.top(), label.rect.bottom());
      EXPECT_GE(dx * dx + dy * dy, r * r) << label.text.toStdString() << " on " << name.toStdString();
    }
    for (const auto& mode : graph->paintedLabels()) {
      if (!mode.station.isEmpty()) {
        EXPECT_FALSE(label.rect.intersects(mode.rect))
            << label.text.toStdString() << " on the mode label of " << mode.station.toStdString();
      }
    }
  }
  EXPECT_GE(signalLabels, 25);

  // The legend breaks between its entries, never inside one.
  auto* legend = child<QLabel>(&page, "mapLegend");
  ASSERT_NE(legend, nullptr);
  QTextDocument laid;
  laid.setDefaultFont(legend->font());
  laid.setDocumentMargin(0);
  laid.setHtml(legend->text());
  laid.setTextWidth(legend->contentsRect().width());
  ASSERT_GT(laid.size().height(), 0);  // lays the text out
  const QString plain = laid.toRawText().replace(QChar(0xa0), u' ');
  const QTextLayout* lines = laid.firstBlock().layout();
  ASSERT_NE(lines, nullptr);
  EXPECT_GE(lines->lineCount(), 1);
  for (const char* entry : {"you", "station", "heard first-hand", "reported by another station", "signal", "hops",
                            "reported, not heard here", "history, not recent", "(hover for the full key)"}) {
    const QString words = QString::fromUtf8(entry);
    const qsizetype at = plain.indexOf(words);
    ASSERT_GE(at, 0) << entry;
    EXPECT_EQ(lines->lineForTextPosition(static_cast<int>(at)).lineNumber(),
              lines->lineForTextPosition(static_cast<int>(at + words.size() - 1)).lineNumber())
        << entry;
  }

  // The station dot stands out from the page behind the legend: unthemed
  // (light), and either theme's background.
  const qsizetype dot = plain.indexOf(QStringLiteral("\u25cf station"));
  ASSERT_GE(dot, 0);
  const QTextLine dotLine = lines->lineForTextPosition(static_cast<int>(dot));
  const QRect dotCell = QRectF(QPointF(dotLine.cursorToX(static_cast<int>(dot)), dotLine.y()),
                               QPointF(dotLine.cursorToX(static_cast<int>(dot) + 1), dotLine.y() + dotLine.height()))
                            .toRect();
  ASSERT_GT(dotCell.width(), 2);
  for (const QColor& ground : {legend->palette().color(legend->backgroundRole()),
                               QColor(themeColor(Theme::Light, QStringLiteral("bg"))),
                               QColor(themeColor(Theme::Dark, QStringLiteral("bg")))}) {
    QImage drawn(laid.size().toSize(), QImage::Format_RGB32);
    drawn.fill(ground);
    QPainter painter(&drawn);
    laid.drawContents(&painter);
    painter.end();
    double strongest = 0;
    for (int y = dotCell.top(); y <= dotCell.bottom(); ++y)
      for (int x = dotCell.left(); x <= dotCell.right(); ++x)
        if (drawn.rect().contains(x, y)) strongest = std::max(strongest, mapColourContrast(drawn.pixelColor(x, y), ground));
    EXPECT_GE(strongest, 3.0) << "station dot on " << ground.name().toStdString();
  }

  // All heard brings the older two back and remembers the choice.
  QTest::mouseClick(child<QPushButton>(&page, "heardFilterAllButton"), Qt::LeftButton);
  EXPECT_EQ(table->model()->rowCount(), 8);
  EXPECT_TRUE(page.showsAllHeard());
  EXPECT_EQ(h.scratch.stored("network/heard_filter").toString(), QString("all"));
  EXPECT_FALSE(hint->isVisible());
}

// The Link column: each station's newest stored figure, coloured on the
// unrounded value, grey when older than the recent window, and following
// the history as new receptions are filed.
// Five thousand stations heard: the heard list keeps its bound, and the
// note at the page's foot says so beside the count of what is not drawn.
// At the size the page has in the window's first size the stations table
// sits at its least width: every column stays in view and the Heard words
// ("1 min ago", "59 min ago") read whole; the station names give way first.
TEST(MapPage, TheStationsTableKeepsEveryColumnWholeAtItsLeastWidth) {
  MapHub h;
  std::vector<HeardStation> heard;
  int minutes = 0;
  for (const char* call : {"w1aw", "k1abc-10", "ve3xyz-7"}) {
    heard.push_back(heardStation(call, wallNow(std::chrono::minutes(minutes)), 45.0));
    minutes = minutes * 6 + 1 + 52 * (minutes > 0);  // 0, 1, 59
  }
  h.hear(heard);
  // Each station's own record names its waveform: the widest words the
  // waveform column holds.
  CapabilityRecord works;
  works.capabilities = 0x0001;
  works.counter = 3;
  works.works_on = CapabilityWaveform::ax1200;
  for (const char* call : {"w1aw", "k1abc-10", "ve3xyz-7"}) {
    h.hub.noteCapabilityRecordWith(call, CapabilityWaveform::fsq, works, CapabilityRecordSource::announcement,
                                   nullptr);
  }
  MapPage page(&h.hub);
  page.resize(1064, 540);
  page.show();
  page.refresh();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  auto* table = child<QTableView>(&page, "nearbyTable");
  ASSERT_NE(table, nullptr);
  const QHeaderView* header = table->horizontalHeader();
  EXPECT_LE(header->length(), header->width()) << "a column past the edge";
  ASSERT_EQ(table->model()->rowCount(), 3);
  const QFontMetrics metrics(table->font());
  for (int row = 0; row < 3; ++row) {
    // The column holds a waveform, and its heading says so, not a time.
    const QString waveform = table->model()->index(row, HeardStationsModel::LastRx).data().toString();
    EXPECT_EQ(waveform, QStringLiteral("works on AX1200"));
    EXPECT_LE(metrics.horizontalAdvance(waveform) + 6, header->sectionSize(HeardStationsModel::LastRx));
    for (const int column :
         {int(HeardStationsModel::Signal), int(HeardStationsModel::Link), int(HeardStationsModel::Heard)}) {
      const QString text = table->model()->index(row, column).data().toString();
      EXPECT_LE(metrics.horizontalAdvance(text) + 8, header->sectionSize(column)) << text.toStdString();
    }
  }
  EXPECT_EQ(table->model()->headerData(HeardStationsModel::LastRx, Qt::Horizontal).toString(),
            QStringLiteral("Waveform"));
  for (int c = 0; c < header->count(); ++c) {
    const QString heading = table->model()->headerData(c, Qt::Horizontal).toString();
    EXPECT_GE(header->sectionSize(c), header->fontMetrics().horizontalAdvance(heading) + 8) << heading.toStdString();
  }
  const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR");
  if (!dir.isEmpty()) {
    EXPECT_TRUE(page.grab().save(dir + "/network_stations_table_1064.png"));
  }
}

TEST(MapPage, FiveThousandHeardSaysTheHeardListsBound) {
  MapHub h;
  std::vector<HeardStation> heard;
  for (int i = 0; i < 5000; ++i) {
    heard.push_back(heardStation("k" + std::to_string(i), wallNow() - std::chrono::seconds(5000 - i), 9.0));
  }
  h.hear(std::move(heard));
  h.hub.reconcileHeardStations();
  ASSERT_EQ(h.hub.channelSnapshot().heard.size(), 512u);
  MapPage page(&h.hub);
  page.resize(1200, 800);
  page.show();
  page.refresh();
  const int omitted = page.graphWidget()->omittedStations();
  EXPECT_EQ(omitted, 1);  // the 512 kept and this station, one over what is drawn
  EXPECT_EQ(hintLine(&page, false)->text(),
            "The map names 1 more stations than it draws; it shows the 512 with the newest evidence. The heard list "
            "keeps at most 512 stations; stations heard beyond them are not on the map.");
  const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR");
  if (!dir.isEmpty()) {
    EXPECT_TRUE(page.grab().toImage().save(dir + "/network_map_5000_heard.png"));
  }
}

TEST(MapPage, LinkColumnShowsTheNewestStoredFigure) {
  MapHub h;
  h.scratch.store({{"station/active_min", 120}});
  struct Case {
    const char* call;
    std::optional<double> figure;
    int minutesAgo;
    const char* text;
    const char* background;
  };
  const Case cases[] = {
      {"w1aw", 80.0, 2, "80%", "#16794b"},    {"n2rly", 79.6, 3, "80%", "#9a6700"},
      {"k3abc", 50.0, 4, "50%", "#9a6700"},   {"ve3xyz", 49.9, 5, "50%", "#b42318"},
      {"g4ham", 95.0, 180, "95%", "#6b7280"},  // heard here lately, scored only long ago: stale
      {"dl5qrp", std::nullopt, 6, "—", nullptr},
  };
  std::vector<HeardStation> heard;
  int serial = 0;
  for (const Case& c : cases) {
    heard.push_back(heardStation(c.call, wallNow(std::chrono::minutes(1)), 9.0));
    ConversationMessage m = rowAt("rx-" + std::to_string(serial++), true, c.call, "k1own", "hello",
                                  wallNow(std::chrono::minutes(c.minutesAgo)));
    m.link_quality = c.figure;
    h.add(m);
    // An older, better figure that the newer one replaces.
    ConversationMessage older = rowAt("rx-" + std::to_string(serial++), true, c.call, "k1own", "earlier",
                                      wallNow(std::chrono::minutes(c.minutesAgo + 30)));
    older.link_quality = 99.0;
    if (c.figure) h.add(older);
  }
  // Carried traffic and another station's mail leave no figure of their own.
  ConversationMessage carried = rowAt("rx-carried", true, "dl5qrp", "w9far", "passing", wallNow());
  carried.role = MessageRole::carried;
  carried.link_quality = 12.0;
  h.add(carried);
  ConversationMessage theirs = rowAt("rx-theirs", true, "dl5qrp", "w9far", "not for us", wallNow());
  theirs.link_quality = 13.0;
  h.add(theirs);
  h.hear(heard);
  MapPage page(&h.hub);
  page.show();
  page.refresh();
  auto* table = child<QTableView>(&page, "nearbyTable");
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->model()->rowCount(), static_cast<int>(std::size(cases)));
  const auto link = [&](int row, int role) { return table->model()->index(row, 3).data(role); };
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(link(i, Qt::DisplayRole).toString(), QString::fromUtf8(c.text)) << c.call;
    const QString tip = link(i, Qt::ToolTipRole).toString();
    EXPECT_TRUE(tip.endsWith("\nStation reception history; this score is not restricted to the waveform in the Waveform column."))
        << tip.toStdString();
    if (!c.background) {
      EXPECT_FALSE(link(i, Qt::BackgroundRole).isValid()) << c.call;
      EXPECT_TRUE(tip.startsWith("No link quality yet — nothing from this station has been scored by this receiver."))
          << tip.toStdString();
      continue;
    }
    EXPECT_EQ(link(i, Qt::BackgroundRole).value<QBrush>().color(), QColor(c.background)) << c.call;
    EXPECT_EQ(link(i, Qt::ForegroundRole).value<QBrush>().color(), QColor("#ffffff")) << c.call;
    EXPECT_TRUE(tip.startsWith(QStringLiteral("Link quality %1 at the last reception from %2, ")
                                   .arg(QString::fromUtf8(c.text), QString::fromUtf8(c.call).toUpper())))
        << tip.toStdString();
    EXPECT_EQ(tip.contains("grey because that is longer ago than"), QString(c.background) == "#6b7280")
        << tip.toStdString();
  }
  // A new reception moves W1AW's figure: only the new row is read again.
  ConversationMessage worse = rowAt("rx-new", true, "w1aw", "k1own", "again", wallNow());
  worse.link_quality = 31.0;
  h.add(worse);
  page.refresh();
  EXPECT_EQ(link(0, Qt::DisplayRole).toString(), QString("31%"));
  EXPECT_EQ(link(0, Qt::BackgroundRole).value<QBrush>().color(), QColor("#b42318"));
  // Its row deleted, the figure before it comes back.
  ASSERT_TRUE(h.hub.deleteMessage("rx-new"));
  page.refresh();
  EXPECT_EQ(link(0, Qt::DisplayRole).toString(), QString("80%"));
}

// Beside the history, the map folds the capability answers this station
// received, its letters another station took or acknowledged, and its file
// transfers another station replied to; each once.
TEST(MapPage, FoldsCapabilityAnswersSentMailAndFileHistory) {
  MapHub h;
  MapPage page(&h.hub);
  page.show();
  page.refresh();
  const auto proofs = [&] {
    std::map<std::string, std::string> out;
    for (const NetworkEdge& e : page.networkMap().edges())
      if (e.heard == "k1own" && e.confirmed) out[e.hearer] = e.confirmed_by;
    return out;
  };
  EXPECT_TRUE(proofs().empty());

  CapabilityRecord record;
  record.capabilities = 0x0041;
  record.counter = 3;
  h.hub.noteCapabilityRecordWith("w1aw", CapabilityWaveform::hx48, record, CapabilityRecordSource::answer, nullptr);
  h.hub.noteCapabilityRecordWith("n0ann", CapabilityWaveform::hx48, record, CapabilityRecordSource::announcement,
                                 nullptr);  // heard, not an answer to us
  // An answer from a station this receiver never heard came back through a
  // relay: it heard the relay, not us.
  h.hub.noteCapabilityRecordWith("w9far", CapabilityWaveform::hx48, record, CapabilityRecordSource::answer, nullptr);
  h.hear({heardStation("w1aw", wallNow(), 9.0), heardStation("n0ann", wallNow(), 9.0)});

  MailStore* mail = h.hub.mailStoreForTest();
  ASSERT_NE(mail, nullptr);
  const auto letter = [&](const std::string& id, const char* via, const char* state) {
    MailMessage m;
    m.id = id;
    m.origin = QStringLiteral("k1own");
    m.final_recipient = QStringLiteral("w9far");
    m.via = QString::fromLatin1(via);
    m.custody_state = QString::fromLatin1(state);
    m.custody_changed_at = QDateTime::currentDateTimeUtc().addSecs(-60);
    m.body = QStringLiteral("letter");
    ASSERT_TRUE(mail->upsert(m));
  };
  letter("letter-taken", "n2rly", "transferred");
  letter("letter-waiting", "g4ham", "holding");  // not taken yet: proves nothing

  FileHistoryStore* files = h.hub.fileHistoryForTest();
  ASSERT_NE(files, nullptr);
  const auto file = [&](const std::string& id, const char* station, bool incoming) {
    FileHistoryRecord r;
    r.id = id;
    r.transport = QStringLiteral("zvk-fsq");
    r.incoming = incoming;
    r.station = QString::fromLatin1(station);
    r.filename = QStringLiteral("notes.txt");
    r.status = QStringLiteral("completed");
    r.completed_at = QDateTime::currentDateTimeUtc().addSecs(-30);
    ASSERT_TRUE(files->upsert(r));
  };
  file("file-sent", "k3abc", false);
  file("file-received", "ve3xyz", true);  // it sent to us: no proof it heard us
  // Any history change lets the page look again.
  h.add(rowAt("note", false, "k1own", "w1aw", "hello", wallNow()));
  page.refresh();
  const std::map<std::string, std::string> want = {
      {"w1aw", heard_us_wording(HeardUsEvidence::CapabilitiesAnswered)},
      {"n2rly", heard_us_wording(HeardUsEvidence::LetterAccepted)},
      {"k3abc", heard_us_wording(HeardUsEvidence::FileTransferReplied)},
  };
  EXPECT_EQ(proofs(), want);
  // Folded once: after a reset they do not come back.
  page.resetMap();
  h.add(rowAt("note-2", false, "k1own", "w1aw", "again", wallNow()));
  page.refresh();
  EXPECT_TRUE(proofs().empty());
}

// A file record filed with no change of the message history still reaches
// the map at the next refresh. (An AX1200 transfer's record: its history
// row comes from the AX.25 session's own events, so this one leaves none;
// FSQ's and HX48's records come with a row of their own.)
TEST(MapPage, FoldsAFileRecordThatCameWithoutAHistoryChange) {
  MapHub h;
  MapPage page(&h.hub);
  page.show();
  page.refresh();
  const std::uint64_t history = h.hub.currentHistoryRevision();
  const std::uint64_t files = h.hub.currentFileHistoryRevision();
  transport::ZvkFileTransferEvent sent;
  sent.type = transport::ZvkFileTransferEventType::outgoing_completed;
  sent.transfer_id = 7;
  sent.station = "K3ABC";
  sent.file_name = "notes.txt";
  sent.object_id = 7;
  h.hub.recordZvkFileEvent(sent, "ax1200", EngineController::FileEventSource{});
  ASSERT_EQ(h.hub.currentHistoryRevision(), history);
  EXPECT_GT(h.hub.currentFileHistoryRevision(), files);
  page.refresh();
  bool proved = false;
  for (const NetworkEdge& e : page.networkMap().edges())
    proved = proved || (e.hearer == "k3abc" && e.heard == "k1own" && e.confirmed &&
                        e.confirmed_by == heard_us_wording(HeardUsEvidence::FileTransferReplied));
  EXPECT_TRUE(proved);
}

// Last RX names where each station's operator is; the Station column marks
// a station that shares files and a row restored from the saved heard list.
TEST(MapPage, HeardRowsNameTheWaveformSharedFilesAndTheSavedList) {
  using transport::LinkTransportKind;
  keldrin::test::SettingsScratch scratch;
  keldrin::test::LoopbackAudioPair pair;
  keldrin::test::SimulatedClock clock;
  auto line = std::make_shared<keldrin::test::FakePttController::State>();
  const auto make = [&] {
    return std::make_unique<EngineController>(keldrin::test::loopbackSeams(pair, 0, clock, line));
  };
  const auto hearNow = [](EngineController& hub, const std::string& call, LinkTransportKind bearer) {
    HeardStation* entry = hub.heardEntryFor(call, wallNow());
    ASSERT_NE(entry, nullptr) << call;
    entry->last_heard = wallNow();
    entry->last_bearer = bearer;
  };
  {
    auto earlier = make();
    earlier->start(keldrin::test::fsqConfig(QStringLiteral("K1OWN")));
    hearNow(*earlier, "w7old", LinkTransportKind::fsq);
    earlier->reconcileHeardStations();
    earlier->stop();
  }
  auto hub = make();
  hub->start(keldrin::test::fsqConfig(QStringLiteral("K1OWN")));
  ASSERT_TRUE(hub->heardStationRemembered("w7old"));
  CapabilityRecord works;
  works.capabilities = 0x0001;
  works.counter = 3;
  works.works_on = CapabilityWaveform::hx48;
  hearNow(*hub, "w1aw", LinkTransportKind::fsq);
  hub->noteCapabilityRecordWith("w1aw", CapabilityWaveform::fsq, works, CapabilityRecordSource::announcement, nullptr);
  hearNow(*hub, "n2op", LinkTransportKind::ax25);
  ConversationMessage chat = rowAt("chat-n2op", true, "n2op", "k1own", "hello", wallNow());
  chat.transport_kind = LinkTransportKind::ax25;
  hub->upsertAxMessage({0, chat}, true);
  hearNow(*hub, "k3aut", LinkTransportKind::hx48);
  CapabilityRecord plain;
  plain.capabilities = 0x0001;
  plain.counter = 4;
  hub->noteCapabilityRecordWith("k3aut", CapabilityWaveform::hx48, plain, CapabilityRecordSource::announcement,
                                nullptr);
  hearNow(*hub, "m17st", LinkTransportKind::m17);
  hearNow(*hub, "g4shr", LinkTransportKind::hx48);
  ZvkCapabilityObserved sharing;
  sharing.station = "G4SHR";
  sharing.capability_word = 0x0201;  // shares files
  bool given = false;
  hub->fileHxServiceEvents(
      [&](ZvkServiceEvent& out) {
        if (given) return false;
        out = sharing;
        given = true;
        return true;
      },
      nullptr);
  hub->reconcileHeardStations();
  ASSERT_EQ(hub->sharedFilesEvidence(QStringLiteral("g4shr")).state, 1);

  MapPage page(hub.get());
  page.resize(1400, 900);
  page.show();
  page.refresh();
  auto* table = child<QTableView>(&page, "nearbyTable");
  ASSERT_NE(table, nullptr);
  QAbstractItemModel* model = table->model();
  const auto rowOf = [&](const char* call) {
    for (int r = 0; r < model->rowCount(); ++r)
      if (model->index(r, 0).data(Qt::UserRole).toString() == QLatin1String(call)) return r;
    return -1;
  };
  const auto cell = [&](const char* call, int column, int role) {
    return model->index(rowOf(call), column).data(role);
  };
  struct Case {
    const char* call;
    const char* lastRx;
    const char* sentence;  // the tip's line that says why, or none
  };
  const Case cases[] = {
      {"w1aw", "works on HX48", "\nWorks on HX48: its own capability record says so, as of "},
      {"n2op", "AX1200", "\nIts operator's last traffic came on AX1200, "},
      {"k3aut", "HX48 · automatic",
       "\nAutomatic: its presence, a capability line or an answer, sent by its software without its operator."},
      {"m17st", "Unknown", nullptr},
      {"w7old", "FSQ", nullptr},
  };
  for (const Case& c : cases) {
    ASSERT_GE(rowOf(c.call), 0) << c.call;
    EXPECT_EQ(cell(c.call, 1, Qt::DisplayRole).toString(), QString::fromUtf8(c.lastRx)) << c.call;
    const QString tip = cell(c.call, 1, Qt::ToolTipRole).toString();
    EXPECT_TRUE(tip.startsWith(QStringLiteral("Last heard by this receiver: %1\n").arg(QString(c.call).toUpper())))
        << tip.toStdString();
    if (c.sentence) {
      EXPECT_TRUE(tip.contains(QString::fromUtf8(c.sentence))) << tip.toStdString();
    }
  }
  // Its software's own record is the latest automatic traffic, told beside
  // the waveform it works on, and not twice for the automatic one.
  EXPECT_TRUE(cell("w1aw", 1, Qt::ToolTipRole).toString().contains("\nIts software last spoke by itself on FSQ, "))
      << cell("w1aw", 1, Qt::ToolTipRole).toString().toStdString();
  EXPECT_FALSE(cell("k3aut", 1, Qt::ToolTipRole).toString().contains("Its software last spoke by itself"));
  // The graph's badges read the same words.
  EXPECT_EQ(page.graphWidget()->stationModeLabel("w1aw"), QString("works on HX48"));

  EXPECT_EQ(cell("g4shr", 0, Qt::DisplayRole).toString(), QString("G4SHR · Shares files"));
  EXPECT_FALSE(cell("g4shr", 0, Qt::DecorationRole).value<QIcon>().isNull());
  EXPECT_EQ(cell("g4shr", 0, Qt::ToolTipRole).toString(), QString("Shares files"));
  EXPECT_EQ(cell("w1aw", 0, Qt::DisplayRole).toString(), QString("W1AW"));
  EXPECT_FALSE(cell("w1aw", 0, Qt::DecorationRole).isValid());
  EXPECT_FALSE(cell("w1aw", 0, Qt::ToolTipRole).isValid());

  EXPECT_EQ(cell("w7old", 0, Qt::ToolTipRole).toString(),
            QString("Not heard since the radio started — from the saved heard list."));
  EXPECT_TRUE(cell("w7old", 4, Qt::ToolTipRole).toString().endsWith("\nFrom the saved heard list (earlier session)."));
  EXPECT_FALSE(cell("w1aw", 4, Qt::ToolTipRole).toString().contains("saved heard list"));

  // A new record moves Last RX though the heard list stands still.
  CapabilityRecord moved = works;
  moved.counter = 5;
  moved.works_on = CapabilityWaveform::ax1200;
  hub->noteCapabilityRecordWith("n2op", CapabilityWaveform::ax1200, moved, CapabilityRecordSource::announcement,
                                nullptr);
  page.refresh();
  EXPECT_EQ(cell("n2op", 1, Qt::DisplayRole).toString(), QString("works on AX1200"));
  hub->stop();
}

// The refresh reads a row's marks again only when something they rest on
// moved: a new chat in the history moves Last RX, in the table and on the
// graph's badge, though the heard list stands still; a capability record
// (news the hub signals) moves it again; a refresh with nothing moved keeps it.
TEST(MapPage, RefreshFollowsWhatTheMarksRestOn) {
  using transport::LinkTransportKind;
  MapHub h;
  h.hear({heardStation("w1aw", wallNow(std::chrono::minutes(1)), 9.0), heardStation("n2rly", wallNow(), 7.0)});
  MapPage page(&h.hub);
  page.resize(1400, 900);
  page.show();
  page.refresh();
  auto* table = child<QTableView>(&page, "nearbyTable");
  ASSERT_NE(table, nullptr);
  const auto lastRx = [&] {
    for (int r = 0; r < table->model()->rowCount(); ++r)
      if (table->model()->index(r, 0).data(Qt::UserRole).toString() == QLatin1String("w1aw"))
        return table->model()->index(r, 1).data(Qt::DisplayRole).toString();
    return QString();
  };
  ASSERT_EQ(lastRx(), QString("FSQ"));
  ASSERT_EQ(page.graphWidget()->stationModeLabel("w1aw"), QString("FSQ"));
  page.refresh();
  EXPECT_EQ(lastRx(), QString("FSQ"));

  ConversationMessage chat = rowAt("chat-w1aw", true, "w1aw", "k1own", "hello over packet", wallNow());
  chat.transport_kind = LinkTransportKind::ax25;
  h.add(chat);
  page.refresh();
  EXPECT_EQ(lastRx(), QString("AX1200"));
  EXPECT_EQ(page.graphWidget()->stationModeLabel("w1aw"), QString("AX1200"));
  EXPECT_TRUE(page.graphWidget()->stationModeTooltip("w1aw").contains("Its operator's last traffic came on AX1200"))
      << page.graphWidget()->stationModeTooltip("w1aw").toStdString();

  // A new row is read for the station it names, in any case of its name;
  // the other station keeps what it had.
  const auto lastRxOf = [&](const char* call) {
    for (int r = 0; r < table->model()->rowCount(); ++r)
      if (table->model()->index(r, 0).data(Qt::UserRole).toString() == QLatin1String(call))
        return table->model()->index(r, 1).data(Qt::DisplayRole).toString();
    return QString();
  };
  ASSERT_EQ(lastRxOf("n2rly"), QString("FSQ"));
  ConversationMessage other = rowAt("chat-n2rly", true, "N2RLY", "k1own", "hello too", wallNow());
  other.transport_kind = LinkTransportKind::ax25;
  h.add(other);
  page.refresh();
  EXPECT_EQ(lastRxOf("n2rly"), QString("AX1200"));
  EXPECT_EQ(lastRx(), QString("AX1200"));
  // A removed row no longer names its station: every station is read again.
  ASSERT_TRUE(h.hub.deleteMessage("chat-w1aw"));
  page.refresh();
  EXPECT_EQ(lastRx(), QString("FSQ"));
  EXPECT_EQ(lastRxOf("n2rly"), QString("AX1200"));
  chat.id = "chat-w1aw-again";
  h.add(chat);
  page.refresh();
  EXPECT_EQ(lastRx(), QString("AX1200"));

  CapabilityRecord works;
  works.capabilities = 0x0001;
  works.counter = 3;
  works.works_on = CapabilityWaveform::hx48;
  h.hub.noteCapabilityRecordWith("w1aw", CapabilityWaveform::fsq, works, CapabilityRecordSource::announcement,
                                 nullptr);
  page.refresh();
  EXPECT_EQ(lastRx(), QString("works on HX48"));
  EXPECT_EQ(page.graphWidget()->stationModeLabel("w1aw"), QString("works on HX48"));
  page.refresh();
  EXPECT_EQ(lastRx(), QString("works on HX48"));
}

// With the radio running, a refresh over an unmoved heard list and history
// hands the graph nothing and rebuilds no table; a station heard anew does both.
TEST(MapPage, UnmovedRefreshHandsTheGraphNothing) {
  MapHub h;
  h.hear({heardStation("w1aw", wallNow(std::chrono::minutes(1)), 9.0)});
  MapPage page(&h.hub);
  page.resize(1400, 900);
  page.show();
  page.setWorkProfilingEnabled(true);
  page.refresh();
  ASSERT_TRUE(page.graphWidget()->drawsStation("w1aw"));
  const auto runs = [&](NetworkWorkPhase phase) { return page.workProfile()[static_cast<std::size_t>(phase)].runs; };
  const auto graphRuns = runs(NetworkWorkPhase::GraphData);
  const auto tableRuns = runs(NetworkWorkPhase::HeardTable);
  page.refresh();
  page.refresh();
  EXPECT_EQ(runs(NetworkWorkPhase::GraphData), graphRuns);
  EXPECT_EQ(runs(NetworkWorkPhase::HeardTable), tableRuns);
  h.hear({heardStation("w1aw", wallNow(std::chrono::minutes(1)), 9.0), heardStation("n2rly", wallNow(), 4.0)});
  page.refresh();
  EXPECT_GT(runs(NetworkWorkPhase::GraphData), graphRuns);
  EXPECT_GT(runs(NetworkWorkPhase::HeardTable), tableRuns);
  EXPECT_TRUE(page.graphWidget()->drawsStation("n2rly"));
}

// A station both sharing files and restored from the saved list: the badge
// first, then the saved-list sentence.
TEST(MapPage, HeardRowOfASharingStationFromTheSavedList) {
  HeardStationsModel model;
  HeardRowMarks marks;
  marks.sharedFiles = QStringLiteral("Shares files · seen 10:42");
  marks.remembered = true;
  const WallTime now = wallNow();
  model.setRows({heardStation("g4shr", now)}, now, 120, {}, {marks});
  EXPECT_EQ(model.index(0, 0).data(Qt::DisplayRole).toString(), QString("G4SHR · Shares files · seen 10:42"));
  EXPECT_EQ(model.index(0, 0).data(Qt::ToolTipRole).toString(),
            QString("Shares files · seen 10:42\nNot heard since the radio started — from the saved heard list."));
}

TEST(MapPage, SelectionLinksTableAndGraph) {
  MapHub h;
  fillFixture(h);
  MapPage page(&h.hub);
  page.resize(1400, 900);
  page.show();
  page.refresh();
  auto* table = child<QTableView>(&page, "nearbyTable");
  auto* graph = page.graphWidget();
  const QRect row = table->visualRect(table->model()->index(1, 0));
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, row.center());
  EXPECT_EQ(graph->highlighted(), QString("n2rly"));
  // A graph click selects the row; the background clears both.
  const QPoint w1aw = graph->stationCenter("w1aw")->toPoint();
  QTest::mouseClick(graph, Qt::LeftButton, {}, w1aw);
  EXPECT_EQ(page.selectedStation(), QString("w1aw"));
  QTest::mouseClick(graph, Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_EQ(page.selectedStation(), QString());
  EXPECT_EQ(graph->highlighted(), QString());
  // A station the Recent filter hides keeps the graph's highlight, no row.
  page.selectStation("JA1OLD");
  EXPECT_EQ(page.selectedStation(), QString());
  EXPECT_EQ(graph->highlighted(), QString("ja1old"));
  QSignalSpy chat(&page, &MapPage::openChatRequested);
  const QPoint first = table->visualRect(table->model()->index(0, 0)).center();
  QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, first);
  QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, first);
  ASSERT_GE(chat.count(), 1);
  EXPECT_EQ(chat.back().at(0).toString(), QString("w1aw"));
}

TEST(MapPage, HeardMenuSendsAFileToTheStoredName) {
  MapHub h;
  fillFixture(h);
  MapPage page(&h.hub);
  page.show();
  page.refresh();
  QStringList entries;
  MapPage::setMenuHookForTest([&](QMenu& menu) -> QAction* {
    for (QAction* a : menu.actions()) entries << a->text();
    return menu.actions().value(2);
  });
  QSignalSpy files(&page, &MapPage::fileTransferRequested);
  auto* table = child<QTableView>(&page, "nearbyTable");
  const QPoint at = table->visualRect(table->model()->index(0, 2)).center();
  QContextMenuEvent event(QContextMenuEvent::Mouse, at, table->viewport()->mapToGlobal(at));
  QCoreApplication::sendEvent(table->viewport(), &event);
  MapPage::setMenuHookForTest(nullptr);
  EXPECT_EQ(entries, (QStringList{"Open chat", "Browse their files", "Send W1AW a file…"}));
  ASSERT_EQ(files.count(), 1);
  EXPECT_EQ(files.at(0).at(0).toString(), QString("w1aw"));
}

TEST(MapPage, ResetEmptiesTheGraphAndKeepsFoldedRowsOut) {
  MapHub h;
  fillFixture(h);
  MapPage page(&h.hub);
  page.show();
  page.refresh();
  ASSERT_GT(page.graphWidget()->graphEdges().size(), 20u);
  QTest::mouseClick(child<QPushButton>(&page, "mapResetButton"), Qt::LeftButton);
  EXPECT_EQ(page.graphWidget()->graphStations(), (std::vector<QString>{"k1own"}));
  EXPECT_EQ(hintLine(&page, false)->text(),
            QString("Map cleared — press “Map network” for a fresh sweep, or let overheard traffic redraw it."));
  h.hear({});
  page.refresh();
  // The heard lists were folded before the Reset and stay out.
  EXPECT_TRUE(page.graphWidget()->graphEdges().empty());
}

// Another profile's map starts afresh and the page says the map was
// cleared, as Reset does; that profile's relay activity is not cut off at
// the moment of the reload.
TEST(MapPage, AReloadForAnotherProfileClearsTheMapAndSaysSo) {
  MapHub h;
  fillFixture(h);
  ConversationMessage heard = rowAt("rq", true, "w1aw", "k1own", "W9FAR hello there", wallNow(std::chrono::minutes(3)));
  heard.role = MessageRole::carried;
  h.add(heard);
  MapPage page(&h.hub);
  page.show();
  page.refresh();
  QLabel* status = hintLine(&page, false);
  ASSERT_EQ(status->text(), MapPage::firstVisitText());
  ASSERT_GT(page.graphWidget()->graphEdges().size(), 20u);
  h.hear({});
  page.reloadForProfile();
  EXPECT_EQ(status->text(),
            QString("Map cleared — press “Map network” for a fresh sweep, or let overheard traffic redraw it."));
  EXPECT_TRUE(page.graphWidget()->graphEdges().empty());
  EXPECT_EQ(child<QTableView>(&page, "relayActivityTable")->model()->rowCount(), 1);
}

// The 30-second step that re-ages the heard table does no table work while
// the page is hidden; shown again, the table is rebuilt once, from the list
// it last showed, without reading the engine.
TEST(MapPage, TheHeardAgeStepWaitsForTheHiddenPage) {
  MapHub h;
  h.hear({heardStation("w1aw", wallNow(std::chrono::minutes(2)), 12.0)});
  MapPage page(&h.hub);
  page.show();
  page.refresh();
  auto* table = child<QTableView>(&page, "nearbyTable");
  ASSERT_EQ(table->model()->rowCount(), 1);
  auto* ageTimer = child<QTimer>(&page, "heardAgeTimer");
  ASSERT_NE(ageTimer, nullptr);
  EXPECT_EQ(ageTimer->interval(), 30000);
  EXPECT_TRUE(ageTimer->isActive());
  page.hide();
  h.hear({heardStation("w1aw", wallNow(), 12.0), heardStation("n2rly", wallNow(), 9.0)});
  page.setWorkProfilingEnabled(true);
  const auto fire = [&] { ASSERT_TRUE(QMetaObject::invokeMethod(ageTimer, "timeout")); };
  fire();
  fire();
  EXPECT_EQ(page.workProfile()[1].runs, 0) << "no heard-table rebuild while hidden";
  page.show();
  EXPECT_EQ(page.workProfile()[1].runs, 1);
  EXPECT_EQ(page.workProfile()[0].runs, 0) << "no refresh";
  EXPECT_EQ(table->model()->rowCount(), 1) << "the list last shown, not the engine's";
  fire();
  EXPECT_EQ(page.workProfile()[1].runs, 2) << "shown, each step re-ages the table";
}

TEST(MapPage, LaterAnswersFoldAgainstEarlierRequests) {
  MapHub h;
  ConversationMessage ask = rowAt("ask", false, "k1own", "w1aw", "$", wallNow(std::chrono::minutes(5)));
  ask.command = DirectedCommand::HeardList;
  h.add(ask);
  MapPage page(&h.hub);
  page.show();
  page.refresh();
  EXPECT_TRUE(page.graphWidget()->graphEdges().empty());
  // Only the new row is folded now; the request it answers came passes ago.
  h.add(rowAt("answer", true, "w1aw", "k1own", "Heard:\nN3NEW,2 m ago,6\n", wallNow(std::chrono::minutes(1))));
  page.refresh();
  bool reported = false;
  for (const NetworkEdge& e : page.graphWidget()->graphEdges())
    reported = reported || (e.hearer == "w1aw" && e.heard == "n3new" && e.snr_db == 6.0);
  EXPECT_TRUE(reported);
}

TEST(MapPage, RelayActivityListsErrandsUntilReset) {
  MapHub h;
  ConversationMessage heard = rowAt("rq", true, "w1aw", "k1own", "W9FAR hello there", wallNow(std::chrono::minutes(3)));
  heard.role = MessageRole::carried;
  ConversationMessage passed = rowAt("fw", false, "k1own", "w9far", "hello there", wallNow(std::chrono::minutes(2)));
  passed.role = MessageRole::carried;
  passed.relayed_from = "w1aw";
  passed.delivery = DeliveryState::sent;
  h.add(heard);
  h.add(passed);
  MapPage page(&h.hub);
  page.show();
  page.refresh();
  auto* toggle = child<QToolButton>(&page, "relayActivityToggle");
  auto* table = child<QTableView>(&page, "relayActivityTable");
  EXPECT_FALSE(table->isVisible());
  QTest::mouseClick(toggle, Qt::LeftButton);
  EXPECT_TRUE(table->isVisible());
  ASSERT_EQ(table->model()->rowCount(), 1);
  const auto cell = [&](int column) { return table->model()->index(0, column).data().toString(); };
  EXPECT_EQ(cell(0), QString("W1AW"));
  EXPECT_EQ(cell(1), QString("W9FAR"));
  EXPECT_EQ(cell(2), QString("hello there"));
  EXPECT_NE(cell(3), QString("—"));
  EXPECT_NE(cell(4), QString("—"));
  EXPECT_EQ(cell(5), QString("passed on"));
  QTest::mouseClick(child<QPushButton>(&page, "mapResetButton"), Qt::LeftButton);
  EXPECT_EQ(table->model()->rowCount(), 0);
  EXPECT_TRUE(toggle->accessibleDescription().startsWith("Nothing relayed since the network was reset at "))
      << toggle->accessibleDescription().toStdString();
}

TEST(MapPage, HiddenPageDefersItsRefresh) {
  MapHub h;
  fillFixture(h);
  MapPage page(&h.hub);
  page.setWorkProfilingEnabled(true);
  page.noteSnapshot();  // hidden: folds while the radio runs, draws nothing
  EXPECT_EQ(page.workProfile()[0].runs, 0);
  EXPECT_EQ(page.workProfile()[1].runs, 0);
  EXPECT_GT(page.workProfile()[4].runs, 0);
  EXPECT_GT(page.networkMap().edges().size(), 20u);
  page.show();
  EXPECT_EQ(page.workProfile()[0].runs, 1);
  EXPECT_GT(page.graphWidget()->graphEdges().size(), 20u);
  EXPECT_EQ(std::string(networkWorkPhaseName(8)), "unknown");
  EXPECT_EQ(std::string(networkWorkPhaseName(7)), "graph-paint");
}

TEST(MapPage, CrawlStops) {
  struct Case {
    const char* name;
    bool radio;
    bool heard;
  };
  for (const Case c : {Case{"no radio", false, true}, Case{"no heard stations", true, false}}) {
    SCOPED_TRACE(c.name);
    keldrin::test::SettingsScratch scratch;
    keldrin::test::LoopbackAudioPair pair;
    keldrin::test::SimulatedClock clock;
    auto line = std::make_shared<keldrin::test::FakePttController::State>();
    EngineController hub{keldrin::test::loopbackSeams(pair, 0, clock, line)};
    if (c.radio) hub.start(keldrin::test::fsqConfig(QStringLiteral("K1OWN")));
    MapPage page(&hub);
    auto* button = child<QPushButton>(&page, "mapNetworkButton");
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(button->isChecked());
    EXPECT_FALSE(page.crawlRunning());
    const QString status = hintLine(&page, false)->text();
    EXPECT_EQ(status, c.radio ? QString("No stations heard yet — the map needs at least one neighbor. Leave the radio "
                                        "running a while, or say something on Allcall.")
                              : QString("Start the radio first (Radio page)."));
    if (c.radio) hub.stop();
  }
}

TEST(MapPage, CrawlTakesTheAnswerAndFinishes) {
  MapHub h;
  h.hear({heardStation("w1aw", wallNow(), 12.0)});
  MapPage page(&h.hub);
  page.show();
  QTest::mouseClick(child<QPushButton>(&page, "mapNetworkButton"), Qt::LeftButton);
  QLabel* status = hintLine(&page, false);
  const QDateTime start = QDateTime::currentDateTime();
  page.stepCrawlAt(start);
  ASSERT_TRUE(status->text().startsWith("Asking W1AW who they hear… (query 1)")) << status->text().toStdString();
  // W1AW's answer: two stations, one of them strong enough to follow.
  h.add(rowAt("w1aw-answer", true, "w1aw", "k1own", "Heard:\nN2FAR,2 m ago,9\nK3WEAK,3 m ago,1\n", wallNow()));
  page.refresh();
  EXPECT_EQ(status->text(), QString("Got 2 stations from the reply — 1 queries used."));
  page.stepCrawlAt(start.addSecs(2));
  EXPECT_TRUE(status->text().startsWith("Asking N2FAR who they hear… (query 2)")) << status->text().toStdString();
  page.stepCrawlAt(start.addSecs(50));  // no answer from the second hop
  page.stepCrawlAt(start.addSecs(51));
  EXPECT_FALSE(page.crawlRunning());
  EXPECT_TRUE(status->text().startsWith("Mapping finished. ")) << status->text().toStdString();
  // The station that never answered is named; the one that did is not.
  EXPECT_TRUE(status->text().endsWith(" links on the map. No answer from N2FAR. Press “Map network” again for a fresh "
                                      "sweep."))
      << status->text().toStdString();
  bool reported = false;
  for (const NetworkEdge& e : page.networkMap().edges())
    reported = reported || (e.hearer == "w1aw" && e.heard == "n2far" && e.snr_db == 9.0);
  EXPECT_TRUE(reported);
}

TEST(MapPage, CrawlWaitsFortyFiveSecondsThenTheOperatorStopsIt) {
  MapHub h;
  h.hear({heardStation("w1aw", wallNow(), 12.0), heardStation("n2rly", wallNow(), 8.0)});
  MapPage page(&h.hub);
  auto* button = child<QPushButton>(&page, "mapNetworkButton");
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(page.crawlRunning());
  EXPECT_TRUE(button->isChecked());
  EXPECT_EQ(button->text(), QString("Stop mapping"));
  QLabel* status = hintLine(&page, false);
  const QDateTime start = QDateTime::currentDateTime();
  page.stepCrawlAt(start);
  ASSERT_TRUE(status->text().startsWith("Asking W1AW who they hear")) << status->text().toStdString();
  page.stepCrawlAt(start.addSecs(45));
  EXPECT_TRUE(status->text().startsWith("Asking W1AW")) << status->text().toStdString();
  page.stepCrawlAt(start.addSecs(46));
  EXPECT_EQ(status->text(), QString("No reply from W1AW — moving on."));
  page.stepCrawlAt(start.addSecs(47));
  EXPECT_TRUE(status->text().startsWith("Asking N2RLY")) << status->text().toStdString();
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_FALSE(page.crawlRunning());
  EXPECT_FALSE(button->isChecked());
  EXPECT_TRUE(status->text().startsWith("Mapping stopped by you. ")) << status->text().toStdString();
  // W1AW's wait ran out; N2RLY's question was still open when the crawl stopped.
  EXPECT_TRUE(status->text().endsWith(" No answer from W1AW. Press “Map network” again for a fresh sweep."))
      << status->text().toStdString();
}

// Reset while a crawl runs ends the crawl without a word of its own: the
// button offers a new sweep, and no later step runs.
TEST(MapPage, ResetEndsARunningCrawl) {
  MapHub h;
  h.hear({heardStation("w1aw", wallNow(), 12.0)});
  MapPage page(&h.hub);
  page.show();
  auto* button = child<QPushButton>(&page, "mapNetworkButton");
  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(page.crawlRunning());
  QLabel* status = hintLine(&page, false);
  const QDateTime start = QDateTime::currentDateTime();
  page.stepCrawlAt(start);
  ASSERT_TRUE(status->text().startsWith("Asking W1AW who they hear")) << status->text().toStdString();
  QTest::mouseClick(child<QPushButton>(&page, "mapResetButton"), Qt::LeftButton);
  EXPECT_FALSE(page.crawlRunning());
  EXPECT_FALSE(button->isChecked());
  EXPECT_EQ(button->text(), QString("Map network"));
  const QString cleared("Map cleared — press “Map network” for a fresh sweep, or let overheard traffic redraw it.");
  EXPECT_EQ(status->text(), cleared);
  QTest::qWait(1300);  // past the crawl's step interval: its timer stopped too
  EXPECT_EQ(status->text(), cleared);
  // A click starts a fresh sweep.
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_TRUE(page.crawlRunning());
  EXPECT_TRUE(button->isChecked());
}

}  // namespace

// A small net with long callsigns, as two or three stations see it on the
// air: every circle holds its callsign whole and no circle overlaps
// another; no label (a link's figure or a station's "works on AX1200") lies
// across a link's line or a circle; each figure sits beside its own arc,
// nearer it than any other link; and "fit" enlarges a small net to the
// page. At the window's first size and a large one.
TEST(MapPage, ASmallNetWithLongCallsignsKeepsItsLabelsClear) {
  struct Scene {
    int stations;
    int w, h;
  };
  const Scene scenes[] = {{2, 1140, 660}, {3, 1140, 660}, {2, 1400, 900}, {3, 1400, 900}};
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(std::to_string(scene.stations) + " stations at " + std::to_string(scene.w));
    MapHub h;
    const char* const b = "dl/pa3dxl/p";
    std::vector<HeardStation> heard{heardStation(b, wallNow(std::chrono::minutes(1)), 45.0)};
    h.hear(heard);
    CapabilityRecord works;
    works.capabilities = 0x0001;
    works.counter = 3;
    works.works_on = CapabilityWaveform::ax1200;
    h.hub.noteCapabilityRecordWith(b, CapabilityWaveform::fsq, works, CapabilityRecordSource::announcement, nullptr);
    ConversationMessage ask = rowAt("ask-b", false, "k1own", b, "$", wallNow(std::chrono::minutes(4)));
    ask.command = DirectedCommand::HeardList;
    h.add(ask);
    std::string body = "Heard:\nK1OWN,1 m ago,40\n";
    if (scene.stations == 3) body += "VE3ABC-15,2 m ago,12\n";
    h.add(rowAt("ans-b", true, b, "k1own", body, wallNow(std::chrono::minutes(3))));
    MapPage page(&h.hub);
    page.resize(scene.w, scene.h);
    page.show();
    page.refresh();
    QCoreApplication::processEvents();
    auto* graph = page.graphWidget();
    QTest::mouseClick(child<QToolButton>(&page, "mapFitButton"), Qt::LeftButton);
    const QImage image = graph->grab().toImage();
    ASSERT_EQ(graph->graphStations().size(), std::size_t(scene.stations));

    const double fit = graph->layoutFit();
    struct Circle {
      QString name;
      QPointF centre;
      double r;
    };
    std::vector<Circle> circles;
    const QFont small = [&] {
      QFont f(graph->font().family());
      f.setPointSizeF(8);
      return f;
    }();
    const QFontMetricsF metrics(small);
    for (const QString& name : graph->graphStations()) {
      const std::optional<QPointF> at = graph->stationCenter(name);
      ASSERT_TRUE(at.has_value());
      const double r = graph->stationRadius(name, fit);
      circles.push_back({name, *at, r});
      // The callsign's line whole inside its circle: the corners of its
      // width by its capitals' height, a pixel clear of the rim.
      const double half = metrics.horizontalAdvance(visibleName(name.toUpper())) / 2;
      EXPECT_LE(std::hypot(half, metrics.ascent() / 2) + 1, r) << name.toStdString() << " wider than its circle";
    }
    double spread = 0;
    for (std::size_t i = 0; i < circles.size(); ++i) {
      for (std::size_t j = i + 1; j < circles.size(); ++j) {
        const double d = std::hypot(circles[i].centre.x() - circles[j].centre.x(),
                                    circles[i].centre.y() - circles[j].centre.y());
        spread = std::max(spread, d);
        EXPECT_GE(d, circles[i].r + circles[j].r + 8)
            << circles[i].name.toStdString() << " and " << circles[j].name.toStdString() << " overlap";
      }
    }
    // "fit" spreads a small net over the page, not a 180 px cluster.
    EXPECT_GE(spread, 0.4 * std::min(graph->width(), graph->height())) << "graph " << graph->width() << "x"
                                                                         << graph->height();
    const auto& labels = graph->paintedLabels();
    const auto& curves = graph->paintedCurves();
    ASSERT_EQ(curves.size(), graph->graphEdges().size());
    // Each arrowhead stands outside the circle of the station that hears.
    for (std::size_t e = 0; e < curves.size(); ++e) {
      const QString hearer = QString::fromStdString(graph->graphEdges()[e].hearer);
      const QPointF d = curves[e].tip - *graph->stationCenter(hearer);
      EXPECT_GE(std::hypot(d.x(), d.y()), graph->stationRadius(hearer, fit) + 1)
          << "arrowhead under " << hearer.toStdString();
    }
    for (const auto& label : labels) {
      const std::string what = label.text.toStdString();
      for (const Circle& circle : circles)
        EXPECT_GE(boxDistance(label.rect, circle.centre), circle.r) << what << " on " << circle.name.toStdString();
      for (std::size_t e = 0; e < curves.size(); ++e) {
        const auto& k = curves[e];
        if (!k.drawn) continue;
        EXPECT_FALSE(curveCrosses(k.from, k.control, k.to, label.rect))
            << what << " across the link " << graph->graphEdges()[e].heard << " > " << graph->graphEdges()[e].hearer;
      }
      for (const auto& other : labels) {
        if (&other != &label) {
          EXPECT_FALSE(label.rect.intersects(other.rect)) << what << " on " << other.text.toStdString();
        }
      }
      if (label.edge < 0) continue;
      // Beside its own arc: nearer it than any other link, and close.
      const auto& own = curves[std::size_t(label.edge)];
      const double mine = curveDistance(own.from, own.control, own.to, label.rect);
      EXPECT_LE(mine, 8.0) << what << " far from its arc";
      for (std::size_t e = 0; e < curves.size(); ++e) {
        if (int(e) == label.edge || !curves[e].drawn) continue;
        EXPECT_LT(mine, curveDistance(curves[e].from, curves[e].control, curves[e].to, label.rect))
            << what << " nearer another link";
      }
    }
    const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR");
    if (!dir.isEmpty()) {
      EXPECT_TRUE(page.grab().save(
          dir + QStringLiteral("/network_small_net_%1_%2.png").arg(scene.stations).arg(scene.w)));
    }
  }
}

namespace {

// Six stations heard here, each hearing this one and the four nearest it
// round a ring, as their heard lists tell: the densest map the page's
// tests draw, 36 links.
void fillMesh(MapHub& h) {
  const char* const calls[] = {"w1aw", "n2rly", "k3abc", "ve3xyz", "g4aaa", "dl1bbb"};
  std::vector<HeardStation> heard;
  for (const char* s : calls) heard.push_back(heardStation(s, wallNow(std::chrono::minutes(1)), 40.0));
  h.hear(heard);
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    const std::string me = calls[i];
    ConversationMessage ask = rowAt("ask-" + me, false, "k1own", me, "$", wallNow(std::chrono::minutes(5)));
    ask.command = DirectedCommand::HeardList;
    h.add(ask);
    std::string body = "Heard:\nK1OWN,1 m ago,40\n";
    for (const std::size_t step : {1u, 2u, 4u, 5u}) {
      const std::size_t other = (i + step) % std::size(calls);
      body += QString::fromLatin1(calls[other]).toUpper().toStdString() + ",2 m ago," +
              std::to_string(11 + 3 * i + other) + "\n";
    }
    h.add(rowAt("ans-" + me, true, me, "k1own", body, wallNow(std::chrono::minutes(4))));
  }
}

}  // namespace

// The densest map on the page at the window's first size and a large one,
// in either look: no label is cut, overlaps another or lies on a circle,
// and each link's figure stands on its own arc or against it.
TEST(MapPage, ADenseMeshKeepsEveryLabelApartOnItsOwnArc) {
  struct Scene {
    Theme theme;
    QSize room;
    const char* png;
  };
  const Scene scenes[] = {{Theme::Dark, QSize(1064, 560), "network_mesh_1140x660_dark.png"},
                          {Theme::Light, QSize(1064, 560), "network_mesh_1140x660_light.png"},
                          {Theme::Dark, QSize(1324, 800), "network_mesh_1400x900_dark.png"},
                          {Theme::Light, QSize(1324, 800), "network_mesh_1400x900_light.png"}};
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.png);
    const keldrin::test::SheetOf look(scene.theme);
    MapHub h;
    fillMesh(h);
    MapPage page(&h.hub);
    page.resize(scene.room);
    page.show();
    page.refresh();
    QCoreApplication::processEvents();
    auto* graph = page.graphWidget();
    const QImage image = page.grab().toImage();
    ASSERT_EQ(graph->graphStations().size(), 7u);
    ASSERT_EQ(graph->graphEdges().size(), 36u);
    ASSERT_EQ(graph->paintedLabels().size(), 42u) << "a label for every link and station";
    EXPECT_EQ(keldrin::test::graphLabelFaults(*graph, true), "") << graph->width() << "x" << graph->height();
    const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR");
    if (!dir.isEmpty()) {
      EXPECT_TRUE(image.save(dir + QLatin1Char('/') + QLatin1String(scene.png)));
    }
  }
}
