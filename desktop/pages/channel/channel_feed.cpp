/*
 * Turns the channel history into the rows of the feed and keeps a Qt list model in step with them.
 * Items arrive newest first and are laid out oldest first: placeFeedItem() decides whether and how
 * an item shows, layFrom() adds day headings and file-block runs, and makeRow() words the item.
 * ChannelFeedBuilder keeps placements and worded rows between calls, so update() can lay out again
 * from the first difference, or whole() can describe the difference as runs.
 * ChannelFeedModel::applyChange() then carries the result into the model, so changes must be
 * applied in the order they were built.
 */
#include "desktop/pages/channel/channel_feed.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHash>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <type_traits>

#include "desktop/pages/channel/channel_evidence_labels.h"
#include "desktop/pages/channel/channel_history_summaries.h"
#include "desktop/pages/channel/channel_message_words.h"
#include "desktop/pages/channel/channel_plain_parts.h"
#include "desktop/profile/age_phrase.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {

namespace {

// Text from the air is drawn as it is: a bidirectional control in it (a
// right-to-left override turning "exe.txt" into "txt.exe") is shown as a
// mark, as the Chats page shows it, instead of reordering the row.
void markAirControls(ChannelFeedRow& row) {
  // Has to run before accessibleText(), which copies route and text into the spoken line.
  row.route = visibleBidiControls(row.route);
  row.text = visibleBidiControls(row.text);
}

// The context name must be the one used by QT_TRANSLATE_NOOP in channelFeedFacts(), or those
// labels would not be found in the translations.
QString feedTr(const char* text) { return QCoreApplication::translate("ChannelFeed", text); }

// Joins the two sides of a route, and channelFeedSplitRoute() and accessibleText() search for it
// again, so all of them must use this same string, spaces included.
const QString kArrow = QStringLiteral(" \u2192 ");

QString localTime(qint64 atMs, const char* format) {
  return QDateTime::fromMSecsSinceEpoch(atMs).toString(QString::fromLatin1(format));
}

QString upper(const std::string& text) { return QString::fromStdString(text).trimmed().toUpper(); }

bool isDamaged(const ChannelHistoryItem& item) { return channelRowIsDamaged(item); }

// The order matters: an own transmission is accent whatever its class, and in basic mode an
// unreadable row is dim before its class could make it bad.
ChannelTone toneOf(const ChannelHistoryItem& item, bool basic) {
  if (item.selected().kind == ChannelLog::kKindTransmitted) return ChannelTone::accent;
  if (basic && channelRowIsUnreadable(item)) return ChannelTone::dim;
  switch (channelPresentationClass(item)) {
    case ChannelPresentationClass::checked: return ChannelTone::good;
    case ChannelPresentationClass::needsEye: return ChannelTone::warn;
    case ChannelPresentationClass::notForUs: return ChannelTone::accent2;
    case ChannelPresentationClass::damaged: return ChannelTone::bad;
    default: return ChannelTone::dim;
  }
}

bool hasContent(const ChannelLog::Entry& s) { return s.observation || s.hasSummary || s.packet || s.localNote; }

// Speaks route, time, waveform tag and result separated by commas, then the text as a sentence of
// its own. The route's arrow is replaced by a translated " to ", and empty parts are left out so
// no stray commas are read.
QString accessibleText(const ChannelFeedRow& row) {
  QStringList parts;
  if (!row.route.isEmpty()) parts << QString(row.route).replace(kArrow, feedTr(" to "));
  parts << row.time;
  if (!row.waveformTag.isEmpty()) parts << row.waveformTag;
  if (!row.result.isEmpty()) parts << row.result;
  QString text = parts.join(QStringLiteral(", "));
  if (!row.text.isEmpty()) text += QStringLiteral(". ") + row.text;
  return text;
}

// Lists the copies that were not selected, at most 8 of them, and nothing for an item with a
// single copy.
std::vector<ChannelFeedCopy> copiesOf(const ChannelHistoryItem& item) {
  std::vector<ChannelFeedCopy> out;
  if (item.copies.size() < 2) return out;
  for (std::size_t i = 0; i < item.copies.size() && out.size() < 8; ++i) {
    if (i == item.selectedIndex) continue;
    const ChannelLog::Entry& c = item.copies[i];
    ChannelFeedCopy copy;
    const QString speed = c.speed.trimmed();
    copy.head = speed.isEmpty() ? feedTr("Head %1").arg(c.head + 1) : feedTr("%1 head").arg(speed);
    // A copy with neither an observation nor a summary has no disposition to read, so it counts as
    // "Shadow" and not as rejected.
    copy.rejected = c.observation ? c.observation->disposition == 0 : (c.hasSummary && c.disposition == 0);
    copy.outcome = copy.rejected ? feedTr("Rejected") : feedTr("Shadow");
    copy.text = (c.observation ? QString::fromStdString(c.observation->body) : c.body).simplified();
    // A text of 101 characters becomes its first 99 and an ellipsis, 100 in all; one of exactly
    // 100 stays whole. The reasons are put in front afterwards and do not count towards this
    // limit.
    if (copy.text.size() > 100) copy.text = copy.text.left(99) + QChar(0x2026);
    copy.text = visibleBidiControls(copy.text);
    if (copy.rejected) {
      // Why this head's copy was turned down stands in front of what it decoded.
      const QString reasons =
          channelReasonLabels(c.observation ? c.observation->reasons : c.reasonFlags).join(QStringLiteral(", "));
      if (!reasons.isEmpty()) copy.text = copy.text.isEmpty() ? reasons : reasons + QStringLiteral(": ") + copy.text;
    }
    out.push_back(std::move(copy));
  }
  return out;
}

struct ChannelRowAddresses {
  QString from;
  QString to;
};

// Who sent a row and to whom, as the log holds them: neither trimmed nor
// case-folded.
ChannelRowAddresses row_addresses(const ChannelLog::Entry& s, const ChannelLocalStation& station) {
  // The best parsed source wins: observation, then log summary, then packet record. A raw
  // reception is used only when its checksum held; one that failed falls through and, unless the
  // row was transmitted, leaves both addresses empty.
  if (s.observation) {
    return {QString::fromStdString(s.observation->sender), QString::fromStdString(s.observation->destination)};
  }
  if (s.hasSummary) return {s.sender, s.destination};
  if (s.packet) return {s.packet->source, s.packet->destination};
  if (const auto raw = channelFsqRawReception(s); raw && raw->crcValid) return {raw->station, raw->destination};
  if (s.kind == ChannelLog::kKindTransmitted) {
    return {channelRowLocalIdentity(s, station), channelFsqTransmittedText(s.text).destination};
  }
  return {};
}

// Words one item in the basic or the advanced register. Title and body are first taken from the
// best source the selected copy has; basic mode then replaces most of them with plain wording,
// while advanced mode keeps them and adds badges, history and the other copies. It sets neither
// inFold nor details: placeRow() does that on its own copy.
ChannelFeedRow makeRow(const ChannelHistoryItem& item, bool basic, const ChannelLocalStation& station) {
  const ChannelLog::Entry& s = item.selected();
  // The wording functions below all read this item's plain parts: once.
  const ChannelRowMemo memo(item);
  ChannelFeedRow row;
  row.id = item.id.serialized();
  row.atMs = item.latestAtMs;
  row.time = localTime(row.atMs, basic ? "HH:mm" : "HH:mm:ss");
  row.waveform = channelWaveformLabel(s);
  row.waveformTag = channelWaveformTag(item);
  row.transmitted = s.kind == ChannelLog::kKindTransmitted;
  row.damaged = isDamaged(item);
  row.tone = toneOf(item, basic);
  // A note the station wrote is worded as a note, whatever kind it was logged as.
  if (s.kind == ChannelLog::kKindDivider && !s.localNote) {
    row.kind = ChannelFeedRowKind::Session;
    row.route = feedTr("Session");
    row.waveform.clear();
    row.waveformTag.clear();
    if (basic) {
      row.text = feedTr("\u2014 radio started %1 \u2014").arg(localTime(row.atMs, "d MMM yyyy HH:mm"));
    } else {
      row.text = sanitizedFrameText(s.text).simplified();
      row.result = channelAssuranceLabel(item);
    }
    markAirControls(row);
    row.accessibleText = accessibleText(row);
    return row;
  }
  QString title;
  QString body = sanitizedFrameText(s.text).simplified();
  // An own transmission without a parsed record: its destination and body have to be read back out
  // of the text that was sent.
  const bool ownFsq = row.transmitted && !s.observation && !s.packet;
  if (ownFsq) {
    const QString own = channelRowLocalIdentity(s, station);
    const FsqTransmittedParts sent = channelFsqTransmittedText(s.text);
    if (!sent.destination.isEmpty() && !own.isEmpty()) {
      title = own.toUpper() + kArrow + sent.destination.toUpper();
      body = sent.body;
    } else {
      // Without a destination in the sent text or a known own identity there is no route to draw,
      // so the title is a single name and the body stays the whole sanitized text.
      title = own.isEmpty() ? feedTr("Transmitted") : own;
    }
  }
  // The first source that applies gives title and body. An empty body in an observation or summary
  // keeps the sanitized frame text set above, so the row does not go blank.
  if (s.localNote) {
    title = channelLocalNoteStation(*s.localNote, station.identities);
  } else if (s.observation) {
    title = upper(s.observation->sender) + kArrow + upper(s.observation->destination);
    if (!s.observation->body.empty()) body = QString::fromStdString(s.observation->body);
  } else if (s.hasSummary) {
    title = s.sender.toUpper() + kArrow + s.destination.toUpper();
    if (!s.body.isEmpty()) body = s.body;
  } else if (s.packet) {
    const auto& p = *s.packet;
    // The packet event without a frame has no addresses, so it gets a fixed title and just the
    // first two facts of its body.
    if (p.bearer == 1 && p.eventType == 3) {
      title = feedTr("HX48 receive");
      body = p.body.section(kChannelFactSeparator, 0, 1);
    } else {
      const QString src = p.source.trimmed().toUpper();
      const QString dst = p.destination.trimmed().toUpper();
      if (src.isEmpty() && dst.isEmpty()) {
        title = feedTr("unknown");
      } else {
        title = (src.isEmpty() ? feedTr("unknown") : src) + kArrow + (dst.isEmpty() ? feedTr("unknown") : dst);
      }
      body = p.body.isEmpty() ? p.detail : p.body;
    }
  } else if (!ownFsq) {
    title = feedTr("Unparsed reception");
  }
  const ChannelRelay relay = channelRelayOf(item);
  row.route = title;
  row.text = body.simplified();
  if (basic) {
    row.control = channelControlKind(item, station.identities);
    if (s.localNote) {
      row.result = channelLocalNoteName();
    } else {
      const ChannelRowAddresses addresses = row_addresses(s, station);
      // With relay kind 2 the row names the station the request is for, not the relay it was
      // addressed to.
      const QString addressee = relay.kind == 2 ? relay.target : addresses.to;
      const auto raw = channelFsqRawReception(s);
      // When the checksum of a raw reception failed, row_addresses() has no names for it, so the
      // station is worded from the raw parts by a function of its own.
      row.route = raw && !raw->crcValid
                      ? channelBasicUncheckedStation(*raw)
                      : channelBasicStation(addresses.from, addressee, station.identities, !row.transmitted);
      row.result = channelBasicRowResult(item);
      // A damaged reception shows a fixed text instead of its decoded body. An own transmission is
      // exempt, whatever its presentation class.
      row.text = !row.transmitted && channelPresentationClass(item) == ChannelPresentationClass::damaged
                     ? channelBasicUnreadableText()
                     : channelBasicMessage(item, station.identities);
      if (row.control == ChannelControlKind::sounding) {
        row.text = feedTr("sounding");
      } else if (row.control == ChannelControlKind::presence && row.text.trimmed().isEmpty()) {
        row.text = feedTr("presence");
      }
    }
  } else {
    if (relay.kind == 2) {
      // A request sent through a relay names the station it is for.
      const ChannelRouteSplit split = channelFeedSplitRoute(title);
      // A title with no arrow, such as "Transmitted", has no sender to keep and stays as it is.
      if (split.split) row.route = split.from + kArrow + relay.target;
    }
    if (relay.kind == 1 || relay.kind == 2) {
      const QString lead = channelRelayLead(relay, station.identities);
      const QString inner = channelRelayInnerBody(item);
      // With no inner body the lead stands alone, trimmed and without its last character.
      QString bare = lead.trimmed();
      bare.chop(1);
      row.text = (inner.isEmpty() ? bare : lead + inner).simplified();
    }
    row.result = channelAssuranceLabel(item);
    // The summary line leads with the first two badges, then says how the
    // reception went; the whole badge list goes with the row.
    const QStringList badges = channelEvidenceBadges(item);
    const QString badgeLine = badges.mid(0, 2).join(kChannelFactSeparator);
    const QString history = channelHistorySummary(item);
    // When one of the two is empty, adding them gives the other one, so the separator appears only
    // between two texts.
    row.summary = badgeLine.isEmpty() || history.isEmpty() ? badgeLine + history
                                                           : badgeLine + kChannelFactSeparator + history;
    row.badges = badges.join(QStringLiteral(", "));
    row.operation = channelOperationSummary(item);
    row.copies = copiesOf(item);
    row.control = channelControlKind(item, station.identities);
  }
  markAirControls(row);
  row.accessibleText = accessibleText(row);
  return row;
}

struct Fold {
  // Index of the run's row in Laid::owned, not among the laid rows. An index stays good while
  // owned grows; a pointer would not.
  std::size_t row = 0;
  std::int64_t earliest = 0;
  std::int64_t latest = 0;
};

}  // namespace

