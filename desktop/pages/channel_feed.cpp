/*
 * Turns the channel history into the rows of the feed and holds such rows in an item model. A
 * build filters the items, reverses their order, words them, puts in day headings and, in the
 * basic view, gathers file blocks under one line. ChannelFeedBuilder keeps worded rows between
 * builds and drops them when the local station changes. ChannelFeedModel takes a new row list by
 * matching row ids, so rows that stay the same cause no signal and keep their stored size hints.
 */
#include "desktop/pages/channel_feed.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHash>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

#include "desktop/pages/channel_evidence_labels.h"
#include "desktop/pages/channel_history_summaries.h"
#include "desktop/pages/channel_message_words.h"
#include "desktop/pages/channel_plain_parts.h"
#include "desktop/profile/age_phrase.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {

namespace {

QString feedTr(const char* text) { return QCoreApplication::translate("ChannelFeed", text); }

// The joint of a route. channelFeedSplitRoute searches for this exact string and accessibleText
// replaces it with a word, so a route joined in another way would be neither split nor spoken
// properly.
const QString kArrow = QStringLiteral(" \u2192 ");

QString localTime(qint64 atMs, const char* format) {
  return QDateTime::fromMSecsSinceEpoch(atMs).toString(QString::fromLatin1(format));
}

QString upper(const std::string& text) { return QString::fromStdString(text).trimmed().toUpper(); }

bool isDamaged(const ChannelHistoryItem& item) { return channelRowIsDamaged(item); }

// The order decides: an own transmission is accent before its class is looked at, and an
// unreadable row in the basic view is dim even when its class is damaged. The neutral class falls
// to the default.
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

// Raw text alone does not count as content; such an entry is what showUnparsed lets through in
// buildFeed.
bool hasContent(const ChannelLog::Entry& s) { return s.observation || s.hasSummary || s.packet || s.localNote; }

// Reads the finished fields, so it has to run after the others are set. A row may read "A to B,
// 12:30, FSQ, result. text". The route is copied first because replace works in place.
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

// Lists the copies beside the selected one, at most eight; an item with a single copy has none to
// list.
std::vector<ChannelFeedCopy> copiesOf(const ChannelHistoryItem& item) {
  std::vector<ChannelFeedCopy> out;
  if (item.copies.size() < 2) return out;
  for (std::size_t i = 0; i < item.copies.size() && out.size() < 8; ++i) {
    if (i == item.selectedIndex) continue;
    const ChannelLog::Entry& c = item.copies[i];
    ChannelFeedCopy copy;
    const QString speed = c.speed.trimmed();
    // Heads are counted from 0 in the log and from 1 on the page, so head 0 without a speed reads
    // "Head 1".
    copy.head = speed.isEmpty() ? feedTr("Head %1").arg(c.head + 1) : feedTr("%1 head").arg(speed);
    // Disposition 0 means rejected, and the observation is asked before the summary. A copy with
    // neither is not rejected and reads "Shadow".
    copy.rejected = c.observation ? c.observation->disposition == 0 : (c.hasSummary && c.disposition == 0);
    copy.outcome = copy.rejected ? feedTr("Rejected") : feedTr("Shadow");
    copy.text = (c.observation ? QString::fromStdString(c.observation->body) : c.body).simplified();
    // A text of 150 characters becomes 99 and an ellipsis, 100 in all. Reasons put in front
    // afterwards are not counted in that limit.
    if (copy.text.size() > 100) copy.text = copy.text.left(99) + QChar(0x2026);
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
  // The first source present answers, even when its fields are empty; later sources are not used
  // to fill the gaps.
  if (s.observation) {
    return {QString::fromStdString(s.observation->sender), QString::fromStdString(s.observation->destination)};
  }
  if (s.hasSummary) return {s.sender, s.destination};
  if (s.packet) return {s.packet->source, s.packet->destination};
  // A raw reception that fails its CRC gives no addresses here; makeRow words its station through
  // channelBasicUncheckedStation instead.
  if (const auto raw = channelFsqRawReception(s); raw && raw->crcValid) return {raw->station, raw->destination};
  if (s.kind == ChannelLog::kKindTransmitted) {
    return {channelRowLocalIdentity(s, station), channelFsqTransmittedText(s.text).destination};
  }
  return {};
}

// Words one item for either view. Route and text are first built from the selected copy; the basic
// view then replaces both with its own wording, while the advanced view keeps them, adjusts them
// for relays and adds the summary, badges, operation and other copies. Selection details and fold
// marks are left to buildFeed.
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
    // Both were filled above for whatever the item is. They are cleared before accessibleText
    // runs, which would otherwise speak the tag.
    row.waveform.clear();
    row.waveformTag.clear();
    if (basic) {
      row.text = feedTr("\u2014 radio started %1 \u2014").arg(localTime(row.atMs, "d MMM yyyy HH:mm"));
    } else {
      row.text = sanitizedFrameText(s.text).simplified();
      row.result = channelAssuranceLabel(item);
    }
    row.accessibleText = accessibleText(row);
    return row;
  }
  QString title;
  QString body = sanitizedFrameText(s.text).simplified();
  // An own transmission known by its logged text. The title and body set for it here stand unless
  // a local note or a summary below replaces the title.
  const bool ownFsq = row.transmitted && !s.observation && !s.packet;
  if (ownFsq) {
    const QString own = channelRowLocalIdentity(s, station);
    const FsqTransmittedParts sent = channelFsqTransmittedText(s.text);
    // A route needs both ends. With one missing, the title is the own identity or "Transmitted",
    // and the body stays the whole logged text.
    if (!sent.destination.isEmpty() && !own.isEmpty()) {
      title = own.toUpper() + kArrow + sent.destination.toUpper();
      body = sent.body;
    } else {
      title = own.isEmpty() ? feedTr("Transmitted") : own;
    }
  }
  if (s.localNote) {
    title = channelLocalNoteStation(*s.localNote, station.identities);
  } else if (s.observation) {
    title = upper(s.observation->sender) + kArrow + upper(s.observation->destination);
    // An empty decoded body leaves the logged text in place, so the row still has something to
    // show; the summary branch does the same.
    if (!s.observation->body.empty()) body = QString::fromStdString(s.observation->body);
  } else if (s.hasSummary) {
    title = s.sender.toUpper() + kArrow + s.destination.toUpper();
    if (!s.body.isEmpty()) body = s.body;
  } else if (s.packet) {
    const auto& p = *s.packet;
    if (p.bearer == 1 && p.eventType == 3) {
      title = feedTr("HX48 receive");
      // Keeps the first two facts: "a · b · c" becomes "a · b".
      body = p.body.section(kChannelFactSeparator, 0, 1);
    } else {
      const QString src = p.source.trimmed().toUpper();
      const QString dst = p.destination.trimmed().toUpper();
      // With both ends missing the title is a single "unknown" without an arrow; with one missing,
      // that end alone reads "unknown".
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
  // Line breaks and runs of spaces become single spaces, so the text fits on one line.
  row.text = body.simplified();
  if (basic) {
    row.control = channelControlKind(item, station.identities);
    if (s.localNote) {
      row.result = channelLocalNoteName();
    } else {
      const ChannelRowAddresses addresses = row_addresses(s, station);
      // For a request sent through a relay, the addressee is the station it is meant for, not the
      // relay that was called.
      const QString addressee = relay.kind == 2 ? relay.target : addresses.to;
      const auto raw = channelFsqRawReception(s);
      row.route = raw && !raw->crcValid
                      ? channelBasicUncheckedStation(*raw)
                      : channelBasicStation(addresses.from, addressee, station.identities, !row.transmitted);
      row.result = channelBasicRowResult(item);
      // The unreadable text replaces damaged receptions only; what this station sent is worded
      // from the item even if its class is damaged.
      row.text = !row.transmitted && channelPresentationClass(item) == ChannelPresentationClass::damaged
                     ? channelBasicUnreadableText()
                     : channelBasicMessage(item, station.identities);
      // A sounding overrides whatever text was chosen above, the unreadable text included, while
      // presence only fills an empty one.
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
      // A title without two ends does not split and is left as it is.
      if (split.split) row.route = split.from + kArrow + relay.target;
    }
    if (relay.kind == 1 || relay.kind == 2) {
      const QString lead = channelRelayLead(relay, station.identities);
      const QString inner = channelRelayInnerBody(item);
      QString bare = lead.trimmed();
      // With no inner text the lead stands alone without its last character: a lead of "A: " is
      // trimmed to "A:" and cut to "A".
      bare.chop(1);
      row.text = (inner.isEmpty() ? bare : lead + inner).simplified();
    }
    row.result = channelAssuranceLabel(item);
    // The summary line leads with the first two badges, then says how the
    // reception went; the whole badge list goes with the row.
    const QStringList badges = channelEvidenceBadges(item);
    const QString badgeLine = badges.mid(0, 2).join(kChannelFactSeparator);
    const QString history = channelHistorySummary(item);
    // When either part is empty, joining the two gives just the other one, with no separator left
    // dangling.
    row.summary = badgeLine.isEmpty() || history.isEmpty() ? badgeLine + history
                                                           : badgeLine + kChannelFactSeparator + history;
    row.badges = badges.join(QStringLiteral(", "));
    row.operation = channelOperationSummary(item);
    row.copies = copiesOf(item);
    row.control = channelControlKind(item, station.identities);
  }
  row.accessibleText = accessibleText(row);
  return row;
}

// A file run while it is being gathered: where its line stands in result.rows, and the earliest
// and latest time of its blocks. An index is kept because growing the vector can move its rows and
// leave a pointer dangling.
struct Fold {
  std::size_t row = 0;
  std::int64_t earliest = 0;
  std::int64_t latest = 0;
};

}  // namespace

// Decides in setRowsFrom whether a matched row is replaced, so a new content field has to be
// compared here or a change in it alone would not reach the view. The size hints are left out:
// they are measurements stored through setHint, and a freshly built row does not carry them.
bool ChannelFeedRow::sameContent(const ChannelFeedRow& o) const {
  return kind == o.kind && id == o.id && atMs == o.atMs && route == o.route && time == o.time &&
         waveform == o.waveform && waveformTag == o.waveformTag && result == o.result && tone == o.tone &&
         text == o.text && summary == o.summary && badges == o.badges && operation == o.operation &&
         copies == o.copies && transmitted == o.transmitted && damaged == o.damaged && control == o.control &&
         inFold == o.inFold && foldCount == o.foldCount && foldDamaged == o.foldDamaged &&
         foldExpanded == o.foldExpanded && details == o.details && accessibleText == o.accessibleText;
}

// Cuts at the first arrow. If there is none, or nothing stands before or after it, the whole route
// comes back as the first part with split false: "A → B" gives A and B, " → B" stays whole.
ChannelRouteSplit channelFeedSplitRoute(const QString& route) {
  const qsizetype at = route.indexOf(kArrow);
  if (at <= 0 || at + kArrow.size() >= route.size()) return {route, QString(), false};
  return {route.left(at), route.mid(at + kArrow.size()), true};
}

// Matches the prefix buildFeed gives to the ids of its headings.
bool channelFeedIdIsDayHeading(const QString& id) { return id.startsWith(QLatin1String("day:")); }

// Gathers the facts shown under a selected row. A session divider returns with valid still false,
// and a local note carries its time and kind alone.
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
  // The peer was lower-cased above, so the two broadcast names match in any case. An empty peer
  // passes the test and leaves chatPeer empty.
  if (peer != QLatin1String("allcall") && peer != QLatin1String("cqcqcq") && !damaged) d.chatPeer = peer;
  return d;
}

