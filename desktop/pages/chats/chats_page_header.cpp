/*
 * Builds the open conversation's header: when the station was last heard, what it can do and how
 * good its link is. updateHeaderMeta gathers the heard entry, the newest relayed arrival, the
 * capability record and the link figure, has the free functions word them, and hands the label the
 * finished pieces. HeaderMetaLabel keeps those pieces apart so it can drop some when the row is
 * narrow. The conversation index must be synced before the relayed arrival or the stored figures
 * are read from it.
 */
#include <QListWidget>
#include <QPainter>
#include <QResizeEvent>
#include <QStyle>
#include <QToolButton>

#include <chrono>
#include <cmath>

#include "core/fsq/signal_metrics.h"
#include "core/station/group_name.h"
#include "core/station/network_map.h"
#include "desktop/engine/views/chats_view.h"
#include "desktop/engine/services/shared_files_evidence.h"
#include "desktop/engine/words/capability_words.h"
#include "desktop/links/radio_technology.h"
#include "desktop/pages/chats/chats_page.h"
#include "desktop/pages/common/allcall_chat_projection.h"
#include "desktop/profile/age_phrase.h"
#include "desktop/profile/app_paths.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {
namespace {

// A zero time means never heard and is stale at once. A window of zero or less turns ageing off,
// and a time at or ahead of now counts as fresh, so a clock set back does not grey the figure.
// With a window of 30, exactly 30 minutes is still fresh.
bool staleAt(WallTime lastAt, WallTime now, int window) {
  if (lastAt.time_since_epoch().count() == 0) return true;
  if (!(lastAt < now) || window <= 0) return false;
  return now - lastAt > std::chrono::minutes(window);
}

}  // namespace

HeaderMetaLabel::HeaderMetaLabel(QWidget* parent) : QLabel(parent) {
  // Preferred lets the row squeeze the label below its full line, down to minimumSizeHint;
  // shownText then chooses what fits.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

// The full line comes in text_, and the same line in pieces in the other three. When parts_ is
// empty only text_ is used for measuring and drawing, so a caller without pieces need not fill the
// rest.
void HeaderMetaLabel::setLine(const QString& lead_, const QStringList& parts_, const QString& tail_, const QString& text_) {
  // The header is refreshed twice a second while the radio runs and mostly
  // says the same; the same line again asks its row for no new layout.
  if (lead_ == lead && parts_ == parts && tail_ == tail && text_ == text()) {
    // The same line can still be shown differently, for instance after a font change, so the noted
    // text is checked even on this short way out.
    noteShown();
    return;
  }
  lead = lead_;
  parts = parts_;
  tail = tail_;
  setText(text_);
  // Asked for explicitly because sizeHint measures the lead, parts and tail, which can change
  // while the text stays the same.
  updateGeometry();
  noteShown();
}

// Picks the fullest wording that fits the present width. Without parts the text is simply cut at
// the right; with parts, whole labels are dropped and counted, so no label is shown half cut.
QString HeaderMetaLabel::shownText() const {
  const int room = contentsRect().width() - 2 * margin();
  const QFontMetrics fm(font());
  if (parts.isEmpty()) return fm.elidedText(text(), Qt::ElideRight, std::max(0, room));
  const qsizetype n = parts.size();
  const QString tailText = tail.isEmpty() ? QString() : QStringLiteral(" · ") + tail;
  // The tail is given up before a part is. Parts a, b, c with a tail are tried as "a, b, c ·
  // tail", "a, b, c", "a, b +1 more · tail", "a, b +1 more", and so on down to "a +2 more".
  for (qsizetype k = n; k >= 1; --k) {
    QString base = lead + QStringList(parts.mid(0, k)).join(QStringLiteral(", "));
    if (k < n) base += u' ' + QObject::tr("+%1 more").arg(n - k);
    for (const QString& withTail : {tailText, QString()}) {
      const QString candidate = base + withTail;
      if (fm.horizontalAdvance(candidate) <= room) return candidate;
    }
  }
  // Not even one part fits beside the whole lead, so from here the first part is kept and the lead
  // is shortened instead.
  QString shown = parts.first();
  if (n > 1) shown += u' ' + QObject::tr("+%1 more").arg(n - 1);
  QString leadText = lead;
  // The separator is three characters long. It comes off before the cut and is put back after it,
  // so the ellipsis falls in the words and not in the separator.
  if (leadText.endsWith(QStringLiteral(" · "))) leadText.chop(3);
  const int left = room - fm.horizontalAdvance(shown + QStringLiteral(" · "));
  if (left >= 1 && !leadText.isEmpty()) {
    const QString cut = fm.elidedText(leadText, Qt::ElideRight, left);
    if (!cut.isEmpty()) return cut + QStringLiteral(" · ") + shown;
  }
  // With no room left for any of the lead, the first part is returned uncut, even if it is wider
  // than the label.
  return shown;
}

// Keeps the text as actually displayed in a property, beside text(), which holds the full line.
// The validity test matters the first time: an unset property also reads as an empty string, so an
// empty line would otherwise never be noted.
void HeaderMetaLabel::noteShown() {
  const QString shown = shownText();
  const QVariant noted = property("shownText");
  if (!noted.isValid() || noted.toString() != shown) setProperty("shownText", shown);
}

// Replaces QLabel's painting, which would draw the full text(). The frame therefore has to be
// drawn here as well.
void HeaderMetaLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawFrame(&painter);
  const QRect r = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  style()->drawItemText(&painter, r, QStyle::visualAlignment(layoutDirection(), alignment()), palette(), isEnabled(),
                        shownText(), foregroundRole());
}