// The model's rows move, keeping their paint caches, when rows are put in
// or taken out before them.
static_assert(std::is_nothrow_move_constructible_v<ChannelFeedRow>);
static_assert(std::is_nothrow_move_assignable_v<ChannelFeedRow>);

// Compares what a reader can see or hear. The size hints and the painted cache are left out,
// because the model keeps a row with its caches when this returns true. A new visible field has to
// be added here, or a change in it would never reach the view.
bool ChannelFeedRow::sameContent(const ChannelFeedRow& o) const {
  return kind == o.kind && id == o.id && atMs == o.atMs && route == o.route && time == o.time &&
         waveform == o.waveform && waveformTag == o.waveformTag && result == o.result && tone == o.tone &&
         text == o.text && summary == o.summary && badges == o.badges && operation == o.operation &&
         copies == o.copies && transmitted == o.transmitted && damaged == o.damaged && control == o.control &&
         inFold == o.inFold && foldCount == o.foldCount && foldDamaged == o.foldDamaged &&
         foldExpanded == o.foldExpanded && details == o.details && accessibleText == o.accessibleText;
}

// Splits only when both sides have text. "A → B" has the arrow at 1 and 5 characters, and 1 + 3 <
// 5, so it splits; "A → " with its 4 characters comes back whole, with split false.
ChannelRouteSplit channelFeedSplitRoute(const QString& route) {
  const qsizetype at = route.indexOf(kArrow);
  if (at <= 0 || at + kArrow.size() >= route.size()) return {route, QString(), false};
  return {route.left(at), route.mid(at + kArrow.size()), true};
}

bool channelFeedIdIsDayHeading(const QString& id) { return id.startsWith(QLatin1String("day:")); }

// Collects the facts shown beneath a selected row. A session marker gives details with valid still
// false, and a station note gives just time and kind, since it has no signal or peer.
ChannelFeedDetails channelFeedDetails(const ChannelHistoryItem& item, const ChannelLocalStation& station) {
  const ChannelLog::Entry& s = item.selected();
  const ChannelRowMemo memo(item);
  ChannelFeedDetails d;
  if (s.kind == ChannelLog::kKindDivider && !s.localNote) return d;
  d.valid = true;
  d.time = fullTimestamp(QDateTime::fromMSecsSinceEpoch(item.latestAtMs));
  if (s.localNote) {
    d.kind = (s.localNote->held ? feedTr("Answer to a %1 request, held") : feedTr("%1 request, not answered"))
                 .arg(s.localNote->request);
    return d;
  }
  const ChannelRowAddresses addresses = row_addresses(s, station);
  const bool own = s.kind == ChannelLog::kKindTransmitted;
  const bool damaged = !own && channelPresentationClass(item) == ChannelPresentationClass::damaged;
  d.waveform = channelBearerProfileText(s);
  d.signal = channelRowSnrText(s).value_or(QString());
  d.heardBy = channelHeardByText(s);
  d.kind = channelBasicKindWords(item, station.identities);
  d.length = channelRowLengthText(s);
  // Nobody to chat with behind a broadcast address, nor behind a sender
  // read from a damaged frame.
  const QString peer = (own ? addresses.to : addresses.from).trimmed().toLower();
  if (peer != QLatin1String("allcall") && peer != QLatin1String("cqcqcq") && !damaged) d.chatPeer = peer;
  return d;
}

