// The graph widget as a user drives it: layout, clicks, drags, the wheel, keys
// and what the paint puts on screen.

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "desktop/pages/map/network_graph_widget.h"
#include "tests/desktop/pages/map/graph_label_support.h"
#include "tests/desktop/pages/map/map_support.h"
#include "tests/desktop/pages/settings/settings_page_support.h"

namespace {

using namespace tandrel;
using namespace tandrel::desktop;
using keldrin::test::heardStation;

WallTime nowish(int minutesAgo = 0) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) -
         std::chrono::minutes(minutesAgo);
}

struct Graph {
  explicit Graph(int w = 400, int h = 300) { widget.resize(w, h); }
  bool app = (keldrin::test::settingsApp(), true);
  NetworkGraphWidget widget;
};

NetworkMap threeNeighbours() {
  NetworkMap map;
  for (const char* s : {"w1aw", "n2rly", "k3abc"}) map.add_own_observation("k1own", s, 10.0, nowish(), false);
  return map;
}

TEST(NetworkGraphLayout, RingsAroundTheOwnStation) {
  Graph g;
  g.widget.setData("K1OWN", threeNeighbours(), {});
  const auto& p = g.widget.layoutPositions();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p.at("k1own"), QPointF(0, 0));
  const QString names[] = {"w1aw", "n2rly", "k3abc"};
  for (int k = 0; k < 3; ++k) {
    const double angle = -std::numbers::pi / 2 + 0.65 + k * 2 * std::numbers::pi / 3;
    EXPECT_NEAR(p.at(names[k]).x(), 108 * std::cos(angle), 1e-9) << k;
    EXPECT_NEAR(p.at(names[k]).y(), 108 * std::sin(angle), 1e-9) << k;
  }
}

TEST(NetworkGraphLayout, FitHopsAndUnreachedStations) {
  Graph g;
  NetworkMap map;
  map.add_own_observation("k1own", "w1aw", 10.0, nowish(), false);
  map.add_reported_edge("n2far", "w1aw", 5.0, nowish(), std::nullopt, false);  // two hops, direction does not count
  map.add_reported_edge("x1", "x2", 5.0, nowish(), std::nullopt, false);      // unreached: ring 3
  g.widget.setData("k1own", map, {});
  const auto& p = g.widget.layoutPositions();
  EXPECT_NEAR(std::hypot(p.at("n2far").x(), p.at("n2far").y()), 216, 1e-9);
  EXPECT_NEAR(std::hypot(p.at("x1").x(), p.at("x1").y()), 324, 1e-9);
  NetworkMap two;
  two.add_own_observation("k1own", "w1aw", 10.0, nowish(), false);
  two.add_reported_edge("n2far", "w1aw", 5.0, nowish(), std::nullopt, false);
  g.widget.setData("k1own", two, {});
  // The chain spreads wider than high: its width, own station to n2far,
  // sets the fit, where the farthest station's distance against the
  // shorter side held it at 0.6.
  const double across = g.widget.layoutPositions().at("n2far").x();
  EXPECT_GT(across, 200.0);
  EXPECT_NEAR(g.widget.layoutFit(), (200.0 - 56) / (across / 2), 1e-9);
  g.widget.setData("k1own", NetworkMap(), {});
  EXPECT_EQ(g.widget.layoutPositions().size(), 1u);
  EXPECT_DOUBLE_EQ(g.widget.layoutFit(), 1.0);
  g.widget.setData("", NetworkMap(), {});
  EXPECT_TRUE(g.widget.layoutPositions().empty());
}

TEST(NetworkGraphLayout, SameDataLaysOutOnceAndAliasesFold) {
  Graph g;
  NetworkMap map = threeNeighbours();
  g.widget.setData("k1own", map, {});
  const int runs = g.widget.layoutRuns();
  g.widget.setData("k1own", map, {});
  EXPECT_EQ(g.widget.layoutRuns(), runs);
  map.add_own_observation("k1own", "w1aw", 11.0, nowish(), false);
  g.widget.setData("k1own", map, {});
  EXPECT_EQ(g.widget.layoutRuns(), runs + 1);

  NetworkMap aliased;
  aliased.add_own_observation("k1own-2", "w1aw", 9.0, nowish(5), false);
  aliased.add_own_observation("k1own", "w1aw", 12.0, nowish(1), false);
  aliased.add_own_observation("k1own", "k1own-2", 12.0, nowish(1), false);
  g.widget.setData("k1own", aliased, {" K1OWN-2 "});
  ASSERT_EQ(g.widget.graphEdges().size(), 1u);
  EXPECT_EQ(g.widget.graphEdges()[0].snr_db, 12.0);
  EXPECT_EQ(g.widget.graphStations(), (std::vector<QString>{"k1own", "w1aw"}));
}