// Frame and margins plus room for a few characters, so a long line cannot force the header row
// wide.
QSize HeaderMetaLabel::minimumSizeHint() const {
  return {width() - contentsRect().width() + 2 * margin() + fontMetrics().horizontalAdvance(QStringLiteral("MM…")),
          QLabel::minimumSizeHint().height()};
}

// Measures the full line, never the shortened one. Were the shortened text measured, a label once
// squeezed would go on asking for the small width and not grow back when the row widens.
QSize HeaderMetaLabel::sizeHint() const {
  const QString whole = parts.isEmpty() ? text()
                                        : lead + parts.join(QStringLiteral(", ")) +
                                              (tail.isEmpty() ? QString() : QStringLiteral(" · ") + tail);
  return {fontMetrics().horizontalAdvance(whole) + 2 * margin() + 2, QLabel::sizeHint().height()};
}

void HeaderMetaLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  // A new width can change what fits without any call to setLine.
  noteShown();
}


// The signal is named when there is a figure or the above-range flag; otherwise the text only says
// when the station was heard. Inactive and earlier session are separate suffixes and can both
// appear.
QString heardHereText(const HeardStation& station, bool recent, bool earlierSession, const QDateTime& now) {
  const QString age = elapsedPhrase(rowTime(station.last_heard), now);
  QString text = station.last_snr_db || station.last_snr_above_range
                     ? QObject::tr("signal %1 dB · heard here %2")
                           .arg(station_snr_value_text(station.last_snr_db, station.last_snr_above_range), age)
                     : QObject::tr("Heard here %1").arg(age);
  if (!recent) text += QObject::tr(" · Inactive");
  if (earlierSession) text += QObject::tr(" · earlier session");
  return text;
}

// Explains each suffix heardHereText can add, so the two must go on testing the same flags.
QString heardHereToolTip(const HeardStation& station, bool recent, bool earlierSession) {
  QStringList lines{QObject::tr("Last heard by this receiver: %1").arg(fullTimestamp(rowTime(station.last_heard)))};
  if (!recent) {
    lines << QObject::tr("Inactive: not heard within Settings › Station › Presence › Consider stations recent for.");
  }
  if (earlierSession)
    lines << QObject::tr("Earlier session: listed from the saved heard list, not heard since the radio last started.");
  return lines.join(u'\n');
}