std::vector<ChannelFeedFact> channelFeedFacts(const ChannelFeedDetails& d) {
  // The labels are only marked for translation here and are translated when a fact is made. The
  // pointers look into d, so they are good for this call alone.
  const std::pair<const char*, const QString*> pairs[] = {
      {QT_TRANSLATE_NOOP("ChannelFeed", "Time:"), &d.time},         {QT_TRANSLATE_NOOP("ChannelFeed", "Signal:"), &d.signal},
      {QT_TRANSLATE_NOOP("ChannelFeed", "Waveform:"), &d.waveform}, {QT_TRANSLATE_NOOP("ChannelFeed", "Heard by:"), &d.heardBy},
      {QT_TRANSLATE_NOOP("ChannelFeed", "Kind:"), &d.kind},         {QT_TRANSLATE_NOOP("ChannelFeed", "Length:"), &d.length},
  };
  std::vector<ChannelFeedFact> facts;
  for (const auto& [label, value] : pairs) {
    if (!value->isEmpty()) facts.push_back({feedTr(label), *value});
  }
  return facts;
}

// Speaks the same facts in the same order as they are shown, as in "Time: ... . Signal: ...",
// skipping empty ones.
QString channelFeedSpokenDetails(const ChannelFeedDetails& d) {
  QStringList sentences;
  for (const ChannelFeedFact& fact : channelFeedFacts(d)) sentences << feedTr("%1 %2").arg(fact.label, fact.value);
  return sentences.join(QStringLiteral(". "));
}

QString channelFeedFullTime(const ChannelFeedRow& row) {
  return fullTimestamp(QDateTime::fromMSecsSinceEpoch(row.atMs));
}

namespace {

// Which kind of row a handed-out row is, in the top bits of its key; the
// rest names its item (by row number) or its day.
constexpr std::uint64_t kFeedShownItem = 1ull << 62;
constexpr std::uint64_t kFeedShownDay = 2ull << 62;
constexpr std::uint64_t kFeedShownFold = 3ull << 62;
// The low 62 bits. Item number 5 gets the key 0x4000000000000005, while a run that starts at the
// same item has the same low bits under different top bits, so the two cannot be confused.
constexpr std::uint64_t kFeedShownValue = (1ull << 62) - 1;

// What is kept of an item, started afresh when the item is no longer the
// one it was kept for: another selected copy (by place, log row or detail,
// as when the page reads a copy's details), another number of copies or
// another time (which fixes the row's day).
ChannelFeedHeld* fittedFeedHeld(ChannelFeedHeld& held, const ChannelHistoryItem& item) {
  const ChannelLog::Entry& s = item.selected();
  const bool detailed = s.observation.has_value();
  if (held.selectedIndex != item.selectedIndex || held.copies != item.copies.size() ||
      held.latestAtMs != item.latestAtMs || held.selectedRow != s.id || held.selectedDetailed != detailed) {
    // Reset where it is and not replaced in the cache, because placements hold pointers to it. The
    // row, filter answers and file facts worked out so far are all dropped together.
    held = ChannelFeedHeld{};
    held.selectedIndex = item.selectedIndex;
    held.copies = item.copies.size();
    held.latestAtMs = item.latestAtMs;
    held.selectedRow = s.id;
    held.selectedDetailed = detailed;
  }
  return &held;
}

// Remembers the answers of filters 0 to 7 as one bit each: matchesAsked says that the answer is
// known, matches what it is. Filter 3 uses bit 0x08. Another filter number, or an item nothing is
// kept for, is worked out on each call.
bool feedFilterMatches(const ChannelHistoryItem& item, int filter, ChannelFeedHeld* held) {
  if (!held || filter < 0 || filter > 7) return combinedChannelMatches(item, filter);
  const auto bit = static_cast<std::uint8_t>(1u << filter);
  if (!(held->matchesAsked & bit)) {
    held->matchesAsked |= bit;
    if (combinedChannelMatches(item, filter)) held->matches |= bit;
  }
  return (held->matches & bit) != 0;
}

// damagedRead tells "not asked yet" from "asked and not damaged"; the flag damaged alone could
// not.
bool feedItemDamaged(const ChannelHistoryItem& item, ChannelFeedHeld* held) {
  if (!held) return isDamaged(item);
  if (!held->damagedRead) {
    held->damaged = isDamaged(item);
    held->damagedRead = true;
  }
  return held->damaged;
}

// Verb and object are read and kept together, so one flag covers both.
std::pair<std::uint8_t, QString> feedFileFacts(const ChannelHistoryItem& item, ChannelFeedHeld* held) {
  if (!held) {
    const ChannelFileFacts facts = channelFileFacts(item);
    return {facts.verb, facts.object};
  }
  if (!held->fileFactsRead) {
    const ChannelFileFacts facts = channelFileFacts(item);
    held->verb = facts.verb;
    held->object = facts.object;
    held->fileFactsRead = true;
  }
  return {held->verb, held->object};
}

// The day in options.today is not compared here; update() checks it separately. A new option that
// affects rows must be added, or update() would go on using rows laid out under the old value.
bool sameFeedOptions(const ChannelFeedOptions& a, const ChannelFeedOptions& b) {
  return a.advanced == b.advanced && a.filter == b.filter && a.waveform == b.waveform &&
         a.decoderHead == b.decoderHead && a.showUnparsed == b.showUnparsed && a.showDamaged == b.showDamaged &&
         a.expandedFolds == b.expandedFolds && a.selectedId == b.selectedId;
}

bool sameLocalStation(const ChannelLocalStation& a, const ChannelLocalStation& b) {
  return a.identities.names == b.identities.names && a.fsqIdentity == b.fsqIdentity && a.axSource == b.axSource;
}

// The local day of a time, worked out again only when a time falls outside
// the day last found.
class FeedDayFinder {
 public:
  qint64 julianDayOf(qint64 atMs) {
    if (atMs < start_ || atMs >= end_) {
      // The end is the start of the next calendar day, not 24 hours later, so days made shorter or
      // longer by a clock change keep their true bounds.
      const QDate day = QDateTime::fromMSecsSinceEpoch(atMs).date();
      start_ = day.startOfDay().toMSecsSinceEpoch();
      end_ = day.addDays(1).startOfDay().toMSecsSinceEpoch();
      julian_ = day.toJulianDay();
    }
    return julian_;
  }

