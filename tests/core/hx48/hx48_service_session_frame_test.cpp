#include <gtest/gtest.h>

#include "core/hx48/hx48_receive_records.h"
#include "core/services/capability_record.h"
#include "tests/core/hx48/hx48_session_fixture.h"

namespace tandrel::hx48::test {
namespace {

std::vector<std::uint8_t> garbage(std::size_t n) { return std::vector<std::uint8_t>(n, 0xEE); }

TEST(Hx48ServiceSessionFrame, EventQueueKeepsTheNewestAndCountsDrops) {
  Hx48ServiceSessionOptions options = station_options("aa1aaa");
  options.event_queue_limit = 2;
  Station a("", options);
  ZvkServiceEvent untouched = ZvkPresenceTransmitted{"marker"};
  EXPECT_FALSE(a.session->poll_event(untouched));
  EXPECT_EQ(std::get<ZvkPresenceTransmitted>(untouched).text, "marker");
  for (std::size_t n : {10U, 11U, 12U}) a.session->test_receive_envelope(garbage(n), Clock::time_point{});
  const auto events = drain(*a.session);
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(std::get<ZvkChannelFrame>(events[0]).frame_bytes, 11U);
  EXPECT_EQ(std::get<ZvkChannelFrame>(events[1]).frame_bytes, 12U);
  EXPECT_TRUE(std::get<ZvkChannelFrame>(events[1]).rejected);
  EXPECT_EQ(std::get<ZvkChannelFrame>(events[1]).summary, "undecodable HX48 envelope");
  EXPECT_EQ(a.session->stats().events_dropped, 1U);
  EXPECT_EQ(a.session->stats().frames_undecodable, 3U);
}

TEST(Hx48ServiceSessionFrame, OwnCallsignIsLowerCasedAndOwnFramesAreSilent) {
  Hx48ServiceSessionOptions options = station_options("AA1AAA");
  Station a("", options);
  ZvkChatCommand chat;
  chat.destination = "bb2bbb";
  chat.text = "x";
  ASSERT_EQ(a.session->submit(chat).status, 0U);
  thx::Hx48Packet sent;
  ASSERT_EQ(thx::decode_hx48_packet(a.channel.submissions()[0].frames[0], sent), thx::Hx48DecodeResult::ok);
  EXPECT_EQ(sent.source, "aa1aaa");
  a.session->test_receive_envelope(a.channel.submissions()[0].frames[0], Clock::time_point{});
  EXPECT_TRUE(drain(*a.session).empty());
  EXPECT_EQ(a.session->stats().own_frames_heard, 1U);
  EXPECT_EQ(a.session->stats().frames_received, 0U);
  // An envelope longer than a frame is not looked at.
  a.session->test_receive_envelope(garbage(385), Clock::time_point{});
  EXPECT_EQ(a.session->stats().frames_undecodable, 0U);
}

// The chat and action ids come from the wall time the session is given, so
// two sessions given the same time send the same frames.
TEST(Hx48ServiceSessionFrame, IdsComeFromTheWallTimeTheSessionIsGiven) {
  struct Case {
    std::uint64_t seconds;
    std::uint32_t message_id;
    std::uint32_t action_id;
  };
  for (const Case c : {Case{1767225600U, static_cast<std::uint32_t>(1767225600ULL * 256U), (1767225600U & 0xFFFFFEU) | 1U},
                       Case{16777216U, 1U, 1U}, Case{16777217U, 256U, 1U}}) {
    SCOPED_TRACE(c.seconds);
    std::vector<std::vector<std::uint8_t>> frames;
    for (int run = 0; run < 2; ++run) {
      Hx48ServiceSessionOptions options = station_options("aa1aaa");
      options.ids_seeded_at = std::chrono::system_clock::time_point{} + std::chrono::seconds(c.seconds);
      Station a("", options);
      ZvkChatCommand chat;
      chat.destination = "bb2bbb";
      chat.text = "same";
      ASSERT_EQ(a.session->submit(chat).status, 0U);
      thx::Hx48Packet sent;
      ASSERT_EQ(thx::decode_hx48_packet(a.channel.submissions()[0].frames[0], sent), thx::Hx48DecodeResult::ok);
      EXPECT_EQ(std::get<thx::Hx48ChatLiveFields>(sent.fields).message_id, c.message_id);
      EXPECT_EQ(a.session->submit(ZvkCapabilityProbeCommand{"bb2bbb"}).status, 0U);
      EXPECT_EQ(a.session->submit(ZvkHeardRequestCommand{"bb2bbb", 5}).request_id, c.action_id);
      frames.push_back(a.channel.submissions()[0].frames[0]);
    }
    EXPECT_EQ(frames[0], frames[1]);
  }
}

TEST(Hx48ServiceSessionFrame, ProbesAndHeardRequestsWithTheirIds) {
  Hx48ServiceSessionOptions options = station_options("aa1aaa");
  options.action_id_seed = 0xFFFFFFFFU;
  Station a("", options);
  auto t = Clock::time_point{} + 10s;
  a.session->tick(t);
  EXPECT_EQ(a.session->submit(ZvkCapabilityProbeCommand{"BB2BBB"}).status, 0U);
  thx::Hx48Packet probe;
  ASSERT_EQ(thx::decode_hx48_packet(a.channel.submissions()[0].frames[0], probe), thx::Hx48DecodeResult::ok);
  EXPECT_EQ(probe.type, thx::Hx48PacketType::capability_request);
  EXPECT_EQ(probe.destination, "bb2bbb");
  EXPECT_EQ(a.session->stats().probes_sent, 1U);

  const ZvkSubmitResult first = a.session->submit(ZvkHeardRequestCommand{"BB2BBB", 5});
  const ZvkSubmitResult second = a.session->submit(ZvkHeardRequestCommand{"bb2bbb", 5});
  const ZvkSubmitResult third = a.session->submit(ZvkHeardRequestCommand{"cc3ccc", 5});
  EXPECT_EQ(first.request_id, 0xFFFFFFFFU);
  EXPECT_EQ(second.request_id, 1U) << "ids wrap past 0";
  EXPECT_EQ(third.request_id, 2U);
  EXPECT_EQ(a.session->stats().heard_requests_sent, 3U);
  a.channel.refuse_all = true;
  EXPECT_EQ(a.session->submit(ZvkHeardRequestCommand{"cc3ccc", 5}).status, 1U);
  EXPECT_EQ(a.session->submit(ZvkCapabilityProbeCommand{"cc3ccc"}).status, 1U);
  a.channel.refuse_all = false;
  a.channel.send_all(t);
  a.session->tick(t);
  a.collect();
  EXPECT_EQ(events_of<ZvkActionTransmitted>(a.events).size(), 3U);

  // The heard list resolves the lower of the two requests to that station.
  std::vector<std::uint8_t> entries;
  ASSERT_TRUE(thx::encode_hx48_heard_entries({thx::Hx48HeardEntry{"dd4ddd", 3, -2, false}}, entries));
  thx::Hx48Packet list = packet_of(thx::Hx48PacketType::heard_list, "bb2bbb", "aa1aaa");
  list.payload = entries;
  a.session->test_receive_envelope(envelope(list), t + 1s);
  a.collect();
  const auto lists = events_of<ZvkHeardListReceived>(a.events);
  ASSERT_EQ(lists.size(), 1U);
  EXPECT_EQ(lists[0].action_id, 1U);
  ASSERT_EQ(lists[0].entries.size(), 1U);
  EXPECT_EQ(lists[0].entries[0].callsign, "dd4ddd");

  a.session->tick(t + 119s);
  a.collect();
  EXPECT_TRUE(events_of<ZvkActionTimedOut>(a.events).empty());
  a.session->tick(t + 120s);
  a.collect();
  const auto timeouts = events_of<ZvkActionTimedOut>(a.events);
  ASSERT_EQ(timeouts.size(), 2U);
  EXPECT_EQ(timeouts[0].request_number, 2U);
  EXPECT_EQ(timeouts[1].request_number, 0xFFFFFFFFU);
}

TEST(Hx48ServiceSessionFrame, AirtimeEstimates) {
  struct Case {
    std::uint64_t bytes;
    std::uint8_t mode, fec;
    std::int64_t ptt, audio, expected;
  } cases[] = {
      {0, 0, 0, 0, 0, 249},     {384, 0, 0, 0, 0, 2809}, {384, 0, 3, 0, 0, 5406}, {100, 6, 1, 0, 0, 688},
      {100, 3, 2, 0, 0, 921},   {29, 0, 0, 0, 0, 442},   {384, 9, 0, 0, 0, 2809}, {100, 6, 1, 100, 20, 808},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hx48_frame_airtime_ms(c.bytes, {static_cast<Hx48Mode>(c.mode), static_cast<Hx48Fec>(c.fec)}, c.ptt,
                                    c.audio),
              c.expected)
        << c.bytes << " " << int(c.mode) << "/" << int(c.fec);
  }
}

TEST(Hx48ServiceSessionFrame, ReceptionEventsAndBoundedHeardTable) {
  Station a("aa1aaa");
  const auto t = Clock::time_point{} + 10s;
  for (int i = 0; i < 65; ++i) {
    std::string call = "st";
    call += std::to_string(i);
    a.channel.inject_frame(envelope(packet_of(thx::Hx48PacketType::presence, call, "", thx::Hx48PresenceFields{1},
                                              "hello")));
  }
  for (int i = 0; i < 5; ++i) a.session->tick(t + std::chrono::seconds(i));
  a.collect();
  EXPECT_EQ(a.session->stats().frames_received, 65U);
  EXPECT_EQ(a.session->memory_sizes().heard, kHx48HeardCap);
  ASSERT_EQ(events_of<ZvkPresenceObserved>(a.events).size(), 65U);
  // Each frame: station heard first, its channel frame last.
  EXPECT_TRUE(std::holds_alternative<ZvkStationHeard>(a.events[0]));
  EXPECT_TRUE(std::holds_alternative<ZvkPresenceObserved>(a.events[1]));
  ASSERT_TRUE(std::holds_alternative<ZvkChannelFrame>(a.events[2]));
  const auto& frame = std::get<ZvkChannelFrame>(a.events[2]);
  EXPECT_EQ(frame.summary, "presence");
  EXPECT_EQ(frame.text, "hello");
  EXPECT_EQ(frame.snr_db, 10.0);
  EXPECT_EQ(frame.speed_label, profile_label(Hx48Mode::b1200, Hx48Fec::F0));
  EXPECT_NE(frame.measurement_token, 0U);
  EXPECT_EQ(std::get<ZvkStationHeard>(a.events[0]).reception.measurement_token, frame.measurement_token);
  EXPECT_TRUE(a.session->link_quality("st0").has_value());
}

TEST(Hx48ServiceSessionFrame, PresenceCountersAndCapabilityAnswers) {
  Station a("aa1aaa");
  const auto t = Clock::time_point{} + 10s;
  const CapabilityRecord record{kCapabilityVerifiedChat | kCapabilityRelays, 2, CapabilityWaveform::hx48, 77};
  const auto record_bytes = encode_capability_record(record);
  struct Case {
    std::vector<thx::Hx48Extension> extensions;
    std::uint16_t counter;
    bool record;
  } cases[] = {
      {{{thx::kHx48TagCapabilityCounter, {0x01, 0x02}}}, 0x0102, false},
      {{{thx::kHx48TagCapabilityCounter, {0x01, 0x02, 0x03}}}, 0, false},
      {{{thx::kHx48TagCapabilityCounter, {0x01, 0x02}},
        {thx::kHx48TagCapabilityRecord, {record_bytes.begin(), record_bytes.end()}}},
       77,
       true},
  };
  for (const Case& c : cases) {
    thx::Hx48Packet presence = packet_of(thx::Hx48PacketType::presence, "bb2bbb", "", thx::Hx48PresenceFields{3});
    presence.extensions = c.extensions;
    a.session->test_receive_envelope(envelope(presence), t);
    const auto observed = events_of<ZvkPresenceObserved>(drain(*a.session));
    ASSERT_EQ(observed.size(), 1U);
    EXPECT_EQ(observed[0].counter, c.counter);
    EXPECT_EQ(observed[0].capability_record.has_value(), c.record);
    EXPECT_EQ(observed[0].flags, 3);
  }
  EXPECT_EQ(a.session->memory_sizes().latest_counters, 1U);

  thx::Hx48Packet answer = packet_of(thx::Hx48PacketType::capabilities, "bb2bbb", "aa1aaa",
                                     thx::Hx48CapabilityResponseFields{0x0024, 3});
  answer.extensions.push_back({thx::kHx48TagCapabilityRecord, {record_bytes.begin(), record_bytes.end()}});
  answer.extensions.push_back({thx::kHx48TagSoftware, {'k', 'e', 'l', ' ', '1'}});
  a.session->test_receive_envelope(envelope(answer), t);
  answer.destination = "cc3ccc";
  a.session->test_receive_envelope(envelope(answer), t);
  const auto caps = events_of<ZvkCapabilityObserved>(drain(*a.session));
  ASSERT_EQ(caps.size(), 1U) << "an answer to another station is not taken";
  EXPECT_EQ(caps[0].capability_word, 0x0024);
  EXPECT_EQ(caps[0].hop_limit, 3);
  ASSERT_TRUE(caps[0].capability_record);
  EXPECT_EQ(*caps[0].capability_record, record);
  EXPECT_EQ(a.session->memory_sizes().answer_counters, 1U);
}

TEST(Hx48ServiceSessionFrame, LateMeasurementsMatchTheirFrame) {
  Station a("aa1aaa");
  const auto bytes = envelope(packet_of(thx::Hx48PacketType::presence, "bb2bbb", "", thx::Hx48PresenceFields{0}));
  a.channel.inject_frame(bytes, 5.0, 4242, 1000, 5800, 48000);
  a.session->tick(Clock::time_point{} + 1s);
  const auto frames = events_of<ZvkChannelFrame>(drain(*a.session));
  ASSERT_EQ(frames.size(), 1U);
  const std::uint64_t hash = hx48_payload_hash(bytes.data(), bytes.size());
  Hx48LateMeasurement late;
  late.payload_hash = hash;
  late.frame_end_sample = 4242;
  late.snr_db = 7.5;
  late.snr_valid = true;
  late.measurement_start_sample = 900;
  late.measurement_end_sample = 6000;
  late.measurement_sample_rate_hz = 48000;
  a.channel.inject_late(late);
  Hx48LateMeasurement wrong_key = late;
  wrong_key.frame_end_sample = 4243;
  a.channel.inject_late(wrong_key);
  a.session->tick(Clock::time_point{} + 2s);
  const auto measured = events_of<ZvkReceptionMeasured>(drain(*a.session));
  ASSERT_EQ(measured.size(), 1U);
  EXPECT_EQ(measured[0].measurement_token, frames[0].measurement_token);
  EXPECT_EQ(measured[0].snr_db, 7.5);
  EXPECT_EQ(measured[0].span_end_sample, 6000U);
  EXPECT_EQ(a.session->stats().late_measurements_matched, 1U);
  EXPECT_EQ(a.session->stats().late_measurements_unmatched, 1U);
}

TEST(Hx48ServiceSessionFrame, DuplicateMemoryForgetsAfter128Pairs) {
  Station b("bb2bbb");
  auto chat = [](const std::string& from, std::uint32_t id) {
    return envelope(packet_of(thx::Hx48PacketType::chat, from, "bb2bbb", thx::Hx48ChatLiveFields{id, 0, 1}, "x"));
  };
  const auto t = Clock::time_point{} + 1s;
  b.session->test_receive_envelope(chat("aa1aaa", 1), t);
  b.session->test_receive_envelope(chat("aa1aab", 1), t);  // another key
  b.session->test_receive_envelope(chat("aa1aaa", 1), t);  // duplicate
  EXPECT_EQ(b.session->stats().duplicates_suppressed, 1U);
  std::size_t delivered = events_of<ZvkChatReceived>(drain(*b.session)).size();
  for (std::uint32_t id = 2; id <= 128; ++id) {
    b.session->test_receive_envelope(chat("aa1aaa", id), t);
    delivered += events_of<ZvkChatReceived>(drain(*b.session)).size();
  }
  EXPECT_EQ(b.session->memory_sizes().recent_frames, 128U);
  b.session->test_receive_envelope(chat("aa1aaa", 1), t);
  EXPECT_EQ(b.session->stats().duplicates_suppressed, 1U) << "the first pair was pushed out";
  delivered += events_of<ZvkChatReceived>(drain(*b.session)).size();
  EXPECT_EQ(delivered, 130U);
}

// A sender that restarted reuses message id 7: on every path that delivers a
// chat, only the same words again are a repeat. The memory holds both texts
// until 128 newer chats push them out.
TEST(Hx48ServiceSessionFrame, ReusedIdWithOtherWordsIsANewMessage) {
  enum class Path { live, live_in_two, relayed, verified };
  using Frames = std::vector<std::vector<std::uint8_t>>;
  auto frames_of = [](Path path, const std::string& text) -> Frames {
    const std::uint32_t id = 7;
    auto live = [&](std::uint8_t index, std::uint8_t count, std::string part) {
      return packet_of(thx::Hx48PacketType::chat, "aa1aaa", "bb2bbb", thx::Hx48ChatLiveFields{id, index, count},
                       std::move(part));
    };
    const std::size_t half = text.size() / 2;
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    switch (path) {
      case Path::live: return {envelope(live(0, 1, text))};
      case Path::live_in_two:  // the second half first
        return {envelope(live(1, 2, text.substr(half))), envelope(live(0, 2, text.substr(0, half)))};
      case Path::relayed: return {envelope(relay_of("rr1rrr", "bb2bbb", live(0, 1, text), 1, 2, "aa1aaa"))};
      case Path::verified:
        return {envelope(packet_of(thx::Hx48PacketType::verified_chat, "aa1aaa", "bb2bbb",
                                   thx::Hx48ChatVerifiedFields{id, 0, 1, static_cast<std::uint16_t>(text.size()),
                                                               transport::zvk_chat_crc32c(bytes)},
                                   text))};
    }
    return {};
  };
  auto acks_complete = [](const Station& s) {
    std::size_t n = 0;
    for (const auto& submission : s.channel.submissions()) {
      for (const auto& frame : submission.frames) {
        thx::Hx48Packet packet;
        if (thx::decode_hx48_packet(frame, packet) != thx::Hx48DecodeResult::ok) continue;
        const auto* ack = std::get_if<thx::Hx48ChatAckFields>(&packet.fields);
        if (ack != nullptr && ack->message_id == 7 && ack->status == thx::Hx48AckStatus::complete) ++n;
      }
    }
    return n;
  };
  struct Step {
    const char* text;  // nullptr: 127 other chats from the sender
    bool delivered;
  };
  const Step steps[] = {
      {"original_text_one", true},   {"original_text_one", false}, {"other words", true},
      {"other words", false},        {"original_text_one", false}, {nullptr, true},
      {"original_text_one", true},   {"original_text_one", false},
  };
  const std::pair<Path, const char*> paths[] = {{Path::live, "live"},
                                                 {Path::live_in_two, "live in two fragments"},
                                                 {Path::relayed, "relayed"},
                                                 {Path::verified, "verified"}};
  for (const auto& [path, name] : paths) {
    SCOPED_TRACE(name);
    Station b("bb2bbb");
    auto t = Clock::time_point{} + 100s;
    std::uint64_t suppressed = 0;
    std::size_t acks = 0;
    for (const Step& step : steps) {
      // Past the verified receiver's 3 s, so every repeat is acknowledged again.
      t += 5s;
      if (step.text == nullptr) {
        std::size_t others = 0;
        for (std::uint32_t id = 1000; id < 1127; ++id) {
          const auto other =
              packet_of(thx::Hx48PacketType::chat, "aa1aaa", "bb2bbb", thx::Hx48ChatLiveFields{id, 0, 1}, "x");
          b.session->test_receive_envelope(envelope(other), t);
          others += events_of<ZvkChatReceived>(drain(*b.session)).size();
        }
        EXPECT_EQ(others, 127U);
        continue;
      }
      SCOPED_TRACE(step.text);
      for (const auto& frame : frames_of(path, step.text)) b.session->test_receive_envelope(frame, t);
      const auto received = events_of<ZvkChatReceived>(drain(*b.session));
      if (step.delivered) {
        ASSERT_EQ(received.size(), 1U);
        EXPECT_EQ(received[0].text, step.text);
        EXPECT_EQ(received[0].message_id, 7U);
      } else {
        EXPECT_TRUE(received.empty());
        if (path != Path::verified) ++suppressed;  // a verified repeat is acknowledged, not counted
      }
      EXPECT_EQ(b.session->stats().duplicates_suppressed, suppressed);
      // A verified chat is acknowledged as complete whether new or a repeat;
      // live and relayed chats are never acknowledged.
      if (path == Path::verified) ++acks;
      EXPECT_EQ(acks_complete(b), acks);
    }
    EXPECT_EQ(b.session->memory_sizes().recent_frames, 128U);
  }
}

TEST(Hx48ServiceSessionFrame, ChannelFrameDescriptions) {
  std::vector<std::uint8_t> one, none;
  ASSERT_TRUE(thx::encode_hx48_heard_entries({thx::Hx48HeardEntry{"dd4ddd", 3, -2, false}}, one));
  thx::Hx48Packet inner = packet_of(thx::Hx48PacketType::chat, "ab1cd", "", thx::Hx48ChatLiveFields{1, 0, 1}, "relayed");
  thx::Hx48Packet relay = packet_of(thx::Hx48PacketType::relay, "r1", "x1", thx::Hx48RelayFields{1, 2, ""});
  relay.payload = envelope(inner);
  thx::Hx48Packet bad_relay = relay;
  bad_relay.payload = {1, 2, 3};
  thx::Hx48Packet list1 = packet_of(thx::Hx48PacketType::heard_list, "a1", "b1");
  list1.payload = one;
  thx::Hx48Packet list0 = packet_of(thx::Hx48PacketType::heard_list, "a1", "b1");
  thx::Hx48Packet cut = packet_of(thx::Hx48PacketType::chat, "a1", "b1", thx::Hx48ChatLiveFields{5, 1, 3}, "\xC3");
  thx::Hx48Packet answer9 = packet_of(thx::Hx48PacketType::action_answer, "a1", "b1",
                                      thx::Hx48ActionResponseFields{7, static_cast<thx::Hx48ActionStatus>(9), {}});
  thx::Hx48Packet ask = packet_of(thx::Hx48PacketType::action_request, "a1", "b1",
                                  thx::Hx48ActionRequestFields{thx::Hx48ActionKind::qth, 9});
  thx::Hx48Packet ack = packet_of(thx::Hx48PacketType::chat_ack, "a1", "b1",
                                  thx::Hx48ChatAckFields{4, static_cast<thx::Hx48AckStatus>(7), 0});
  struct Case {
    thx::Hx48Packet packet;
    std::string summary;
    std::string text;
    std::uint32_t kind;
  } cases[] = {
      {relay, "relay of chat from ab1cd to allcall", "relayed", 3},
      {bad_relay, "relay (undecodable)", "", 3},
      {list1, "heard list, 1 station", "", 2},
      {list0, "heard list, 0 stations", "", 2},
      {cut, "chat 2/3", "", 1},
      {packet_of(thx::Hx48PacketType::verified_chat, "a1", "b1", thx::Hx48ChatVerifiedFields{5, 0, 1, 2, 0}, "ok"),
       "verified chat", "ok", 1},
      {answer9, "action answer: unknown status", "", 2},
      {ask, "action request: QTH", "", 2},
      {ack, "chat acknowledgment: unknown", "", 3},
      {packet_of(thx::Hx48PacketType::file, "a1", "b1"), "file (undecodable)", "", 4},
      {packet_of(thx::Hx48PacketType::mail, "a1", "b1"), "mail (undecodable)", "", 3},
  };
  for (const Case& c : cases) {
    const ZvkChannelFrame frame = describe_channel_frame(c.packet, true);
    EXPECT_EQ(frame.summary, c.summary);
    EXPECT_EQ(frame.text, c.text) << c.summary;
    EXPECT_EQ(frame.frame_kind, c.kind) << c.summary;
    EXPECT_EQ(frame.direction, 1);
  }
  const thx::Hx48Packet caps = packet_of(thx::Hx48PacketType::capabilities, "a1", "b1",
                                         thx::Hx48CapabilityResponseFields{0x0024, 3});
  const ZvkChannelFrame caps_frame = describe_channel_frame(caps, false);
  ASSERT_TRUE(caps_frame.capability_record);
  EXPECT_EQ(*caps_frame.capability_record, capability_record_from_hx48(0x0024, 3));
  EXPECT_EQ(caps_frame.capability_record->capabilities, kCapabilityFiles | kCapabilityRelays);
  EXPECT_EQ(caps_frame.capability_record->relay_hops, 3);
  struct Word {
    std::uint16_t word;
    std::uint8_t hops;
    std::uint16_t bits;
    std::uint8_t nibble;
  } words_of_hx48[] = {
      {0x0001, 5, kCapabilityVerifiedChat, 0},
      {0x0002, 0, kCapabilityStationActions, 0},
      {0x0008 | 0x0010, 0, kCapabilityMail | kCapabilityReceipts, 0},
      {0x0020, 200, kCapabilityRelays, 14},
      {0x0040 | 0x0080, 0, kCapabilityHeardList | kCapabilityMailbox, 0},
      {0x0200 | 0x0100 | 0x8000, 0, kCapabilitySharesFiles, 0},
  };
  for (const Word& w : words_of_hx48) {
    const CapabilityRecord r = capability_record_from_hx48(w.word, w.hops);
    EXPECT_EQ(r.capabilities, w.bits) << w.word;
    EXPECT_EQ(r.relay_hops, w.nibble) << w.word;
    EXPECT_FALSE(r.works_on);
    EXPECT_EQ(r.counter, 0);
  }
  EXPECT_FALSE(describe_channel_frame(packet_of(thx::Hx48PacketType::presence, "a1", "", thx::Hx48PresenceFields{}),
                                      false)
                   .capability_record);
  struct Words {
    std::uint8_t index, count;
    const char* words;
  } words[] = {{0, 3, " 1/3"}, {2, 5, " 3/5"}, {0, 1, ""}, {5, 0, ""}};
  for (const Words& w : words) EXPECT_EQ(fragment_words(w.index, w.count), w.words);
  EXPECT_EQ(ascii_lower("AbC-9/\xC3\x89"), "abc-9/\xC3\x89");
}

TEST(Hx48ServiceSessionFrame, ChatAcknowledgmentIsATurnTicket) {
  Station b("bb2bbb");
  const std::string text = "hi";
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  b.session->test_receive_envelope(
      envelope(packet_of(thx::Hx48PacketType::verified_chat, "aa1aaa", "bb2bbb",
                         thx::Hx48ChatVerifiedFields{3, 0, 1, 2, transport::zvk_chat_crc32c(bytes)}, text)),
      Clock::time_point{} + 1s);
  ASSERT_EQ(b.channel.submissions().size(), 1U);
  EXPECT_EQ(b.session->turn_tickets(), (std::vector<std::uint64_t>{b.channel.submissions()[0].ticket}));
  EXPECT_EQ(b.session->service_tickets(), b.session->turn_tickets()) << "an acknowledgment is not automatic";
}

}  // namespace
}  // namespace tandrel::hx48::test
