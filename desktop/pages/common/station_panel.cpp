/*
 * Shows what is known of one station in a tool window: its link badge, presence, hearing times,
 * SNR, mode and the count of messages exchanged. Opening the panel stores the callsign in lower
 * case and fills the labels; after that, engine snapshots and a minute timer fill them again while
 * the window is visible. Each fill first brings a cached share of the message history up to date,
 * then reads the heard list, and last records the history revision and a key of the heard entry.
 * The snapshot handler compares against those two to skip needless fills.
 */
#include "desktop/pages/common/station_panel.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <vector>

#include "desktop/engine/radio/reception_evidence.h"
#include "desktop/engine/views/station_panel_view.h"
#include "desktop/engine/words/message_footer.h"
#include "desktop/pages/chats/link_figure.h"
#include "desktop/pages/common/history_touches.h"
#include "desktop/profile/age_phrase.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {

namespace {

const QString kPanelDash = QStringLiteral("\u2014");

// A missing figure gives "-", while a figure without an SNR gives "-999/0", so the two still
// differ. A reading of -12 within range gives "-12/0".
QString figureKey(const std::optional<StationFigure>& f) {
  if (!f) return QStringLiteral("-");
  return QStringLiteral("%1/%2").arg(f->snr_db.value_or(-999)).arg(f->snr_above_range ? 1 : 0);
}

// The wall time counts nanoseconds and Qt wants milliseconds: 1500000000 becomes 1500.
QDateTime momentOf(WallTime when) {
  return QDateTime::fromMSecsSinceEpoch(when.time_since_epoch().count() / 1000000);
}

// A time of exactly zero stands for "not known"; without this test it would be shown as a date in
// 1970.
bool unknown(WallTime when) { return when.time_since_epoch().count() == 0; }

QString snrText(const std::optional<double>& snr, bool aboveRange) {
  return StationPanel::tr("%1 dB").arg(station_snr_value_text(snr, aboveRange));
}

// The tooltip is cleared for an unknown time, or the stamp of the station shown before would stay
// on the label.
void setWhen(QLabel* label, WallTime when, const QDateTime& now) {
  label->setText(stationPanelWhenText(when, now));
  label->setToolTip(unknown(when) ? QString() : fullTimestamp(momentOf(when)));
}

// Callsigns compared without building a string per row: the cache can hold
// a hundred thousand messages.
bool sameCall(const std::string& text, const std::string& lowered) {
  // Equal lengths also keep the index into the second string in range below.
  if (text.size() != lowered.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Only the first string is folded, and only A to Z ('K', 75, becomes 107, 'k'), so the caller
    // must pass the second already in lower case.
    if (static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c) != lowered[i]) return false;
  }
  return true;
}

}  // namespace

QString stationPanelPresenceText(bool recent, bool remembered, WallTime lastHeard, const QDateTime& now) {
  // Both flags together must be tested first: the next test alone would say the station is on the
  // channel now, though the hearing dates from before the restart.
  if (recent && remembered)
    return StationPanel::tr("Heard %1, before the radio restarted \u2014 from the saved heard list.")
        .arg(elapsedPhrase(momentOf(lastHeard), now));
  if (recent) return StationPanel::tr("Heard recently \u2014 on the channel now.");
  if (remembered) return StationPanel::tr("Not heard since the radio started \u2014 from the saved heard list.");
  return StationPanel::tr("Heard this session, not currently active.");
}

QString stationPanelWhenText(WallTime when, const QDateTime& now) {
  if (unknown(when)) return kPanelDash;
  const QDateTime moment = momentOf(when);
  return QStringLiteral("%1  \u00b7  %2").arg(calendarStamp(moment, now), elapsedPhrase(moment, now));
}

