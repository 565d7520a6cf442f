// Three stations on one simulated channel, A and C out of each other's range
// and B between them relaying on AX1200: A's Network page maps the network by
// asking B for its heard list and then C through B, and B's page lists the
// chat it passed on from A to C.

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>

#include "desktop/engine/words/message_footer.h"
#include "desktop/engine/words/service_traffic_label.h"
#include "desktop/pages/map/heard_us_proofs.h"
#include "desktop/pages/map/map_page.h"
#include "desktop/pages/map/network_graph_widget.h"
#include "tests/desktop/engine/engine_air_support.h"
#include "tests/desktop/pages/settings/settings_page_support.h"

namespace {

using tandrel::NetworkEdge;
using tandrel::desktop::EngineController;
using tandrel::desktop::MapPage;
using tandrel::desktop::RadioConfig;
using tandrel::desktop::RadioTechnology;

QLabel* mapOnAirStatus(MapPage& page) {
  for (QLabel* l : page.findChildren<QLabel*>(QStringLiteral("hintLabel")))
    if (l->accessibleName() != QLatin1String("Stations heard earlier")) return l;
  return nullptr;
}

// The application comes before the hubs.
struct MapOnAirApp {
  MapOnAirApp() { keldrin::test::settingsApp(); }
};

struct MapOnAir : MapOnAirApp, keldrin::test::StationsOnAir {
  explicit MapOnAir(RadioTechnology technology = RadioTechnology::Ax1200,
                    const std::function<void(std::size_t, RadioConfig&)>& adjust = {})
      : StationsOnAir(3) {
    air.set_hears(0, 2, false);
    air.set_hears(2, 0, false);
    const char* const calls[] = {"AB1CD", "K1ABC", "W1AW"};
    for (std::size_t i = 0; i < 3; ++i) {
      RadioConfig c = keldrin::test::airConfig(technology, QString::fromLatin1(calls[i]));
      c.relayForwardAx1200 = i == 1;
      if (adjust) adjust(i, c);
      start(i, c);
    }
  }

  // A simulated second at a time: each page takes the second's snapshot and
  // A's crawl takes its step, at the earlier of the wall clock and the
  // simulated time since the start, so neither a slow nor a fast machine
  // makes the 45 s wait for an answer run out early.
  bool runUntil(const std::function<bool()>& done, int seconds) {
    for (int s = 0; s < seconds; ++s) {
      pumpUntil([] { return false; }, 50);
      ++elapsed;
      for (MapPage* page : pages) page->refresh();
      if (crawling) crawling->stepCrawlAt(std::min(QDateTime::currentDateTime(), began.addSecs(elapsed)));
      if (done()) return true;
    }
    return false;
  }
  bool heard(std::size_t hub, const std::string& call) {
    for (const tandrel::HeardStation& h : this->hub(hub).channelSnapshot().heard)
      if (h.call == call) return true;
    return false;
  }
  std::string heardList(std::size_t i) {
    std::string out = "\nheard:";
    for (const tandrel::HeardStation& h : hub(i).channelSnapshot().heard)
      out += " " + h.call + "/" + (h.last_snr_db ? std::to_string(*h.last_snr_db) : std::string("-"));
    return out;
  }
  std::string rows(std::size_t i) {
    return keldrin::test::engineSqlite(histories[i], QStringLiteral("SELECT id, incoming, source, dest, command, "
                                                                   "relayed_from, delivery, body FROM messages"));
  }

  // Presses "Map network" on `page` and runs the crawl until it ends; every
  // status line it showed, in the order shown.
  std::vector<std::string> crawl(MapPage& page, int seconds) {
    QTest::mouseClick(page.findChild<QPushButton*>(QStringLiteral("mapNetworkButton")), Qt::LeftButton);
    crawling = &page;
    std::vector<std::string> said;
    const QLabel* status = mapOnAirStatus(page);
    const bool ended = runUntil(
        [&] {
          if (said.empty() || said.back() != status->text().toStdString()) said.push_back(status->text().toStdString());
          return !page.crawlRunning();
        },
        seconds);
    EXPECT_TRUE(ended) << status->text().toStdString();
    return said;
  }

  // Station i's map page, shown and refreshed each simulated second.
  std::unique_ptr<MapPage> shownPage(std::size_t i) {
    auto page = std::make_unique<MapPage>(&hub(i));
    page->resize(1200, 800);
    page->show();
    pages.push_back(page.get());
    return page;
  }