// The order of this table is the order of display, and facts with an empty value are left out. The
// labels are only marked for translation here; feedTr looks them up when a fact is made.
std::vector<ChannelFeedFact> channelFeedFacts(const ChannelFeedDetails& d) {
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

QString channelFeedSpokenDetails(const ChannelFeedDetails& d) {
  QStringList sentences;
  for (const ChannelFeedFact& fact : channelFeedFacts(d)) sentences << feedTr("%1 %2").arg(fact.label, fact.value);
  return sentences.join(QStringLiteral(". "));
}

QString channelFeedFullTime(const ChannelFeedRow& row) {
  return fullTimestamp(QDateTime::fromMSecsSinceEpoch(row.atMs));
}

namespace {

// The worded row of an item, from the cache when the item has not changed.
ChannelFeedRow wordedRow(const ChannelHistoryItem& item, bool basic, const ChannelLocalStation& station,
                         ChannelFeedRowCache* cache) {
  // The first copy's row number names an item (no two items share a copy);
  // rows not from the log (number 0) are worded every time.
  if (!cache || item.id.row == 0) return makeRow(item, basic, station);
  // The two views word the same item differently, so each has its own map.
  auto& held = basic ? cache->basic : cache->advanced;
  const auto found = held.constFind(item.id.row);
  // These three values stand for "not changed". The station is not among them, which is why
  // ChannelFeedBuilder::build empties the cache when the station changes.
  if (found != held.cend() && found->selectedIndex == item.selectedIndex && found->copies == item.copies.size() &&
      found->latestAtMs == item.latestAtMs) {
    return found->row;
  }
  ChannelFeedRow row = makeRow(item, basic, station);
  // The cache takes its copy before buildFeed adds details or inFold, so the selection and the
  // fold do not stick to a held row.
  held.insert(item.id.row, ChannelFeedRowCache::Held{item.selectedIndex, item.copies.size(), item.latestAtMs, row});
  return row;
}

// Works in three passes. The first picks the items to keep, the second walks them in reverse and
// emits headings, file runs and rows, and the last words the runs once their counts are final.
// Without a cache each row is worded anew.
ChannelFeedResult buildFeed(const std::vector<ChannelHistoryItem>& items, const ChannelFeedOptions& options,
                            const ChannelLocalStation& station, ChannelFeedRowCache* cache) {
  ChannelFeedResult result;
  const bool basic = !options.advanced;
  // foldOnly marks a damaged file block that is not to be shown but still counts in its run. The
  // pointers lead into items, which stays unchanged during the build.
  struct Kept {
    const ChannelHistoryItem* item;
    bool foldOnly;
  };
  std::vector<Kept> kept;
  kept.reserve(items.size());
  for (const ChannelHistoryItem& item : items) {
    const ChannelLog::Entry& s = item.selected();
    if (!combinedChannelMatches(item, options.filter)) continue;
    if (options.decoderHead >= 0 && channelWaveformLabel(s) == QLatin1String("FSQ")) {
      // One copy heard by the chosen head is enough; it need not be the selected copy. Rows with
      // another waveform label are not held to this choice, and a negative decoderHead switches it
      // off.
      const bool heard = std::any_of(item.copies.begin(), item.copies.end(), [&](const ChannelLog::Entry& c) {
        return c.head == static_cast<std::uint64_t>(options.decoderHead);
      });
      if (!heard) continue;
    }
    if (!options.waveform.isEmpty() && channelWaveformLabel(s) != options.waveform) continue;
    if (s.kind == ChannelLog::kKindOther) {
      // Entries of this kind without content are dropped even with showUnparsed on; the option
      // governs the other kinds, with transmissions and dividers exempt.
      if (!hasContent(s)) continue;
    } else if (!options.showUnparsed && !hasContent(s) && s.kind != ChannelLog::kKindTransmitted &&
               s.kind != ChannelLog::kKindDivider) {
      continue;
    }
    bool foldOnly = false;
    if (!options.showDamaged && isDamaged(item)) {
      const ChannelFileFacts facts = channelFileFacts(item);
      // The same test gathers blocks into a run in the second pass. In the basic view a hidden
      // damaged block is kept for the run's count; other hidden rows go into hiddenDamaged.
      if (basic && facts.verb == 3 && !facts.object.isEmpty()) {
        foldOnly = true;
      } else {
        ++result.hiddenDamaged;
        continue;
      }
    }
    if (basic && s.kind == ChannelLog::kKindDivider && !kept.empty()) {
      const ChannelHistoryItem& last = *kept.back().item;
      // Dividers close together show as one, measured from the last one kept: of 5000, 5800 and
      // 6500 ms, 5800 is dropped, while 6500 is 1500 away from 5000 and stays. Items filtered out
      // in between do not separate them.
      if (last.selected().kind == ChannelLog::kKindDivider && std::abs(last.latestAtMs - item.latestAtMs) <= 1000) {
        continue;
      }
    }
    kept.push_back({&item, foldOnly});
  }
  std::reverse(kept.begin(), kept.end());
  result.rows.reserve(kept.size() + 8);
  const QDate today = options.today.isValid() ? options.today : QDate::currentDate();
  QDate lastHeading;
  QHash<QString, std::size_t> openFolds;  // object -> index into folds
  std::vector<Fold> folds;
  // The local day of a time, worked out again only when a time falls
  // outside the day last found.
  qint64 dayStart = 1;
  // Start 1 and end 0 make an empty range, so the first item's time falls outside it, whatever it
  // is, and sets the day.
  qint64 dayEnd = 0;
  QDate day;
  for (const Kept& k : kept) {
    const ChannelHistoryItem& item = *k.item;
    if (item.latestAtMs < dayStart || item.latestAtMs >= dayEnd) {
      day = QDateTime::fromMSecsSinceEpoch(item.latestAtMs).date();
      dayStart = day.startOfDay().toMSecsSinceEpoch();
      // The end is the start of the next local day, not 24 hours later, because a day on which the
      // clocks change is shorter or longer.
      dayEnd = day.addDays(1).startOfDay().toMSecsSinceEpoch();
    }
    if (day != lastHeading) {
      lastHeading = day;
      ChannelFeedRow heading;
      heading.kind = ChannelFeedRowKind::DayHeading;
      // The id comes from the date alone, so the next build gives the same heading the same id and
      // the model can match it.
      heading.id = QStringLiteral("day:") + day.toString(Qt::ISODate);
      heading.atMs = item.latestAtMs;
      heading.text = dayHeading(day, today);
      heading.accessibleText = heading.text;
      result.rows.push_back(std::move(heading));
    }
    const ChannelFileFacts facts = basic ? channelFileFacts(item) : ChannelFileFacts{};
    if (facts.verb == 3 && !facts.object.isEmpty()) {
      // A run opens at the first block of an object. Later blocks of that object join it even with
      // other rows in between, until a row with verb 6 or 8 closes it.
      auto open = openFolds.constFind(facts.object);
      if (open == openFolds.cend()) {
        ChannelFeedRow run;
        run.kind = ChannelFeedRowKind::FileRun;
        // The id of the block that opens the run is part of it, so two runs of the same object can
        // be expanded separately.
        run.id = QStringLiteral("fold:%1:%2").arg(facts.object, item.id.serialized());
        run.atMs = item.latestAtMs;
        run.time = localTime(run.atMs, "HH:mm");
        run.waveform = channelWaveformLabel(item.selected());
        run.waveformTag = run.waveform;
        run.control = ChannelControlKind::file;
        run.foldExpanded = options.expandedFolds.contains(run.id);
        open = openFolds.insert(facts.object, folds.size());
        // The index is taken before the run's line is added, so it is the position that line gets.
        folds.push_back(Fold{result.rows.size(), item.latestAtMs, item.latestAtMs});
        result.rows.push_back(std::move(run));
      }
      Fold* fold = &folds[*open];
      // This reference leads into result.rows; the push_back of a block below may move the
      // storage, so run must not be used after it.
      ChannelFeedRow& run = result.rows[fold->row];
      ++run.foldCount;
      if (isDamaged(item)) ++run.foldDamaged;
      fold->earliest = std::min(fold->earliest, item.latestAtMs);
      fold->latest = std::max(fold->latest, item.latestAtMs);
      // Blocks are appended at the end, not inserted under their run's line, so the row indexes
      // held in folds stay right.
      if (run.foldExpanded && !k.foldOnly) {
        ChannelFeedRow block = wordedRow(item, true, station, cache);
        block.inFold = true;
        if (block.id == options.selectedId) block.details = channelFeedDetails(item, station);
        result.rows.push_back(std::move(block));
      }
      continue;
    }
    ChannelFeedRow row = wordedRow(item, basic, station, cache);
    if (row.kind == ChannelFeedRowKind::Message && row.id == options.selectedId) {
      row.details = channelFeedDetails(item, station);
    }
    result.rows.push_back(std::move(row));
    // The closing row itself is already in the list; the next block of this object starts a new
    // run.
    if (facts.verb == 6 || facts.verb == 8) openFolds.remove(facts.object);
  }
  // Counts and times are complete only now. Three blocks between 12:01 and 12:09 with one damaged
  // read "3 file blocks, 12:01–12:09 · 1 damaged".
  for (const Fold& fold : folds) {
    ChannelFeedRow& run = result.rows[fold.row];
    const QString count = run.foldCount == 1 ? feedTr("1 file block") : feedTr("%1 file blocks").arg(run.foldCount);
    const QString span = QStringLiteral("%1\u2013%2").arg(localTime(fold.earliest, "HH:mm"), localTime(fold.latest, "HH:mm"));
    const QString state = run.foldDamaged > 0 ? feedTr("%1 damaged").arg(run.foldDamaged) : feedTr("all received");
    run.text = QStringLiteral("%1, %2 \u00b7 %3").arg(count, span, state);
    run.accessibleText = run.text + QStringLiteral(". ") +
                         (run.foldExpanded ? feedTr("Expanded; press Enter to fold.")
                                           : feedTr("Folded; press Enter to show the blocks."));
  }
  return result;
}

}  // namespace

ChannelFeedResult buildChannelFeed(const std::vector<ChannelHistoryItem>& items, const ChannelFeedOptions& options,
                                   const ChannelLocalStation& station) {
  return buildFeed(items, options, station, nullptr);
}

ChannelFeedResult ChannelFeedBuilder::build(const std::vector<ChannelHistoryItem>& items,
                                            const ChannelFeedOptions& options, const ChannelLocalStation& station) {
  // The station enters into the wording but not into the check of a held row, so a change in one
  // of these three drops what both views hold.
  if (station.identities.names != station_.identities.names || station.fsqIdentity != station_.fsqIdentity ||
      station.axSource != station_.axSource) {
    cache_ = ChannelFeedRowCache();
    station_ = station;
  }
  // Rows of items that left the history would otherwise stay for good.
  const qsizetype bound = 2 * static_cast<qsizetype>(items.size()) + 1024;
  // With 100 items the bound is 1224. One map above it empties both, and the rows are worded again
  // as this build needs them.
  if (cache_.basic.size() > bound || cache_.advanced.size() > bound) cache_ = ChannelFeedRowCache();
  return buildFeed(items, options, station, &cache_);
}

}  // namespace tandrel::desktop