// The newer of the two receptions leads, and a tie goes to the direct one. Relayed at 12:05 and
// direct at 12:00 shows both, relayed first; direct at 12:05 or later shows the direct one alone.
// With neither, the result is empty.
QString heardHeaderText(const HeardStation* station, bool recent, bool earlierSession, const QDateTime& relayedAt,
                        const QString& relay, const QDateTime& now) {
  if (!relayedAt.isValid()) return station ? heardHereText(*station, recent, earlierSession, now) : QString();
  if (station && rowTime(station->last_heard) >= relayedAt) return heardHereText(*station, recent, earlierSession, now);
  const QString relayed = QStringLiteral("%1 %2").arg(elapsedPhrase(relayedAt, now), viaRelayWords(relay));
  if (!station) return relayed;
  return relayed + QStringLiteral(" · ") + heardHereText(*station, recent, earlierSession, now);
}

QString relayedArrivalTip(const QString& relay, const QDateTime& at) {
  return QObject::tr("Last reached you %1: %2. A relay carried it, so this does not show that this receiver can hear "
                     "them directly.")
      .arg(viaRelayWords(relay), fullTimestamp(at));
}

// Unlike the header text, the tip names a relayed arrival even when a direct reception is newer.
// The sentence about not being heard directly appears only when a relayed arrival is all there is.
QString heardHeaderToolTip(const HeardStation* station, bool recent, bool earlierSession, const QDateTime& relayedAt,
                           const QString& relay) {
  QStringList lines;
  if (relayedAt.isValid()) lines << relayedArrivalTip(relay, relayedAt);
  if (station) {
    lines << heardHereToolTip(*station, recent, earlierSession);
  } else if (relayedAt.isValid()) {
    lines << QObject::tr("Not heard directly by this receiver.");
  }
  return lines.join(u'\n');
}

// Takes the window from the engine. Without one it passes 0.
std::optional<LinkQualityDisplay> shownLinkFigure(const LinkFigureView* engine,
                                                  const std::map<std::string, StoredLinkFigure>& stored,
                                                  const std::string& station, const QString& displayName,
                                                  WallTime now) {
  return shownLinkFigure(engine, stored, station, displayName, now, engine ? engine->activeWindowMinutes() : 0);
}

// Empty when there is no engine, no station name or no link state. The tool tip is left unset,
// because some callers word their own.
std::optional<LinkQualityDisplay> liveLinkFigure(const LinkFigureView* engine, const std::string& station,
                                                 WallTime now, int windowMinutes) {
  if (!engine || station.empty()) return std::nullopt;
  const auto state = engine->linkQuality(station);
  if (!state) return std::nullopt;
  // The engine notes receptions on a steady clock, so the age is measured there and then taken off
  // the wall time. Heard 90 s ago at 12:10:00 gives 12:08:30, and a change of the wall clock in
  // between does not distort the age.
  const auto age = engine->steadyNow() - state->last_heard;
  LinkQualityDisplay d;
  d.lastAt = now - std::chrono::duration_cast<WallTime::duration>(age);
  d.percent = state->score;
  d.receptions = state->receptions;
  // The station's one figure, the one the header and the list show, bounded
  // as every figure is (above the range as one above it).
  const std::optional<StationFigure> figure = engine->stationFigure(station);
  d.lastSnrDb = figure ? answered_snr_db(figure->snr_db, figure->snr_above_range) : std::nullopt;
  d.activeWindowMinutes = windowMinutes;
  d.stale = staleAt(d.lastAt, now, windowMinutes);
  return d;
}

// A stored figure supplies the percentage whenever there is one, and live data can only move its
// time forward. Stored 70% from 10:00 with live 90% from 10:20 shows 70%, last measured at 10:20.
// Without a stored figure the live one is shown whole; with neither there is nothing to show.
std::optional<LinkQualityDisplay> shownLinkFigure(const LinkFigureView* engine,
                                                  const std::map<std::string, StoredLinkFigure>& stored,
                                                  const std::string& station, const QString& displayName,
                                                  WallTime now, int windowMinutes, bool withTip) {
  const auto live = liveLinkFigure(engine, station, now, windowMinutes);
  const auto it = stored.find(station);
  if (it == stored.end()) {
    if (!live) return std::nullopt;
    LinkQualityDisplay d = *live;
    if (withTip) d.toolTip = linkQualityToolTip(d, now);
    return d;
  }
  LinkQualityDisplay d;
  // NaN is tested first because clamping would let it through. Other values are held to the range,
  // so 104 shows as 100.
  d.percent = std::isnan(it->second.percent) ? 0.0 : std::clamp(it->second.percent, 0.0, 100.0);
  d.lastAt = it->second.heard_at;
  if (live && live->lastAt > d.lastAt) d.lastAt = live->lastAt;
  if (engine) {
    d.activeWindowMinutes = windowMinutes;
    d.stale = staleAt(d.lastAt, now, d.activeWindowMinutes);
  } else {
    // Without an engine no ageing is applied; only a missing time makes the figure stale.
    d.stale = d.lastAt.time_since_epoch().count() == 0;
  }
  // A caller that passes false gets an empty tool tip and can word it later with
  // shownLinkFigureTip.
  if (!withTip) return d;
  d.toolTip = shownLinkFigureTip(d, it->second, displayName, now);
  return d;
}