TEST(NetworkGraphLayout, DrawsAtMostTheLimitKeepingTheNewest) {
  Graph g;
  NetworkMap map;
  for (int i = 0; i < NetworkGraphWidget::kMaxDrawnStations + 40; ++i)
    map.add_reported_edge("n2rly", "w" + std::to_string(i), std::nullopt, nowish(1000 - i), std::nullopt, false);
  g.widget.setData("k1own", map, {});
  EXPECT_EQ(g.widget.graphStations().size(), static_cast<std::size_t>(NetworkGraphWidget::kMaxDrawnStations));
  EXPECT_EQ(g.widget.omittedStations(), 42);  // 553 names: the own station, the relay and 551 forged ones
  EXPECT_TRUE(g.widget.layoutPositions().contains("k1own"));
  EXPECT_FALSE(g.widget.layoutPositions().contains("w0"));  // the oldest evidence goes
  EXPECT_TRUE(g.widget.layoutPositions().contains("w551"));
}

// Eight neighbours with long callsigns in a small view: each circle holds
// its callsign, and the view spreads the ring until no two circles meet,
// though the ring then reaches past the view's edge.
TEST(NetworkGraphLayout, LongCallsignsWidenTheirCirclesAndTheRingKeepsThemApart) {
  Graph g;
  NetworkMap map;
  for (int i = 0; i < 8; ++i)
    map.add_own_observation("k1own", "dl/pa3dx" + std::string(1, char('a' + i)) + "/p", 10.0, nowish(), false);
  g.widget.setData("k1own", map, {});
  const double fit = g.widget.layoutFit();
  const auto& names = g.widget.graphStations();
  ASSERT_EQ(names.size(), 9u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const double ri = g.widget.stationRadius(names[i], fit);
    EXPECT_GE(ri, g.widget.nodeRadius(names[i] == "k1own", fit));
    if (names[i] != "k1own") {
      EXPECT_GT(ri, g.widget.nodeRadius(false, fit)) << "a long callsign widens its circle";
    }
    for (std::size_t j = i + 1; j < names.size(); ++j) {
      const QPointF d = *g.widget.stationCenter(names[i]) - *g.widget.stationCenter(names[j]);
      EXPECT_GE(std::hypot(d.x(), d.y()) + 1e-9,
                ri + g.widget.stationRadius(names[j], fit) + NetworkGraphWidget::kCircleGap)
          << names[i].toStdString() << " and " << names[j].toStdString();
    }
  }
}

TEST(NetworkGraphInput, ClickHitsWithinTheGraceRing) {
  Graph g;
  // Alone on the map the own station sits at the centre with fit 1: radius 24.
  g.widget.setData("k1own", NetworkMap(), {});
  EXPECT_EQ(g.widget.stationAt(QPointF(200, 150 - 30)), std::nullopt);
  EXPECT_EQ(g.widget.stationAt(QPointF(200, 150 - 29.5)), std::optional<QString>("k1own"));
  g.widget.setData("k1own", threeNeighbours(), {});
  const QPointF c = *g.widget.stationCenter("W1AW");
  const double r = g.widget.nodeRadius(false, g.widget.layoutFit());
  QSignalSpy clicked(&g.widget, &NetworkGraphWidget::stationClicked);
  QSignalSpy background(&g.widget, &NetworkGraphWidget::backgroundClicked);
  // Straight up from the centre, away from the own station.
  const auto at = [&](double d) { return (c + QPointF(0, -d)).toPoint(); };
  QTest::mouseClick(&g.widget, Qt::LeftButton, {}, at(r + 3));
  ASSERT_EQ(clicked.count(), 1);
  EXPECT_EQ(clicked.at(0).at(0).toString(), "w1aw");
  QTest::mouseClick(&g.widget, Qt::LeftButton, {}, (c + QPointF(0, -(r + 20))).toPoint());
  EXPECT_EQ(background.count(), 1);
  const QPointF own = *g.widget.stationCenter("k1own");
  QTest::mouseClick(&g.widget, Qt::LeftButton, {}, own.toPoint());
  EXPECT_EQ(clicked.count(), 1);
  EXPECT_EQ(background.count(), 1);
}

TEST(NetworkGraphInput, DragPansAndDoubleClickOpens) {
  Graph g;
  g.widget.setData("k1own", threeNeighbours(), {});
  QSignalSpy background(&g.widget, &NetworkGraphWidget::backgroundClicked);
  QSignalSpy opened(&g.widget, &NetworkGraphWidget::stationDoubleClicked);
  QTest::mousePress(&g.widget, Qt::LeftButton, {}, QPoint(10, 10));
  QMouseEvent move(QEvent::MouseMove, QPointF(40, 30), QPointF(40, 30), Qt::NoButton, Qt::LeftButton, {});
  QCoreApplication::sendEvent(&g.widget, &move);
  QTest::mouseRelease(&g.widget, Qt::LeftButton, {}, QPoint(40, 30));
  EXPECT_EQ(g.widget.currentPan(), QPointF(30, 20));
  EXPECT_EQ(background.count(), 0);
  const QPoint station = g.widget.stationCenter("n2rly")->toPoint();
  QTest::mouseDClick(&g.widget, Qt::LeftButton, {}, station);
  ASSERT_EQ(opened.count(), 1);
  EXPECT_EQ(opened.at(0).at(0).toString(), "n2rly");
}

