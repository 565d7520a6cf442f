#include "desktop/pages/map/network_graph_widget.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <deque>
#include <numbers>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "desktop/pages/map/heard_us_proofs.h"
#include "desktop/profile/age_phrase.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {

namespace {

bool sameEdge(const NetworkEdge& a, const NetworkEdge& b) {
  return a.hearer == b.hearer && a.heard == b.heard && a.snr_db == b.snr_db &&
         a.snr_above_range == b.snr_above_range && a.heard_at == b.heard_at && a.received_at == b.received_at &&
         a.by_their_clock == b.by_their_clock && a.first_hand == b.first_hand && a.confirmed == b.confirmed &&
         a.confirmed_by == b.confirmed_by;
}

// Keeps the own station and the stations with the newest evidence when the
// map names more than can be drawn.
int keepNewest(std::vector<std::string>& names, std::vector<NetworkEdge>& links, const std::string& own,
               std::size_t limit) {
  if (names.size() <= limit) return 0;
  std::unordered_map<std::string, WallTime> newest;
  for (const NetworkEdge& e : links) {
    for (const std::string* n : {&e.hearer, &e.heard}) {
      WallTime& t = newest[*n];
      t = std::max(t, e.heard_at);
    }
  }
  std::vector<std::string> ranked = names;
  std::stable_sort(ranked.begin(), ranked.end(), [&](const std::string& a, const std::string& b) {
    if ((a == own) != (b == own)) return a == own;
    return newest[a] > newest[b];
  });
  ranked.resize(limit);
  const std::set<std::string> kept(ranked.begin(), ranked.end());
  const int omitted = static_cast<int>(names.size() - limit);
  std::erase_if(names, [&](const std::string& n) { return !kept.contains(n); });
  std::erase_if(links, [&](const NetworkEdge& e) { return !kept.contains(e.hearer) || !kept.contains(e.heard); });
  return omitted;
}

}  // namespace

QString stationSnrValueText(std::optional<double> snr, bool aboveRange) {
  if (aboveRange || (snr && *snr >= 40.0)) return QStringLiteral("40+");
  if (!snr || !std::isfinite(*snr)) return QStringLiteral("--");
  return QString::number(static_cast<long long>(std::lround(*snr)));
}

QString mapSignalLabel(std::optional<double> snr, bool aboveRange) {
  return QCoreApplication::translate("tandrel::desktop::MapPage", "%1 dB").arg(stationSnrValueText(snr, aboveRange));
}

QString bearerWord(std::optional<transport::LinkTransportKind> bearer) {
  if (!bearer) return {};
  switch (*bearer) {
    case transport::LinkTransportKind::fsq:
      return QStringLiteral("FSQ");
    case transport::LinkTransportKind::ax25:
      return QStringLiteral("AX1200");
    case transport::LinkTransportKind::hx48:
      return QStringLiteral("HX48");
    default:
      return {};
  }
}

NetworkGraphWidget::NetworkGraphWidget(QWidget* parent) : QWidget(parent) {
  setMinimumHeight(240);
  setMouseTracking(false);
  setFocusPolicy(Qt::StrongFocus);
  setAccessibleName(tr("Network map"));
  updateAccessibleSummary();
  repaintTimer_ = new QTimer(this);
  repaintTimer_->setInterval(1000);
  // A hidden map is painted whole when it is shown again, so its timer
  // stands still meanwhile instead of waking the window's thread each second.
  connect(repaintTimer_, &QTimer::timeout, this, [this] {
    if (!isVisible()) {
      repaintTimer_->stop();
      return;
    }
    if (repaintDue(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())))
      update();
  });
  repaintTimer_->start();
}


