/*
 * Answers a table view with the text, colours, icons and tips of a heard-stations list, one row
 * per station. HeardStationsModel::setRows swaps in a whole snapshot: the stations, their link
 * figures and marks, the time and the recency window. data() then works from that snapshot alone,
 * so ages and dimming stand still until the next setRows. Links and marks belong to a row by
 * position, and linkOf and marksOf cover positions that have none. The free functions ahead of the
 * model hold the rules for recency, colour and wording that data() applies, and the comparisons of
 * row marks.
 */
#include "desktop/pages/map/map_heard_table.h"

#include <QApplication>
#include <QBrush>
#include <QIcon>
#include <QPalette>
#include <QStyle>

#include "desktop/engine/words/message_footer.h"
#include "desktop/pages/map/heard_us_proofs.h"
#include "desktop/pages/map/network_graph_widget.h"
#include "desktop/profile/age_phrase.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {

// A default WallTime means no hearing at all, so it is tested first: otherwise a window below 1,
// which means no limit, would make such a station recent.
bool heardRecently(WallTime lastHeard, WallTime now, int windowMinutes) {
  if (lastHeard == WallTime{}) return false;
  // A time at or ahead of `now` counts as recent, so clocks that disagree do not dim a station.
  // The limit is inclusive: with a window of 120, exactly 120 minutes ago is still recent and one
  // second more is not.
  return lastHeard >= now || windowMinutes < 1 || now - lastHeard <= std::chrono::minutes(windowMinutes);
}

// Staleness is tested before the bands, so an old 95 is grey, not green. Since the bands use the
// unrounded figure, 79.6 is shown as "80%" but keeps the colour of the middle band.
QColor linkFigureColor(double percent, bool stale) {
  if (stale) return QColor(0x6b, 0x72, 0x80);
  if (percent >= 80) return QColor(0x16, 0x79, 0x4b);
  if (percent >= 50) return QColor(0x9a, 0x67, 0x00);
  return QColor(0xb4, 0x23, 0x18);
}

// mapDateTime is local time already: a second conversion costs a time-zone
// lookup per stamp.
QString stamp(WallTime at) { return mapDateTime(at).toString(QStringLiteral("d MMM yyyy hh:mm:ss")); }

// The times are compared as well as the bearers, because the tooltip prints them: evidence that is
// merely newer counts as different.
bool sameLastRxEvidence(const LastRxEvidence& a, const LastRxEvidence& b) {
  const auto sameWaveform = [](const std::optional<StationWaveform>& x, const std::optional<StationWaveform>& y) {
    // Presence is compared first, so `y` is dereferenced only when both sides hold a value. Two
    // empty sides are equal.
    return x.has_value() == y.has_value() && (!x || (x->basis == y->basis && x->bearer == y->bearer && x->at == y->at));
  };
  const auto sameTraffic = [](const std::optional<StationTraffic>& x, const std::optional<StationTraffic>& y) {
    return x.has_value() == y.has_value() && (!x || (x->bearer == y->bearer && x->at == y->at));
  };
  return sameWaveform(a.waveform, b.waveform) && sameTraffic(a.automatic, b.automatic);
}

bool sameHeardRowMarks(const HeardRowMarks& a, const HeardRowMarks& b) {
  return sameLastRxEvidence(a.evidence, b.evidence) && a.sharedFiles == b.sharedFiles && a.remembered == b.remembered;
}

// Waveform evidence wins over the station's last bearer. If that evidence names a bearer without a
// word, the label is "Unknown" and does not fall back to `last_bearer`, which may contradict the
// evidence.
QString lastRxLabel(const HeardStation& station, const LastRxEvidence& evidence) {
  if (evidence.waveform) {
    const QString name = bearerWord(evidence.waveform->bearer);
    if (name.isEmpty()) return mapTr("Unknown");
    switch (evidence.waveform->basis) {
      case WaveformBasis::FromCapabilityRecord:
        return mapTr("works on %1").arg(name);
      case WaveformBasis::FromAutomaticHearing:
        return mapTr("%1 · automatic").arg(name);
      // Operator traffic lands here and gets the bare name: the label qualifies just the
      // capability record and automatic hearing.
      default:
        return name;
    }
  }
  const QString word = bearerWord(station.last_bearer);
  return word.isEmpty() ? mapTr("Unknown") : word;
}

QString lastRxTooltip(const HeardStation& station) {
  QString profile = bearer_profile_label(station);
  if (profile.isEmpty()) profile = mapTr("Mode not recorded");
  // The three values go into one arg() call, which fills the places in a single pass. Chained
  // calls would read a "%2" inside a station's name as a place to fill.
  return mapTr("Last heard by this receiver: %1\n%2\n%3\nReceive evidence; the selected transmit mode may be different.")
      .arg(visibleName(QString::fromStdString(station.display).toUpper()), profile, stamp(station.last_heard));
}