QString shownLinkFigureTip(const LinkQualityDisplay& display, const StoredLinkFigure& figure,
                           const QString& displayName, WallTime now) {
  QString tip = stored_link_figure_tip(figure, displayName);
  if (display.stale) tip += u' ' + linkStaleSentence(display, now);
  return tip;
}

// A null figure means the display came from live data alone, so the live wording is used.
QString shownLinkFigureTip(const LinkQualityDisplay& display, const StoredLinkFigure* figure,
                           const QString& displayName, WallTime now) {
  return figure ? shownLinkFigureTip(display, *figure, displayName, now) : linkQualityToolTip(display, now);
}

QString linkQualityToolTip(const LinkQualityDisplay& display, WallTime now) {
  QString tip = QObject::tr("Link quality %1% — how reliably this station's recent transmissions decoded here. Based "
                            "on %2 reception(s)")
                    .arg(QString::number(display.percent, 'f', 0))
                    .arg(display.receptions);
  if (display.lastSnrDb) {
    // Only a value above the top of the range reads as 40+; one exactly at the top is printed as a
    // number.
    const QString figure =
        *display.lastSnrDb > kSnrRangeTopDb ? QStringLiteral("40+") : QString::number(*display.lastSnrDb, 'f', 1);
    tip += QObject::tr(", last reception Q %1 dB").arg(figure);
  }
  tip += u'.';
  if (display.stale) tip += u' ' + linkStaleSentence(display, now);
  return tip;
}

QString linkStaleSentence(const LinkQualityDisplay& display, WallTime now) {
  if (!display.stale) return {};
  const int minutes = display.activeWindowMinutes;
  // Whole hours read as hours and anything else as minutes: 120 gives 2 h, 90 gives 90 min.
  const QString window = minutes % 60 == 0 ? QObject::tr("%1 h").arg(minutes / 60) : QObject::tr("%1 min").arg(minutes);
  return QObject::tr("Last measured %1 — grey because that is longer ago than \"Consider stations recent for\" (%2), "
                     "not because the link went bad.")
      .arg(elapsedPhrase(rowTime(display.lastAt), rowTime(now)), window);
}

QString linkQualityBadgeHtml(const LinkQualityDisplay& display) {
  // Staleness outranks quality, so an old 95% is grey. The colour goes by the unrounded value:
  // 79.6 prints as 80% but takes the middle colour.
  const char* colour = display.stale             ? "#6b7280"
                       : display.percent >= 80.0 ? "#16794b"
                       : display.percent >= 50.0 ? "#9a6700"
                                                 : "#b42318";
  return QStringLiteral("<span style='background-color:%1;color:#ffffff;font-weight:600'>&nbsp;%2%&nbsp;</span>")
      .arg(QLatin1String(colour), QString::number(display.percent, 'f', 0));
}

// The call must match exactly, case included. The entry is returned as a copy, so the caller holds
// nothing that points into the engine's list.
std::optional<HeardStation> ChatsPage::heardStationFor(const QString& call) const {
  if (!engine) return std::nullopt;
  const std::string key = call.toStdString();
  for (const HeardStation& h : engine->heardStations()) {
    if (h.call == key) return h;
  }
  return std::nullopt;
}