void NetworkGraphWidget::setData(const QString& ownName, const NetworkMap& map, const QList<QString>& ownNames) {
  const NetworkWorkScope timing(workProfilingEnabled ? &workProfile : nullptr, NetworkWorkPhase::GraphData);
  const QString own = ownName.toLower();
  const std::string ownUtf8 = own.toStdString();
  std::set<std::string> aliases;
  for (const QString& name : ownNames) {
    const QString n = name.trimmed().toLower();
    if (!n.isEmpty() && n != own) aliases.insert(n.toStdString());
  }
  const auto fold = [&](std::string& n) {
    if (aliases.contains(n)) n = ownUtf8;
  };
  const std::vector<NetworkEdge> mapEdges = map.edges();
  // The map's stations, hearer before heard in first-appearance order, found
  // with a set: the map's own list searches linearly per name.
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  seen.reserve(mapEdges.size());
  const auto addName = [&](std::string n) {
    fold(n);
    if (seen.insert(n).second) names.push_back(std::move(n));
  };
  for (const NetworkEdge& e : mapEdges) {
    addName(e.hearer);
    addName(e.heard);
  }
  std::vector<NetworkEdge> newEdges;
  std::unordered_map<BendKey, std::size_t, BendKeyHash> kept;
  kept.reserve(mapEdges.size());
  for (NetworkEdge e : mapEdges) {
    fold(e.hearer);
    fold(e.heard);
    if (e.hearer == e.heard) continue;
    const auto key = std::tuple(e.hearer, e.heard, e.first_hand, e.confirmed);
    if (const auto it = kept.find(key); it != kept.end()) {
      if (newEdges[it->second].heard_at < e.heard_at) newEdges[it->second] = std::move(e);
      continue;
    }
    kept.emplace(key, newEdges.size());
    newEdges.push_back(std::move(e));
  }
  if (!ownUtf8.empty() && seen.insert(ownUtf8).second) names.push_back(ownUtf8);
  const int omitted = keepNewest(names, newEdges, ownUtf8, kMaxDrawnStations);
  std::vector<QString> newStations;
  newStations.reserve(names.size());
  for (const std::string& n : names) newStations.push_back(QString::fromStdString(n));

  const bool sameEdges =
      newEdges.size() == edges.size() && std::equal(newEdges.begin(), newEdges.end(), edges.begin(), sameEdge);
  const bool unchanged = own == ownStation && newStations == stations && sameEdges;
  omitted_ = omitted;
  if (unchanged) return;
  ownStation = own;
  if (!sameEdges) ++edgesRevision_;
  edges = std::move(newEdges);
  stations = std::move(newStations);
  layoutNodes();
  updateAccessibleSummary();
  sceneChanged();
}

void NetworkGraphWidget::layoutNodes() {
  const NetworkWorkScope timing(workProfilingEnabled ? &workProfile : nullptr, NetworkWorkPhase::GraphLayout);
  ++layoutRuns_;
  std::map<QString, QPointF> before = std::move(positions);
  positions.clear();
  layOutRings();
  QRectF box;
  if (!positions.empty()) {
    double left = positions.begin()->second.x();
    double right = left;
    double top = positions.begin()->second.y();
    double bottom = top;
    for (const auto& [name, p] : positions) {
      left = std::min(left, p.x());
      right = std::max(right, p.x());
      top = std::min(top, p.y());
      bottom = std::max(bottom, p.y());
    }
    box = QRectF(QPointF(left, top), QPointF(right, bottom));
  }
  layoutMiddle_ = box.center();
  layoutHalf_ = box.size() / 2;
  // A long callsign ("DL/PA3DXL/P") widens its circle; the view then spreads
  // the stations at least as far as keeps every two circles apart.
  // Held as the least radius whose circle holds the name's line, its
  // capitals' height beside its width, whole with a pixel or two to spare.
  // Measured once per name and font: a relayout seldom brings a new name.
  nameRadii_.clear();
  const QFont small = smallFont();
  if (small.key() != nameRadiusFont_) {
    nameRadiusCache_.clear();
    nameRadiusFont_ = small.key();
  }
  const QFontMetricsF metrics(small);
  for (const auto& [name, p] : positions) {
    auto it = nameRadiusCache_.constFind(name);
    if (it == nameRadiusCache_.constEnd()) {
      if (nameRadiusCache_.size() >= 4096) nameRadiusCache_.clear();
      const double half = std::min(metrics.horizontalAdvance(visibleName(name.toUpper())) / 2, 60.0);
      it = nameRadiusCache_.insert(name, std::hypot(half, metrics.ascent() / 2) + kNamePadding);
    }
    nameRadii_.emplace_hint(nameRadii_.end(), name, *it);
  }
  spacingFit_ = 0;
  if (positions.size() <= kMostSpacedStations) {
    for (int pass = 0; pass < 3; ++pass) {
      const double at = std::max(spacingFit_, 0.6);
      double need = 0;
      for (auto i = positions.begin(); i != positions.end(); ++i) {
        const double ri = stationRadius(i->first, at);
        for (auto j = std::next(i); j != positions.end(); ++j) {
          const double d = std::hypot(i->second.x() - j->second.x(), i->second.y() - j->second.y());
          if (d < 1.0) continue;
          need = std::max(need, (ri + stationRadius(j->first, at) + kCircleGap) / d);
        }
      }
      if (need <= spacingFit_) break;
      spacingFit_ = need;
    }
  }
  if (positions != before || layoutOwn_ != ownStation) ++layoutRevision_;
  layoutOwn_ = ownStation;
}

