/*
 * Exercises a receiver that runs several FSQ heads, each with a centre frequency, speed and width
 * multiplier, over one stream of audio. The decoding tests render a message through a receiver's
 * own transmit side, mix it with silence and noise, feed it in small blocks to another receiver
 * and read back the events, which carry a head index and a sample stamp. Other tests check the
 * receive clock across sending, gaps and passed silence, and the free functions that set up
 * endpoints, time receptions and group heads. The tests share constants and helpers but no
 * receiver, so each one starts its clock and queues afresh.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fsq/fsq_legacy.h"
#include "core/fsq/multi_head_receiver.h"

namespace fl = tandrel::transport::fsq_legacy;
using tandrel::FsqStationOptions;
using tandrel::ModemConfig;
using tandrel::ModemEvent;
using tandrel::ModemEventType;
using tandrel::NativeMultiHeadReceiver;
using tandrel::PhysicalReceptionKey;
using tandrel::Speed;
using tandrel::transport::FsqMessageMetadata;
using tandrel::transport::FsqOutboundMetadata;
using tandrel::transport::InboundMessage;
using tandrel::transport::MonitorEvent;
using tandrel::transport::OutboundMessage;
using tandrel::transport::TransportTransmitResult;
namespace mh = tandrel::multi_head;

namespace {

using Head = NativeMultiHeadReceiver::HeadConfig;
using HeadEvent = NativeMultiHeadReceiver::HeadEvent;

constexpr std::uint32_t kRate = 16000;

// Settings shared by the tests. A receiver built from plain centre frequencies takes its speed and
// multiplier from here, while one built from head configurations uses the speed named by each
// head.
ModemConfig base_config() {
  ModemConfig c;
  c.internal_sample_rate = kRate;
  c.fsq_speed = Speed::baud6;
  // The tests that read noise_stats expect this same figure back as margin_db, so the two must
  // change together.
  c.squelch_db = 4.5;
  return c;
}

FsqStationOptions mh_station(std::string call, std::vector<std::string> groups = {}) {
  FsqStationOptions s;
  s.callsign = std::move(call);
  s.groups = std::move(groups);
  return s;
}

// Builds a message to one station with a blank trigger. The trigger goes in twice, once through
// the message type and once in the metadata. The payload gets its own copy of the bytes, so it
// does not depend on the text argument, which ends with this call.
OutboundMessage directed(std::string to, std::string text) {
  OutboundMessage m;
  m.destination = std::move(to);
  m.message_type = fl::message_type_for_trigger(' ');
  m.payload = std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end());
  FsqOutboundMetadata md;
  md.trigger = ' ';
  m.metadata = md;
  return m;
}

// Renders a whole transmission the way the engine does, 4096 samples at a time.
std::vector<float> transmit(NativeMultiHeadReceiver& tx, std::size_t head, OutboundMessage m) {
  std::vector<float> audio;
  // This has to be a non-fatal check, because the fatal ones cannot be used in a function that
  // returns a value. After a refusal the loop below ends at once and the audio comes back empty,
  // which callers catch by testing its size.
  EXPECT_EQ(tx.begin_transmit(head, std::move(m)), TransportTransmitResult::accepted);
  std::vector<float> block(4096);
  for (;;) {
    const std::size_t n = tx.render_transmit_audio({block.data(), block.size(), kRate, 999});
    // Both conditions are needed: a block with no samples ends the loop only when the transmission
    // is also over. The last block may be partly filled, so just the n samples rendered are kept.
    if (n == 0 && tx.transmit_complete()) break;
    audio.insert(audio.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return audio;
}

// At 16000 samples a second this is the half second of silence put before the signals. The span
// checks use it as the earliest place a signal can begin.
constexpr std::size_t kLead = 8000;

// Half a second of silence, the signals summed, a tail, light noise throughout.
std::vector<float> on_air(const std::vector<std::vector<float>>& signals, double tail_seconds = 0.6) {
  std::size_t longest = 0;
  for (const auto& s : signals) longest = std::max(longest, s.size());
  // With the default tail this is 8000 samples of lead, the longest signal and 9600 samples more.
  // The tail gives the receiver audio to work through after the last symbol, so that a message can
  // be finished and reported.
  std::vector<float> audio(kLead + longest + static_cast<std::size_t>(tail_seconds * kRate), 0.0f);
  for (const auto& s : signals) {
    // Dividing by the number of signals keeps the sum within the peak of the loudest one: two
    // signals each go in at half strength. A shorter signal simply ends early and leaves the rest
    // of the buffer to the others.
    for (std::size_t i = 0; i < s.size(); ++i) audio[kLead + i] += s[i] / static_cast<float>(signals.size());
  }
  // The fixed seed gives the same noise on each run, so a decode cannot come and go by chance.
  std::mt19937 rng(11);
  std::normal_distribution<float> gauss(0.0f, 0.01f);
  for (auto& x : audio) x += gauss(rng);
  return audio;
}

// Feeds 20 ms blocks, as fast as the receiver takes them, with a wrong sample
// index on purpose: the receiver stamps its own.
std::vector<HeadEvent> receive(NativeMultiHeadReceiver& rx, const std::vector<float>& audio) {
  std::vector<HeadEvent> out;
  // A block is 320 samples, which is 20 ms at 16000 a second, and the last one may be shorter. The
  // queue is emptied after each block, so the events are gathered in the order the receiver gives
  // them out, block by block.
  for (std::size_t pos = 0; pos < audio.size(); pos += 320) {
    const std::size_t n = std::min<std::size_t>(320, audio.size() - pos);
    rx.process_receive_audio({audio.data() + pos, n, kRate, 123456789});
    while (auto e = rx.poll_event()) out.push_back(std::move(*e));
  }
  return out;
}

// The pointers lead into the vector passed in, so it must outlive them and must not grow
// meanwhile. Tests keep the events in a named variable for this reason; a temporary would leave
// the pointers dangling.
std::vector<const HeadEvent*> inbound_of(const std::vector<HeadEvent>& events) {
  std::vector<const HeadEvent*> out;
  for (const auto& e : events) {
    if (std::holds_alternative<InboundMessage>(e.event)) out.push_back(&e);
  }
  return out;
}

// Meant for entries from inbound_of. An event of another kind makes std::get throw.
const InboundMessage& message(const HeadEvent* e) { return std::get<InboundMessage>(e->event); }

std::string payload_text(const InboundMessage& m) { return std::string(m.payload.begin(), m.payload.end()); }

// Within one block the heads come in index order, and within one head's drain
// modem events come before monitor events, which come before inbound messages.
::testing::AssertionResult merged_in_order(const std::vector<HeadEvent>& events) {
  auto rank = [](const HeadEvent& e) {
    if (std::holds_alternative<ModemEvent>(e.event)) return 0;
    return std::holds_alternative<MonitorEvent>(e.event) ? 1 : 2;
  };
  for (std::size_t i = 1; i < events.size(); ++i) {
    const HeadEvent& a = events[i - 1];
    const HeadEvent& b = events[i];
    if (b.sample < a.sample) return ::testing::AssertionFailure() << "sample went back at " << i;
    // A later sample means a later block, where head and kind start over, so the two checks below
    // do not apply.
    if (b.sample != a.sample) continue;
    if (b.head < a.head) return ::testing::AssertionFailure() << "head order broken at " << i;
    if (b.head == a.head && rank(b) < rank(a)) return ::testing::AssertionFailure() << "kind order broken at " << i;
  }
  return ::testing::AssertionSuccess();
}

TEST(MultiHeadReceiverAudio, TwoSlotsAtOnceBothDecode) {
  // Both receivers get the same list of slots, so a head index means the same frequency in the
  // senders and in the listener.
  const std::vector<double> slots = {1065.9609375, 1500.0};
  NativeMultiHeadReceiver sender(slots, base_config(), mh_station("ab1cd"), {});
  NativeMultiHeadReceiver other(slots, base_config(), mh_station("k9xyz"), {});
  const auto a = transmit(sender, 0, directed("w1aw", "hi"));
  const auto b = transmit(other, 1, directed("w1aw", "yo"));
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());

  NativeMultiHeadReceiver rx(slots, base_config(), mh_station("w1aw"), {});
  const auto events = receive(rx, on_air({a, b}));
  EXPECT_TRUE(merged_in_order(events));
  const auto in = inbound_of(events);
  ASSERT_EQ(in.size(), 2u);
  std::vector<std::string> got;
  for (const HeadEvent* e : in) {
    EXPECT_EQ(e->center_hz, slots[e->head]);
    got.push_back(std::to_string(e->head) + " " + message(e).source + " " + payload_text(message(e)));
    // The span is on the receiver's own clock: the signal starts after the lead.
    const auto& md = std::get<FsqMessageMetadata>(message(e).metadata);
    ASSERT_TRUE(md.has_sample_span);
    // The slack of 1600 samples, a tenth of a second, is added on the left because the values are
    // unsigned: taking it from a start below 1600 would wrap round to a huge number. The bound
    // also shows that the index of 123456789 given by receive is not used, as the end would then
    // lie far beyond the limit that follows.
    EXPECT_GE(md.start_sample + 1600, kLead);
    EXPECT_LE(md.end_sample, kLead + std::max(a.size(), b.size()) + 4000);
    ASSERT_TRUE(e->rx_seconds.has_value());
    EXPECT_DOUBLE_EQ(*e->rx_seconds, static_cast<double>(md.end_sample - md.start_sample) / kRate);
  }
  // The two messages may finish in either order, so they are sorted before the comparison. Each
  // entry starts with its head index, which ties the text to the slot it was sent on.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"0 ab1cd hi", "1 k9xyz yo"}));
  EXPECT_FALSE(rx.raw_monitor_text(0).empty());
  EXPECT_NE(rx.raw_monitor_text(0).find("hi"), std::string::npos);
  EXPECT_NE(rx.raw_monitor_text(1).find("yo"), std::string::npos);

  // Each head's figures follow its own latest modem event.
  for (std::size_t head = 0; head < 2; ++head) {
    std::optional<bool> busy;
    const ModemEvent* latest = nullptr;
    // The busy flag comes from the last channel_busy event, while the signal figures come from the
    // last modem event of whatever type, so the two are tracked apart. Events of the other head
    // are skipped, since mixing them in would hide a receiver that keeps one set of figures for
    // all heads.
    for (const auto& e : events) {
      const auto* m = std::get_if<ModemEvent>(&e.event);
      if (!m || e.head != head) continue;
      latest = m;
      if (m->type == ModemEventType::channel_busy) busy = mh::channel_busy_text(m->text);
    }
    ASSERT_TRUE(latest && busy.has_value());
    const auto metrics = rx.signal_metrics(head);
    EXPECT_EQ(metrics.snr_db, latest->metrics.snr_db);
    const auto stats = rx.noise_stats(head);
    EXPECT_EQ(stats.busy, *busy);
    EXPECT_EQ(stats.snr_db, metrics.snr_db);
    EXPECT_EQ(stats.floor, metrics.noise_floor_db);
    // The decibel figures add up: a floor of -40 with a ratio of 10 gives a band level of -30. The
    // comparison is exact because both sides come from the same sum.
    EXPECT_EQ(stats.band, metrics.noise_floor_db + metrics.snr_db);
    EXPECT_EQ(stats.level_db, stats.band);
    EXPECT_EQ(stats.floor_spread_db, 0.0);
    EXPECT_EQ(stats.margin_db, 4.5);
  }
}

// An FSQ-4.5 message on the anchor slot, heard by the FSQ-4.5, FSQ-6 and FSQ-3
// heads there. The FSQ-3 head decodes it too: each head that decodes it
// reports it once, in head order within the block, and nothing is merged
// here (the sessions recognise the copies). The FSQ-6 head hears the signal
// but makes nothing of it.
TEST(MultiHeadReceiverAudio, HeadsOfOtherSpeedsOnOneSlot) {
  ModemConfig sending = base_config();
  sending.fsq_speed = Speed::baud4_5;
  NativeMultiHeadReceiver sender(std::vector<double>{1500.0}, sending, mh_station("ab1cd"), {});
  const auto signal = transmit(sender, 0, directed("w1aw", "hi"));
  // Three heads on one centre with the same width, differing only in speed. The base configuration
  // says FSQ-6, so a receiver that ignored the speed of each head would fail the head_speed check.
  const std::vector<Head> heads = {{1500.0, Speed::baud4_5, 1}, {1500.0, Speed::baud6, 1}, {1500.0, Speed::baud3, 1}};
  NativeMultiHeadReceiver rx(heads, base_config(), mh_station("w1aw"), {});
  ASSERT_EQ(rx.head_count(), 3u);
  EXPECT_EQ(rx.head_speed(2), Speed::baud3);
  const auto events = receive(rx, on_air({signal}));
  EXPECT_TRUE(merged_in_order(events));
  const auto in = inbound_of(events);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0]->head, 0u);
  EXPECT_EQ(in[1]->head, 2u);
  EXPECT_EQ(in[0]->sample, in[1]->sample);  // same block
  for (const HeadEvent* e : in) {
    EXPECT_EQ(message(e).source, "ab1cd");
    EXPECT_EQ(payload_text(message(e)), "hi");
  }
  // Head 1 did hear the signal.
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const HeadEvent& e) {
    const auto* m = std::get_if<ModemEvent>(&e.event);
    return e.head == 1 && m && m->type == ModemEventType::reception_started;
  }));
  // Every event of head 1 in that block comes between the two copies.
  const auto first = std::find_if(events.begin(), events.end(), [&](const HeadEvent& e) { return &e == in[0]; });
  const auto second = std::find_if(events.begin(), events.end(), [&](const HeadEvent& e) { return &e == in[1]; });
  for (auto it = events.begin(); it != events.end(); ++it) {
    if (it->sample == in[0]->sample && it->head == 1) {
      EXPECT_TRUE(it > first && it < second);
    }
  }
}

// A group message reaches the mh_station only once it subscribes, and then on every head.
TEST(MultiHeadReceiverAudio, SubscribedGroupsReachEveryHead) {
  NativeMultiHeadReceiver sender(std::vector<double>{1500.0}, base_config(), mh_station("ab1cd"), {});
  // The audio is made once and used in both passes, so the subscription is the one thing that
  // differs between them.
  const auto audio = on_air({transmit(sender, 0, directed("@/nnet", "hi"))});
  for (bool subscribed : {false, true}) {
    NativeMultiHeadReceiver rx(std::vector<double>{1500.0, 1500.0}, base_config(), mh_station("w1aw"), {});
    // The name "#net" matches the on-air destination "@/nnet", where the hash sign is written as
    // /n. The first entry has no group prefix and must not keep the valid one after it from taking
    // effect.
    if (subscribed) rx.set_subscribed_groups({"nonsense", "#net"});
    const auto events = receive(rx, audio);
    const auto in = inbound_of(events);
    ASSERT_EQ(in.size(), subscribed ? 2u : 0u);
    for (std::size_t i = 0; i < in.size(); ++i) {
      EXPECT_EQ(in[i]->head, i);
      EXPECT_EQ(message(in[i]).destination, "@/nnet");
    }
  }
}

TEST(MultiHeadReceiver, Construction) {
  ModemConfig c = base_config();
  c.fsq_speed = Speed::baud2;
  c.fast_multiplier = 3;
  NativeMultiHeadReceiver one(std::vector<double>{1234.0}, c, mh_station("w1aw"), {});
  ASSERT_EQ(one.head_count(), 1u);
  EXPECT_EQ(one.head_center_hz(0), 1234.0);
  EXPECT_EQ(one.head_speed(0), Speed::baud2);
  EXPECT_EQ(one.head_fast_multiplier(0), 3u);
  EXPECT_FALSE(one.poll_event().has_value());
  // The plus sign turns each lambda into a plain function pointer. Without it the two would have
  // different types and could not stand in one braced list. One builds from frequencies and the
  // other from head configurations, so both constructors are held to the same error.
  for (auto build : {+[] { NativeMultiHeadReceiver r(std::vector<double>{}, base_config(), mh_station("w1aw"), {}); },
                     +[] { NativeMultiHeadReceiver r(std::vector<Head>{}, base_config(), mh_station("w1aw"), {}); }}) {
    try {
      build();
      ADD_FAILURE() << "built without heads";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "NativeMultiHeadReceiver: need at least one head");
    }
  }
}

TEST(MultiHeadReceiver, HeadIndexOutOfRange) {
  NativeMultiHeadReceiver rx(std::vector<double>{1500.0, 1900.0}, base_config(), mh_station("w1aw"), {});
  EXPECT_THROW(rx.head_center_hz(2), std::out_of_range);
  EXPECT_THROW(rx.head_speed(2), std::out_of_range);
  EXPECT_THROW(rx.head_fast_multiplier(2), std::out_of_range);
  EXPECT_THROW(rx.raw_monitor_text(2), std::out_of_range);
  EXPECT_THROW(rx.noise_stats(2), std::out_of_range);
  EXPECT_THROW(rx.signal_metrics(2), std::out_of_range);
  // The index is refused before anything starts: the receiver still reports its transmission as
  // complete afterwards.
  EXPECT_THROW(rx.begin_transmit(2, directed("k9xyz", "hi")), std::out_of_range);
  // Unlike the calls above, this one answers 0.0 for a head that does not exist instead of
  // throwing.
  EXPECT_EQ(rx.rx_emphasis_db_per_octave(2), 0.0);
  EXPECT_TRUE(rx.transmit_complete());
  // The last valid index, read before any audio has come in: the margin is already set from the
  // configuration, and the channel counts as free.
  const auto s = rx.noise_stats(1);
  EXPECT_EQ(s.margin_db, 4.5);
  EXPECT_FALSE(s.busy);
}

// Only the wide head runs an equalizer; its events come out paired with its
// index, after what the vector already held.
TEST(MultiHeadReceiver, RxEmphasisEventsByHead) {
  const std::vector<Head> heads = {{1500.0, Speed::baud6, 1}, {1500.0, Speed::baud6, 7}};
  NativeMultiHeadReceiver rx(heads, base_config(), mh_station("w1aw"), {});
  std::mt19937 rng(5);
  std::normal_distribution<float> gauss(0.0f, 0.05f);
  std::vector<float> noise(4 * kRate);
  for (auto& x : noise) x = gauss(rng);
  // The returned events are not needed here. Draining them does not touch the emphasis events,
  // which have a queue of their own and are still there to be taken below.
  receive(rx, noise);
  // The entry with index 99 stands for what a caller already holds. It must stay in front, which
  // shows that the call appends and does not clear the vector.
  std::vector<std::pair<std::size_t, tandrel::native::RxEmphasisEvent>> out(1);
  out[0].first = 99;
  rx.take_rx_emphasis_events(out);
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0].first, 99u);
  for (std::size_t i = 1; i < out.size(); ++i) EXPECT_EQ(out[i].first, 1u);
  const std::size_t taken = out.size();
  rx.take_rx_emphasis_events(out);
  EXPECT_EQ(out.size(), taken);  // moved out, not copied
  EXPECT_EQ(rx.rx_emphasis_db_per_octave(0), 0.0);
}

// Checks how station options become the settings of one head. The multiplier decides the logical
// CRC requirement: 1 gives none and 2 gives one. The lookup finds nobody, as the test only asks
// whether it was passed on.
TEST(MultiHeadReceiver, EndpointConfigurationPerHead) {
  const auto lookup = [](std::string_view) { return std::optional<tandrel::transport::KnownCallsignMatch>{}; };
  FsqStationOptions s = mh_station("W1AW", {"#net-a", "plain", "@club"});
  s.rx_profile = tandrel::RxProfile::Strict;
  const auto slow = mh::endpoint_config(s, 1, lookup);
  const auto fast = mh::endpoint_config(s, 2, lookup);
  EXPECT_EQ(slow.station_callsign, "W1AW");
  EXPECT_EQ(slow.source_callsign, "W1AW");
  EXPECT_EQ(slow.logical_crc_transmit, fl::LogicalCrcTransmitMode::none);
  EXPECT_TRUE(slow.payload_crc);
  EXPECT_EQ(slow.logical_crc_requirement, 0u);
  EXPECT_EQ(fast.logical_crc_requirement, 1u);
  EXPECT_TRUE(static_cast<bool>(slow.known_callsign_lookup));
  EXPECT_EQ(slow.rx_profile, tandrel::RxProfile::Strict);
  // In "#net-a" the hash sign becomes /n and the hyphen /h, behind a leading @, which gives
  // "@/nnet/ha". "@club" already has the on-air form and stays as it is. "plain" has neither
  // prefix and is dropped.
  EXPECT_EQ(slow.subscribed_group_destinations, (std::vector<std::string>{"@/nnet/ha", "@club"}));
  // The payload CRC suffix is looked for as the station options say.
  for (const bool payload_crc : {false, true}) {
    s.payload_crc = payload_crc;
    EXPECT_EQ(mh::endpoint_config(s, 1, lookup).payload_crc, payload_crc);
    EXPECT_EQ(mh::endpoint_config(s, 2, lookup).payload_crc, payload_crc);
  }
}

TEST(MultiHeadReceiver, DrainRules) {
  struct Case {
    const char* text;
    bool busy;
  };
  for (const Case& c : {Case{"busy", true}, Case{"1", true}, Case{"clear", false}, Case{"0", false}, Case{"", false}}) {
    EXPECT_EQ(mh::channel_busy_text(c.text), c.busy) << c.text;
  }

  // The limit is 65536 characters. The first append reaches it exactly and nothing is cut. The
  // second would make 65537, so only the newest 32768 are kept, ending in "bc". Cutting to half
  // the limit leaves room for another 32768 characters before the next cut.
  std::string kept(65535, 'a');
  mh::append_raw_monitor_text(kept, "b");
  EXPECT_EQ(kept.size(), 65536u);
  mh::append_raw_monitor_text(kept, "c");
  ASSERT_EQ(kept.size(), 32768u);
  EXPECT_EQ(kept.substr(kept.size() - 2), "bc");
  mh::append_raw_monitor_text(kept, "");
  EXPECT_EQ(kept.size(), 32768u);
}

TEST(MultiHeadReceiver, InboundReceptionTime) {
  const PhysicalReceptionKey key{1, 2, 3};
  const PhysicalReceptionKey other{1, 2, 4};
  InboundMessage spanned;
  FsqMessageMetadata md;
  md.has_sample_span = true;
  md.start_sample = 4000;
  md.end_sample = 12000;
  spanned.metadata = md;
  spanned.reception_timing = other;
  InboundMessage keyed;
  keyed.reception_timing = key;
  // Copied before md changes, so it keeps the matching key. The message spanned holds its own copy
  // of the metadata, and the change to md below does not reach it.
  InboundMessage empty_span = keyed;
  md.end_sample = md.start_sample;
  empty_span.metadata = md;

  // A usable span wins even though the key does not match: 12000 - 4000 = 8000 samples, or 0.5
  // seconds at 16000.
  EXPECT_EQ(mh::inbound_rx_seconds(spanned, key, 0, 64000, 16000.0), 0.5);
  // With no span the time runs between the two sample counts, provided the keys match: 48000 -
  // 16000 = 32000 samples, or 2 seconds. Equal counts give a real 0.0, which is not the same as no
  // value.
  EXPECT_EQ(mh::inbound_rx_seconds(keyed, key, 16000, 48000, 16000.0), 2.0);
  EXPECT_EQ(mh::inbound_rx_seconds(keyed, key, 48000, 48000, 16000.0), 0.0);
  EXPECT_EQ(mh::inbound_rx_seconds(empty_span, key, 16000, 32000, 16000.0), 1.0);  // no span: by key
  EXPECT_FALSE(mh::inbound_rx_seconds(keyed, other, 0, 48000, 16000.0));
  EXPECT_FALSE(mh::inbound_rx_seconds(keyed, std::nullopt, 0, 48000, 16000.0));
  // A start after the end gives no value; subtracting the unsigned counts would wrap round. A rate
  // of zero gives none either, even with a good span, since there is nothing to divide by.
  EXPECT_FALSE(mh::inbound_rx_seconds(keyed, key, 48001, 48000, 16000.0));
  EXPECT_FALSE(mh::inbound_rx_seconds(spanned, key, 0, 48000, 0.0));  // before any audio
}

// The receive clock probed through the status event a reported continuity
// reset queues: it carries the clock without advancing it.
std::uint64_t probe_clock(NativeMultiHeadReceiver& rx) {
  // Older events go first, so that a discontinuity queued earlier cannot be taken for the one
  // asked for here.
  while (rx.poll_event()) {
  }
  // The probe is itself a reported reset, and such a reset drops sending time that the clock has
  // not yet taken in. Tests therefore feed a block after transmitting and only then call this.
  rx.reset_receive_continuity(true);
  std::optional<std::uint64_t> sample;
  while (auto e = rx.poll_event()) {
    if (const auto* m = std::get_if<ModemEvent>(&e->event); m && m->type == ModemEventType::receive_discontinuity) {
      sample = e->sample;
    }
  }
  EXPECT_TRUE(sample.has_value());
  return sample.value_or(0);
}

TEST(MultiHeadReceiver, TransmitAdvancesTheReceiveClockOnce) {
  const std::vector<float> block(320, 0.0f);
  auto feed = [&](NativeMultiHeadReceiver& rx) { rx.process_receive_audio({block.data(), block.size(), kRate, 0}); };
  struct Case {
    const char* name;
    bool reset_between;
    bool report;
  };
  for (const Case& c : {Case{"plain", false, false}, Case{"unreported gap", true, false}, Case{"reported gap", true, true}}) {
    SCOPED_TRACE(c.name);
    NativeMultiHeadReceiver rx(std::vector<double>{1065.9609375, 1500.0}, base_config(), mh_station("ab1cd"), {});
    feed(rx);
    // The receiver sends on its own head 1 after hearing one block. The clock takes in the time
    // spent sending when the next audio arrives, once for the whole receiver and not once per
    // head.
    const std::size_t sent = transmit(rx, 1, directed("w1aw", "hi")).size();
    ASSERT_GT(sent, 0u);
    EXPECT_TRUE(rx.transmit_complete());
    std::vector<float> untouched(16, 7.0f);
    // Once the transmission is over, rendering returns zero and leaves the buffer alone; the
    // sevens would show a write, even one of silence.
    EXPECT_EQ(rx.render_transmit_audio({untouched.data(), untouched.size(), kRate, 0}), 0u);
    EXPECT_EQ(untouched, std::vector<float>(16, 7.0f));
    if (c.reset_between) rx.reset_receive_continuity(c.report);
    feed(rx);
    // Two blocks of 320 make 640, and the samples sent come on top. An unreported gap keeps them
    // in the count, while a reported one drops them, so the clock then stands at 640 alone.
    const std::uint64_t expected = 640 + (c.reset_between && c.report ? 0 : sent);
    EXPECT_EQ(probe_clock(rx), expected);
    feed(rx);  // the step is done once only
    EXPECT_EQ(probe_clock(rx), expected + 320);
  }
}

// Heads that hear at half the rate the transmitter renders at: the time
// spent sending moves the receive clock by what it holds at the receive
// rate, and a head hears its own transmission taken down to that rate.
TEST(MultiHeadReceiver, HeadsHearingAtHalfTheRenderRateKeepOneClockAndDecode) {
  constexpr std::uint32_t kHeard = kRate / 2;
  ModemConfig config = base_config();
  config.receive_sample_rate = kHeard;
  NativeMultiHeadReceiver rx(std::vector<double>{1065.9609375, 1500.0}, config, mh_station("ab1cd"), {});
  const std::vector<float> block(160, 0.0f);
  rx.process_receive_audio({block.data(), block.size(), kHeard, 0});
  const std::vector<float> sent = transmit(rx, 1, directed("w1aw", "hi"));
  ASSERT_GT(sent.size(), 1000u);
  rx.process_receive_audio({block.data(), block.size(), kHeard, 0});
  // Two blocks of 160 make 320 at the receive rate. The samples sent count for half, with an odd
  // one rounded up: 1001 rendered samples move the clock by 501.
  EXPECT_EQ(probe_clock(rx), 320 + (sent.size() + 1) / 2);

  // The other station hears the transmission at its receive rate.
  NativeMultiHeadReceiver far(std::vector<double>{1065.9609375, 1500.0}, config, mh_station("w1aw"), {});
  std::vector<float> heard(kHeard / 2, 0.0f);
  // Averaging each pair halves the rate from 16000 to 8000. An odd last sample is left out. Half a
  // second of silence goes before the signal and a full second after it. The helper receive is not
  // used, as it labels its blocks with the render rate.
  for (std::size_t i = 0; i + 1 < sent.size(); i += 2) heard.push_back(0.5f * (sent[i] + sent[i + 1]));
  heard.resize(heard.size() + kHeard, 0.0f);
  std::vector<HeadEvent> events;
  for (std::size_t at = 0; at < heard.size(); at += 400) {
    far.process_receive_audio({heard.data() + at, std::min<std::size_t>(400, heard.size() - at), kHeard, 0});
    while (auto e = far.poll_event()) events.push_back(std::move(*e));
  }
  const auto inbound = inbound_of(events);
  ASSERT_EQ(inbound.size(), 1u);
  EXPECT_EQ(inbound[0]->head, 1u);
  EXPECT_EQ(payload_text(message(inbound[0])), "hi");
  // Audio at the render rate is not what the heads hear.
  NativeMultiHeadReceiver wrong(std::vector<double>{1500.0}, config, mh_station("w1aw"), {});
  std::vector<float> at_render_rate(sent.begin(), sent.end());
  // The second of silence gives this receiver a tail to finish in, so an early end of the audio
  // cannot be the reason that nothing is decoded.
  at_render_rate.resize(at_render_rate.size() + kRate, 0.0f);
  wrong.process_receive_audio({at_render_rate.data(), at_render_rate.size(), kRate, 0});
  std::vector<HeadEvent> wrong_events;
  while (auto e = wrong.poll_event()) wrong_events.push_back(std::move(*e));
  EXPECT_TRUE(inbound_of(wrong_events).empty());
}

TEST(MultiHeadReceiver, SentSamplesCountedAtTheReceiveRate) {
  struct Case {
    std::uint64_t sent;
    double sent_rate;
    std::uint32_t receive_rate;
    std::uint64_t received;
  };
  // The count is scaled by receive rate over sent rate: 4800 at 48000 makes 1600 at 16000. A half
  // sample rounds up, so 16001 becomes 8001 and not 8000. If either rate is zero the count comes
  // back unchanged, which also avoids a division by zero.
  for (const Case& c : {Case{16000, 16000.0, 8000, 8000}, Case{16001, 16000.0, 8000, 8001},
                        Case{4800, 48000.0, 16000, 1600}, Case{1234, 16000.0, 16000, 1234},
                        Case{1234, 0.0, 8000, 1234}, Case{1234, 16000.0, 0, 1234}}) {
    EXPECT_EQ(mh::received_samples_of(c.sent, c.sent_rate, c.receive_rate), c.received)
        << c.sent << " at " << c.sent_rate << " heard at " << c.receive_rate;
  }
}

TEST(MultiHeadReceiver, RefusedTransmitLeavesNoHeadTransmitting) {
  NativeMultiHeadReceiver rx(std::vector<double>{1500.0}, base_config(), mh_station("ab1cd"), {});
  std::vector<float> block(4096);
  ASSERT_EQ(rx.begin_transmit(0, directed("w1aw", "hello there")), TransportTransmitResult::accepted);
  EXPECT_FALSE(rx.transmit_complete());
  EXPECT_GT(rx.render_transmit_audio({block.data(), block.size(), kRate, 0}), 0u);
  // The modem is still busy with the first message.
  EXPECT_EQ(rx.begin_transmit(0, directed("w1aw", "again")), TransportTransmitResult::too_much_waiting);
  // The refusal also ends the rendering of the first message: the receiver no longer has a
  // transmitting head, and the next render call gives nothing, although that message was not
  // finished.
  EXPECT_TRUE(rx.transmit_complete());
  EXPECT_EQ(rx.render_transmit_audio({block.data(), block.size(), kRate, 0}), 0u);
  OutboundMessage bad = directed("w1aw", "x");
  bad.message_type = 99;
  // A new receiver is used so that the refusal can only come from the bad message type and not
  // from a modem still busy.
  NativeMultiHeadReceiver fresh(std::vector<double>{1500.0}, base_config(), mh_station("ab1cd"), {});
  EXPECT_EQ(fresh.begin_transmit(0, bad), TransportTransmitResult::invalid);
  EXPECT_TRUE(fresh.transmit_complete());
}


// A muted sound card: once the heads rest on silence, passing more of it
// leaves them as hearing it would, but for the clock, which moves on alike.
// The frame after it comes out the same, on the same clock, with no break in
// the stream reported.
TEST(MultiHeadReceiverAudio, SilencePassedAtRestLeavesTheNextFrameAsHeard) {
  const std::vector<double> slots = {1500.0};
  NativeMultiHeadReceiver sender(slots, base_config(), mh_station("ab1cd"), {});
  const auto air = on_air({transmit(sender, 0, directed("w1aw", "after the quiet"))});
  const std::vector<float> silence(320, 0.0f);
  constexpr std::size_t kSilentBlocks = 50 * 12;  // twelve seconds
  struct Run {
    std::vector<HeadEvent> events;
    bool rested = false;
    // Starts as true so that the test fails if the frame is too short to reach the window where
    // this is set.
    bool rested_on_the_frame = true;
  };
  const auto run = [&](bool pass) {
    Run r;
    NativeMultiHeadReceiver rx(slots, base_config(), mh_station("w1aw"), {});
    for (std::size_t i = 0; i < kSilentBlocks; ++i) {
      // The first six seconds are heard in both runs, so the heads can settle. After that, at_rest
      // is asked before each block, and a block is passed only while the answer is yes; otherwise
      // it is heard as usual.
      if (pass && i >= kSilentBlocks / 2 && rx.at_rest()) {
        r.rested = true;
        rx.pass_silence({silence.data(), silence.size(), kRate, 0});
      } else {
        rx.process_receive_audio({silence.data(), silence.size(), kRate, 0});
      }
      while (auto e = rx.poll_event()) r.events.push_back(std::move(*e));
    }
    for (std::size_t pos = 0; pos < air.size(); pos += 320) {
      rx.process_receive_audio({air.data() + pos, std::min<std::size_t>(320, air.size() - pos), kRate, 0});
      while (auto e = rx.poll_event()) r.events.push_back(std::move(*e));
      // While the frame is heard the heads are not at rest.
      if (pos >= kLead + 16000 && pos < kLead + 17000) r.rested_on_the_frame = rx.at_rest();
    }
    return r;
  };
  const Run heard = run(false);
  const Run passed = run(true);
  // Without this the two runs could match simply because no silence was ever passed.
  ASSERT_TRUE(passed.rested);
  EXPECT_FALSE(passed.rested_on_the_frame);
  // Puts stamp, type, text and span into strings, so that two runs can be compared whole and a
  // difference is readable in the output.
  const auto summary = [](const Run& r) {
    std::vector<std::string> out;
    for (const HeadEvent& e : r.events) {
      if (const auto* m = std::get_if<ModemEvent>(&e.event)) {
        EXPECT_NE(m->type, ModemEventType::receive_discontinuity);
        out.push_back(std::to_string(e.sample) + " modem " + std::to_string(static_cast<int>(m->type)) + " " + m->text);
      } else if (std::holds_alternative<InboundMessage>(e.event)) {
        const auto& md = std::get<FsqMessageMetadata>(message(&e).metadata);
        out.push_back(std::to_string(e.sample) + " inbound " + message(&e).source + " " + payload_text(message(&e)) +
                      " " + std::to_string(md.start_sample) + "-" + std::to_string(md.end_sample));
      }
    }
    return out;
  };
  const auto in = inbound_of(passed.events);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(payload_text(message(in[0])), "after the quiet");
  // 600 blocks of 320 samples make 192000. A start below that would mean that the clock stood
  // still while silence was passed.
  EXPECT_GE(std::get<FsqMessageMetadata>(message(in[0]).metadata).start_sample, kSilentBlocks * 320);
  EXPECT_EQ(summary(passed), summary(heard));
}

}  // namespace

// Heads share a bank group only on the same centre and width, in head order,
// and a full group leaves the next such head to a new one.
TEST(MultiHeadReceiver, BankGroupsGatherHeadsOnTheSameBins) {
  struct Case {
    std::vector<Head> heads;
    std::size_t most;
    std::vector<std::vector<std::size_t>> groups;
  };
  // Speed plays no part in the grouping, so heads 0 and 1 of the second case share a group, while
  // head 2 on the same centre stands apart because its multiplier is 2. Heads need not be
  // neighbours, as {0, 2} and {1, 3} show, and groups are listed by their first head. In the
  // fourth case six heads fit together but only four are allowed, so heads 4 and 5 open a second
  // group.
  const std::vector<Case> cases = {
      {{{1500.0, Speed::baud3, 1}}, 4, {{0}}},
      {{{1500.0, Speed::baud3, 1}, {1500.0, Speed::baud6, 1}, {1500.0, Speed::baud3, 2}, {1000.0, Speed::baud3, 1}},
       4,
       {{0, 1}, {2}, {3}}},
      {{{1000.0, Speed::baud3, 1}, {1500.0, Speed::baud3, 1}, {1000.0, Speed::baud6, 1}, {1500.0, Speed::baud2, 1}},
       4,
       {{0, 2}, {1, 3}}},
      {{{1500.0, Speed::baud2, 1},
        {1500.0, Speed::baud3, 1},
        {1500.0, Speed::baud4_5, 1},
        {1500.0, Speed::baud6, 1},
        {1500.0, Speed::baud3, 1},
        {1500.0, Speed::baud6, 1}},
       4,
       {{0, 1, 2, 3}, {4, 5}}},
      {{{1500.0, Speed::baud2, 1}, {1500.0, Speed::baud3, 1}, {1500.0, Speed::baud6, 1}}, 2, {{0, 1}, {2}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(mh::bank_groups(cases[i].heads, cases[i].most), cases[i].groups) << "case " << i;
  }
}