// Extends the tip of the shorter overload by up to two lines: one for what the waveform rests on,
// one for the software's own latest traffic.
QString lastRxTooltip(const HeardStation& station, const LastRxEvidence& evidence) {
  QString tip = lastRxTooltip(station);
  bool automaticSaid = false;
  if (const auto& w = evidence.waveform) {
    switch (w->basis) {
      case WaveformBasis::FromCapabilityRecord:
        tip += QStringLiteral("\n") + mapTr("Works on %1: its own capability record says so, as of %2.")
                                          .arg(bearerWord(w->bearer), stamp(w->at));
        break;
      case WaveformBasis::FromOperatorTraffic:
        tip += QStringLiteral("\n") +
               mapTr("Its operator's last traffic came on %1, %2.").arg(bearerWord(w->bearer), stamp(w->at));
        break;
      case WaveformBasis::FromAutomaticHearing:
        tip += QStringLiteral("\n") + mapTr("Automatic: its presence, a capability line or an answer, sent by its "
                                            "software without its operator.");
        automaticSaid = true;
        break;
      default:
        break;
    }
  }
  // Skipped when the waveform line has already said the hearing was automatic. With a capability
  // record or operator traffic as the basis, both lines appear.
  if (evidence.automatic && !automaticSaid)
    tip += QStringLiteral("\n") + mapTr("Its software last spoke by itself on %1, %2.")
                                      .arg(bearerWord(evidence.automatic->bearer), stamp(evidence.automatic->at));
  return tip;
}

HeardStationsModel::HeardStationsModel(QObject* parent) : QAbstractTableModel(parent) {}

void HeardStationsModel::setRows(std::vector<HeardStation> rows, WallTime now, int windowMinutes,
                                 std::vector<std::optional<HeardLinkCell>> links,
                                 std::vector<HeardRowMarks> marks) {
  // The reset encloses every assignment, so a view cannot read new rows against old links or
  // marks. It also drops the view's selection without a selectionChanged signal, so the caller has
  // to select the row again.
  beginResetModel();
  rows_ = std::move(rows);
  links_ = std::move(links);
  marks_ = std::move(marks);
  now_ = now;
  windowMinutes_ = windowMinutes;
  endResetModel();
}

// Compares the stored call exactly, case included, and not the display name. The caller must pass
// the call in its stored form; no match gives -1.
int HeardStationsModel::rowOf(const QString& call) const {
  const std::string key = call.toStdString();
  for (std::size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].call == key) return static_cast<int>(i);
  return -1;
}

// A row out of range, a list shorter than the rows and an empty entry all give null. The pointer
// looks into `links_` and is good only until the next setRows.
const HeardLinkCell* HeardStationsModel::linkOf(int row) const {
  if (row < 0 || row >= static_cast<int>(links_.size()) || !links_[static_cast<std::size_t>(row)]) return nullptr;
  return &*links_[static_cast<std::size_t>(row)];
}

// The shared empty marks outlive the call, so a reference can be returned for a row without an
// entry.
const HeardRowMarks& HeardStationsModel::marksOf(int row) const {
  static const HeardRowMarks none;
  if (row < 0 || row >= static_cast<int>(marks_.size())) return none;
  return marks_[static_cast<std::size_t>(row)];
}

int HeardStationsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// The count has to agree with the Column enum and with the header names in headerData. A valid
// parent has no columns because table cells have no children.
int HeardStationsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 5; }