 private:
  // An empty range, start after end: every time falls outside it, so the first call always works
  // out a day.
  qint64 start_ = 1;
  qint64 end_ = 0;
  qint64 julian_ = 0;
};

// How the options treat one item, before session markers fold together;
// what the filters weigh is read from what is kept of the item.
ChannelFeedPlacement placeFeedItem(const ChannelHistoryItem& item, const ChannelFeedOptions& options,
                                   FeedDayFinder& days, ChannelFeedHeld* held) {
  // An early return before the status is set leaves the item out uncounted; hiddenDamaged leaves
  // it out but is counted by the callers. The place among the rows is not decided here: layFrom()
  // fills that in.
  ChannelFeedPlacement p;
  p.row = item.id.row;
  p.selectedIndex = item.selectedIndex;
  p.copies = item.copies.size();
  p.latestAtMs = item.latestAtMs;
  p.held = held;
  const bool basic = !options.advanced;
  const ChannelLog::Entry& s = item.selected();
  p.divider = s.kind == ChannelLog::kKindDivider;
  if (!feedFilterMatches(item, options.filter, held)) return p;
  // The head filter applies to FSQ items alone, and it is enough that one copy came from that
  // head, even if another copy is the selected one.
  if (options.decoderHead >= 0 && channelWaveformLabel(s) == QLatin1String("FSQ")) {
    const bool heard = std::any_of(item.copies.begin(), item.copies.end(), [&](const ChannelLog::Entry& c) {
      return c.head == static_cast<std::uint64_t>(options.decoderHead);
    });
    if (!heard) return p;
  }
  if (!options.waveform.isEmpty() && channelWaveformLabel(s) != options.waveform) return p;
  // A row of kind "other" needs content even when unparsed rows are shown. For the other kinds
  // showUnparsed lifts that need, and transmissions and session markers never have it.
  if (s.kind == ChannelLog::kKindOther) {
    if (!hasContent(s)) return p;
  } else if (!options.showUnparsed && !hasContent(s) && s.kind != ChannelLog::kKindTransmitted &&
             s.kind != ChannelLog::kKindDivider) {
    return p;
  }
  // Noise that the FSQ decoder turned into text is no reception to an
  // operator; it is dropped uncounted.
  if (basic && channelIsFsqNoiseDecode(s)) return p;
  p.status = ChannelFeedPlacement::kept;
  std::optional<std::pair<std::uint8_t, QString>> facts;
  // With damaged rows hidden, a damaged file block in basic mode still goes into its run's counts
  // as foldOnly, without a row of its own. Any other damaged item is hidden and counted.
  if (!options.showDamaged && feedItemDamaged(item, held)) {
    p.damaged = true;
    facts = feedFileFacts(item, held);
    if (basic && facts->first == 3 && !facts->second.isEmpty()) {
      p.status = ChannelFeedPlacement::foldOnly;
    } else {
      p.status = ChannelFeedPlacement::hiddenDamaged;
      return p;
    }
  }
  if (basic) {
    if (!facts) facts = feedFileFacts(item, held);
    p.verb = facts->first;
    p.object = facts->second;
    // A block counts towards its run's damaged blocks.
    if (p.verb == 3 && !p.object.isEmpty() && options.showDamaged) p.damaged = feedItemDamaged(item, held);
  }
  p.day = days.julianDayOf(item.latestAtMs);
  return p;
}

// A session marker within a second of the next shown one folds into it
// (basic mode); markers are weighed newest first.
void collapseFeedSessions(std::vector<ChannelFeedPlacement>& placed, std::size_t from, bool basic) {
  // Compared with the last marker that stays, not the last one seen, so a chain does not fold
  // without end. Markers at 0, 0.8 and 1.6 seconds: the one at 1.6 stays, 0.8 folds into it, and 0
  // stays because it is 1.6 seconds away.
  const ChannelFeedPlacement* last = nullptr;
  for (std::size_t i = placed.size(); i-- > from;) {
    ChannelFeedPlacement& p = placed[i];
    p.collapsed = false;
    // Items that are left out are passed over and do not separate two markers. Clearing collapsed
    // first matters, as a marker folded by an earlier layout may have to show again.
    if (!basic || !p.candidate()) continue;
    if (p.divider && last && last->divider && std::abs(last->latestAtMs - p.latestAtMs) <= 1000) {
      p.collapsed = true;
      continue;
    }
    last = &p;
  }
}

}  // namespace

// Leaves out collapsed, inFold and the row positions, which are results of layFrom(), and the copy
// counts, which alter an item's wording but not the rows around it.
bool ChannelFeedPlacement::samePlace(const ChannelFeedPlacement& o) const {
  return row == o.row && latestAtMs == o.latestAtMs && status == o.status && divider == o.divider &&
         damaged == o.damaged && verb == o.verb && object == o.object && day == o.day;
}

// The pointers lead into the given vector, so it must outlive them and not grow meanwhile.
std::vector<const ChannelHistoryItem*> channelHistoryPointers(const std::vector<ChannelHistoryItem>& items) {
  std::vector<const ChannelHistoryItem*> out;
  out.reserve(items.size());
  for (const ChannelHistoryItem& item : items) out.push_back(&item);
  return out;
}

// A one-off build: with keepsRows_ off, heldFor() returns null and each row is worded directly,
// with nothing kept for a next call.
ChannelFeedResult buildChannelFeed(const std::vector<ChannelHistoryItem>& items, const ChannelFeedOptions& options,
                                   const ChannelLocalStation& station) {
  ChannelFeedBuilder builder;
  builder.keepsRows_ = false;
  return builder.build(items, options, station);
}

ChannelFeedResult ChannelFeedBuilder::build(const std::vector<ChannelHistoryItem>& items,
                                            const ChannelFeedOptions& options, const ChannelLocalStation& station) {
  return build(channelHistoryPointers(items), options, station);
}

ChannelFeedResult ChannelFeedBuilder::build(const std::vector<const ChannelHistoryItem*>& items,
                                            const ChannelFeedOptions& options, const ChannelLocalStation& station) {
  ChannelFeedChange change = whole(items, options, station);
  ChannelFeedResult result;
  result.rows = std::move(change.tail);
  result.hiddenDamaged = change.hiddenDamaged;
  return result;
}

// Returns true when the kept rows were dropped, so the caller knows its old placements no longer
// point at anything. Another station drops them because names and identities are part of the
// wording.
bool ChannelFeedBuilder::keepWordingInputs(const ChannelLocalStation& station, std::size_t items) {
  bool forget = false;
  if (!sameLocalStation(station, station_)) {
    station_ = station;
    forget = true;
  }
  // Rows of items that left the history would otherwise stay for good.
  const std::size_t bound = 2 * items + 1024;
  if (cache_.basic.size() > bound || cache_.advanced.size() > bound) forget = true;
  if (!forget) return false;
  forgetRows();
  return true;
}

void ChannelFeedBuilder::forgetRows() {
  cache_ = ChannelFeedRowCache();
  // The placements point into the cache just emptied, so these pointers must go with it.
  for (ChannelFeedPlacement& p : placed_) p.held = nullptr;
}

void ChannelFeedBuilder::forgetRowsOf(const std::vector<std::uint64_t>& itemRows) {
  for (const std::uint64_t row : itemRows) {
    for (auto* kept : {&cache_.basic, &cache_.advanced}) {
      // Emptied where it is, as placements point at it: the next fit finds
      // it unlike any item and words the item again.
      if (const auto at = kept->find(row); at != kept->end()) at->second = ChannelFeedHeld{};
    }
  }
}

ChannelFeedHeld* ChannelFeedBuilder::heldFor(const ChannelHistoryItem& item, bool basic) {
  // The first copy's row number names an item (no two items share a copy);
  // of rows not from the log (number 0) nothing is kept.
  if (!keepsRows_ || item.id.row == 0) return nullptr;
  // Basic and advanced wording are kept apart, so switching back and forth does not overwrite
  // either. Placements and laid rows keep pointers into the entry, so the container must not move
  // its values when others are added.
  return fittedFeedHeld((basic ? cache_.basic : cache_.advanced)[item.id.row], item);
}

ChannelFeedChange ChannelFeedBuilder::rebuild(const std::vector<const ChannelHistoryItem*>& items,
                                              const ChannelFeedOptions& options, const ChannelLocalStation& station) {
  return whole(items, options, station, true);
}

// Places and lays out all items again. With byRuns, and if the same items stand at the same
// positions in the same register, the result is given as runs against the rows handed out last;
// otherwise it is the full list in tail.
ChannelFeedChange ChannelFeedBuilder::whole(const std::vector<const ChannelHistoryItem*>& items,
                                            const ChannelFeedOptions& options, const ChannelLocalStation& station,
                                            bool byRuns) {
  const bool forgot = keepWordingInputs(station, items.size());
  // The last build's placements point at what is kept of their items: an
  // item at the feed position it had then is found there.
  const bool sameRegister = !forgot && laid_ && options_.advanced == options.advanced;
  std::vector<ChannelFeedPlacement> before;
  // Taken over before placed_ is cleared below. After a forget the old placements are not used, as
  // what they pointed at is gone.
  if (sameRegister) before.swap(placed_);
  // Runs are told against the rows handed out for the same items in the
  // same places; in another register nearly every row reads otherwise.
  bool sameItems = byRuns && sameRegister && keepsRows_ && before.size() == items.size();
  std::vector<Shown> shownBefore;
  // Must be taken before layFrom(), which rewrites shown_ with the new rows.
  if (sameItems) shownBefore.swap(shown_);
  laid_ = true;
  options_ = options;
  today_ = options.today.isValid() ? options.today : QDate::currentDate();
  const bool basic = !options_.advanced;
  const std::size_t n = items.size();
  placed_.clear();
  placed_.reserve(n);
  maxRow_ = 0;
  hiddenDamaged_ = 0;
  selectedAt_ = -1;
  FeedDayFinder days;
  // Items are newest first and feed positions oldest first, so walking backwards makes position p
  // belong to item n - 1 - p, the relation layFrom() and update() rely on.
  for (std::size_t i = n; i-- > 0;) {
    const ChannelHistoryItem& item = *items[i];
    const std::size_t position = placed_.size();
    const bool samePlace = position < before.size() && before[position].row == item.id.row;
    sameItems = sameItems && samePlace;
    // An item at its old position is reached through the old pointer, without a cache lookup; it
    // is still fitted, as its copies or time may have changed.
    ChannelFeedHeld* held = samePlace && before[position].held ? fittedFeedHeld(*before[position].held, item)
                                                               : heldFor(item, basic);
    placed_.push_back(placeFeedItem(item, options_, days, held));
    maxRow_ = std::max(maxRow_, placed_.back().row);
    if (placed_.back().status == ChannelFeedPlacement::hiddenDamaged) ++hiddenDamaged_;
  }
  Laid laid;
  layFrom(0, 0, items, laid);
  ChannelFeedChange change = sameItems ? runsAgainst(shownBefore, laid) : ChannelFeedChange{};
  if (!sameItems) change.tail = takeAll(laid);
  change.hiddenDamaged = hiddenDamaged_;
  return change;
}