void NetworkGraphWidget::layOutRings() {
  if (stations.empty()) return;
  // Hop counts over the links taken both ways; an adjacency list of station
  // numbers keeps the search linear in the links.
  std::unordered_map<std::string, int> number;
  number.reserve(stations.size() + 1);
  std::vector<std::string> names;
  names.reserve(stations.size());
  for (const QString& s : stations) {
    names.push_back(s.toStdString());
    number.try_emplace(names.back(), static_cast<int>(number.size()));
  }
  const std::string own = ownStation.toStdString();
  const auto numberOf = [&](const std::string& name) {
    return number.try_emplace(name, static_cast<int>(number.size())).first->second;
  };
  const int ownNumber = numberOf(own);
  std::vector<std::vector<int>> adjacent(number.size());
  for (const NetworkEdge& e : edges) {
    const int hearer = numberOf(e.hearer);
    const int heard = numberOf(e.heard);
    adjacent.resize(std::max(adjacent.size(), number.size()));
    adjacent[static_cast<std::size_t>(hearer)].push_back(heard);
    adjacent[static_cast<std::size_t>(heard)].push_back(hearer);
  }
  std::vector<int> hop(number.size(), -1);
  hop[static_cast<std::size_t>(ownNumber)] = 0;
  std::deque<int> queue{ownNumber};
  while (!queue.empty()) {
    const int current = queue.front();
    queue.pop_front();
    const int next = hop[static_cast<std::size_t>(current)] + 1;
    for (const int other : adjacent[static_cast<std::size_t>(current)]) {
      if (hop[static_cast<std::size_t>(other)] >= 0) continue;
      hop[static_cast<std::size_t>(other)] = next;
      queue.push_back(other);
    }
  }
  std::map<int, std::vector<QString>> rings;
  for (std::size_t i = 0; i < stations.size(); ++i) {
    const int h = hop[static_cast<std::size_t>(number.find(names[i])->second)];
    rings[h < 0 ? 3 : h].push_back(stations[i]);
  }
  for (const auto& [ring, members] : rings) {
    const auto n = static_cast<double>(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (ring == 0) {
        positions[members[i]] = QPointF(0, 0);
        continue;
      }
      const double angle = static_cast<double>(i) * 2 * std::numbers::pi / n - std::numbers::pi / 2 + 0.65 * ring;
      const double radius = 108.0 * ring;
      positions[members[i]] = QPointF(radius * std::cos(angle), radius * std::sin(angle));
    }
  }
}

double NetworkGraphWidget::layoutFit() const {
  // Width and height each hold the stations' spread along them, less the
  // room of the outer names: a chain laid along the rings fills a wide view
  // instead of a circle of its farthest station's distance. A few stations
  // may spread up to three times their layout, so a large view is used too.
  double fit = 3.0;
  bool spread = false;
  for (const auto& [half, room] : {std::pair{layoutHalf_.width(), width() * 0.5 - 56},
                                  std::pair{layoutHalf_.height(), height() * 0.5 - 56}}) {
    if (half < 1.0) continue;
    spread = true;
    fit = std::min(fit, room / half);
  }
  if (!spread) return 1.0;
  // Apart before inside: circles that meet hide their names, while the
  // view pans to what lies past its edge.
  return std::clamp(std::max(fit, std::min(spacingFit_, 3.0)), 0.6, 3.0);
}

double NetworkGraphWidget::nodeRadius(bool own, double fit) const {
  const double scale = std::clamp(std::min(zoom, 1.6) * fit, 0.55, 1.6);
  return scale * (own ? 24 : 20);
}

double NetworkGraphWidget::stationRadius(const QString& station, double fit) const {
  const double base = nodeRadius(station == ownStation, fit);
  const auto it = nameRadii_.find(station);
  return it == nameRadii_.end() ? base : std::max(base, it->second);
}

QFont NetworkGraphWidget::smallFont() const {
  QFont small(font().family());
  small.setPointSizeF(8);
  return small;
}

QPointF NetworkGraphWidget::screenCenter(const QPointF& layout, double fit) const {
  return QPointF(width() / 2.0, height() / 2.0) + pan + zoom * fit * (layout - layoutMiddle_);
}