CapabilityWaveform ChatsPage::headerCapabilityWaveform() const {
  RadioTechnology technology = RadioTechnology::Fsq;
  // The configuration counts only while the engine runs; a stopped one is passed over in favour of
  // the stored setting.
  if (engine && engine->running()) {
    technology = engine->runningConfig().technology;
  } else {
    technology = storedSettings().technology;
  }
  switch (technology) {
    case RadioTechnology::Hx48: return CapabilityWaveform::hx48;
    case RadioTechnology::Ax1200: return CapabilityWaveform::ax1200;
    case RadioTechnology::Fsq: break;
  }
  return CapabilityWaveform::fsq;
}

namespace {

// An HX48 record learned through a relay that says no more than verified
// chat: the station's shared-files evidence says more when there is any.
bool relayedOnly(const CapabilityRecordView& view) {
  // An equality, not a bit test: one further capability in the record makes it worth showing for
  // itself.
  return view.waveform == CapabilityWaveform::hx48 && view.source == CapabilityRecordSource::relayed &&
         view.record.capabilities == kCapabilityVerifiedChat;
}

QString lowerFirst(QString text) {
  if (!text.isEmpty()) text[0] = text[0].toLower();
  return text;
}

}  // namespace

// Reads the record and the badge once, so the plain line and the parts describe the same moment.
// For an empty peer, allcall, a group or no engine, station stays false and both forms come out
// empty.
ChatsPage::CapabilityFacts ChatsPage::capabilityFacts() const {
  CapabilityFacts facts;
  if (currentPeer.isEmpty() || currentPeer == QStringLiteral("allcall") || !engine || engine->isGroupPeer(currentPeer))
    return facts;
  facts.station = true;
  facts.badge = sharedFilesBadgeText(engine->sharedFilesEvidence(currentPeer));
  facts.record = engine->capabilityRecord(currentPeer, headerCapabilityWaveform());
  return facts;
}

// A record normally wins. The badge steps in when there is no record or when relayedOnly finds
// that it says too little; with neither record nor badge the line says the capabilities are not
// known.
QString ChatsPage::peerCapabilityHeader(const CapabilityFacts& facts) {
  if (!facts.station) return {};
  if (!facts.record) return facts.badge.isEmpty() ? capabilityNotKnownLine() : lowerFirst(facts.badge);
  if (!facts.badge.isEmpty() && relayedOnly(*facts.record)) return lowerFirst(facts.badge);
  return capabilityHeaderText(facts.record, QDateTime::currentDateTime());
}

// Empty wherever peerCapabilityHeader falls back to the badge or the not-known line. The two must
// stay in step, because updateHeaderMeta prefers the parts when there are any.
std::optional<CapabilityHeaderParts> ChatsPage::peerCapabilityHeaderParts(const CapabilityFacts& facts) {
  if (!facts.station || !facts.record) return std::nullopt;
  if (relayedOnly(*facts.record) && !facts.badge.isEmpty()) return std::nullopt;
  return capabilityHeaderParts(*facts.record, QDateTime::currentDateTime());
}

QString ChatsPage::peerCapabilityHeader() const { return peerCapabilityHeader(capabilityFacts()); }

std::optional<CapabilityHeaderParts> ChatsPage::peerCapabilityHeaderParts() const {
  return peerCapabilityHeaderParts(capabilityFacts());
}

