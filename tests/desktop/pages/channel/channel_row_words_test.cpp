// Row classification, the short texts of a row, HX48 rows and head labels.

#include <gtest/gtest.h>

#include "core/fsq/fsq_mode.h"
#include "desktop/engine/radio/hx_channel_rows.h"
#include "desktop/engine/words/monitor_render.h"
#include "desktop/pages/channel/channel_row_words.h"

namespace {

using namespace tandrel;
using namespace tandrel::desktop;
using Entry = ChannelLog::Entry;
using C = ChannelPresentationClass;

// Wraps one entry as the sole copy of a history item. The classification calls take an item while
// the short-text calls take the entry, so tables keep entries and wrap them on use. Results that
// depend on several merged copies are not covered through this helper.
ChannelHistoryItem itemOf(Entry e) {
  ChannelHistoryItem item;
  item.copies.push_back(std::move(e));
  return item;
}

// Builds a received row that carries a receiver observation and no packet. The tables below fix
// the dispositions: 0 is refused, or presence when the only reason is 0x200, 1 is monitor, 2 is
// review and 3 is accepted. A partial copy overrides an accepted disposition, and known then
// decides between needing an eye and neutral.
Entry observed(std::uint32_t disposition, std::uint32_t reasons, bool partial = false, bool known = false) {
  Entry e;
  e.kind = ChannelLog::kKindReceived;
  MonitorCandidateObservation o;
  o.disposition = disposition;
  o.reasons = reasons;
  o.partial_rx = partial;
  o.partial_known = known;
  e.observation = o;
  return e;
}

// Builds a received row that carries a packet record instead of an observation. Bearer 0 reads as
// AX1200 and bearer 1 as HX48. Admitted and rejected are separate flags, and leaving both false
// gives a third state, the merely monitored or overheard packet. The speed stays empty, so labels
// must come from the packet itself.
Entry packet(std::uint8_t bearer, bool admitted, bool rejected, const QString& text = {}) {
  Entry e;
  e.kind = ChannelLog::kKindReceived;
  e.text = text;
  Ax25PacketRecord p;
  p.bearer = bearer;
  p.admitted = admitted;
  p.rejected = rejected;
  e.packet = p;
  return e;
}

// Each row pins one entry to its class and the basic result. Reason bits are compared as a whole:
// 0x200 alone is "not for us", while 0x201 adds another reason and turns the row damaged. An
// unlisted disposition such as 9 also counts as damaged, not as neutral.
TEST(ChannelRowWords, PresentationClassesAndResults) {
  struct Case {
    const char* name;
    Entry entry;
    C presentation;
    const char* result;
  };
  Entry note;
  note.localNote = ChannelLocalNote{};
  // This entry has neither observation nor packet, so the class has to come from the disposition
  // stored on the entry itself, which hasSummary makes count.
  Entry summary;
  summary.hasSummary = true;
  summary.disposition = 2;
  const std::vector<Case> cases = {
      {"not for us", observed(0, 0x200), C::notForUs, "Presence"},
      {"not for us and more", observed(0, 0x201), C::damaged, "Damaged"},
      {"rejected, no reason", observed(0, 0), C::damaged, "Damaged"},
      {"partial, sender known", observed(3, 0, true, true), C::needsEye, "Needs your eye"},
      {"partial, sender unknown", observed(3, 0, true, false), C::neutral, "Received"},
      {"monitor only", observed(1, 0), C::neutral, "Received"},
      {"review", observed(2, 0), C::needsEye, "Needs your eye"},
      {"accepted", observed(3, 0), C::checked, "Received"},
      {"odd disposition", observed(9, 0), C::damaged, "Damaged"},
      {"admitted packet", packet(0, true, false), C::checked, "Received"},
      {"rejected packet", packet(0, false, true), C::damaged, "Damaged"},
      {"other packet", packet(0, false, false), C::neutral, "Received"},
      {"local note", note, C::neutral, "Received"},
      {"summary review", summary, C::needsEye, "Needs your eye"},
      {"bare row", Entry{}, C::neutral, "Received"},
  };
  for (const auto& c : cases) {
    const auto item = itemOf(c.entry);
    EXPECT_EQ(channelPresentationClass(item), c.presentation) << c.name;
    // The text is derived from the expected class and not from the computed one, so a wrong class
    // fails only the line above and does not also blame the wording.
    EXPECT_EQ(channelBasicResult(c.presentation, true), QString::fromUtf8(c.result)) << c.name;
  }
  // With the second argument false the class no longer matters: even a damaged row reads "Sent".
  EXPECT_EQ(channelBasicResult(C::damaged, false), QStringLiteral("Sent"));
}

// A row is overheard only if it is a received bearer 0 packet, not admitted, whose text starts
// with the exact-case prefix. Relayed frames, zvk mail and frames held to relay share that prefix
// but are excluded by the words that follow it.
TEST(ChannelRowWords, Overheard) {
  struct Case {
    const char* text;
    bool overheard;
  } cases[] = {
      {"AX1200 overheard beacon", true},
      {"AX1200 overheard relayed frame x", false},
      {"AX1200 overheard zvk mail x", false},
      {"AX1200 overheard beacon (held to relay)", false},
      {"ax1200 overheard beacon", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(channelRowIsOverheard(itemOf(packet(0, false, false, c.text))), c.overheard) << c.text;
  }
  // From here each check changes one property of the matching beacon row, first the bearer, then
  // admission, then direction, to show that the text alone is not enough.
  EXPECT_FALSE(channelRowIsOverheard(itemOf(packet(1, false, false, "AX1200 overheard beacon"))));
  EXPECT_FALSE(channelRowIsOverheard(itemOf(packet(0, true, false, "AX1200 overheard beacon"))));
  Entry sent = packet(0, false, false, "AX1200 overheard beacon");
  sent.kind = ChannelLog::kKindTransmitted;
  EXPECT_FALSE(channelRowIsOverheard(itemOf(sent)));
  EXPECT_TRUE(channelRowIsOutgoing(itemOf(sent)));
}

// Waveform, profile and heard-by are plain strings that may be empty, but the SNR text is
// optional: "-- dB" means a received row without a figure, and no value means the row has no SNR
// to show, as for dividers and own rows.
TEST(ChannelRowWords, WaveformProfileHeardByAndSnr) {
  struct Case {
    const char* name;
    Entry entry;
    const char* waveform;
    const char* profile;
    const char* heardBy;
    std::optional<QString> snr;
  };
  Entry bare;
  bare.kind = ChannelLog::kKindReceived;
  // Slots count from zero in the entry and from one on screen, so 2 is shown as "slot 3". Without
  // an observation there is no head to name, and the text ends there.
  bare.slot = 2;
  Entry fsq = observed(3, 0);
  fsq.slot = 2;
  fsq.speed = QStringLiteral("6");
  Entry fsqMode = fsq;
  // With the speed cleared, the mode held in the observation takes its place in the profile and in
  // the head text, here 4.5 in place of 6.
  fsqMode.speed.clear();
  fsqMode.observation->fsq_mode = "4.5";
  // Above range without a number still counts as a reading and is shown as "40+ dB" instead of "--
  // dB".
  fsqMode.observation->snr_above_range = true;
  Entry hx = packet(1, true, false);
  hx.speed = QStringLiteral("HX48 QPSK");
  // The figure is rounded to whole decibels, so 11.6 is shown as 12.
  hx.packet->snrDb = 11.6;
  Entry hxProfile = packet(1, true, false);
  // The profile equals the waveform name apart from case, so the text is "HX48" once and not the
  // name twice with a dot between.
  hxProfile.packet->physicalProfile = QStringLiteral("hx48");
  // Without snrDb the figure is read from the detail lines, and the first SNR line wins: 4.2 gives
  // "4 dB" and the later 9 is ignored.
  hxProfile.packet->detail = QStringLiteral("kind\nSNR: 4.2 dB\nSNR: 9 dB");
  Entry ax = packet(0, true, false);
  // Unlike the HX48 row, the speed text of an AX1200 row is not added to the profile, which stays
  // the bare name.
  ax.speed = QStringLiteral("ax1200 afsk");
  Entry divider;
  divider.kind = ChannelLog::kKindDivider;
  // The same entry marked as transmitted keeps its waveform and profile but loses heard-by and
  // SNR, since both describe a reception.
  Entry sent = fsq;
  sent.kind = ChannelLog::kKindTransmitted;
  const std::vector<Case> cases = {
      {"bare FSQ", bare, "FSQ", "FSQ", "slot 3", QStringLiteral("-- dB")},
      {"FSQ head", fsq, "FSQ", "FSQ \u00b7 6", "slot 3, head 1 (6)", QStringLiteral("-- dB")},
      {"FSQ mode", fsqMode, "FSQ", "FSQ \u00b7 4.5", "slot 3, head 1 (4.5)", QStringLiteral("40+ dB")},
      {"HX48", hx, "HX48", "HX48 \u00b7 HX48 QPSK", "HX48 receiver", QStringLiteral("12 dB")},
      {"HX48 profile, SNR in the detail", hxProfile, "HX48", "HX48", "HX48 receiver", QStringLiteral("4 dB")},
      {"AX1200", ax, "AX1200", "AX1200", "AX1200 receiver", QStringLiteral("-- dB")},
      {"divider", divider, "", "", "", std::nullopt},
      {"own FSQ", sent, "FSQ", "FSQ \u00b7 6", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(channelWaveformLabel(c.entry), QString::fromUtf8(c.waveform)) << c.name;
    EXPECT_EQ(channelBearerProfileText(c.entry), QString::fromUtf8(c.profile)) << c.name;
    EXPECT_EQ(channelHeardByText(c.entry), QString::fromUtf8(c.heardBy)) << c.name;
    EXPECT_EQ(channelRowSnrText(c.entry), c.snr) << c.name;
  }
}

TEST(ChannelRowWords, FrameTextHexAndIdentity) {
  // Line feed and backspace become visible escapes, the tab and 0x7f are dropped, and the accented
  // letter passes through unchanged.
  EXPECT_EQ(sanitizedFrameText(QStringLiteral("a\tb\nc\bd\x7f\u00e9")), QStringLiteral("ab\\nc\\bd\u00e9"));
  EXPECT_EQ(channelHexValue(0x3a, 2), QStringLiteral("0X3A"));
  // The second argument is the number of digits, filled with zeros on the left: 0x3a with 4
  // becomes 003A. The prefix is in capitals as well.
  EXPECT_EQ(channelHexValue(0x3a, 4), QStringLiteral("0X003A"));
  ChannelLocalStation station;
  station.fsqIdentity = QStringLiteral("K1ABC");
  station.axSource = QStringLiteral("K1ABC-1");
  Entry e;
  // Without its own identity a row takes one from the station settings by waveform. An entry with
  // no speed and no packet falls to the FSQ identity.
  EXPECT_EQ(channelRowLocalIdentity(e, station), QStringLiteral("K1ABC"));
  e.speed = QStringLiteral("AX1200");
  EXPECT_EQ(channelRowLocalIdentity(e, station), QStringLiteral("K1ABC-1"));
  // An identity stored on the row wins over the station settings and is trimmed and put in
  // capitals first. The two packet rows that follow carry none, so there the bearer decides: HX48
  // shares the FSQ identity and AX1200 has its own.
  e.localIdentity = QStringLiteral(" w2xyz ");
  EXPECT_EQ(channelRowLocalIdentity(e, station), QStringLiteral("W2XYZ"));
  EXPECT_EQ(channelRowLocalIdentity(packet(1, true, false), station), QStringLiteral("K1ABC"));
  EXPECT_EQ(channelRowLocalIdentity(packet(0, true, false), station), QStringLiteral("K1ABC-1"));
}

TEST(ChannelRowWords, AssuranceLabels) {
  struct Case {
    const char* name;
    Entry entry;
    const char* label;
  };
  Entry crc = observed(3, 0);
  // The metadata must be filled in before the lines below reach through it. Its presence is also
  // what separates this row from the "legacy" one, which has the same disposition 3 and no
  // metadata.
  crc.observation->fsq = transport::FsqMessageMetadata{};
  crc.observation->fsq->crc16_state = 2;
  crc.observation->fsq->crc16_verified = true;
  crc.observation->fsq->header_class = 2;
  Entry notForUs = crc;
  // The scope only adds "NOT FOR US" to the CRC label; the disposition is still 3.
  notForUs.observation->fsq->routing.scope = 6;
  Entry sounding = crc;
  // The header class is tested ahead of the CRC result: this row is CRC verified too, yet reads
  // "SOUNDING CHECKED".
  sounding.observation->fsq->header_class = 1;
  // A stored summary with no observation. Disposition 2 alone would read "REVIEW"; the recovery
  // and integrity values turn it into "VERIFY" with the failed CRC named.
  Entry verify;
  verify.hasSummary = true;
  verify.disposition = 2;
  verify.senderRecovery = 2;
  verify.logicalIntegrity = 3;
  Entry sent;
  sent.kind = ChannelLog::kKindTransmitted;
  Entry hxPartial = packet(1, true, false);
  // The event type outranks admission, so this admitted packet is labelled partial and not
  // checked.
  hxPartial.packet->eventType = 8;
  const std::vector<Case> cases = {
      {"crc-16", crc, "CRC16 VERIFIED"},
      {"not for us", notForUs, "CRC16 VERIFIED \u2014 NOT FOR US"},
      {"sounding", sounding, "SOUNDING CHECKED"},
      {"legacy", observed(3, 0), "LEGACY CHECKED"},
      {"verify, crc failed", verify, "VERIFY \u2014 CRC FAILED"},
      {"review", observed(2, 0), "REVIEW"},
      {"monitor", observed(1, 0), "MONITOR"},
      {"presence", observed(0, 0x200), "CHECKED \u2014 NOT FOR US"},
      {"rejected", observed(0, 1), "REJECTED"},
      {"partial verify", observed(3, 0, true, true), "PARTIAL \u2014 VERIFY"},
      {"partial copy", observed(3, 0, true, false), "PARTIAL COPY"},
      {"sent", sent, "TRANSMITTED"},
      {"ax checked", packet(0, true, false), "AX.25 CHECKED"},
      {"ax overheard", packet(0, false, false, "AX1200 overheard x"), "AX.25 OVERHEARD"},
      {"hx rejected", packet(1, false, true), "HX48 REJECTED"},
      {"hx partial", hxPartial, "HX48 PARTIAL"},
      {"hx monitor", packet(1, false, false), "HX48 MONITOR"},
  };
  for (const auto& c : cases) EXPECT_EQ(channelAssuranceLabel(itemOf(c.entry)), QString::fromUtf8(c.label)) << c.name;
}

TEST(HxChannelRows, FrameEntries) {
  // One frame is reused and changed step by step, so each block below depends on the values left
  // by the blocks above it.
  ZvkChannelFrame frame;
  frame.station = "w2xyz";
  frame.destination = "k1abc";
  frame.text = "Hello";
  frame.summary = "chat";
  frame.note = "fec 1/2";
  frame.snr_db = 6.5;
  frame.snr_above_range = true;
  frame.measurement_token = 42;
  frame.frame_kind = 1;
  Entry e = hxChannelFrameEntry(frame, "HX48 QPSK", "HX48 BPSK", true, 1234);
  EXPECT_EQ(e.kind, ChannelLog::kKindReceived);
  EXPECT_EQ(e.atMs, 1234);
  // Station and destination are put in capitals, and the arrow appears only when there is a
  // destination.
  EXPECT_EQ(e.text, QStringLiteral("W2XYZ -> K1ABC: Hello"));
  ASSERT_TRUE(e.packet);
  EXPECT_EQ(e.packet->bearer, 1);
  EXPECT_EQ(e.packet->eventType, 4);
  EXPECT_EQ(e.packet->applicationProfile, 2);
  EXPECT_EQ(e.packet->direction, 2);
  EXPECT_EQ(e.packet->detail, QStringLiteral("chat \u00b7 fec 1/2"));
  // The frame has both a figure and the above-range flag. The figure wins and the flag is dropped,
  // so a row never shows "40+" beside a real number.
  EXPECT_EQ(e.packet->snrDb, 6.5);
  EXPECT_FALSE(e.packet->snrAboveRange);
  EXPECT_EQ(e.packet->measuredFrame, 42u);
  EXPECT_TRUE(e.packet->adaptiveFallbackUsed);
  EXPECT_TRUE(e.packet->admitted);
  // Own frame: kind 3 even when refused, no figures, the configured profile.
  frame.direction = 1;
  frame.rejected = true;
  // With no destination and no text the row falls back to the station alone, followed by the same
  // summary and note that form the detail.
  frame.destination.clear();
  frame.text.clear();
  frame.on_air_ns = 1'700'000'000'123'456'789;
  e = hxChannelFrameEntry(frame, "x", "HX48 BPSK", true, 1);
  EXPECT_EQ(e.kind, ChannelLog::kKindTransmitted);
  EXPECT_EQ(e.text, QStringLiteral("W2XYZ: chat \u00b7 fec 1/2"));
  EXPECT_EQ(e.packet->direction, 1);
  // The frame still holds 6.5 dB, token 42 and a true fallback argument. None may reach an own
  // row, or a later reading for token 42 could match it.
  EXPECT_FALSE(e.packet->snrDb);
  EXPECT_EQ(e.packet->measuredFrame, 0u);
  EXPECT_FALSE(e.packet->adaptiveFallbackUsed);
  EXPECT_EQ(e.packet->physicalProfile, QStringLiteral("HX48 BPSK"));
  // An own frame is placed by its on-air time, cut from nanoseconds to milliseconds: the trailing
  // 456789 is dropped, not rounded.
  EXPECT_EQ(hxChannelRowTime(frame, 5), 1'700'000'000'123);
  frame.direction = 0;
  // For a received frame the time passed in is used, although on_air_ns is still set.
  EXPECT_EQ(hxChannelRowTime(frame, 5), 5);
  // The frame is still rejected from the step above, and as a received frame that makes the row
  // neither received nor transmitted.
  e = hxChannelFrameEntry(frame, "x", "y", false, 1);
  EXPECT_EQ(e.kind, ChannelLog::kKindOther);
  EXPECT_TRUE(e.packet->rejected);
  EXPECT_FALSE(e.packet->admitted);
}

// A reading that arrives after its rows is matched by token and fills only rows that have no
// measurement yet. The result tells whether any row changed.
TEST(HxChannelRows, LateReadings) {
  std::vector<Entry> rows(3);
  for (auto& r : rows) {
    r.packet = Ax25PacketRecord{};
    r.packet->measuredFrame = 7;
  }
  // The third row shares the token but already has a figure, which the late reading must leave
  // alone.
  rows[2].packet->snrDb = 3.0;
  ZvkReceptionMeasured reading;
  reading.measurement_token = 7;
  EXPECT_FALSE(applyHxLateReading(rows, reading));  // nothing measured
  reading.snr_above_range = true;
  ZvkReceptionMeasured zero = reading;
  // Token 0 is what own rows carry as measuredFrame, so it stands for no reception and changes
  // nothing.
  zero.measurement_token = 0;
  EXPECT_FALSE(applyHxLateReading(rows, zero));
  EXPECT_TRUE(applyHxLateReading(rows, reading));
  EXPECT_TRUE(rows[0].packet->snrAboveRange);
  EXPECT_FALSE(rows[0].packet->snrDb);
  EXPECT_EQ(rows[2].packet->snrDb, 3.0);
  reading.snr_db = 9.0;
  // The flag set above already counts as a measurement, so a later figure does not replace it even
  // though the first row still has no number.
  EXPECT_FALSE(applyHxLateReading(rows, reading));  // measured already
}

// A head gets a speed label when it shares its slot with another head or is not the main head of
// its slot. Otherwise, or without a mode, its label is empty.
TEST(MonitorHeadLabels, ByHeadAndSlot) {
  auto head = [](std::optional<FsqMode> mode) {
    ReceiveHead h;
    h.mode = mode;
    return h;
  };
  const QString six = QString::fromUtf8(fsq_mode_info(FsqMode::fsq6).label.data());
  const QString three = QString::fromUtf8(fsq_mode_info(FsqMode::fsq3).label.data());
  struct Case {
    const char* name;
    std::vector<ReceiveHead> heads;
    // slots[i] is the slot of head i and mains[s] the main head of slot s. With slots {0, 1} and
    // mains {0, 0}, head 1 sits on slot 1 whose main head is 0, so it is labelled. Slot 4 has no
    // entry in mains, and its head is labelled too.
    std::vector<std::uint64_t> slots, mains;
    std::vector<QString> labels;
  };
  const std::vector<Case> cases = {
      {"one head, the main one", {head(FsqMode::fsq6)}, {0}, {0}, {QString()}},
      {"two heads on a slot", {head(FsqMode::fsq6), head(FsqMode::fsq3)}, {0, 0}, {0}, {six, three}},
      {"beyond the slot list", {head(FsqMode::fsq6), head(FsqMode::fsq3)}, {0, 4}, {0}, {QString(), three}},
      {"not the main head", {head(FsqMode::fsq6), head(FsqMode::fsq3)}, {0, 1}, {0, 0}, {QString(), three}},
      {"no mode", {head(std::nullopt), head(FsqMode::fsq3)}, {0, 0}, {0}, {QString(), three}},
      {"no heads", {}, {}, {0}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(monitorHeadSpeedLabels(c.heads, c.slots, c.mains), c.labels) << c.name;
}

}  // namespace

namespace {

using namespace tandrel::desktop;

// The block reopens the same unnamed namespace, so the aliases and entry builders above are in
// reach. Every entry is run through three filter sets, in which filter 0 accepts everything.
TEST(ChannelHistoryFilters, ByFilterWaveformAndDamage) {
  Entry divider;
  divider.kind = ChannelLog::kKindDivider;
  Entry note;
  note.kind = ChannelLog::kKindDivider;
  // The kind is the same as the divider's, but the local note takes the row out of history filter
  // 3.
  note.localNote = ChannelLocalNote{};
  Entry sentDamaged = observed(0, 1);
  // An own row keeps its damage for history filter 4, but the combined filters list it as own (2)
  // and not as damaged (3).
  sentDamaged.kind = ChannelLog::kKindTransmitted;
  Entry bare;
  bare.kind = ChannelLog::kKindReceived;
  Entry axChat = packet(0, true, false);
  axChat.packet->traffic = 1;
  Entry axRejected = packet(0, false, true);
  // Same traffic as the chat row, yet rejection moves it from AX filter 1 to AX filter 5.
  axRejected.packet->traffic = 1;
  struct Case {
    const char* name;
    Entry entry;
    // Character f is '1' when filter f accepts the row: "10100" passes filters 0 and 2. Each
    // string needs one character per filter, because the loops index it without checking its
    // length.
    const char* history;   // ChannelHistoryFilter 0..4
    const char* ax;        // AxChannelFilter 0..5
    const char* combined;  // CombinedChannelFilter 0..6
  };
  const std::vector<Case> cases = {
      {"divider", divider, "10010", "100000", "1000000"},
      {"note", note, "10000", "100000", "1000000"},
      {"own, damaged", sentDamaged, "10001", "100000", "1010000"},
      {"accepted", observed(3, 0), "11000", "100000", "1100000"},
      {"review", observed(2, 0), "10100", "100000", "1100100"},
      {"monitor", observed(1, 0), "10010", "100000", "1100010"},
      {"rejected", observed(0, 1), "10001", "100000", "1001000"},
      {"partial known", observed(3, 0, true, true), "10100", "100000", "1100100"},
      {"partial unknown", observed(3, 0, true, false), "10010", "100000", "1100010"},
      {"bare", bare, "10010", "100000", "1100010"},
      {"ax chat", axChat, "11000", "110000", "1100000"},
      {"ax rejected", axRejected, "10001", "100001", "1001000"},
  };
  for (const auto& c : cases) {
    const auto item = itemOf(c.entry);
    for (int f = 0; f < 5; ++f) EXPECT_EQ(channelHistoryMatches(item, f), c.history[f] == '1') << c.name << " history " << f;
    for (int f = 0; f < 6; ++f) EXPECT_EQ(axChannelMatches(item, f), c.ax[f] == '1') << c.name << " ax " << f;
    for (int f = 0; f < 7; ++f) EXPECT_EQ(combinedChannelMatches(item, f), c.combined[f] == '1') << c.name << " combined " << f;
    // Damage must agree with combined filter 3, so an own row is never damaged in this sense.
    EXPECT_EQ(channelRowIsDamaged(item), c.combined[3] == '1') << c.name;
  }
  // Only 0x200 on its own is a service-only rejection. Another bit beside it, or no reason at all,
  // makes it an ordinary one.
  EXPECT_TRUE(channelIsServiceOnlyRejection(*observed(0, 0x200).observation));
  EXPECT_FALSE(channelIsServiceOnlyRejection(*observed(0, 0x201).observation));
  EXPECT_FALSE(channelIsServiceOnlyRejection(*observed(0, 0).observation));
}

}  // namespace