void NetworkGraphWidget::resetView() {
  zoom = 1.0;
  pan = QPointF(0, 0);
  sceneChanged();
}

void NetworkGraphWidget::zoomIn() {
  zoom = std::min(zoom * 1.25, 4.0);
  sceneChanged();
}

void NetworkGraphWidget::zoomOut() {
  zoom = std::max(zoom / 1.25, 0.25);
  sceneChanged();
}

void NetworkGraphWidget::setActiveWindowMinutes(int minutes) {
  if (minutes == windowMinutes) return;
  windowMinutes = minutes;
  sceneChanged();
}

void NetworkGraphWidget::setShowHistorical(bool show) {
  if (show == showHistorical) return;
  showHistorical = show;
  sceneChanged();
}

bool NetworkGraphWidget::observationRecent(WallTime at, WallTime now) const {
  if (at == WallTime{}) return false;
  if (windowMinutes <= 0 || now <= at) return true;
  return now - at <= std::chrono::minutes(windowMinutes);
}

void NetworkGraphWidget::setHighlight(const QString& station) {
  const QString key = station.trimmed().toLower();
  if (key == highlightStation) return;
  highlightStation = key;
  sceneChanged();
}

QString NetworkGraphWidget::stationModeLabel(const QString& station) const {
  const auto it = stationModes.find(station.toLower());
  return it == stationModes.end() ? tr("Unknown") : it->second.first;
}

QString NetworkGraphWidget::stationModeTooltip(const QString& station) const {
  const auto it = stationModes.find(station.toLower());
  if (it != stationModes.end()) return it->second.second;
  return tr("Last RX unknown: no reception mode recorded by this receiver.\n"
            "A reported link does not establish the station's waveform.");
}

std::optional<QPointF> NetworkGraphWidget::stationCenter(const QString& station) const {
  const auto it = positions.find(station.trimmed().toLower());
  if (it == positions.end()) return std::nullopt;
  return screenCenter(it->second, layoutFit());
}

void NetworkGraphWidget::setHeardStations(const std::vector<HeardStation>& heard,
                                          const std::map<QString, std::pair<QString, QString>>& modeOverrides) {
  std::map<QString, WallTime> heardAt;
  std::map<QString, std::pair<QString, QString>> modes;
  for (const HeardStation& h : heard) {
    const QString key = QString::fromStdString(h.call).toLower();
    heardAt[key] = h.last_heard;
    if (const auto it = modeOverrides.find(key); it != modeOverrides.end()) {
      modes[key] = it->second;
      continue;
    }
    QString word = bearerWord(h.last_bearer);
    if (word.isEmpty()) word = tr("Unknown");
    const QString tip = h.last_heard == WallTime{}
                            ? tr("Last RX unknown: no reception recorded by this receiver.")
                            : tr("Last RX: %1, %2.").arg(word, fullTimestamp(mapDateTime(h.last_heard)));
    modes[key] = {word, tip};
  }
  if (heardAt == lastHeardAt && modes == stationModes) return;
  const bool sameLabels = std::equal(modes.begin(), modes.end(), stationModes.begin(), stationModes.end(),
                                     [](const auto& a, const auto& b) {
                                       return a.first == b.first && a.second.first == b.second.first;
                                     });
  if (!sameLabels) ++modeLabelsRevision_;
  lastHeardAt = std::move(heardAt);
  stationModes = std::move(modes);
  sceneChanged();
}

bool NetworkGraphWidget::drawsStation(const QString& name) const {
  const QString key = name.trimmed().toLower();
  if (showHistorical || key == ownStation) return true;
  return stationEvidence(key, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now())) != 3;
}

NetworkGraphWidget::StationEvidence NetworkGraphWidget::evidenceFor(const QString& name) const {
  StationEvidence out;
  if (const auto it = lastHeardAt.find(name); it != lastHeardAt.end() && it->second != WallTime{})
    out.firstHand = it->second;
  const std::string key = name.toStdString();
  for (const NetworkEdge& e : edges) {
    if (e.hearer != key && e.heard != key) continue;
    if (e.heard_at == WallTime{}) continue;
    if (e.first_hand && e.heard == key) {
      if (!out.firstHand || *out.firstHand < e.heard_at) out.firstHand = e.heard_at;
    } else if (!out.reported || *out.reported < e.heard_at) {
      out.reported = e.heard_at;
      out.reporter = QString::fromStdString(e.hearer);
    }
  }
  return out;
}