QVariant HeardStationsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const HeardStation& s = rows_[static_cast<std::size_t>(index.row())];
  // Measured against the snapshot's time rather than the clock, so the "Inactive" text, the
  // dimming and the tip of one row agree.
  const bool recent = heardRecently(s.last_heard, now_, windowMinutes_);
  const HeardRowMarks& marks = marksOf(index.row());
  const QDateTime heardAt = mapDateTime(s.last_heard);
  const int column = index.column();
  switch (role) {
    case Qt::DisplayRole:
      switch (column) {
        case Station: {
          const QString name = visibleName(QString::fromStdString(s.display.empty() ? s.call : s.display).toUpper());
          return marks.sharedFiles.isEmpty() ? name : name + QStringLiteral(" · ") + marks.sharedFiles;
        }
        case LastRx:
          return lastRxLabel(s, marks.evidence);
        case Signal:
          return mapSignalLabel(s.last_snr_db, s.last_snr_above_range);
        case Link:
          // Rounded to a whole number for display: 79.6 reads "80%".
          if (const HeardLinkCell* link = linkOf(index.row())) return QStringLiteral("%1%").arg(link->percent, 0, 'f', 0);
          return mapTr("—");
        case Heard: {
          const QString phrase = elapsedPhrase(heardAt, mapDateTime(now_));
          return recent ? phrase : mapTr("Inactive · %1").arg(phrase);
        }
        default:
          return {};
      }
    case Qt::DecorationRole:
      if (column == Station && !marks.sharedFiles.isEmpty())
        return QApplication::style()->standardIcon(QStyle::SP_DriveNetIcon);
      return {};
    // Column 0 carries the call as stored, without the upper case and shared-files badge of the
    // shown text. MapPage reads it there for selection, chats and the row menu. The Heard column
    // gives milliseconds since the epoch.
    case Qt::UserRole:
      if (column == Station) return QString::fromStdString(s.call);
      if (column == Heard) return heardAt.toMSecsSinceEpoch();
      return {};
    case Qt::ForegroundRole:
      if (column == LastRx) return QBrush(QColor(0xc5, 0xdf, 0xf2));
      // White text goes with the coloured background of a figure. A row without a figure gets
      // neither, so its dash keeps the palette's colours.
      if (column == Link && linkOf(index.row())) return QBrush(QColor(0xff, 0xff, 0xff));
      // The waveform column has returned by now, and a link figure too, so being inactive dims
      // just the name and the age.
      if (!recent && (column == Station || column == Heard))
        return QApplication::palette().brush(QPalette::Disabled, QPalette::Text);
      return {};
    case Qt::BackgroundRole:
      if (column == LastRx) return QBrush(QColor(0x1e, 0x2c, 0x38));
      if (const HeardLinkCell* link = column == Link ? linkOf(index.row()) : nullptr)
        return QBrush(linkFigureColor(link->percent, link->stale));
      return {};
    case Qt::TextAlignmentRole:
      if (column == LastRx || column == Link) return int(Qt::AlignCenter);
      return {};
    case Qt::ToolTipRole:
      switch (column) {
        case Station: {
          const QString restored = marks.remembered
                                       ? mapTr("Not heard since the radio started — from the saved heard list.")
                                       : QString();
          // Shared files come first and the saved-list remark below them. With neither, the cell
          // has no tip at all.
          QString tip = restored;
          if (!marks.sharedFiles.isEmpty())
            tip = restored.isEmpty() ? marks.sharedFiles : marks.sharedFiles + QStringLiteral("\n") + restored;
          if (tip.isEmpty()) return {};
          return plainToolTip(tip);
        }
        case LastRx:
          return plainToolTip(lastRxTooltip(s, marks.evidence));
        case Signal:
          return mapTr("Latest stored signal measurement for this station.\nA separate measurement mode is not "
                    "recorded; the Waveform column can change after a reception without a signal measurement.");
        case Link: {
          const HeardLinkCell* link = linkOf(index.row());
          QString tip;
          if (!link) {
            tip = mapTr("No link quality yet — nothing from this station has been scored by this receiver.");
          } else if (link->toolTip) {
            tip = link->toolTip();
          }
          return plainToolTip(
              tip + mapTr("\nStation reception history; this score is not restricted to the waveform in the Waveform column."));
        }
        case Heard: {
          QString tip = fullTimestamp(heardAt);
          if (!recent)
            tip += mapTr("\nNot heard within the \"Consider stations recent for\" window (Settings › Presence).");
          if (marks.remembered) tip += mapTr("\nFrom the saved heard list (earlier session).");
          return tip;
        }
        default:
          return {};
      }
    default:
      return {};
  }
}

QVariant HeardStationsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  if (role == Qt::DisplayRole) {
    static const char* const kHeaders[] = {"Station", "Waveform", "Signal", "Link", "Heard"};
    // The names stand in Column order. A section outside 0 to 4 falls through to the role test
    // below and gets an empty value.
    if (section >= 0 && section < 5) return mapTr(kHeaders[section]);
  }
  if (role != Qt::ToolTipRole) return {};
  switch (section) {
    case LastRx:
      return mapTr("Where the station's operator is: \"works on\" the waveform its own capability record names; "
                   "otherwise the waveform of the newest chat heard from it; otherwise its newest reception, marked "
                   "\"automatic\" when its software sent it by itself. Hover for the received profile and timestamp.");
    case Signal:
      return mapTr("Latest stored signal-to-noise measurement in a 3 kHz reference bandwidth. Its mode may differ "
                   "from the Waveform column if the newest reception had no measurement. FSQ, HX48 and AX1200 all report this "
                   "same quantity, so a number means the same thing whichever waveform heard the station.") +
             QStringLiteral("\n") +
             mapTr("40+ means stronger than 40 dB, where the figure describes the sound card more than the path, or "
                   "a signal over a channel too quiet to measure its noise.") +
             QStringLiteral("\n") +
             mapTr("-- means there is no usable figure: too weak to measure, nothing to measure the noise against, "
                   "or never measured.");
    case Link:
      return mapTr("Link quality 0–100 — how reliably this station's recent transmissions decoded here, scored "
                   "from decode outcomes rather than signal strength. Grey means the evidence is old, not that the "
                   "link went bad.");
    case Heard:
      return mapTr("How long ago this receiver last heard the station; hover a row for the exact time. Inactive "
                   "means not heard within the \"Consider stations recent for\" window (Settings › Presence).");
    default:
      return {};
  }
}

}  // namespace tandrel::desktop