  std::vector<MapPage*> pages;
  MapPage* crawling = nullptr;
  QDateTime began = QDateTime::currentDateTime();
  int elapsed = 0;
};

const NetworkEdge* mapOnAirEdge(const MapPage& page, const std::string& hearer, const std::string& heard) {
  for (const NetworkEdge& e : page.graphWidget()->graphEdges())
    if (e.hearer == hearer && e.heard == heard) return &e;
  return nullptr;
}

TEST(MapPageOnAir, AMapOfThreeHubsAndTheRelaysErrand) {
  MapOnAir air;
  EngineController& a = air.hub(0);
  EngineController& b = air.hub(1);
  EngineController& c = air.hub(2);
  MapPage pageA(&a);
  MapPage pageB(&b);
  pageA.resize(1200, 800);
  pageB.resize(1200, 800);
  pageA.show();
  pageB.show();
  air.pages = {&pageA, &pageB};

  // A hears B, and B hears C: each says something to the other.
  ASSERT_EQ(b.sendMessage(QStringLiteral("AB1CD-7"), QStringLiteral("hello a"), false, std::nullopt, QString(),
                          std::nullopt),
            QString());
  ASSERT_TRUE(air.runUntil([&] { return air.heard(0, "k1abc-7"); }, 60)) << "A: " << air.rows(0) << air.heardList(0);
  ASSERT_EQ(c.sendMessage(QStringLiteral("K1ABC-7"), QStringLiteral("hello b"), false, std::nullopt, QString(),
                          std::nullopt),
            QString());
  ASSERT_TRUE(air.runUntil([&] { return air.heard(1, "w1aw-7"); }, 60))
      << "B: " << air.rows(1) << air.heardList(1) << "\nC: " << air.rows(2);
  EXPECT_FALSE(air.heard(0, "w1aw-7"));

  // "Map network" on A: B first, then C through B, then the crawl ends.
  auto* mapButton = pageA.findChild<QPushButton*>(QStringLiteral("mapNetworkButton"));
  ASSERT_NE(mapButton, nullptr);
  QTest::mouseClick(mapButton, Qt::LeftButton);
  ASSERT_TRUE(pageA.crawlRunning()) << mapOnAirStatus(pageA)->text().toStdString();
  air.crawling = &pageA;
  QLabel* status = mapOnAirStatus(pageA);
  std::set<std::string> said;
  const auto finished = [&] {
    said.insert(status->text().toStdString());
    return !pageA.crawlRunning();
  };
  ASSERT_TRUE(air.runUntil(finished, 240)) << status->text().toStdString() << "\nA: " << air.rows(0);
  const auto saidStarting = [&](const char* words) {
    return std::any_of(said.begin(), said.end(), [&](const std::string& s) { return s.rfind(words, 0) == 0; });
  };
  EXPECT_TRUE(saidStarting("Asking K1ABC-7 who they hear… (query 1)")) << air.heardList(0) << air.heardList(1);
  EXPECT_TRUE(saidStarting("Asking W1AW-7 who they hear… (query 2)"));
  // A, B and C; A hears B, and each of B and C reports the other, B A too.
  EXPECT_EQ(status->text(),
            QString("Mapping finished. 3 stations, 4 links on the map. Press “Map network” again for a fresh sweep."));
  EXPECT_EQ(pageA.networkMap().stations().size(), 3u);
  // The question to C went through B, and so did C's answer.
  const auto relayedBy = [&](const char* body, const char* dest) {
    return keldrin::test::engineSqlite(air.histories[1], QStringLiteral("SELECT count(*) > 0 FROM messages WHERE body = "
                                                                       "'%1' AND dest = '%2'")
                                                            .arg(QString::fromLatin1(body), QString::fromLatin1(dest)));
  };
  EXPECT_EQ(relayedBy("Relayed a station action for AB1CD-7", "w1aw-7"), "1") << air.rows(1);
  EXPECT_EQ(relayedBy("Relayed a station action for W1AW-7", "ab1cd-7"), "1") << air.rows(1);
  EXPECT_FALSE(mapButton->isChecked());
  EXPECT_EQ(mapButton->text(), QString("Map network"));

  // B first-hand, B's own report of A, B hearing C as a report.
  pageA.refresh();
  const NetworkEdge* hearsB = mapOnAirEdge(pageA, "ab1cd-7", "k1abc-7");
  ASSERT_NE(hearsB, nullptr);
  EXPECT_TRUE(hearsB->first_hand);
  const NetworkEdge* bHearsA = mapOnAirEdge(pageA, "k1abc-7", "ab1cd-7");
  ASSERT_NE(bHearsA, nullptr);
  EXPECT_FALSE(bHearsA->first_hand);
  EXPECT_TRUE(bHearsA->confirmed);
  const NetworkEdge* bHearsC = mapOnAirEdge(pageA, "k1abc-7", "w1aw-7");
  ASSERT_NE(bHearsC, nullptr);
  EXPECT_FALSE(bHearsC->first_hand);
  EXPECT_FALSE(bHearsC->confirmed);
  ASSERT_NE(mapOnAirEdge(pageA, "w1aw-7", "k1abc-7"), nullptr) << "C's own heard list";
  EXPECT_EQ(mapOnAirEdge(pageA, "ab1cd-7", "w1aw-7"), nullptr) << "A never hears C";
  auto* graph = pageA.graphWidget();
  for (const char* s : {"ab1cd-7", "k1abc-7", "w1aw-7"}) EXPECT_TRUE(graph->drawsStation(QString::fromLatin1(s))) << s;
  EXPECT_EQ(graph->stationEvidence(QStringLiteral("k1abc-7"), std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                                                  std::chrono::system_clock::now())),
            1);
  // The picture: A, B one hop out, C two.
  const QImage image = pageA.grab().toImage();
  const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR");
  if (!dir.isEmpty()) {
    EXPECT_TRUE(image.save(dir + "/network_map_on_air.png"));
  }
  // "fit" gives the view back to the stations.
  QTest::mouseClick(pageA.findChild<QToolButton*>(QStringLiteral("mapFitButton")), Qt::LeftButton);
  EXPECT_DOUBLE_EQ(graph->currentZoom(), 1.0);
  // The three stations fill the view: centred, and spread over more than
  // half its width or height, where they had sat in a small cluster round A;
  // at the page's room in the window at 1140x660 and 1400x900 too.
  struct Room {
    QSize size;
    const char* png;
  };
  const QSize was = pageA.size();
  for (const Room& room : {Room{was, nullptr}, Room{QSize(1064, 560), "network_map_1140x660.png"},
                           Room{QSize(1324, 800), "network_map_1400x900.png"}}) {
    SCOPED_TRACE(room.size.width());
    pageA.resize(room.size);
    QCoreApplication::processEvents();
    const QPointF own = *graph->stationCenter(QStringLiteral("ab1cd-7"));
    const auto distance = [&](const char* s) {
      const QPointF p = *graph->stationCenter(QString::fromLatin1(s)) - own;
      return std::hypot(p.x(), p.y());
    };
    EXPECT_GT(distance("w1aw-7"), distance("k1abc-7") * 1.5);
    QPointF low = own;
    QPointF high = own;
    for (const char* s : {"k1abc-7", "w1aw-7"}) {
      const QPointF c = *graph->stationCenter(QString::fromLatin1(s));
      low = QPointF(std::min(low.x(), c.x()), std::min(low.y(), c.y()));
      high = QPointF(std::max(high.x(), c.x()), std::max(high.y(), c.y()));
    }
    const QRectF spread(low, high);
    EXPECT_TRUE(spread.width() > graph->width() / 2.0 || spread.height() > graph->height() / 2.0)
        << spread.width() << "x" << spread.height() << " in " << graph->width() << "x" << graph->height();
    EXPECT_NEAR(spread.center().x(), graph->width() / 2.0, 2.0);
    EXPECT_NEAR(spread.center().y(), graph->height() / 2.0, 2.0);
    if (room.png && !dir.isEmpty()) {
      EXPECT_TRUE(pageA.grab().save(dir + QLatin1Char('/') + QLatin1String(room.png)));
    }
  }
  pageA.resize(was);
  QCoreApplication::processEvents();
  // A's first-hand link in blue and B's report of C in green, on screen.
  std::map<std::string, QColor> linkColours;
  for (const auto& label : graph->paintedLabels()) {
    if (label.edge < 0) continue;
    const NetworkEdge& e = graph->graphEdges()[static_cast<std::size_t>(label.edge)];
    linkColours[e.hearer + ">" + e.heard] = label.color;
  }
  EXPECT_EQ(linkColours["ab1cd-7>k1abc-7"], QColor("#4da3ff"));
  EXPECT_EQ(linkColours["k1abc-7>w1aw-7"], QColor("#3fb96f"));
  const QImage drawn = graph->grab().toImage();
  int green = 0;
  for (int y = 0; y < drawn.height(); ++y)
    for (int x = 0; x < drawn.width(); ++x) green += drawn.pixelColor(x, y) == QColor("#3fb96f");
  EXPECT_GT(green, 5) << "the reported link's arrowhead";