int NetworkGraphWidget::stationEvidence(const QString& name, WallTime now) const {
  const QString key = name.trimmed().toLower();
  if (key == ownStation) return 0;
  const StationEvidence e = evidenceFor(key);
  if (e.firstHand && observationRecent(*e.firstHand, now)) return 1;
  if (e.reported) return observationRecent(*e.reported, now) ? 2 : 3;
  return 3;
}

std::vector<std::uint8_t> NetworkGraphWidget::positionsEvidence(WallTime now) const {
  // The newest first-hand and reported times per station, by the rules of
  // evidenceFor.
  struct Seen {
    std::optional<WallTime> firstHand;
    std::optional<WallTime> reported;
  };
  std::unordered_map<std::string, Seen> seen;
  for (const NetworkEdge& e : edges) {
    if (e.heard_at == WallTime{}) continue;
    const auto note = [&](const std::string& key) {
      Seen& s = seen[key];
      std::optional<WallTime>& slot = e.first_hand && e.heard == key ? s.firstHand : s.reported;
      if (!slot || *slot < e.heard_at) slot = e.heard_at;
    };
    note(e.hearer);
    if (e.heard != e.hearer) note(e.heard);
  }
  std::vector<std::uint8_t> out;
  out.reserve(positions.size());
  for (const auto& [name, p] : positions) {
    const QString key = name.trimmed().toLower();
    if (key == ownStation) {
      out.push_back(0);
      continue;
    }
    Seen s;
    if (const auto it = seen.find(key.toStdString()); it != seen.end()) s = it->second;
    if (const auto it = lastHeardAt.find(key); it != lastHeardAt.end() && it->second != WallTime{})
      if (!s.firstHand || *s.firstHand < it->second) s.firstHand = it->second;
    int cls = 3;
    if (s.firstHand && observationRecent(*s.firstHand, now)) {
      cls = 1;
    } else if (s.reported) {
      cls = observationRecent(*s.reported, now) ? 2 : 3;
    }
    out.push_back(static_cast<std::uint8_t>(cls));
  }
  return out;
}

QString NetworkGraphWidget::stationEvidenceTooltip(const QString& name, WallTime now) const {
  const QString key = name.trimmed().toLower();
  if (key == ownStation || !positions.contains(key)) return {};
  const StationEvidence e = evidenceFor(key);
  const QDateTime nowAt = mapDateTime(now);
  QStringList lines{visibleName(key.toUpper())};
  lines << (e.firstHand ? tr("Heard here: %1").arg(elapsedPhrase(mapDateTime(*e.firstHand), nowAt))
                        : tr("Not heard by this receiver."));
  if (e.reported) {
    const QString when = elapsedPhrase(mapDateTime(*e.reported), nowAt);
    lines << (e.reporter == key ? tr("Its own report: %1").arg(when)
                                : tr("Reported by %1: %2").arg(visibleName(e.reporter.toUpper()), when));
  }
  const int cls = stationEvidence(key, now);
  if (cls == 2) lines << tr("Coloured by that report alone — not heard here within the recent window.");
  if (cls == 3) lines << tr("Historical — nothing within the recent window. Kept on the map as history.");
  return lines.join(QLatin1Char('\n'));
}

void NetworkGraphWidget::updateAccessibleSummary() {
  const int n = static_cast<int>(edges.size());
  const int m = std::max(0, static_cast<int>(stations.size()) - (ownStation.isEmpty() ? 0 : 1));
  QStringList sentences{tr("%n other station(s), ", nullptr, m) + tr("%n link(s).", nullptr, n)};
  for (int i = 0; i < std::min(n, 20); ++i) {
    const NetworkEdge& e = edges[static_cast<std::size_t>(i)];
    const QString h = QString::fromStdString(e.hearer).toUpper();
    const QString d = QString::fromStdString(e.heard).toUpper();
    const QString s = mapSignalLabel(e.snr_db, e.snr_above_range);
    sentences << (e.first_hand ? tr("%1 hears %2, %3.").arg(h, d, s) : tr("%1 hears %2, %3, as reported.").arg(h, d, s));
  }
  if (n > 20) sentences << tr("And %n more.", nullptr, n - 20);
  const QString text = sentences.join(QLatin1Char(' '));
  if (text != accessibleDescription()) setAccessibleDescription(text);
}

}  // namespace tandrel::desktop