TEST(NetworkGraphInput, WheelSteps) {
  Graph g;
  const auto wheel = [&](int dy) {
    QWheelEvent e(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, dy), Qt::NoButton, {}, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&g.widget, &e);
  };
  for (int i = 0; i < 5; ++i) wheel(-120);
  EXPECT_NEAR(g.widget.currentZoom(), 0.32768, 1e-12);
  wheel(0);  // no vertical turn zooms out
  EXPECT_NEAR(g.widget.currentZoom(), 0.262144, 1e-12);
  for (int i = 0; i < 20; ++i) wheel(120);
  EXPECT_DOUBLE_EQ(g.widget.currentZoom(), 4.0);
  for (int i = 0; i < 20; ++i) wheel(-120);
  EXPECT_DOUBLE_EQ(g.widget.currentZoom(), 0.25);
}

TEST(NetworkGraphInput, KeysMoveTheSelectionAndOpen) {
  Graph g;
  g.widget.setData("k1own", threeNeighbours(), {});
  QSignalSpy clicked(&g.widget, &NetworkGraphWidget::stationClicked);
  QSignalSpy opened(&g.widget, &NetworkGraphWidget::stationDoubleClicked);
  QTest::keyClick(&g.widget, Qt::Key_Return);
  EXPECT_EQ(opened.count(), 0);
  QTest::keyClick(&g.widget, Qt::Key_Left);  // no selection: the last station
  EXPECT_EQ(g.widget.highlighted(), QString("k3abc"));
  QTest::keyClick(&g.widget, Qt::Key_Right);  // wraps to the first
  EXPECT_EQ(g.widget.highlighted(), QString("k1own"));
  QTest::keyClick(&g.widget, Qt::Key_Return);  // the own station opens nothing
  EXPECT_EQ(opened.count(), 0);
  QTest::keyClick(&g.widget, Qt::Key_Right);
  EXPECT_EQ(g.widget.highlighted(), QString("w1aw"));
  EXPECT_EQ(clicked.count(), 3);
  QTest::keyClick(&g.widget, Qt::Key_Return);
  ASSERT_EQ(opened.count(), 1);
  EXPECT_EQ(opened.at(0).at(0).toString(), QString("w1aw"));
}

TEST(NetworkGraphEvidence, RecentWindow) {
  Graph g;
  const WallTime now = nowish();
  struct Case {
    int window;
    WallTime at;
    bool recent;
  };
  const std::vector<Case> cases = {
      {120, now - std::chrono::minutes(120), true},  {120, now - std::chrono::minutes(121), false},
      {0, now - std::chrono::hours(1000), true},     {120, now + std::chrono::hours(2), true},
      {0, WallTime{}, false},
  };
  for (const Case& c : cases) {
    g.widget.setActiveWindowMinutes(c.window);
    EXPECT_EQ(g.widget.observationRecent(c.at, now), c.recent) << c.window;
  }
  g.widget.setActiveWindowMinutes(120);
  NetworkMap map;
  map.add_own_observation("k1own", "w1aw", 5.0, now - std::chrono::hours(3), false);
  map.add_reported_edge("n2rly", "w1aw", 3.0, now - std::chrono::minutes(10), std::nullopt, false);
  g.widget.setData("k1own", map, {});
  EXPECT_EQ(g.widget.stationEvidence("W1AW", now), 2);
  EXPECT_EQ(g.widget.stationEvidence("k1own", now), 0);
  g.widget.setActiveWindowMinutes(0);
  EXPECT_EQ(g.widget.stationEvidence("w1aw", now), 1);
}

TEST(NetworkGraphAccessible, TwentyLinksAndTheRest) {
  Graph g;
  NetworkMap map;
  for (int i = 0; i < 25; ++i) map.add_own_observation("k1own", "w" + std::to_string(i), 10.0 + i, nowish(), false);
  g.widget.setData("k1own", map, {});
  const QString text = g.widget.accessibleDescription();
  EXPECT_TRUE(text.startsWith("25 other station(s), 25 link(s). K1OWN hears W0, 10 dB.")) << text.toStdString();
  EXPECT_TRUE(text.contains("K1OWN hears W19, 29 dB.")) << text.toStdString();
  EXPECT_FALSE(text.contains("W20,"));
  EXPECT_TRUE(text.endsWith("And 5 more.")) << text.toStdString();
}

// The colour at a point of the grab, for the head of an arrow or a ring.
QColor pixel(const QImage& image, QPointF p) { return image.pixelColor(p.toPoint()); }