// Remembers the last answer so that frequent refreshes need not walk the station's rows again. It
// needs an engine and a synced index. An empty id in the result means no relayed arrival was
// found, and that answer is remembered too. The reference is to the page's single memo, which the
// next call may overwrite.
const ChatsPage::RelayedArrivalMemo& ChatsPage::newestRelayedArrival(const QString& origin) {
  RelayedArrivalMemo& memo = relayedArrivalMemo;
  const std::uint64_t counter = engine->currentHistoryRevision();
  // A different station or a full rebuild of the index discards the memo outright; ordinary
  // history changes are examined one by one below.
  bool kept = memo.valid && memo.origin == origin && memo.indexRebuilds == index.fullRebuilds;
  if (kept && memo.history != counter) {
    const auto changed = engine->historyChangesSince(memo.history);
    // When the engine cannot list the changes since that revision, anything may have changed, so
    // the rows are scanned again.
    kept = changed.has_value();
    // A row without an arrival from the station cannot become the newest;
    // the newest one itself may have changed or gone.
    for (std::size_t i = 0; kept && i < changed->size(); ++i) {
      const std::string& id = (*changed)[i];
      if (id == memo.id) {
        kept = false;
        break;
      }
      const SlotMessage* row = engine->historyRow(id);
      // A row that is gone and was not the remembered one cannot affect the answer.
      if (!row) continue;
      const auto arrival = relayed_arrival(row->message);
      // Any changed arrival from this station forces a scan instead of being taken over directly,
      // since it may be an older row that was merely edited.
      if (arrival && arrival->origin_key == origin) kept = false;
    }
  }
  if (!kept) {
    ++relayedArrivalScans;
    memo = RelayedArrivalMemo{};
    // Returning true goes on to the next older row and false ends the walk. Rows come newest
    // first, so the first match is the answer.
    index.visitStationRowsNewestFirst(origin, [&](const std::string& id) {
      const SlotMessage* row = engine->historyRow(id);
      if (!row) return true;
      const auto arrival = relayed_arrival(row->message);
      if (!arrival || arrival->origin_key != origin) return true;
      memo.id = id;
      memo.arrival = *arrival;
      return false;
    });
    memo.valid = true;
    memo.origin = origin;
    memo.indexRebuilds = index.fullRebuilds;
  }
  // Moved forward even when the memo was kept. A memo at revision 40 that survives the changes up
  // to 43 is next checked only from 43 on.
  memo.history = counter;
  return memo;
}

void ChatsPage::updateHeaderMeta() {
  // The line, its tool tip and the badge are worked out whole and set where
  // they differ from what is shown: set again, even to the same text, a
  // label asks the header row for a new layout, twice a second on the air.
  struct Line {
    QString lead;
    QStringList parts;
    QString tail;
    QString text;
    QString tip;
    QString badge;
    QString badgeTip;
  } line;
  updateCapabilityDetail();
  if (!currentPeer.isEmpty() && currentPeer != QStringLiteral("allcall")) {
    const bool group = is_canonical_group_name(currentPeer.trimmed().toLower().toStdString());
    QDateTime relayedAt;
    QString relay;
    if (!group && engine) {
      // Must come before newestRelayedArrival, which walks the index and compares its rebuild
      // count.
      syncConversationIndex(projectionSetting());
      const QString origin = currentPeer.toLower();
      // The newest relayed arrival from the station (it arrives at its row's
      // time), of equal times the later row.
      if (const RelayedArrivalMemo& newest = newestRelayedArrival(origin); !newest.id.empty()) {
        relayedAt = rowTime(newest.arrival.arrived_at);
        relay = newest.arrival.relay;
      }
    }
    const std::optional<HeardStation> listed = heardStationFor(currentPeer);
    // The figure is the hub's one figure of the station's last direct
    // reception, the one its list row and the map show.
    std::optional<HeardStation> figured;
    if (listed) {
      figured = *listed;
      const std::optional<StationFigure> figure = engine ? engine->stationFigure(listed->call) : std::nullopt;
      // The list entry's own signal values are replaced even when there is no station figure. The
      // header then names no signal, instead of one that differs from the list row and the map.
      figured->last_snr_db = figure ? figure->snr_db : std::nullopt;
      figured->last_snr_above_range = figure && figure->snr_above_range;
    }
    const HeardStation* heard = figured ? &*figured : nullptr;
    const bool earlier = heard && engine && engine->heardStationRemembered(heard->call);
    const bool recent = heard && heard->recent;
    const QDateTime now = QDateTime::currentDateTime();
    QStringList headerParts;
    QString heardTip;
    const QString heardPart = heardHeaderText(heard, recent, earlier, relayedAt, relay, now);
    if (!heardPart.isEmpty()) {
      headerParts << heardPart;
      heardTip = heardHeaderToolTip(heard, recent, earlier, relayedAt, relay);
    }
    // The record and the shared-files evidence are read once for both forms.
    const CapabilityFacts facts = capabilityFacts();
    const QString capability = peerCapabilityHeader(facts);
    const std::optional<CapabilityHeaderParts> capabilityParts = peerCapabilityHeaderParts(facts);
    // Taken before the capability text joins headerParts. It ends in the separator that shownText
    // expects to find and chop.
    const QString lead =
        headerParts.isEmpty() ? QString() : headerParts.join(QStringLiteral(" · ")) + QStringLiteral(" · ");
    if (!capability.isEmpty()) headerParts << capability;
    const QString plain = headerParts.join(QStringLiteral(" · "));
    if (capabilityParts) {
      line.lead = lead;
      line.parts = capabilityParts->labels;
      line.tail = capabilityParts->note;
      // Spelled exactly as sizeHint joins the pieces, so the text and the measured width describe
      // the same line.
      line.text = lead + capabilityParts->labels.join(QStringLiteral(", "));
      if (!capabilityParts->note.isEmpty()) line.text += QStringLiteral(" · ") + capabilityParts->note;
    } else {
      line.text = plain;
    }
    // The tip carries the line at full length, since the label may be showing a shortened one.
    line.tip = plain;
    if (!heardTip.isEmpty()) line.tip += (line.tip.isEmpty() ? QString() : QStringLiteral("\n")) + heardTip;
    if (engine) {
      const WallTime wallNow{std::chrono::system_clock::now().time_since_epoch()};
      // The index keeps the newest stored figure per station by the same rule
      // as a walk over every message (its self-check compares the two).
      syncConversationIndex(projectionSetting());
      if (const auto link = shownLinkFigure(engine, index.linkFigures, currentPeer.toStdString(),
                                            callsign_display(currentPeer), wallNow, storedSettings().activeMinutes)) {
        // The leading dot separates the badge from the line before it and is left out when that
        // line is empty.
        line.badge = (plain.isEmpty() ? QString() : QStringLiteral("· ")) + linkQualityBadgeHtml(*link);
        line.badgeTip = link->toolTip;
        line.tip += (line.tip.isEmpty() ? QString() : QStringLiteral("\n")) + link->toolTip;
      }
    }
  }
  // Reached with no peer and for allcall too. The fields are then empty, so these calls clear what
  // the last conversation left behind.
  peerMeta->setLine(line.lead, line.parts, line.tail, line.text);
  setPlainToolTip(peerMeta, line.tip);
  // QLabel::setText returns at once on the same text.
  peerLinkBadge->setText(line.badge);
  setPlainToolTip(peerLinkBadge, line.badgeTip);
  peerLinkBadge->setVisible(!line.badge.isEmpty());
}