namespace tandrel::desktop {

// A flat list: a valid parent is a row, and rows have no children.
int ChannelFeedModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ChannelFeedModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const ChannelFeedRow& r = rows_[static_cast<std::size_t>(index.row())];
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
    // A row with details, as the selected one has, is described by them; other rows fall back on
    // the summary line.
    case Qt::AccessibleDescriptionRole: return r.details.valid ? channelFeedSpokenDetails(r.details) : r.summary;
    case IdRole: return r.id;
    case KindRole: return static_cast<int>(r.kind);
    default: return {};
  }
}

Qt::ItemFlags ChannelFeedModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  // A day heading stays enabled but cannot be selected.
  if (row(index.row()).kind == ChannelFeedRowKind::DayHeading) return Qt::ItemIsEnabled;
  return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

// Stores the size measured for a row, for use from const code. No signal goes out, as the content
// is unchanged. position is not checked and must be a present row.
void ChannelFeedModel::setHint(int position, int width, int height, int style) const {
  ChannelFeedRow& r = rows_[static_cast<std::size_t>(position)];
  r.hintWidth = width;
  r.hintHeight = height;
  r.hintStyle = style;
}

int ChannelFeedModel::indexOfId(const QString& id) const {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

int ChannelFeedModel::setRows(std::vector<ChannelFeedRow> next) { return setRowsFrom(0, std::move(next)); }

// Turns the rows from the given position on into next by removals, then insertions, then updates,
// so the view can keep its place on rows that stay. Returns the index of the first inserted or
// changed row, or the new row count when there is neither.
int ChannelFeedModel::setRowsFrom(int from, std::vector<ChannelFeedRow> next) {
  const auto base = static_cast<std::size_t>(std::clamp(from, 0, static_cast<int>(rows_.size())));
  const std::size_t m = rows_.size() - base;
  const std::size_t n = next.size();
  QHash<QString, std::size_t> at;
  at.reserve(static_cast<qsizetype>(m));
  // Ids should be unique within a list: for a repeated id the later row takes the earlier one's
  // place in this lookup.
  for (std::size_t i = 0; i < m; ++i) at.insert(rows_[base + i].id, i);
  std::vector<bool> removed(m, false);
  std::vector<bool> matched(n, false);
  std::size_t cursor = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const auto found = at.constFind(next[j].id);
    // Matches must go forward, since rows are not moved. From A B C to B A C, B matches and passes
    // A, so A is removed and inserted again after B, and C matches.
    if (found == at.cend() || *found < cursor) continue;
    for (std::size_t k = cursor; k < *found; ++k) removed[k] = true;
    matched[j] = true;
    cursor = *found + 1;
  }
  for (std::size_t k = cursor; k < m; ++k) removed[k] = true;
  // Goes from the end so that removals do not shift the positions still to be handled;
  // neighbouring rows go in one step.
  for (std::size_t b = m; b-- > 0;) {
    if (!removed[b]) continue;
    std::size_t a = b;
    while (a > 0 && removed[a - 1]) --a;
    // Qt requires this call before the rows change, and its last index is inclusive, whereas erase
    // takes an end one past it.
    beginRemoveRows(QModelIndex(), static_cast<int>(base + a), static_cast<int>(base + b));
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(base + a),
                rows_.begin() + static_cast<std::ptrdiff_t>(base + b) + 1);
    endRemoveRows();
    b = a;
  }
  int first = static_cast<int>(base + n);
  // What is left after the removals stands in the order of next. Filling the gaps from the front
  // makes position a in next equal base + a in rows_.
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
    // Unmatched rows were moved out of next by the insertion, so matched is tested before next[j]
    // is read.
    if (!matched[j] || rows_[base + j].sameContent(next[j])) continue;
    // The whole row is replaced, size hints included, so a changed row does not keep the size
    // measured for its old content.
    rows_[base + j] = std::move(next[j]);
    first = std::min(first, static_cast<int>(base + j));
    const QModelIndex changed = index(static_cast<int>(base + j), 0);
    Q_EMIT dataChanged(changed, changed, {});
  }
  return first;
}

void ChannelFeedModel::setDetails(const QString& id, const ChannelFeedDetails& details) {
  const int r = indexOfId(id);
  if (r < 0) return;
  ChannelFeedRow& row = rows_[static_cast<std::size_t>(r)];
  // Equal details return without a signal, which spares the view a needless repaint and keeps the
  // stored size.
  if (row.details == details) return;
  row.details = details;
  // Details change the height a row needs, so the stored size is cleared before the signal, in
  // case the view asks for it in response.
  row.hintWidth = -1;
  row.hintHeight = 0;
  row.hintStyle = 0;
  const QModelIndex changed = index(r, 0);
  Q_EMIT dataChanged(changed, changed, {});
}

}  // namespace tandrel::desktop