TEST(NetworkGraphPaint, ColoursReadBackFromTheGrab) {
  Graph g(600, 500);
  const WallTime now = nowish();
  NetworkMap map;
  map.add_own_observation("k1own", "w1aw", 12.0, now, false);                             // first-hand
  map.add_reported_edge("w1aw", "n2far", 6.0, now, std::nullopt, false);                 // reported
  map.add_reported_edge("w1aw", "k9old", 6.0, now - std::chrono::hours(5), std::nullopt, false);  // historical
  g.widget.setData("k1own", map, {});
  g.widget.setHeardStations({heardStation("w1aw", now, 12.0)}, {});
  const QImage image = g.widget.grab().toImage();
  EXPECT_EQ(image.pixelColor(2, 2), QColor("#0c0f14"));
  const double fit = g.widget.layoutFit();
  const QPointF own = *g.widget.stationCenter("k1own");
  // The own station's outline: the pen's middle pixel on its circle.
  bool outline = false;
  for (double d = -1; d <= 1; d += 0.5)
    outline = outline || pixel(image, own + QPointF(g.widget.nodeRadius(true, fit) + d, 0)) == QColor("#4da3ff");
  EXPECT_TRUE(outline);
  // Each arrowhead sits 28 px before its hearer along the link, or just
  // outside the hearer's circle when that is wider, filled in the link's colour.
  const auto headColour = [&](const QString& hearer, const QString& heard) {
    const QPointF a = *g.widget.stationCenter(heard);
    const QPointF b = *g.widget.stationCenter(hearer);
    const double length = std::hypot(b.x() - a.x(), b.y() - a.y());
    const QPointF dir = (b - a) / length;
    const double rim = g.widget.stationRadius(hearer, fit);
    const double back = 28 >= rim + 1 ? 28 : rim + 2;
    return pixel(image, b - dir * (back + 4));
  };
  EXPECT_EQ(headColour("k1own", "w1aw"), QColor("#4da3ff"));
  // The straight first-hand line, a third of the way from W1AW: across it,
  // a pixel of blue blended over the background.
  {
    const QPointF a = *g.widget.stationCenter("w1aw");
    const QPointF b = *g.widget.stationCenter("k1own");
    const QPointF along = a + (b - a) / 3;
    const QPointF across = QPointF(a.y() - b.y(), b.x() - a.x()) / std::hypot(b.x() - a.x(), b.y() - a.y());
    int bluest = 0;
    for (double d = -2; d <= 2; d += 0.5) bluest = std::max(bluest, pixel(image, along + d * across).blue());
    EXPECT_GT(bluest, 0x14 + 60);
  }
  // Reported links bow; their label boxes are the evidence they were drawn.
  const auto& labels = g.widget.paintedLabels();
  std::vector<QColor> linkColours;
  for (const auto& l : labels)
    if (l.text.endsWith(" dB")) linkColours.push_back(l.color);
  EXPECT_EQ(linkColours, (std::vector<QColor>{QColor("#4da3ff"), QColor("#3fb96f"), QColor("#787878")}));
  ASSERT_FALSE(labels.empty());
  EXPECT_TRUE(g.widget.labelTooltip(labels[0], now).startsWith("You hear W1AW at 12 dB.\nLast heard: "));
  EXPECT_TRUE(g.widget.labelTooltip(labels[2], now).endsWith("Kept on the map as history."));
  int green = 0;
  int grey = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      const auto near = [&c](const QColor& want) {
        return std::abs(c.red() - want.red()) + std::abs(c.green() - want.green()) + std::abs(c.blue() - want.blue()) < 12;
      };
      if (near(QColor("#3fb96f"))) ++green;
      if (near(QColor("#787878"))) ++grey;
    }
  }
  EXPECT_GT(green, 5);  // the arrowheads, filled in the link's own colour
  EXPECT_GT(grey, 5);
  // Label boxes go on last: the centre of each box's left padding is box fill, not a line.
  for (const auto& l : labels) {
    const QColor c = pixel(image, QPointF(l.rect.left() + 2, l.rect.center().y()));
    EXPECT_LT(std::abs(c.red() - 0x0c) + std::abs(c.green() - 0x0f) + std::abs(c.blue() - 0x14), 40) << l.text.toStdString();
  }
  // Each box's text is in its own link's colour, lightened, though the
  // reported and the historical link show the same "6 dB": the brightest
  // pixel of each box.
  for (const auto& l : labels) {
    if (!l.text.endsWith(" dB")) continue;
    QColor brightest;
    for (int y = static_cast<int>(l.rect.top()) + 1; y < static_cast<int>(l.rect.bottom()); ++y) {
      for (int x = static_cast<int>(l.rect.left()) + 1; x < static_cast<int>(l.rect.right()); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (c.red() + c.green() + c.blue() > brightest.red() + brightest.green() + brightest.blue())
          brightest = c;
      }
    }
    const QColor want = l.color.lighter(125);
    EXPECT_LT(std::abs(brightest.red() - want.red()) + std::abs(brightest.green() - want.green()) +
                  std::abs(brightest.blue() - want.blue()),
              40)
        << l.text.toStdString() << " " << brightest.name().toStdString() << " for "
        << want.name().toStdString();
  }
}