ChannelFeedRow ChannelFeedBuilder::Laid::take(std::size_t at) {
  const Row& row = rows[at];
  // A held row is copied, since the cache keeps it for later builds. An owned row is moved out, so
  // it can be taken only once.
  return row.held ? *row.held : std::move(owned[row.owned]);
}

std::vector<ChannelFeedRow> ChannelFeedBuilder::takeAll(Laid& laid) {
  std::vector<ChannelFeedRow> rows;
  rows.reserve(laid.rows.size());
  for (std::size_t i = 0; i < laid.rows.size(); ++i) rows.push_back(laid.take(i));
  return rows;
}

// Both lists of rows are in feed order, each row at its item's position
// (then heading, run, own row): walked side by side, a row at the same place
// with the same key is kept, and copied out only when it may read otherwise
// than the row handed out there (not the same wording of a held row).
ChannelFeedChange ChannelFeedBuilder::runsAgainst(const std::vector<Shown>& before, Laid& laid) {
  ChannelFeedChange change;
  change.byRuns = true;
  // Packs position and part into one number that sorts in feed order: position 5 gives 20 for its
  // heading, 21 for a run and 22 for its own row, and position 6 starts at 24.
  const auto place = [](const Shown& s) { return (static_cast<std::uint64_t>(s.position) << 2) | s.part; };
  const auto push = [&change](ChannelFeedRun::Kind kind) {
    if (!change.runs.empty() && change.runs.back().kind == kind) {
      ++change.runs.back().count;
    } else {
      change.runs.push_back(ChannelFeedRun{kind, 1});
    }
  };
  const std::size_t m = before.size();
  const std::size_t n = laid.rows.size();
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < m || j < n) {
    if (i < m && j < n) {
      const Shown& was = before[i];
      const Shown& now = laid.rows[j].shown;
      if (place(was) == place(now) && was.key == now.key) {
        push(ChannelFeedRun::keep);
        // Wording 0 marks a row with no kept wording behind it, such as a heading, a run or the
        // selected row. It is handed out each time, and the model's sameContent() settles whether
        // it changed.
        if (was.wording == 0 || was.wording != now.wording) {
          // The index counts in the new list, so the model may apply these only after all runs.
          change.changed.emplace_back(static_cast<int>(j), laid.take(j));
        }
        ++i;
        ++j;
        continue;
      }
      // At the same place with another key the old row goes first; the new one is then put in on a
      // later turn.
      if (place(was) <= place(now)) {
        push(ChannelFeedRun::remove);
        ++i;
        continue;
      }
    } else if (i < m) {
      push(ChannelFeedRun::remove);
      ++i;
      continue;
    }
    push(ChannelFeedRun::insert);
    change.inserted.push_back(laid.take(j));
    ++j;
  }
  return change;
}

// Lays the row of one item, as a pointer to the kept row where possible and as an owned copy when
// the row is selected or stands inside a run.
void ChannelFeedBuilder::placeRow(const ChannelHistoryItem& item, std::size_t position, Laid& out) {
  const ChannelFeedPlacement& p = placed_[position];
  const bool basic = !options_.advanced || p.inFold;
  // p.held belongs to the register the feed is in; a row wanted in the other register has to be
  // looked up in the other cache.
  ChannelFeedHeld* held = basic == !options_.advanced ? p.held : heldFor(item, basic);
  // The row of an item is worded once while what is kept of it holds.
  if (held && !held->worded) {
    held->row = makeRow(item, basic, station_);
    held->worded = true;
    // A fresh number for each wording, so equal numbers in two builds mean the very same text and
    // runsAgainst() need not compare the rows.
    held->wording = nextWording_++;
  }
  Laid::Row laid;
  laid.shown.key = kFeedShownItem | (item.id.row & kFeedShownValue);
  laid.shown.position = static_cast<std::uint32_t>(position);
  laid.shown.part = 2;
  // Most builds select nothing: then no row is read to find out.
  const auto selected = [&](const ChannelFeedRow& row) {
    return !options_.selectedId.isEmpty() && (p.inFold || row.kind == ChannelFeedRowKind::Message) &&
           row.id == options_.selectedId;
  };
  if (held && !p.inFold && !selected(held->row)) {
    laid.held = &held->row;
    laid.shown.wording = held->wording;
    out.rows.push_back(laid);
    return;
  }
  // A copy, because inFold and details belong to this layout; written into the kept row they would
  // show up in later ones.
  ChannelFeedRow row = held ? held->row : makeRow(item, basic, station_);
  row.inFold = p.inFold;
  if (selected(row)) {
    row.details = channelFeedDetails(item, station_);
    // A feed position, not a row number: update() finds the row through the placement's rowAt.
    selectedAt_ = static_cast<int>(position);
  }
  laid.owned = out.owned.size();
  out.owned.push_back(std::move(row));
  out.rows.push_back(laid);
}