void ChatsPage::updateCapabilityDetail() {
  // The engine decides what a group is when there is one; without it, the form of the name does.
  const bool station = !currentPeer.isEmpty() && currentPeer != QStringLiteral("allcall") &&
                       !(engine ? engine->isGroupPeer(currentPeer)
                                : is_canonical_group_name(currentPeer.trimmed().toLower().toStdString()));
  if (!station) {
    peerCapabilityInfo->hide();
    if (peerCapabilityInfo->isChecked()) {
      // Keeps the button's toggled handlers from running while it is reset, which is why the
      // detail is hidden by an explicit call below.
      const QSignalBlocker block(peerCapabilityInfo);
      peerCapabilityInfo->setChecked(false);
    }
    peerCapabilityDetail->hide();
    return;
  }
  peerCapabilityInfo->show();
  peerCapabilityDetail->setVisible(peerCapabilityInfo->isChecked());
  // The text is worked out only while the detail is open, so a closed one costs no record lookup
  // on each refresh.
  if (peerCapabilityInfo->isChecked()) {
    peerCapabilityDetail->setText(
        capabilityDetailText(engine ? engine->capabilityRecords(currentPeer) : std::vector<CapabilityRecordView>{},
                             QDateTime::currentDateTime()));
    // New text at the same width: as tall as its lines again.
    fitCapabilityDetail();
  }
}

// Only repaints the visible rows, so that what depends on the time is drawn afresh; no row is
// rebuilt. The viewport is the widget an item view paints on.
void ChatsPage::reagePresenceRows() { conversationList->viewport()->update(); }

}  // namespace tandrel::desktop