// A straight link whose line would run through a third station's circle is
// bowed clear of it: W1AW and N2RLY sit opposite each other on ring 1, the
// own station between them.
TEST(NetworkGraphPaint, ALinkThroughAStationBowsClearOfIt) {
  Graph g(600, 500);
  const WallTime now = nowish();
  NetworkMap map;
  map.add_reported_edge("w1aw", "k1own", 6.0, now, std::nullopt, false);
  map.add_reported_edge("n2rly", "k1own", 6.0, now, std::nullopt, false);
  map.add_own_observation("w1aw", "n2rly", 12.0, now, false);  // direct, no link back: straight at first
  g.widget.setData("k1own", map, {});
  const QImage image = g.widget.grab().toImage();
  const QPointF own = *g.widget.stationCenter("k1own");
  const QPointF a = *g.widget.stationCenter("n2rly");
  const QPointF b = *g.widget.stationCenter("w1aw");
  const double l = std::hypot(b.x() - a.x(), b.y() - a.y());
  ASSERT_LT(std::hypot(own.x() - (a.x() + b.x()) / 2, own.y() - (a.y() + b.y()) / 2), 1.0);
  const QPointF normal((a.y() - b.y()) / l, (b.x() - a.x()) / l);
  const QPointF along = (b - a) / l;
  const double r = g.widget.nodeRadius(true, g.widget.layoutFit());
  const auto bluest = [&](QPointF at, QPointF across) {
    int most = 0;
    for (double d = -3; d <= 3; d += 0.5) most = std::max(most, pixel(image, at + d * across).blue());
    return most;
  };
  // Where the straight line would leave the own circle: no blue line there.
  EXPECT_LT(bluest(own + (r + 10) * along, normal), 0x14 + 30);
  // The first bend, min(cap, max(20, 0.12 L)) off the chord, clears the
  // circle by 8 pixels: its apex is blue.
  const double bend = std::min(std::max(0.2 * 500, 48.0), std::max(20.0, 0.12 * l));
  ASSERT_GE(bend - r, 8);
  EXPECT_GT(bluest(own + bend * normal, normal), 0x14 + 60);
}

TEST(NetworkGraphPaint, RepaintsWhenAColourAges) {
  Graph g;
  g.widget.setActiveWindowMinutes(120);
  const WallTime now = nowish();
  NetworkMap map;
  map.add_own_observation("k1own", "w1aw", 5.0, now - std::chrono::minutes(100), false);
  g.widget.setData("k1own", map, {});
  g.widget.grab();
  EXPECT_FALSE(g.widget.repaintDue(now + std::chrono::minutes(19)));
  EXPECT_TRUE(g.widget.repaintDue(now + std::chrono::minutes(21)));  // the link greys
  g.widget.setActiveWindowMinutes(0);  // Never: nothing greys
  g.widget.grab();
  EXPECT_FALSE(g.widget.repaintDue(now + std::chrono::hours(1000)));
}

// A hidden map is painted whole when it comes back, so its once-a-second
// timer stops at its first tick while hidden and runs again once shown.
TEST(NetworkGraphPaint, AHiddenMapsTimerStandsStillUntilItIsShown) {
  NetworkGraphWidget widget;
  widget.resize(400, 300);
  QTimer* ageing = nullptr;
  for (QTimer* t : widget.findChildren<QTimer*>(Qt::FindDirectChildrenOnly))
    if (t->interval() == 1000) ageing = t;
  ASSERT_NE(ageing, nullptr);
  widget.show();
  ASSERT_TRUE(QMetaObject::invokeMethod(ageing, "timeout"));
  EXPECT_TRUE(ageing->isActive());
  widget.hide();
  ASSERT_TRUE(QMetaObject::invokeMethod(ageing, "timeout"));
  EXPECT_FALSE(ageing->isActive());
  widget.show();
  EXPECT_TRUE(ageing->isActive());
}

// A crowded map: n stations on few rings, each hearing three others, a
// quarter of them heard here, so that links pass near third stations and
// labels crowd.
NetworkMap crowdedMap(int n, int seed) {
  NetworkMap map;
  const WallTime now = nowish();
  const auto name = [](int i) { return "s" + std::to_string(i); };
  for (int i = 0; i < n; ++i) {
    if (i % 4 == 0) map.add_own_observation("k1own", name(i), 10.0 + i % 7, now, false);
    for (int k = 1; k <= 3; ++k)
      map.add_reported_edge(name(i), name((i * 7 + k * (13 + seed)) % n), 5.0 + k, now - std::chrono::minutes(i),
                            std::nullopt, false);
  }
  return map;
}