// Lays out the placements from position "from" to the end, where base is the number of rows before
// them. Besides the rows it writes rowStart, rowAt, inFold and openBefore into the placements and
// refreshes shown_, rowCount_ and openAtEnd_. Starting in the middle is right only at a position
// restartBefore() allows, because no run is taken to be open at the start.
void ChannelFeedBuilder::layFrom(std::size_t from, int base, const std::vector<const ChannelHistoryItem*>& items,
                                 Laid& out) {
  const bool basic = !options_.advanced;
  const std::size_t n = placed_.size();
  // Comes first, as the headings and rows below depend on which session markers are still shown.
  collapseFeedSessions(placed_, from, basic);
  // A selected item before the start keeps its place; one in the part laid again is found anew by
  // placeRow().
  if (selectedAt_ >= static_cast<int>(from)) selectedAt_ = -1;
  // The day heading in force where the rows start.
  qint64 lastHeading = std::numeric_limits<qint64>::min();
  for (std::size_t i = from; i-- > 0;) {
    if (placed_[i].shown()) {
      lastHeading = placed_[i].day;
      break;
    }
  }
  out.rows.reserve(n - from + 8);
  const auto own = [&out](ChannelFeedRow row, std::uint64_t key, std::size_t position, std::uint8_t part) {
    Laid::Row laid;
    laid.shown.key = key;
    laid.shown.position = static_cast<std::uint32_t>(position);
    laid.shown.part = part;
    laid.owned = out.owned.size();
    out.owned.push_back(std::move(row));
    out.rows.push_back(laid);
  };
  QHash<QString, std::size_t> openFolds;  // object -> index into folds
  std::vector<Fold> folds;
  for (std::size_t i = from; i < n; ++i) {
    ChannelFeedPlacement& p = placed_[i];
    // Recorded for items without a row too, so a later update can start at any position and know
    // how many rows come before it.
    p.rowStart = base + static_cast<int>(out.rows.size());
    p.rowAt = -1;
    p.inFold = false;
    p.openBefore = static_cast<int>(openFolds.size());
    if (!p.shown()) continue;
    const ChannelHistoryItem& item = *items[n - 1 - i];
    // lastHeading starts at the lowest possible number when no shown item comes before, so the
    // first shown item gets a heading.
    if (p.day != lastHeading) {
      lastHeading = p.day;
      const QDate day = QDate::fromJulianDay(p.day);
      ChannelFeedRow heading;
      heading.kind = ChannelFeedRowKind::DayHeading;
      heading.id = QStringLiteral("day:") + day.toString(Qt::ISODate);
      heading.atMs = item.latestAtMs;
      heading.text = dayHeading(day, today_);
      heading.accessibleText = heading.text;
      own(std::move(heading), kFeedShownDay | (static_cast<std::uint64_t>(p.day) & kFeedShownValue), i, 0);
    }
    if (p.verb == 3 && !p.object.isEmpty()) {
      auto open = openFolds.constFind(p.object);
      // The first block of an object opens the run, and the run's row stands there; later blocks
      // only add to it. The id includes that first block, so two runs of one object have different
      // ids and fold separately.
      if (open == openFolds.cend()) {
        ChannelFeedRow run;
        run.kind = ChannelFeedRowKind::FileRun;
        run.id = QStringLiteral("fold:%1:%2").arg(p.object, item.id.serialized());
        run.atMs = item.latestAtMs;
        run.time = localTime(run.atMs, "HH:mm");
        run.waveform = channelWaveformLabel(item.selected());
        run.waveformTag = channelWaveformTag(item);
        run.control = ChannelControlKind::file;
        run.foldExpanded = options_.expandedFolds.contains(run.id);
        open = openFolds.insert(p.object, folds.size());
        // The index is read before own() appends the row, so it is the place the row is about to
        // take.
        folds.push_back(Fold{out.owned.size(), item.latestAtMs, item.latestAtMs});
        own(std::move(run), kFeedShownFold | (item.id.row & kFeedShownValue), i, 1);
      }
      Fold* fold = &folds[*open];
      // This reference is good only until placeRow() below appends to owned, so all counting
      // happens before that.
      ChannelFeedRow& run = out.owned[fold->row];
      ++run.foldCount;
      if (p.damaged) ++run.foldDamaged;
      fold->earliest = std::min(fold->earliest, item.latestAtMs);
      fold->latest = std::max(fold->latest, item.latestAtMs);
      // In an expanded run each block gets its own row, except foldOnly ones, which are counted
      // but stay hidden.
      if (run.foldExpanded && p.status != ChannelFeedPlacement::foldOnly) {
        p.inFold = true;
        p.rowAt = base + static_cast<int>(out.rows.size());
        placeRow(item, i, out);
      }
      continue;
    }
    p.rowAt = base + static_cast<int>(out.rows.size());
    placeRow(item, i, out);
    // Verbs 6 and 8 end the run of their object: a later block of the same object opens a new run
    // below this row.
    if (p.verb == 6 || p.verb == 8) openFolds.remove(p.object);
  }
  // The texts wait until here because later blocks still change counts and times. Three blocks
  // from 14:02 to 14:09 with one damaged read "3 file blocks, 14:02–14:09 · 1 damaged".
  for (const Fold& fold : folds) {
    ChannelFeedRow& run = out.owned[fold.row];
    const QString count = run.foldCount == 1 ? feedTr("1 file block") : feedTr("%1 file blocks").arg(run.foldCount);
    const QString span = QStringLiteral("%1\u2013%2").arg(localTime(fold.earliest, "HH:mm"), localTime(fold.latest, "HH:mm"));
    const QString state = run.foldDamaged > 0 ? feedTr("%1 damaged").arg(run.foldDamaged) : feedTr("all received");
    run.text = QStringLiteral("%1, %2 \u00b7 %3").arg(count, span, state);
    run.accessibleText = run.text + QStringLiteral(". ") +
                         (run.foldExpanded ? feedTr("Expanded; press Enter to fold.")
                                           : feedTr("Folded; press Enter to show the blocks."));
  }
  openAtEnd_ = static_cast<int>(openFolds.size());
  rowCount_ = base + static_cast<int>(out.rows.size());
  // Rows before base are the ones handed out earlier and stay; the rest is replaced, so shown_
  // always has one entry for each row of the feed.
  shown_.resize(static_cast<std::size_t>(base));
  for (const Laid::Row& row : out.rows) shown_.push_back(row.shown);
}

// The latest feed position at or before one from which laying the rows out
// again gives what laying out everything gives: no file-block run open
// there, and no session marker before it that a later one could fold away.
std::size_t ChannelFeedBuilder::restartBefore(std::size_t position) const {
  // The position may be the end of the list, which has no placement; openAtEnd_ answers for it.
  std::size_t r = std::min(position, placed_.size());
  while (true) {
    while (r > 0 && (r < placed_.size() ? placed_[r].openBefore : openAtEnd_) != 0) --r;
    if (options_.advanced) return r;
    std::size_t q = r;
    while (q > 0 && !placed_[q - 1].candidate()) --q;
    if (q == 0 || !placed_[q - 1].divider) return r;
    // The marker is laid again too, and the loop checks for open runs from there. With r at 6,
    // position 5 left out and a marker at 4, the restart moves to 4. Each turn moves back, so the
    // loop ends.
    r = q - 1;
  }
}