  // A chat from A to C through B: B's page lists it, heard and passed on.
  ASSERT_EQ(a.sendMessage(QStringLiteral("W1AW-7"), QStringLiteral("through the relay"), false, std::nullopt,
                          QStringLiteral("K1ABC-7"), std::nullopt),
            QString());
  auto* relayTable = pageB.findChild<QTableView*>(QStringLiteral("relayActivityTable"));
  ASSERT_NE(relayTable, nullptr);
  // B's list also names the link's control frames and A's questions it
  // passed on; the chat is one errand among them.
  const auto cell = [&](int row, int column) {
    return relayTable->model()->index(row, column).data().toString().toStdString();
  };
  const auto chatRows = [&] {
    std::vector<int> found;
    for (int r = 0; r < relayTable->model()->rowCount(); ++r)
      if (cell(r, 2) == "Relayed a message for AB1CD-7") found.push_back(r);
    return found;
  };
  const auto table = [&] {
    std::string out;
    for (int r = 0; r < relayTable->model()->rowCount(); ++r) {
      out += "\n";
      for (int c = 0; c < 6; ++c) out += cell(r, c) + " | ";
    }
    return out;
  };
  ASSERT_TRUE(air.runUntil([&] { return !chatRows().empty() && cell(chatRows()[0], 4) != "—"; }, 120))
      << "B: " << air.rows(1) << table();
  air.runUntil([] { return false; }, 10);  // C's receipt comes back the same way
  const std::vector<int> chat = chatRows();
  ASSERT_EQ(chat.size(), 1u) << table();
  EXPECT_EQ(cell(chat[0], 0), "AB1CD-7");
  EXPECT_EQ(cell(chat[0], 1), "W1AW-7");
  EXPECT_NE(cell(chat[0], 3), "—") << "heard" << table();
  EXPECT_NE(cell(chat[0], 4), "—") << "passed on" << table();
  EXPECT_EQ(cell(chat[0], 5), "passed on") << table();
  // Carrying C's answer proves B hears C but measures nothing: B's own
  // figure for C, from its heard list, stays on A's map, and so does B's
  // figure for A, though a proof without one came after it.
  pageA.refresh();
  for (const auto& [hearer, heard] : {std::pair{"k1abc-7", "w1aw-7"}, std::pair{"k1abc-7", "ab1cd-7"}}) {
    const NetworkEdge* link = mapOnAirEdge(pageA, hearer, heard);
    ASSERT_NE(link, nullptr) << hearer << " hears " << heard;
    EXPECT_TRUE(link->snr_db.has_value()) << hearer << " hears " << heard;
  }
  // At the size the page has in the window's first size: every label whole
  // inside the graph and clear of the others.
  pageA.resize(1064, 540);
  QCoreApplication::processEvents();
  const QImage small = pageA.grab().toImage();
  if (!dir.isEmpty()) {
    EXPECT_TRUE(small.save(dir + "/network_map_on_air_1064.png"));
  }
  const auto& painted = graph->paintedLabels();
  for (std::size_t i = 0; i < painted.size(); ++i) {
    if (painted[i].edge >= 0) {
      EXPECT_FALSE(painted[i].text.startsWith(QStringLiteral("--"))) << painted[i].text.toStdString();
    }
    EXPECT_TRUE(QRectF(graph->rect()).contains(painted[i].rect)) << painted[i].text.toStdString();
    for (std::size_t j = i + 1; j < painted.size(); ++j) {
      EXPECT_FALSE(painted[i].rect.intersects(painted[j].rect))
          << painted[i].text.toStdString() << " / " << painted[j].text.toStdString();
    }
  }
  pageA.resize(1200, 800);
  QTest::mouseClick(pageB.findChild<QToolButton*>(QStringLiteral("relayActivityToggle")), Qt::LeftButton);
  EXPECT_TRUE(relayTable->isVisible());
  EXPECT_TRUE(pageA.findChild<QTableView*>(QStringLiteral("relayActivityTable"))->model()->rowCount() == 0)
      << "A carried nothing for others";
}