// What a widget shows: the picture and the label boxes it remembers.
struct GraphPicture {
  QImage image;
  std::vector<std::tuple<QRectF, QString, QRgb>> labels;
};
GraphPicture pictureOf(NetworkGraphWidget& w) {
  GraphPicture out{w.grab().toImage().convertToFormat(QImage::Format_ARGB32), {}};
  for (const auto& l : w.paintedLabels()) out.labels.emplace_back(l.rect, l.text, l.color.rgba());
  return out;
}
int differingPixels(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return -1;
  int n = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) n += a.pixel(x, y) != b.pixel(x, y);
  return n;
}

// The widget keeps its bent links and label places across paints; after
// each change the kept picture is the one a widget drawing it afresh shows.
TEST(NetworkGraphPaint, KeptPictureEqualsAFreshOne) {
  keldrin::test::settingsApp();
  struct Step {
    const char* what;
    std::function<void(NetworkGraphWidget&)> apply;
  };
  const NetworkMap first = crowdedMap(60, 0);
  const NetworkMap second = crowdedMap(90, 4);
  NetworkMap reread = second;
  // Readings of links already there, wider labels: every station stays put.
  for (int i = 0; i < 40; ++i)
    reread.add_reported_edge("s" + std::to_string(i), "s" + std::to_string((i * 7 + 17) % 90), 45.0, nowish(),
                             std::nullopt, false);
  std::vector<Step> steps = {
      {"first data", [&](NetworkGraphWidget& w) { w.setData("k1own", first, {}); }},
      {"new data", [&](NetworkGraphWidget& w) { w.setData("k1own", second, {}); }},
      {"a new reading, the stations in their places", [&](NetworkGraphWidget& w) { w.setData("k1own", reread, {}); }},
      {"resized", [](NetworkGraphWidget& w) { w.resize(720, 540); }},
      {"zoomed", [](NetworkGraphWidget& w) { w.zoomIn(); }},
      {"colours only", [](NetworkGraphWidget& w) { w.setActiveWindowMinutes(30); }},
      {"mode labels", [](NetworkGraphWidget& w) {
         HeardStation ax = heardStation("s8", nowish(), 7.0);
         ax.last_bearer = transport::LinkTransportKind::ax25;
         w.setHeardStations({heardStation("s4", nowish(), 9.0), ax}, {{"s8", {"works on HX48", "tip"}}});
       }},
      {"history hidden", [](NetworkGraphWidget& w) { w.setShowHistorical(false); }},
      {"highlighted", [](NetworkGraphWidget& w) { w.setHighlight("s4"); }},
      {"back to the first data", [&](NetworkGraphWidget& w) { w.setData("k1own", first, {}); }},
  };
  NetworkGraphWidget kept;
  kept.resize(640, 480);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].apply(kept);
    const GraphPicture shown = pictureOf(kept);
    NetworkGraphWidget fresh;
    fresh.resize(640, 480);
    for (std::size_t k = 0; k <= i; ++k) steps[k].apply(fresh);
    const GraphPicture drawn = pictureOf(fresh);
    EXPECT_EQ(differingPixels(shown.image, drawn.image), 0) << steps[i].what;
    EXPECT_EQ(shown.labels, drawn.labels) << steps[i].what;
    EXPECT_EQ(kept.layoutPositions(), fresh.layoutPositions()) << steps[i].what;
    EXPECT_GT(shown.labels.size(), 10u) << steps[i].what;
  }
  // The picture is not one flat colour: something was drawn to compare.
  const QImage last = pictureOf(kept).image;
  std::set<QRgb> colours;
  for (int y = 0; y < last.height(); y += 3)
    for (int x = 0; x < last.width(); x += 3) colours.insert(last.pixel(x, y));
  EXPECT_GT(colours.size(), 20u);
}

// The label boxes a paint remembers are the links' labels in the links'
// order, then each drawn station's mode label in the stations' order, on a
// map crowded enough that its links are bent over several threads while
// the stations are drawn.
TEST(NetworkGraphPaint, LinkLabelsComeFirstThenTheStationsModeLabelsInOrder) {
  keldrin::test::settingsApp();
  NetworkGraphWidget w;
  w.resize(900, 700);
  w.setData("k1own", crowdedMap(200, 3), {});
  (void)pictureOf(w);
  std::vector<int> links;
  std::vector<QString> stations;
  for (const auto& label : w.paintedLabels()) {
    if (label.edge >= 0) {
      EXPECT_TRUE(stations.empty()) << "link " << label.edge << " after a station's label";
      links.push_back(label.edge);
    } else {
      stations.push_back(label.station);
    }
  }
  std::vector<QString> wanted;
  for (const auto& [name, at] : w.layoutPositions())
    if (name != "k1own") wanted.push_back(name);
  EXPECT_EQ(stations, wanted);
  EXPECT_TRUE(std::is_sorted(links.begin(), links.end()));
  EXPECT_GT(links.size(), 500u);
}