// Lays out only what the changed items affect. It finds where they stand and stood, rewords those
// that keep their place, and lays the rest out again from the first difference. The caller must
// name every changed item; where the lists do not fit together, the whole feed is built instead.
ChannelFeedChange ChannelFeedBuilder::update(const std::vector<const ChannelHistoryItem*>& items,
                                             const std::vector<const ChannelHistoryItem*>& changed,
                                             const ChannelFeedOptions& options, const ChannelLocalStation& station) {
  const QDate today = options.today.isValid() ? options.today : QDate::currentDate();
  if (!laid_ || !keepsRows_ || !sameLocalStation(station, station_) || !sameFeedOptions(options, options_) ||
      today != today_) {
    return whole(items, options, station, true);
  }
  // The station is known to be the same here, so this drops rows only when the cache has grown
  // past its bound.
  if (keepWordingInputs(station, items.size())) return whole(items, options, station);
  const bool basic = !options_.advanced;
  const std::size_t m = placed_.size();
  const std::size_t n = items.size();
  // Where each changed item stands now (feed position, oldest first) and
  // where it stood before (none for a new one).
  struct Move {
    const ChannelHistoryItem* item = nullptr;
    std::size_t now = 0;
    std::optional<std::size_t> before;
  };
  std::vector<Move> moves;
  QHash<const ChannelHistoryItem*, std::size_t> wanted;
  for (const ChannelHistoryItem* item : changed) {
    // Null and repeated entries are skipped, so each item has one move and the counts below add
    // up.
    if (!item || wanted.contains(item)) continue;
    // Rows not from the log have no number to find them by.
    if (item->id.row == 0) return whole(items, options, station);
    wanted.insert(item, moves.size());
    moves.push_back(Move{item, 0, std::nullopt});
  }
  std::size_t found = 0;
  for (std::size_t k = 0; k < n && found < moves.size(); ++k) {
    const auto at = wanted.constFind(items[k]);
    if (at == wanted.cend()) continue;
    moves[*at].now = n - 1 - k;
    ++found;
  }
  // A changed item that is not in the history makes the moves useless, so everything is built.
  if (found < moves.size()) return whole(items, options, station);
  QHash<std::uint64_t, std::size_t> held;  // row -> index into moves, of items that may be held
  for (std::size_t i = 0; i < moves.size(); ++i) {
    // A number above the highest placed one cannot have been in the feed, so such items are new
    // and need no search.
    if (moves[i].item->id.row <= maxRow_) held.insert(moves[i].item->id.row, i);
  }
  for (std::size_t i = m; i-- > 0 && !held.isEmpty();) {
    const auto at = held.constFind(placed_[i].row);
    if (at == held.cend()) continue;
    moves[*at].before = i;
    held.erase(at);
  }
  std::size_t fresh = 0;
  for (const Move& move : moves) fresh += move.before ? 0 : 1;
  // The old items plus the new ones must make up the list. With 100 placed and one new item n has
  // to be 101; another number means that items left.
  if (n != m + fresh) return whole(items, options, station);
  // The first feed position where the items differ from those laid out.
  std::size_t first = std::min(n, m);
  for (const Move& move : moves) {
    if (!move.before) {
      first = std::min(first, move.now);
    } else if (*move.before != move.now) {
      first = std::min({first, move.now, *move.before});
    }
  }
  // Items changed in place: their rows alone are built again while their
  // placement stays; otherwise the rows are laid out again from them on.
  FeedDayFinder days;
  std::vector<std::pair<std::size_t, ChannelFeedPlacement>> inPlace;
  for (const Move& move : moves) {
    // Moved items, and those at or after the first difference, are laid out with the tail anyway.
    if (!move.before || *move.before != move.now || move.now >= first) continue;
    ChannelFeedPlacement p = placeFeedItem(*move.item, options_, days, heldFor(*move.item, basic));
    // A file block's run reads its first block: the run is laid out again.
    if (!p.samePlace(placed_[move.now]) || (p.verb == 3 && !p.object.isEmpty())) {
      first = std::min(first, move.now);
      continue;
    }
    inPlace.emplace_back(move.now, std::move(p));
  }
  const std::size_t from = restartBefore(first);
  // The number of rows before the restart: recorded at that placement, or all rows when the
  // restart is at the very end.
  const int base = from < m ? placed_[from].rowStart : rowCount_;
  ChannelFeedChange change;
  // The row of an item that keeps its place, built again where it stands.
  const auto rowAgain = [&](std::size_t position) {
    const int at = placed_[position].rowAt;
    if (at < 0) return;
    Laid one;
    placeRow(*items[n - 1 - position], position, one);
    // shown_ follows along, so a later rebuild compares with the row really handed out here.
    shown_[static_cast<std::size_t>(at)] = one.rows.front().shown;
    change.changed.emplace_back(at, one.take(0));
  };
  bool selectedDone = false;
  for (auto& [position, p] : inPlace) {
    // "first" may have dropped after an item was added to the list, and the restart may lie
    // earlier still; such items are placed again with the tail.
    if (position >= from) continue;
    const ChannelFeedPlacement& was = placed_[position];
    // The new placement knows nothing of the layout, and the rows here are not laid again, so the
    // old layout results are carried over.
    p.collapsed = was.collapsed;
    p.inFold = was.inFold;
    p.rowStart = was.rowStart;
    p.rowAt = was.rowAt;
    p.openBefore = was.openBefore;
    placed_[position] = std::move(p);
    selectedDone = selectedDone || static_cast<int>(position) == selectedAt_;
    rowAgain(position);
  }
  // The selected row's details are read again each time, as a whole build does.
  if (!selectedDone && selectedAt_ >= 0 && static_cast<std::size_t>(selectedAt_) < from) {
    rowAgain(static_cast<std::size_t>(selectedAt_));
  }
  std::sort(change.changed.begin(), change.changed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // The placements from `from` on: changed items placed again, the others
  // kept in their order.
  std::vector<bool> leaving(m > from ? m - from : 0, false);
  // Marks the old places of changed items, so the merge below steps over them instead of taking
  // them for unchanged ones.
  for (const Move& move : moves) {
    if (move.before && *move.before >= from) leaving[*move.before - from] = true;
  }
  std::vector<ChannelFeedPlacement> tail;
  tail.reserve(n - from);
  std::size_t cursor = from;
  for (std::size_t i = from; i < n; ++i) {
    const ChannelHistoryItem* item = items[n - 1 - i];
    if (wanted.contains(item)) {
      tail.push_back(placeFeedItem(*item, options_, days, heldFor(*item, basic)));
      continue;
    }
    while (cursor < m && leaving[cursor - from]) ++cursor;
    // An unchanged item must be the next old placement. If the numbers differ, something changed
    // that was not named, and everything is built again.
    if (cursor >= m || placed_[cursor].row != item->id.row) return whole(items, options, station);
    // Copied, not moved, so placed_ is still whole if a later item forces the full build.
    tail.push_back(placed_[cursor++]);
  }
  while (cursor < m && leaving[cursor - from]) ++cursor;
  // An old placement left over belongs to an item that is gone without having been named.
  if (cursor != m) return whole(items, options, station);
  // The hidden count loses the old tail here and gains the new one below; items reworded in place
  // kept their status and need no correction.
  for (std::size_t i = from; i < m; ++i) {
    if (placed_[i].status == ChannelFeedPlacement::hiddenDamaged) --hiddenDamaged_;
  }
  placed_.resize(from);
  for (ChannelFeedPlacement& p : tail) {
    if (p.status == ChannelFeedPlacement::hiddenDamaged) ++hiddenDamaged_;
    maxRow_ = std::max(maxRow_, p.row);
    placed_.push_back(std::move(p));
  }
  change.from = base;
  Laid laid;
  layFrom(from, base, items, laid);
  change.tail = takeAll(laid);
  change.hiddenDamaged = hiddenDamaged_;
  return change;
}
}  // namespace tandrel::desktop

namespace tandrel::desktop {

int ChannelFeedModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  // While runs are applied the rows lie in three parts: rows_ up to split_, then next_, then rows_
  // from past_ on. With 50 rows, split_ 10, 3 in next_ and past_ 12 the count is 10 + 3 + 38 = 51.
  return static_cast<int>(applying_ ? split_ + next_.size() + (rows_.size() - past_) : rows_.size());
}

QVariant ChannelFeedModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const ChannelFeedRow& r = at(static_cast<std::size_t>(index.row()));
  switch (role) {
    case Qt::DisplayRole: return r.text;
    case Qt::ToolTipRole: {
      if (r.kind != ChannelFeedRowKind::Message) return QString();
      QStringList lines;
      if (!r.route.isEmpty()) lines << r.route;
      lines << channelFeedFullTime(r);
      if (!r.operation.isEmpty()) lines << r.operation;
      if (!r.badges.isEmpty()) lines << r.badges;
      return plainToolTip(lines.join(QLatin1Char('\n')));
    }
    case Qt::AccessibleTextRole: return r.accessibleText;
    // A row with details speaks them in full; the other rows give the short summary.
    case Qt::AccessibleDescriptionRole: return r.details.valid ? channelFeedSpokenDetails(r.details) : r.summary;
    case IdRole: return r.id;
    case KindRole: return static_cast<int>(r.kind);
    default: return {};
  }
}

Qt::ItemFlags ChannelFeedModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  // A heading stays enabled but cannot be selected.
  if (row(index.row()).kind == ChannelFeedRowKind::DayHeading) return Qt::ItemIsEnabled;
  return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

// Stores a measured size in the row. It is a cache and not content, so no change is signalled and
// sameContent() ignores it.
void ChannelFeedModel::setHint(int position, int width, int height, int style) const {
  ChannelFeedRow& r = at(static_cast<std::size_t>(position));
  r.hintWidth = width;
  r.hintHeight = height;
  r.hintStyle = style;
}

// Returns -1 when no row has the id. It reads through at() and rowCount(), so it fits the
// three-part state as well.
int ChannelFeedModel::indexOfId(const QString& id) const {
  const auto count = static_cast<std::size_t>(rowCount());
  for (std::size_t i = 0; i < count; ++i) {
    if (at(i).id == id) return static_cast<int>(i);
  }
  return -1;
}

int ChannelFeedModel::setRows(std::vector<ChannelFeedRow> next) { return setRowsFrom(0, std::move(next)); }