// Builds the widgets once, with the value labels empty until a station is shown. The engine may be
// null: the panel then takes no snapshots and treats every station as not heard.
StationPanel::StationPanel(StationPanelView* engine, QWidget* parent) : QDialog(parent), engine_(engine) {
  setObjectName(QStringLiteral("stationPanel"));
  setWindowFlag(Qt::Tool, true);
  setModal(false);
  setWindowTitle(tr("Station"));
  auto* layout = new QVBoxLayout(this);
  auto* header = new QHBoxLayout;
  headerLabel_ = plainLabel(QString(), this);
  headerLabel_->setObjectName(QStringLiteral("peerHeader"));
  headerLabel_->setAccessibleName(tr("Station callsign"));
  linkBadge_ = new QLabel(this);
  // The badge text is HTML, so the format is fixed instead of being guessed from the text.
  linkBadge_->setTextFormat(Qt::RichText);
  linkBadge_->setAccessibleName(tr("Link quality"));
  header->addWidget(headerLabel_);
  header->addWidget(linkBadge_);
  header->addStretch(1);
  layout->addLayout(header);
  presenceLabel_ = plainLabel(QString(), this);
  presenceLabel_->setWordWrap(true);
  layout->addWidget(presenceLabel_);
  factsForm_ = new QFormLayout;
  factsForm_->setHorizontalSpacing(18);
  // Returns the value label, which is also the handle by which the form later hides or shows the
  // whole row.
  const auto row = [this](const QString& label, const QString& tip) {
    QLabel* value = plainLabel(QString(), this);
    value->setAccessibleName(label);
    if (!tip.isEmpty()) value->setToolTip(tip);
    factsForm_->addRow(label, value);
    return value;
  };
  firstHeardLabel_ = row(tr("First heard"), {});
  lastHeardLabel_ = row(tr("Last heard"), {});
  lastSnrLabel_ = row(tr("Last SNR"), tr("Calibrated 3 kHz SNR of the newest hearing. Dash means no measurable "
                                         "reading yet \u2014 never a substitute zero."));
  bestSnrLabel_ = row(tr("Best SNR"), {});
  lastModeLabel_ = row(tr("Last mode"), tr("The mode the newest hearing arrived in, spelled as that hearing's chat "
                                           "bubble spells it. Dash means it is not known."));
  crcLabel_ = row(tr("Callsign CRC"), tr("Whether this station's callsign checksum has verified \u2014 the mark of an "
                                         "FSQCall-compatible station. Shown for a station last heard on FSQ, the one "
                                         "mode that carries one."));
  messagesLabel_ = row(tr("Messages with you"), {});
  layout->addLayout(factsForm_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  openChatButton_ = new QPushButton(tr("Open chat"), this);
  openChatButton_->setAccessibleName(tr("Open chat with this station"));
  // The callsign is read at the click, so the button follows whichever station is shown by then.
  connect(openChatButton_, &QPushButton::clicked, this, [this] { Q_EMIT openChatRequested(callsign_); });
  auto* close = new QPushButton(tr("Close"), this);
  connect(close, &QPushButton::clicked, this, &QDialog::close);
  buttons->addWidget(openChatButton_);
  buttons->addWidget(close);
  layout->addLayout(buttons);

  if (engine_) {
    connect(&engine_->hubSignals(), &HubSignals::snapshotUpdated, this, [this] {
      if (!isVisible()) return;
      // The revision is the cheaper test and comes first; the heard list is searched only when the
      // history has not moved.
      if (shownRevision_ == engine_->currentHistoryRevision() && shownHeardKey_ == heardKey()) return;
      repopulate();
    });
  }
  timer_ = new QTimer(this);
  // The "how long ago" phrases grow old even when no new data arrives, so the visible panel is
  // refilled each minute.
  timer_->setInterval(60000);
  connect(timer_, &QTimer::timeout, this, [this] {
    if (isVisible()) repopulate();
  });
  timer_->start();
}

// Folds the heard entry into one string, so a single comparison tells whether it changed. A heard
// field newly shown in the panel belongs here too, or its change may wait for the minute timer.
QString StationPanel::heardKey() const {
  if (!engine_ || callsign_.isEmpty()) return {};
  const std::string call = callsign_.toStdString();
  for (const HeardStation& h : engine_->heardStations()) {
    if (!sameCall(h.call, call)) continue;
    return QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8|%9")
        .arg(h.first_heard.time_since_epoch().count())
        .arg(h.last_heard.time_since_epoch().count())
        .arg(figureKey(engine_->stationFigure(h.call)))
        .arg(h.best_snr_db.value_or(-999))
        .arg(h.recent)
        .arg(h.crc_valid)
        .arg(h.last_bearer ? static_cast<int>(*h.last_bearer) : -1)
        .arg(h.last_fsq_mode ? static_cast<int>(*h.last_fsq_mode) : -1)
        .arg(h.last_snr_above_range * 2 + h.best_snr_above_range);
  }
  // Differs from any real entry's key, so a first hearing triggers a refill.
  return QStringLiteral("none");
}

void StationPanel::showStation(const QString& station) {
  // Lower case is what the callsign comparisons rely on; the header turns it back to upper case.
  callsign_ = station.trimmed().toLower();
  // Filled before it is shown, so the window does not appear with the previous station's values.
  repopulate();
  show();
  raise();
  activateWindow();
}

void StationPanel::repopulate() {
  if (callsign_.isEmpty()) return;
  const QString shown = visibleName(callsign_.toUpper());
  setWindowTitle(tr("Station %1").arg(shown));
  headerLabel_->setText(shown);

  const WallTime now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // Must run before the figures and the message count are read below, as both come from this
  // share.
  syncHistoryShare();
  // The newest figure the station left: the latest time, the greater id
  // among equal times (the cache's own order).
  std::map<std::string, StoredLinkFigure> stored;
  const std::string* newestId = nullptr;
  for (const auto& [id, f] : share_.figures) {
    // The map holds one entry at most, since every write uses the same key. With times 10 (a), 20
    // (b) and 20 (c), b replaces a and c then replaces b by its greater id.
    if (newestId) {
      const StoredLinkFigure& best = stored.begin()->second;
      if (f.heard_at < best.heard_at || (f.heard_at == best.heard_at && id < *newestId)) continue;
    }
    stored[share_.call] = f;
    newestId = &id;
  }
  const auto figure = shownLinkFigure(engine_, stored, callsign_.toStdString(), callsign_.toUpper(), now);
  if (figure) {
    linkBadge_->setText(linkQualityBadgeHtml(*figure));
    setPlainToolTip(linkBadge_, figure->toolTip);
    linkBadge_->show();
  } else {
    linkBadge_->hide();
  }

  const std::string call = callsign_.toStdString();
  const HeardStation* entry = nullptr;
  // Kept for the whole refresh: the entry points into it.
  const std::vector<HeardStation> heard = engine_ ? engine_->heardStations() : std::vector<HeardStation>{};
  if (engine_) {
    for (const HeardStation& h : heard)
      if (sameCall(h.call, call)) {
        entry = &h;
        break;
      }
  }
  // One moment serves all the phrases of this fill, so they agree with each other.
  const QDateTime wall = QDateTime::currentDateTime();
  if (entry) {
    presenceLabel_->setText(stationPanelPresenceText(entry->recent, engine_->heardStationRemembered(entry->call),
                                                     entry->last_heard, wall));
    setWhen(firstHeardLabel_, entry->first_heard, wall);
    setWhen(lastHeardLabel_, entry->last_heard, wall);
    // The station's one figure, as its chats row and the map show it.
    const std::optional<StationFigure> figure = engine_->stationFigure(entry->call);
    lastSnrLabel_->setText(snrText(figure ? figure->snr_db : std::nullopt, figure && figure->snr_above_range));
    bestSnrLabel_->setText(snrText(entry->best_snr_db, entry->best_snr_above_range));
    const QString mode = bearer_profile_label(*entry);
    lastModeLabel_->setText(mode.isEmpty() ? kPanelDash : mode);
    // An unknown bearer hides the row as well; the optional is tested before it is read.
    factsForm_->setRowVisible(crcLabel_,
                              entry->last_bearer && *entry->last_bearer == transport::LinkTransportKind::fsq);
    crcLabel_->setText(entry->crc_valid ? tr("verified") : tr("not yet verified"));
  } else {
    presenceLabel_->setText(tr("Not heard yet this session \u2014 you can still call them."));
    // Overwrites what an earlier station left. Only the two time tooltips are cleared after this,
    // because the other rows' tooltips are fixed explanations.
    for (QLabel* label : {firstHeardLabel_, lastHeardLabel_, lastSnrLabel_, bestSnrLabel_, lastModeLabel_, crcLabel_})
      label->setText(kPanelDash);
    firstHeardLabel_->setToolTip(QString());
    lastHeardLabel_->setToolTip(QString());
    factsForm_->setRowVisible(crcLabel_, false);
  }

  const auto count = static_cast<int>(share_.exchanged.size());
  // Recorded at the end of each fill for the snapshot handler; left stale, they would make every
  // snapshot refill the panel.
  if (engine_) shownRevision_ = engine_->currentHistoryRevision();
  shownHeardKey_ = heardKey();
  messagesLabel_->setText(count == 0 ? tr("none yet") : QString::number(count));
}

// Keeps the ids of messages exchanged with the station and the link figures they left. With
// revision 40 held and 42 current, only the rows touched since 40 are folded again, if the engine
// can name them; otherwise the whole history is walked.
void StationPanel::syncHistoryShare() {
  HistoryShare& h = share_;
  if (!engine_) {
    h = HistoryShare{};
    return;
  }
  const std::string call = callsign_.toStdString();
  const QString own = engine_->localEndpoint();
  const std::uint64_t revision = engine_->currentHistoryRevision();
  const OwnNames names{own, own};
  // What one row adds: a message exchanged with the station, and the link
  // figure a reception from it left.
  const auto fold = [&](const std::string& id, const ConversationMessage& m) {
    // Either end may be the station, so messages sent and received both count.
    if ((m.source && sameCall(*m.source, call)) || (m.dest && sameCall(*m.dest, call))) h.exchanged.insert(id);
    if (!m.incoming || !m.link_quality) return;
    auto f = stored_link_figure_of(m, names);
    if (f && f->first == call) h.figures[id] = f->second;
  };
  std::optional<std::vector<std::string>> touched;
  // A share built for another station or another own name cannot be patched, since which rows
  // belong to it depends on both.
  if (h.revision && h.call == call && h.own == own) {
    if (*h.revision == revision) return;
    touched = historyTouchesSince(*engine_, *h.revision);
  }
  if (touched) {
    for (const std::string& id : *touched) {
      // Folding only adds, so the old traces go first; a row that is gone from the history or no
      // longer matches then stays out.
      h.exchanged.erase(id);
      h.figures.erase(id);
      if (const SlotMessage* row = engine_->historyRow(id)) fold(id, row->message);
    }
  } else {
    h.exchanged.clear();
    h.figures.clear();
    for (const SlotMessage& row : engine_->messages()) fold(row.message.id, row.message);
    ++h.fullWalks;
  }
  // The stamp names the state the share was built from, and the next call decides by it whether to
  // return, patch or walk.
  h.revision = revision;
  h.call = call;
  h.own = own;
}

}  // namespace tandrel::desktop