// A link's line is one pixel wide: every row a steep line crosses (every
// column, for a shallow one) takes one pixel's worth of its colour at the
// lines' alpha, shared between the two pixels across it.
TEST(NetworkGraphPaint, ALineTakesOnePixelsWorthOfEachRowOrColumnItCrosses) {
  Graph g(800, 600);
  g.widget.setData("k1own", threeNeighbours(), {});
  const QImage image = g.widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  const QPointF own = *g.widget.stationCenter("k1own");
  // Blue tells the direct links' #4da3ff from the background's #0c0f14.
  const auto alphaAt = [&](int x, int y) {
    return (qBlue(image.pixel(x, y)) - 0x14) * 255.0 / (0xff - 0x14);
  };
  // w1aw lies up and to the right of the own station (a steep line), k3abc
  // to its left (a shallow one); the stretch looked at runs from past the
  // own circle to short of the link's label.
  for (const char* station : {"w1aw", "k3abc"}) {
    const QPointF far = *g.widget.stationCenter(station);
    const QPointF d = far - own;
    const double length = std::hypot(d.x(), d.y());
    const bool steep = std::abs(d.y()) > std::abs(d.x());
    EXPECT_EQ(steep, std::string(station) == "w1aw");
    int lines = 0;
    int shared = 0;
    for (int across = 0; across < 2000; ++across) {
      // The centre of a row (or column) and where the line crosses it.
      const double t = steep ? (across + 0.5 - own.y()) / d.y() : (across + 0.5 - own.x()) / d.x();
      // Past the arrowhead, which stands just outside the own circle.
      const double head = std::max(28.0, g.widget.stationRadius("k1own", g.widget.layoutFit()) + 2) + 12;
      if (t * length < head || t * length > head + 40) continue;
      const QPointF at = own + t * d;
      double sum = 0;
      int touched = 0;
      for (int k = -3; k <= 3; ++k) {
        const double a = steep ? alphaAt(static_cast<int>(std::floor(at.x())) + k, across)
                               : alphaAt(across, static_cast<int>(std::floor(at.y())) + k);
        sum += a;
        touched += a > 2;
      }
      ++lines;
      shared += touched == 2;
      EXPECT_NEAR(sum, 130, 5) << station << " at " << across;
      EXPECT_LE(touched, 2) << station << " at " << across;
    }
    EXPECT_GT(lines, 20) << station;
    EXPECT_GT(shared, lines / 2) << station;
  }
}

// A widget whose first paint takes up the pictures of a widget that is
// gone shows what a widget drawing into new ones shows, for a fuller map
// before it, an emptier one and none.
TEST(NetworkGraphPaint, AFirstPaintOverAnEndedWidgetsPicturesIsAFreshOne) {
  keldrin::test::settingsApp();
  for (const NetworkMap& next : {crowdedMap(12, 2), NetworkMap{}}) {
    {
      NetworkGraphWidget gone;
      gone.resize(500, 380);
      gone.setData("k1own", crowdedMap(120, 1), {});
      (void)pictureOf(gone);
    }
    NetworkGraphWidget after;
    after.resize(500, 380);
    after.setData("k1own", next, {});
    const GraphPicture shown = pictureOf(after);
    NetworkGraphWidget beside;  // `after` holds the pictures: this one's are new
    beside.resize(500, 380);
    beside.setData("k1own", next, {});
    const GraphPicture drawn = pictureOf(beside);
    EXPECT_EQ(differingPixels(shown.image, drawn.image), 0);
    EXPECT_EQ(shown.labels, drawn.labels);
  }
}

// Circles are copied into the picture by hand, cut at the widget's edges:
// the own station panned partly past each edge and a corner shows, wherever
// it is on screen, exactly the pixels it shows in the middle.
TEST(NetworkGraphPaint, ACirclePastAnEdgeShowsWhatFitsOfIt) {
  Graph g(300, 240);
  g.widget.setData("k1own", NetworkMap{}, {});
  const QImage middle = g.widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  const QPoint centre = g.widget.stationCenter("k1own")->toPoint();
  const double reach = g.widget.nodeRadius(true, g.widget.layoutFit()) + 4;
  for (const QPoint at :
       {QPoint(3, 120), QPoint(150, 2), QPoint(297, 120), QPoint(150, 238), QPoint(1, 1), QPoint(299, 239)}) {
    g.widget.resetView();
    const QPoint by = at - centre;
    QTest::mousePress(&g.widget, Qt::LeftButton, {}, QPoint(5, 5));
    QMouseEvent move(QEvent::MouseMove, QPointF(5 + by.x(), 5 + by.y()), QPointF(5 + by.x(), 5 + by.y()),
                     Qt::NoButton, Qt::LeftButton, {});
    QCoreApplication::sendEvent(&g.widget, &move);
    QTest::mouseRelease(&g.widget, Qt::LeftButton, {}, QPoint(5 + by.x(), 5 + by.y()));
    ASSERT_EQ(g.widget.stationCenter("k1own")->toPoint(), at);
    const QImage shown = g.widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    int differing = 0;
    int circle = 0;
    for (int y = 0; y < shown.height(); ++y) {
      for (int x = 0; x < shown.width(); ++x) {
        const bool inside = std::hypot(x - at.x(), y - at.y()) <= reach;
        const QRgb want = inside ? middle.pixel(x - by.x(), y - by.y()) : QColor("#0c0f14").rgb();
        differing += shown.pixel(x, y) != want;
        circle += inside && shown.pixel(x, y) == QColor("#1e2630").rgb();
      }
    }
    EXPECT_EQ(differing, 0) << at.x() << "," << at.y();
    EXPECT_GT(circle, 100) << at.x() << "," << at.y();
  }
}