// Turns the rows from "from" on into next with as few signals as it finds, matching by id. Old A,
// B, C and new A, C, D: B is removed, D is inserted, and A and C stay, replaced only if their
// content differs. Returns the first row inserted or replaced, or one past the end if there was
// none.
int ChannelFeedModel::setRowsFrom(int from, std::vector<ChannelFeedRow> next) {
  const auto base = static_cast<std::size_t>(std::clamp(from, 0, static_cast<int>(rows_.size())));
  const std::size_t m = rows_.size() - base;
  const std::size_t n = next.size();
  QHash<QString, std::size_t> at;
  at.reserve(static_cast<qsizetype>(m));
  for (std::size_t i = 0; i < m; ++i) at.insert(rows_[base + i].id, i);
  std::vector<bool> removed(m, false);
  std::vector<bool> matched(n, false);
  std::size_t cursor = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const auto found = at.constFind(next[j].id);
    // Matches must go forward in both lists. A row that moved up past a match counts as new: from
    // A, B to B, A the match is B, so the old A is removed and a new one inserted.
    if (found == at.cend() || *found < cursor) continue;
    for (std::size_t k = cursor; k < *found; ++k) removed[k] = true;
    matched[j] = true;
    cursor = *found + 1;
  }
  for (std::size_t k = cursor; k < m; ++k) removed[k] = true;
  // Goes from the end, so that removing rows does not shift the numbers of those still to be
  // looked at. Neighbours go out together under one signal.
  for (std::size_t b = m; b-- > 0;) {
    if (!removed[b]) continue;
    std::size_t a = b;
    while (a > 0 && removed[a - 1]) --a;
    beginRemoveRows(QModelIndex(), static_cast<int>(base + a), static_cast<int>(base + b));
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(base + a),
                rows_.begin() + static_cast<std::ptrdiff_t>(base + b) + 1);
    endRemoveRows();
    b = a;
  }
  int first = static_cast<int>(base + n);
  // Goes forward: everything before a is already in its final place, so base + a is the right row
  // to insert at.
  for (std::size_t a = 0; a < n;) {
    if (matched[a]) {
      ++a;
      continue;
    }
    std::size_t b = a;
    while (b + 1 < n && !matched[b + 1]) ++b;
    beginInsertRows(QModelIndex(), static_cast<int>(base + a), static_cast<int>(base + b));
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(base + a), std::make_move_iterator(next.begin() + static_cast<std::ptrdiff_t>(a)),
                 std::make_move_iterator(next.begin() + static_cast<std::ptrdiff_t>(b) + 1));
    endInsertRows();
    first = std::min(first, static_cast<int>(base + a));
    a = b + 1;
  }
  for (std::size_t j = 0; j < n; ++j) {
    // Inserted rows were moved out of next and must not be compared. A kept row with the same
    // content also keeps its size hint and painting.
    if (!matched[j] || rows_[base + j].sameContent(next[j])) continue;
    rows_[base + j] = std::move(next[j]);
    first = std::min(first, static_cast<int>(base + j));
    const QModelIndex changed = index(static_cast<int>(base + j), 0);
    Q_EMIT dataChanged(changed, changed, {});
  }
  return first;
}

// Replaces single rows where they stand and returns the first one that really changed, or the row
// count if none did. Positions from "below" on are skipped, as those rows come from the tail.
int ChannelFeedModel::replaceChanged(std::vector<std::pair<int, ChannelFeedRow>>& changed, int below, bool notify) {
  int first = rowCount();
  for (auto& [position, next] : changed) {
    if (position < 0 || position >= below || position >= rowCount()) continue;
    ChannelFeedRow& held = at(static_cast<std::size_t>(position));
    if (held.sameContent(next)) continue;
    held = std::move(next);
    first = std::min(first, position);
    if (!notify) continue;
    const QModelIndex changedAt = index(position, 0);
    Q_EMIT dataChanged(changedAt, changedAt, {});
  }
  return first;
}

int ChannelFeedModel::applyChange(ChannelFeedChange change) {
  if (change.byRuns) return applyRuns(change);
  // Goes before the tail: these positions lie in front of change.from and are not moved by what
  // follows.
  const int first = replaceChanged(change.changed, change.from, true);
  return std::min(first, setRowsFrom(change.from, std::move(change.tail)));
}

int ChannelFeedModel::applyRuns(ChannelFeedChange& change) {
  // Each run notified costs the views and the selection a pass; past this
  // many, or when most rows come or go, the model is reset instead.
  constexpr std::size_t kRunsNotified = 64;
  const std::size_t base = static_cast<std::size_t>(std::clamp(change.from, 0, static_cast<int>(rows_.size())));
  // edits counts the signals the runs would cost, comeOrGo the rows they touch, and after ends up
  // as the number of rows the runs lead to.
  std::size_t edits = 0;
  std::size_t comeOrGo = 0;
  std::size_t after = base;
  for (const ChannelFeedRun& run : change.runs) {
    const auto count = static_cast<std::size_t>(std::max(run.count, 0));
    if (run.kind != ChannelFeedRun::keep) {
      ++edits;
      comeOrGo += count;
    }
    if (run.kind != ChannelFeedRun::remove) after += count;
  }
  // Old rows left for each run to keep or take out (read from past_ on),
  // new ones to put in; runs past either end are cut short.
  past_ = base;
  std::size_t taken = 0;
  const auto span = [&](const ChannelFeedRun& run) {
    const auto count = static_cast<std::size_t>(std::max(run.count, 0));
    return run.kind == ChannelFeedRun::insert ? std::min(count, change.inserted.size() - taken)
                                              : std::min(count, rows_.size() - past_);
  };
  int first = static_cast<int>(after);
  // A reset tells the views nothing run by run; the rows move the same way.
  const bool reset = edits > kRunsNotified || 2 * comeOrGo > std::max(rows_.size(), after);
  if (reset) beginResetModel();
  // The rows before the first run that changes any stay where they are;
  // from there the rows the runs make gather in next_ while the old ones
  // are read from past_ on, so every run moves each row at most once.
  std::size_t r = 0;
  for (; r < change.runs.size() && change.runs[r].kind == ChannelFeedRun::keep; ++r) past_ += span(change.runs[r]);
  if (r < change.runs.size()) {
    split_ = past_;
    next_.clear();
    next_.reserve(after - split_);
    // Set before the first signal: views may ask for the row count or data while a run is
    // announced, and from here on rowCount() must count the three parts.
    applying_ = true;
    for (; r < change.runs.size(); ++r) {
      const ChannelFeedRun& run = change.runs[r];
      const std::size_t k = span(run);
      const int row = static_cast<int>(split_ + next_.size());
      // In a reset a removal counts as a change too, so the first row affected is noted before the
      // empty runs are skipped.
      if (reset && run.kind != ChannelFeedRun::keep) first = std::min(first, row);
      if (k == 0) continue;
      switch (run.kind) {
        case ChannelFeedRun::keep: {
          const auto from = rows_.begin() + static_cast<std::ptrdiff_t>(past_);
          // next_ grows by as many rows as past_ passes over, so the row count does not change and
          // no signal is needed.
          std::move(from, from + static_cast<std::ptrdiff_t>(k), std::back_inserter(next_));
          past_ += k;
          break;
        }
        case ChannelFeedRun::remove:
          if (!reset) beginRemoveRows(QModelIndex(), row, row + static_cast<int>(k) - 1);
          // Moving past_ on is what takes the rows out of the count, so it has to stand between
          // the two signals.
          past_ += k;
          if (!reset) endRemoveRows();
          break;
        case ChannelFeedRun::insert: {
          if (!reset) beginInsertRows(QModelIndex(), row, row + static_cast<int>(k) - 1);
          const auto from = change.inserted.begin() + static_cast<std::ptrdiff_t>(taken);
          std::move(from, from + static_cast<std::ptrdiff_t>(k), std::back_inserter(next_));
          taken += k;
          if (!reset) endInsertRows();
          first = std::min(first, row);
          break;
        }
      }
    }
    // Old rows that no run covered are kept at the end. Then the parts are joined in rows_ again,
    // and only after that is applying_ cleared.
    std::move(rows_.begin() + static_cast<std::ptrdiff_t>(past_), rows_.end(), std::back_inserter(next_));
    rows_.resize(split_);
    std::move(next_.begin(), next_.end(), std::back_inserter(rows_));
    next_.clear();
    applying_ = false;
  }
  // These positions count in the finished list, so they come after the runs. A reset already makes
  // views read everything again, so no single changes are signalled then.
  first = std::min(first, replaceChanged(change.changed, std::numeric_limits<int>::max(), !reset));
  if (reset) endResetModel();
  return first;
}

// Puts details into a row without a new build; an unknown id or equal details change nothing.
void ChannelFeedModel::setDetails(const QString& id, const ChannelFeedDetails& details) {
  const int r = indexOfId(id);
  if (r < 0) return;
  ChannelFeedRow& row = at(static_cast<std::size_t>(r));
  if (row.details == details) return;
  row.details = details;
  // Size and painting were worked out without these details, so both are dropped before the views
  // are told.
  row.hintWidth = -1;
  row.hintHeight = 0;
  row.hintStyle = 0;
  row.painted.reset();
  const QModelIndex changed = index(r, 0);
  Q_EMIT dataChanged(changed, changed, {});
}

}  // namespace tandrel::desktop