// What A's own traffic proves about who heard it, on each waveform: B's
// receipt for A's mailbox message on FSQ, B's answer to A's signal report on
// AX1200 and HX48. Each draws a link from B to A (with B's reading where it
// measured one), and A's rows hold the proof; C, out of A's range, is never
// said to hear A.
TEST(MapPageOnAir, ReceiptsAndStationActionAnswersProveWhoHeardUs) {
  using tandrel::desktop::HeardUsEvidence;
  struct Case {
    const char* name;
    RadioTechnology technology;
    const char* a;
    const char* b;
    const char* c;
    tandrel::DirectedCommand command;
    const char* text;
    HeardUsEvidence evidence;
    bool reading;  // HX48 here measures no calibrated SNR
  };
  const Case cases[] = {
      {"fsq", RadioTechnology::Fsq, "ab1cd", "k1abc", "w1aw", tandrel::DirectedCommand::MailboxWrite,
       "field day is on", HeardUsEvidence::MailboxReceipt, false},
      {"ax1200", RadioTechnology::Ax1200, "ab1cd-7", "k1abc-7", "w1aw-7", tandrel::DirectedCommand::SignalReport, "",
       HeardUsEvidence::SignalReportAnswered, true},
      {"hx48", RadioTechnology::Hx48, "ab1cd", "k1abc", "w1aw", tandrel::DirectedCommand::SignalReport, "",
       HeardUsEvidence::SignalReportAnswered, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapOnAir air(c.technology, [](std::size_t, RadioConfig& config) { config.fsqMode = tandrel::FsqMode::fsq12; });
    EngineController& a = air.hub(0);
    const std::unique_ptr<MapPage> shown = air.shownPage(0);
    MapPage& pageA = *shown;
    tandrel::SendRequest request;
    request.destination = c.b;
    request.command = c.command;
    request.text = c.text;
    bool sent = false;
    QString error;
    a.sendStationAction(request, sent, error);
    ASSERT_TRUE(sent) << error.toStdString();
    const auto proofs = [&] {
      const tandrel::desktop::SlotMessageRows rows(a.messages());
      std::vector<tandrel::desktop::HeardUsProof> found = tandrel::desktop::heard_us_receipts(rows, c.a);
      for (const tandrel::SlotMessage& row : rows)
        if (auto p = tandrel::desktop::heard_us_proof(row.message, c.a)) found.push_back(*p);
      return found;
    };
    const auto proved = [&] {
      const auto all = proofs();
      const NetworkEdge* e = mapOnAirEdge(pageA, c.b, c.a);
      return e && e->confirmed && (!c.reading || e->snr_db.has_value()) &&
             std::any_of(all.begin(), all.end(), [&](const tandrel::desktop::HeardUsProof& p) {
               return p.station == c.b && p.evidence == c.evidence;
             });
    };
    if (!air.runUntil(proved, 120)) {
      ADD_FAILURE() << "A: " << air.rows(0) << "\nB: " << air.rows(1) << [&] {
      std::string seen;
      for (const auto& p : proofs()) seen += "\nproof " + p.station + " " + std::to_string(static_cast<int>(p.evidence));
      for (const NetworkEdge& e : pageA.graphWidget()->graphEdges())
        seen += "\nedge " + e.hearer + ">" + e.heard + " confirmed=" + std::to_string(e.confirmed) + " by " +
                e.confirmed_by;
      return seen;
      }();
      continue;
    }
    EXPECT_FALSE(mapOnAirEdge(pageA, c.b, c.a)->first_hand);
    EXPECT_EQ(mapOnAirEdge(pageA, c.c, c.a), nullptr);
    EXPECT_TRUE(pageA.graphWidget()->drawsStation(QString::fromLatin1(c.b)));
    if (c.technology == RadioTechnology::Ax1200) {
      const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR");
      if (!dir.isEmpty()) {
        EXPECT_TRUE(pageA.grab().save(dir + "/network_map_heard_us.png"));
      }
    }
  }
}

// B hears C, and A asks B whom it hears: B's answer carries the figure B's
// own list shows for C, bounded to the measurable range, and A's answer
// lines and map read that one figure ("40+" above the range, never a raw
// estimate or "no SNR").
TEST(MapPageOnAir, AHeardListAnswerCarriesTheFigureTheStationHas) {
  struct Case {
    const char* name;
    RadioTechnology technology;
    const char* a;
    const char* b;
    const char* c;
  };
  const Case cases[] = {
      {"hx48", RadioTechnology::Hx48, "ab1cd", "k1abc", "w1aw"},
      {"fsq", RadioTechnology::Fsq, "ab1cd", "k1abc", "w1aw"},
      {"ax1200", RadioTechnology::Ax1200, "ab1cd-7", "k1abc-7", "w1aw-7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapOnAir air(c.technology, [](std::size_t, RadioConfig& config) { config.fsqMode = tandrel::FsqMode::fsq12; });
    EngineController& a = air.hub(0);
    const std::unique_ptr<MapPage> shown = air.shownPage(0);
    MapPage& pageA = *shown;
    ASSERT_EQ(air.hub(2).sendMessage(QString::fromLatin1(c.b).toUpper(), QStringLiteral("hello b"), false,
                                     std::nullopt, QString(), std::nullopt),
              QString());
    ASSERT_TRUE(air.runUntil([&] { return air.heard(1, c.c); }, 120)) << air.heardList(1);
    {
      // B then files a later reception of C at another figure, a chat its
      // receive session did not measure: B's window shows that figure, so
      // the answer must say it and not the session's own reading.
      tandrel::SlotMessage later;
      later.message.id = "later-from-c";
      later.message.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
      later.message.source = c.c;
      later.message.dest = c.b;
      later.message.body = "later";
      later.message.incoming = true;
      later.message.snr = 23.0;
      later.message.transport_kind = c.technology == RadioTechnology::Fsq    ? tandrel::transport::LinkTransportKind::fsq
                                     : c.technology == RadioTechnology::Hx48 ? tandrel::transport::LinkTransportKind::hx48
                                                                             : tandrel::transport::LinkTransportKind::ax25;
      ASSERT_TRUE(air.hub(1).upsertAxMessage(later, true));
    }
    tandrel::SendRequest request;
    request.destination = c.b;
    request.command = tandrel::DirectedCommand::HeardList;
    bool sent = false;
    QString error;
    a.sendStationAction(request, sent, error);
    ASSERT_TRUE(sent) << error.toStdString();
    const auto answerLines = [&] {
      for (const auto& [id, row] : a.history()) {
        const QStringList lines = tandrel::desktop::heard_list_answer_lines(row.message);
        if (row.message.incoming && !lines.isEmpty()) return lines;
      }
      return QStringList();
    };
    ASSERT_TRUE(air.runUntil([&] { return !answerLines().isEmpty() && mapOnAirEdge(pageA, c.b, c.c); }, 180))
        << "A: " << air.rows(0) << "\nB: " << air.rows(1);
    const tandrel::HeardStation* heard = nullptr;
    for (const tandrel::HeardStation& h : air.hub(1).channelSnapshot().heard)
      if (h.call == c.c) heard = &h;
    ASSERT_NE(heard, nullptr);
    // FSQ and AX1200 measure every frame here; HX48 on this air may keep no
    // figure for C, and then its answer says so.
    // The answer says the figure B's window shows for C, the hub's one figure.
    const std::optional<tandrel::desktop::StationFigure> bShows = air.hub(1).stationFigure(c.c);
    const bool measured = bShows && (bShows->snr_db || bShows->snr_above_range);
    if (c.technology != RadioTechnology::Hx48) {
      EXPECT_TRUE(measured) << "B measured C";
    }
    const QString figure = tandrel::desktop::station_snr_value_text(bShows ? bShows->snr_db : std::nullopt,
                                                                    bShows && bShows->snr_above_range);
    const QString line = answerLines().filter(QString::fromLatin1(c.c).toUpper()).value(0);
    const QString said = measured ? " heard at " + figure + " dB" : QStringLiteral(" heard, no SNR");
    EXPECT_TRUE(line.startsWith(QString::fromLatin1(c.c).toUpper() + said))
        << line.toStdString() << " / B shows " << figure.toStdString();
    const NetworkEdge* edge = mapOnAirEdge(pageA, c.b, c.c);
    EXPECT_EQ(tandrel::desktop::station_snr_value_text(edge->snr_db, edge->snr_above_range), figure);
  }
}

// A crawl step the waveform cannot ask is skipped with the reason: on the
// APRS profile AX1200 asks no station actions.
TEST(MapPageOnAir, TheCrawlSaysWhomItCannotAsk) {
  MapOnAir air(RadioTechnology::Ax1200, [](std::size_t i, RadioConfig& config) { config.aprsCoexistence = i == 0; });
  MapPage pageA(&air.hub(0));
  pageA.resize(1200, 800);
  pageA.show();
  air.pages = {&pageA};
  ASSERT_EQ(air.hub(1).sendMessage(QStringLiteral("AB1CD-7"), QStringLiteral("hello a"), false, std::nullopt, QString(),
                                   std::nullopt),
            QString());
  ASSERT_TRUE(air.runUntil([&] { return air.heard(0, "k1abc-7"); }, 60)) << "A: " << air.rows(0) << air.heardList(0);
  QString reason;
  ASSERT_FALSE(air.hub(0).stationActionAvailable(QStringLiteral("k1abc-7"), tandrel::DirectedCommand::HeardList, &reason));
  const std::vector<std::string> said = air.crawl(pageA, 30);
  const std::string expected = "Cannot ask K1ABC-7 who they hear — " + reason.toStdString() + " Skipping.";
  EXPECT_EQ(std::count(said.begin(), said.end(), expected), 1) << [&] {
    std::string all;
    for (const std::string& line : said) all += line + "\n";
    return all;
  }();
  // Nothing was sent for it.
  EXPECT_EQ(keldrin::test::engineSqlite(air.histories[0],
                                        QStringLiteral("SELECT count(*) FROM messages WHERE incoming = 0 AND command = %1")
                                            .arg(static_cast<int>(tandrel::DirectedCommand::HeardList))),
            "0");
}

// On FSQ B's answer to A's heard-list question is dropped before the air
// (its automatic airtime is spent): A waits its 45 s, moves on, and the
// sweep's last words name B as the station that never answered, where they
// gave only the counts; B's row says why it did not answer.
TEST(MapPageOnAir, AnFsqSweepNamesTheStationThatNeverAnswered) {
  MapOnAir air(RadioTechnology::Fsq);
  EngineController& b = air.hub(1);
  MapPage pageA(&air.hub(0));
  pageA.resize(1140, 660);
  pageA.show();
  air.pages = {&pageA};
  ASSERT_EQ(b.sendMessage(QStringLiteral("AB1CD"), QStringLiteral("hello a"), false, std::nullopt, QString(),
                          std::nullopt),
            QString());
  ASSERT_TRUE(air.runUntil([&] { return air.heard(0, "k1abc"); }, 60)) << "A: " << air.rows(0) << air.heardList(0);
  const auto& budget = *b.automaticBudget();
  ASSERT_TRUE(b.automaticBudget()->try_charge(tandrel::transport::AutomaticTxClass::answer,
                                              budget.automatic_allowance, air.clock.now()));
  // Nothing will answer: the crawl's 45 s run on the simulated clock alone.
  air.began = QDateTime::currentDateTime().addSecs(-3600);
  const std::vector<std::string> said = air.crawl(pageA, 120);
  ASSERT_GE(said.size(), 3u);
  EXPECT_EQ(said[said.size() - 2], "No reply from K1ABC — moving on.");
  const std::string last = said.back();
  EXPECT_EQ(last.rfind("Mapping finished. ", 0), 0u) << last;
  EXPECT_NE(last.find(" links on the map. No answer from K1ABC. Press “Map network” again for a fresh sweep."),
            std::string::npos)
      << last;
  EXPECT_EQ(keldrin::test::engineSqlite(air.histories[1], QStringLiteral("SELECT delivery_detail FROM messages WHERE "
                                                                         "incoming = 0 AND delivery = 6")),
            "Not sent: the airtime this station allows itself for automatic traffic was used up.")
      << air.rows(1);
  const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR");
  for (const QSize size : {QSize(1140, 660), QSize(1400, 900)}) {
    pageA.resize(size);
    QCoreApplication::processEvents();
    if (!dir.isEmpty()) {
      EXPECT_TRUE(pageA.grab().save(QStringLiteral("%1/network_map_unanswered_%2.png").arg(dir).arg(size.width())));
    }
  }
}

}  // namespace