TEST(NetworkGraphPaint, EmptyMapMessage) {
  Graph g;
  const QImage image = g.widget.grab().toImage();
  EXPECT_TRUE(g.widget.paintedLabels().empty());
  bool message = false;
  for (int x = 0; x < image.width() && !message; ++x)
    message = image.pixelColor(x, image.height() / 2) != QColor("#0c0f14");
  EXPECT_TRUE(message);
}


// Every link label and every station's mode label stands whole inside the
// graph, clear of every other one and of every circle: no figure is cut
// ("40+ dE") or run into a neighbour's, on a net of four and on six
// stations all hearing this one and their four nearest. Each link's figure
// stands on its own arc or against it; on the net, as the first place it
// looks at, beside its arc with no line through it. At 420 x 300 the mesh
// has room for every label apart only with a few a row or two off their
// arcs, so there it is held to being apart.
TEST(NetworkGraphPaint, LabelsStandWholeAndApart) {
  struct Scene {
    const char* what;
    bool crowded;
    int w, h;
  };
  const Scene scenes[] = {{"a net of four, first size", false, 640, 420},
                          {"a net of four, narrow", false, 420, 300},
                          {"a crowded mesh", true, 640, 400},
                          {"a crowded mesh, narrow", true, 420, 300}};
  for (const Scene& scene : scenes) {
    SCOPED_TRACE(scene.what);
    Graph g(scene.w, scene.h);
    const WallTime now = nowish();
    NetworkMap map;
    std::vector<HeardStation> heard;
    if (!scene.crowded) {
      // Own hears B; B hears own and C; C hears B and D; D hears C.
      map.add_own_observation("k1own", "w1aw", 40.0, now, true);
      heard.push_back(heardStation("w1aw", now, 40.0));
      map.add_their_report_of_us("w1aw", "k1own", 45.0, now);
      for (const auto& [hearer, heardOne, snr] : {std::tuple{"w1aw", "n2rly", 41.0}, {"n2rly", "w1aw", 11.0},
                                                   {"n2rly", "k3abc", 23.0}, {"k3abc", "n2rly", 40.0}})
        map.add_reported_edge(hearer, heardOne, snr, now, std::nullopt, false);
    } else {
      const char* const calls[] = {"w1aw", "n2rly", "k3abc", "ve3xyz", "g4aaa", "dl1bbb"};
      for (const char* s : calls) {
        map.add_own_observation("k1own", s, 40.0, now, true);
        heard.push_back(heardStation(s, now, 40.0));
      }
      for (std::size_t i = 0; i < std::size(calls); ++i) {
        for (std::size_t step : {1u, 2u}) {
          const char* other = calls[(i + step) % std::size(calls)];
          map.add_reported_edge(calls[i], other, 11.0 + double(i), now, std::nullopt, false);
          map.add_reported_edge(other, calls[i], 23.0 + double(i), now, std::nullopt, false);
        }
        map.add_reported_edge(calls[i], "k1own", 40.0, now, std::nullopt, false);
      }
    }
    g.widget.setData("k1own", map, {});
    g.widget.setHeardStations(heard, {});
    g.widget.show();
    const QImage image = g.widget.grab().toImage();
    ASSERT_FALSE(image.isNull());
    const auto& labels = g.widget.paintedLabels();
    ASSERT_EQ(labels.size(), map.edges().size() + (scene.crowded ? 6u : 3u)) << "a label for every link and station";
    EXPECT_EQ(keldrin::test::graphLabelFaults(g.widget, !scene.crowded || scene.w > 420), "");
    if (!scene.crowded) {
      const auto& curves = g.widget.paintedCurves();
      for (const auto& label : labels) {
        for (const auto& k : curves)
          EXPECT_FALSE(keldrin::test::curveCrosses(k.from, k.control, k.to, label.rect)) << label.text.toStdString();
      }
    }
    const QString dir = qEnvironmentVariable("KELDRIN_BINARY_DIR");
    if (!dir.isEmpty())
      image.save(dir +
                 QStringLiteral("/network_graph_labels_%1_%2.png").arg(scene.crowded ? "mesh" : "net").arg(scene.w));
  }
}

}  // namespace
