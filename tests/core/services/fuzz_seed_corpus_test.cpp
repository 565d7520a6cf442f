// The seed inputs of the fuzz targets, built from the same kinds of vectors
// the unit tests use. Every seed must still read as what it stands for, so a
// format change that leaves the checked-in seeds stale fails here.
//
// To write them again:
//   KELDRIN_WRITE_FUZZ_SEEDS=$PWD/fuzz/seeds KELDRIN_SOURCE_DIR=$PWD
//     build/ci/tests/keldrin_tests_core_services --gtest_filter='FuzzSeedCorpus.*'
// (one command line).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/ax25/aprs_wrapper.h"
#include "core/ax25/ax25_frame.h"
#include "core/ax25/crc32c.h"
#include "core/ax25/file_store.h"
#include "core/ax25/mailbox_store.h"
#include "core/ax25/sha256.h"
#include "core/ax25/kiss.h"
#include "core/ax25/tdn1_envelope.h"
#include "core/ax25/tdn2_packet.h"
#include "core/ax25/zvk_file_adapter.h"
#include "core/ax25/zvk_mail_adapter.h"
#include "core/fsq/fsq_legacy.h"
#include "core/fsq/zvk_file_adapter.h"
#include "core/fsq/zvk_mail_adapter.h"
#include "core/fsq/zvk_receipt_adapter.h"
#include "core/hx48/hx48_envelope.h"
#include "core/hx48/zvk_file_adapter.h"
#include "core/rig/xmlrpc_lite.h"
#include "core/services/capability_record.h"
#include "core/services/echo_policy.h"
#include "core/services/file_library.h"
#include "core/services/zvk_mail_protocol.h"
#include "core/services/zvk_receipt_protocol.h"
#include "core/station/network_map.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace ax = tandrel::link::ax25;
namespace tp = tandrel::transport;

Bytes seed_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string seed_name(std::string_view prefix, const std::string& tail) {
  std::string name(prefix);
  name += tail;
  return name;
}

Bytes seed_packet(const tandrel::PacketBuffer& p) { return Bytes(p.bytes.begin(), p.bytes.begin() + p.length); }

Bytes seed_cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class SeedCorpus {
 public:
  void add(const std::string& target, const std::string& name, Bytes bytes) {
    seeds_[target].emplace_back(name, std::move(bytes));
  }
  void add_text(const std::string& target, const std::string& name, std::string_view text) {
    add(target, name, seed_bytes(text));
  }
  const std::map<std::string, std::vector<std::pair<std::string, Bytes>>>& all() const { return seeds_; }

 private:
  std::map<std::string, std::vector<std::pair<std::string, Bytes>>> seeds_;
};

ax::Ax25UiFrameView seed_ui_view(std::string_view destination, std::string_view source, std::string_view info,
                                 std::string_view digipeater = {}) {
  ax::Ax25UiFrameView view;
  EXPECT_TRUE(ax::Ax25Address::parse(destination, view.destination));
  EXPECT_TRUE(ax::Ax25Address::parse(source, view.source));
  if (!digipeater.empty()) {
    EXPECT_TRUE(ax::Ax25Address::parse(digipeater, view.digipeaters[0]));
    view.digipeater_count = 1;
  }
  view.info = {reinterpret_cast<const std::uint8_t*>(info.data()), info.size()};
  return view;
}

Bytes seed_ui_frame(std::string_view info, std::string_view digipeater = {}) {
  tandrel::PacketBuffer out;
  EXPECT_TRUE(ax::encode_ui_frame(seed_ui_view("APZTV1", "N0CALL-7", info, digipeater), out));
  return seed_packet(out);
}

Bytes seed_kiss(const Bytes& frame, std::uint8_t port) {
  ax::KissBuffer k;
  EXPECT_TRUE(ax::encode_kiss_data(frame, k, port));
  return Bytes(k.bytes.begin(), k.bytes.begin() + k.length);
}

std::vector<tp::ZvkMailMessage> seed_mail_messages() {
  tp::ZvkMailDeliver deliver;
  deliver.message_id = "k1abc-29000000-1";
  deliver.origin = "k1abc";
  deliver.final_recipient = "w2xyz";
  deliver.sent_at_min = 29000000;
  deliver.body = "Meet on 7.105 at 18z";
  tp::ZvkMailDeposit deposit;
  deposit.message_id = "w2xyz-29000100-7";
  deposit.origin = "w2xyz";
  deposit.final_recipient = "ea8/n0call";
  deposit.sent_at_min = 29000100;
  deposit.expires_at_min = 29010100;
  deposit.body = "QSL via bureau";
  tp::ZvkMailDeliver by_file = deliver;
  by_file.body.clear();
  by_file.body_kind = 1;
  by_file.object_id = 0x1234abcd;
  by_file.body_size = 4000;
  return {tp::ZvkMailAnnounce{{{"k1abc-29000000-1", "k1abc", 20}, {"n0call-5-2", "n0call", 0}}},
          tp::ZvkMailQuery{},
          tp::ZvkMailEnumerate{{{"k1abc-29000000-1", "k1abc", 20}}, true},
          tp::ZvkMailFetch{"k1abc-29000000-1"},
          deliver,
          tp::ZvkMailAck{"k1abc-29000000-1"},
          deposit,
          tp::ZvkMailDepositAck{"w2xyz-29000100-7", true},
          tp::ZvkMailDeliveredNotice{"w2xyz-29000100-7"},
          by_file};
}

std::vector<tp::ZvkReceipt> seed_receipts() {
  return {{0, "k1abc", "k1abc-29000000-1", 0, 29000042}, {0, "w2xyz", "", 0x5eed1234, 29000050}};
}

std::vector<tp::ZvkFileMessage> seed_file_messages() {
  tp::ZvkFileManifest manifest;
  manifest.object_id = 0x0badcafe;
  manifest.file_name = "log.txt";
  manifest.media_type = "text/plain";
  manifest.file_size = 100;
  manifest.block_size = 64;
  manifest.block_count = 2;
  for (std::size_t i = 0; i < manifest.sha256.size(); ++i) manifest.sha256[i] = static_cast<std::uint8_t>(i * 7);
  tp::ZvkFileData data;
  data.session_id = 77;
  data.object_id = manifest.object_id;
  data.block_index = 1;
  data.bytes.assign(36, 'x');
  data.check = tp::zvk_file_data_crc(data.session_id, data.object_id, data.block_index, data.bytes);
  tp::ZvkFileFinish finish{77, manifest.object_id, {}};
  for (std::size_t i = 0; i < finish.digest_prefix.size(); ++i) finish.digest_prefix[i] = manifest.sha256[i];
  return {tp::ZvkFileOffer{77, manifest},
          tp::ZvkFileOfferReply{77, manifest.object_id, 0, 0, 16, {0, 1, 0}, 0},
          data,
          tp::ZvkFilePoll{77, manifest.object_id, 3},
          tp::ZvkFileStatus{77, manifest.object_id, 0, {3, 1, 0x2}, 0},
          finish,
          tp::ZvkFileFinishReply{77, manifest.object_id, 1, 0},
          tp::ZvkFileAbort{77, manifest.object_id, 2},
          tp::ZvkFileAbortReply{77, manifest.object_id, 0}};
}

// The FSQ frame parser target reads a script: a length byte (n - 1) then n bytes.
Bytes seed_fsq_chunks(std::string_view text, std::size_t chunk) {
  Bytes out;
  for (std::size_t at = 0; at < text.size(); at += chunk) {
    const std::size_t n = std::min(chunk, text.size() - at);
    out.push_back(static_cast<std::uint8_t>(n - 1));
    out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
               text.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return out;
}

std::vector<std::string> seed_fsq_frames() {
  namespace fl = tp::fsq_legacy;
  std::vector<std::string> frames;
  frames.push_back(fl::serialize_directed("n0call", "w1aw", ' ', fl::as_bytes("good morning"), false));
  frames.push_back(fl::serialize_directed("w1aw", "n0call", '?', {}, false));
  frames.push_back(fl::serialize_directed("w1aw", "n0call", '#', fl::as_bytes("[log.txt]hello"), true));
  frames.push_back(fl::serialize_directed("k1abc", "allcall", ' ', fl::as_bytes("cq cq"), false));
  frames.push_back(fl::serialize_sounding("k1abc"));
  for (const auto& f : frames) EXPECT_FALSE(f.empty());
  return frames;
}

void add_ax25_seeds(SeedCorpus& c) {
  const Bytes plain = seed_ui_frame("hello");
  const Bytes via = seed_ui_frame(":N0CALL   :ack01{1", "WIDE1-1");
  c.add("ax25_ui_frame", "plain", plain);
  c.add("ax25_ui_frame", "digipeated", via);
  for (const Bytes& f : {plain, via}) {
    ax::Ax25UiFrameView view;
    EXPECT_TRUE(ax::decode_ui_frame(f, view));
  }
  c.add("kiss_frame", "port0", seed_kiss(plain, 0));
  c.add("kiss_frame", "port3_escaped", seed_kiss(seed_ui_frame("\xC0\xDB mixed"), 3));
  c.add("kiss_link_stream", "two_frames", seed_cat(seed_cat({0x30}, seed_kiss(plain, 0)), seed_kiss(via, 0)));
  c.add("kiss_link_stream", "port2", seed_cat({0x12}, seed_kiss(via, 2)));
  // The AFSK target reads a control byte (3 in its low bits: modulate a frame;
  // 0x3C the 48000 Hz bank; 0x40 a digipeater; 0x80 the octets as the frame),
  // a mixing byte, then the information field or frame.
  c.add("afsk1200_audio", "frame", seed_cat({0x03, 0x00}, seed_bytes("hello world")));
  c.add("afsk1200_audio", "frame_noisy", seed_cat({0x47, 0x23}, seed_bytes(":N0CALL   :ack01{1")));
  c.add("afsk1200_audio", "frame_bank", seed_cat({0x3F, 0x00}, seed_bytes("bank")));
  c.add("afsk1200_audio", "verbatim", seed_cat({0x83, 0x00}, plain));
  c.add("afsk1200_audio", "audio", Bytes(600, 0x40));
  for (const std::string& packet : {std::string("\x01\x02\x03 binary"), std::string(150, 'q')}) {
    tandrel::PacketBuffer text;
    ASSERT_TRUE(ax::encode_aprs_user_defined(seed_bytes(packet), text));
    tandrel::PacketBuffer back;
    EXPECT_TRUE(ax::decode_aprs_user_defined(seed_packet(text), back));
    c.add("ax25_aprs_wrapper", seed_name("packet", std::to_string(packet.size())), seed_packet(text));
  }
}

void add_tdn_seeds(SeedCorpus& c) {
  const std::string text = "hello from the shack";
  tp::TandrelEnvelopeView envelope;
  envelope.message_type = 1;
  envelope.message_id = 0x0102030405060708ULL;
  envelope.source = "N0CALL-7";
  envelope.destination = "W1AW";
  envelope.payload = {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  tandrel::PacketBuffer out;
  ASSERT_TRUE(tp::encode_tandrel_envelope(envelope, out));
  tp::TandrelEnvelopeView back;
  EXPECT_TRUE(tp::decode_tandrel_envelope(seed_packet(out), back));
  c.add("tdn1_envelope", "chat", seed_packet(out));

  namespace ta = tp::ax25;
  const std::string chat = "hi there";
  ta::Tdn2PacketView packet;
  packet.type = ta::Tdn2PacketType::chat;
  packet.session_id = 9;
  packet.object_id = 1;
  packet.fragment_count = 1;
  packet.payload = {reinterpret_cast<const std::uint8_t*>(chat.data()), chat.size()};
  ASSERT_TRUE(ta::encode_tdn2_packet(packet, out));
  c.add("tdn2_packet", "chat", seed_packet(out));
  packet.type = ta::Tdn2PacketType::group_message;
  packet.flags = ta::kTdn2FlagGroup;
  packet.group = "net";
  ASSERT_TRUE(ta::encode_tdn2_packet(packet, out));
  c.add("tdn2_packet", "group", seed_packet(out));
  std::array<std::uint8_t, ta::kTdn2StationActionExtensionBytes> ext{};
  ASSERT_TRUE(ta::encode_tdn2_station_action_extension({1, ta::Tdn2StationAction::qth, ta::Tdn2ActionStatus::none, 0, 5},
                                                       ext));
  packet = ta::Tdn2PacketView{};
  packet.type = ta::Tdn2PacketType::station_action;
  packet.flags = 0x20;  // a request
  packet.session_id = 3;
  packet.object_id = 4;
  packet.fragment_count = 1;
  packet.extension = ext;
  ASSERT_TRUE(ta::encode_tdn2_packet(packet, out));
  c.add("tdn2_packet", "station_action", seed_packet(out));
  for (const auto& [name, bytes] : c.all().at("tdn2_packet")) {
    ta::Tdn2PacketView view;
    EXPECT_TRUE(ta::decode_tdn2_packet(bytes, view)) << name;
  }

  ASSERT_TRUE(ta::encode_tdn2_capabilities(ta::Tdn2Capabilities{}, out));
  c.add("tdn2_payloads", "capabilities", seed_packet(out));
  std::array<std::uint8_t, ta::kTdn2SignalMetricsBytes> metrics{};
  ta::encode_tdn2_signal_metrics({-7.5, 12.25, true, true, 3, 4}, metrics);
  c.add("tdn2_payloads", "signal_metrics", Bytes(metrics.begin(), metrics.end()));
  c.add("tdn2_payloads", "station_action", Bytes(ext.begin(), ext.end()));
  ASSERT_TRUE(ta::encode_tdn2_mailbox_payload({"notes", "see you at the club"}, out));
  c.add("tdn2_payloads", "mailbox", seed_packet(out));
  c.add("tdn2_payloads", "record_tail", Bytes{5, 11, 'K', 'e', 'l', 'd', 'r', 'i', 'n', ' ', '1', '.', '1'});

  for (const auto& m : seed_file_messages()) {
    ASSERT_TRUE(ta::encode_zvk_file_message_tdn2("w1aw", m, out)) << m.index();
    c.add("zvk_file_tdn2", std::to_string(m.index()), seed_packet(out));
    Bytes hx;
    ASSERT_TRUE(tp::hx48::encode_hx48_file_message(m, hx));
    EXPECT_TRUE(tp::hx48::decode_hx48_file_message(hx).has_value());
    c.add("zvk_file_hx48", std::to_string(m.index()), hx);
  }
  std::size_t mail_n = 0;
  for (const auto& m : seed_mail_messages()) {
    ASSERT_TRUE(ta::encode_zvk_mail_tdn2("w1aw", m, out));
    ta::Tdn2PacketView view;
    tp::ZvkMailMessage back;
    const Bytes wire = seed_packet(out);  // the view points into it
    ASSERT_TRUE(ta::decode_tdn2_packet(wire, view));
    EXPECT_TRUE(ta::decode_zvk_mail_tdn2(view, back));
    c.add("zvk_mail_tdn2", std::to_string(mail_n++), seed_packet(out));
  }
}

void add_zvk_seeds(SeedCorpus& c) {
  namespace fl = tp::fsq_legacy;
  std::size_t n = 0;
  for (const auto& m : seed_mail_messages()) {
    const Bytes wire = tp::encode_zvk_mail(m);
    EXPECT_TRUE(tp::decode_zvk_mail(wire).has_value());
    const std::string id = std::to_string(n++);
    c.add("zvk_mail_decode", seed_name("whole", id), wire);
    // The target also frames its input itself: the type byte and the fields.
    c.add("zvk_mail_decode", seed_name("fields", id), Bytes(wire.begin() + 3, wire.end() - 4));
    const auto text = fl::encode_zvk_mail_fsq(m, 4096);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(fl::decode_zvk_mail_fsq(*text).has_value());
    // The envelope target reads a mode byte first: 0 takes the rest as text.
    c.add("fsq_zvk_envelope", seed_name("mail", id), seed_cat({0}, seed_bytes(*text)));
    c.add("fsq_zvk_envelope", seed_name("mail_fields", id), seed_cat({2}, Bytes(wire.begin() + 3, wire.end() - 4)));
  }
  n = 0;
  for (const auto& r : seed_receipts()) {
    const Bytes wire = tp::encode_zvk_receipt(r);
    EXPECT_TRUE(tp::decode_zvk_receipt(wire).has_value());
    const std::string id = std::to_string(n++);
    c.add("zvk_receipt_decode", seed_name("receipt", id), wire);
    const auto text = fl::encode_zvk_receipt_fsq(r, 4096);
    ASSERT_TRUE(text.has_value());
    c.add("fsq_zvk_envelope", seed_name("receipt", id), seed_cat({0}, seed_bytes(*text)));
    c.add("fsq_zvk_envelope", seed_name("receipt_fields", id), seed_cat({3}, Bytes(wire.begin() + 3, wire.end() - 4)));
  }
  for (const auto& m : seed_file_messages()) {
    const auto text = fl::encode_zvk_file_fsq(m, 4096);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(fl::classify_zvk_file_envelope(*text), fl::ZvkFileEnvelopeClass::intact);
    c.add("fsq_zvk_envelope", seed_name("file", std::to_string(m.index())), seed_cat({0}, seed_bytes(*text)));
    const auto bytes = fl::open_envelope(fl::kZvkFilePrefix, *text);
    ASSERT_TRUE(bytes.has_value());
    c.add("fsq_zvk_envelope", seed_name("file_fields", std::to_string(m.index())),
          seed_cat({1}, Bytes(bytes->begin(), bytes->end() - 4)));
  }
  std::vector<tp::FileLibraryListedEntry> rows(2);
  rows[0].index = 1;
  rows[0].fingerprint = 0xa6703b08;
  rows[0].size = 3;
  rows[0].name = "abc";
  rows[1].index = 2;
  rows[1].fingerprint = 0x01020304;
  rows[1].size = 123456;
  rows[1].name = "band plan.pdf";
  const std::string listing = tp::encode_library_listing(rows);
  EXPECT_TRUE(tp::decode_library_listing(listing).has_value());
  c.add_text("zvk_file_library_texts", "listing", listing);
  c.add_text("zvk_file_library_texts", "listing_crlf", "ZVK-LIBRARY-LIST/1\r\nEntries: 1\r\n\r\n1 a6703b08 3 abc\r\n");
  const std::string fetch = tp::encode_library_fetch(2, 0x01020304);
  EXPECT_TRUE(tp::decode_library_fetch(fetch).has_value());
  c.add_text("zvk_file_library_texts", "fetch", fetch);
}

void add_text_seeds(SeedCorpus& c) {
  const std::string frames_joined = [] {
    std::string all;
    for (const auto& f : seed_fsq_frames()) all += f;
    return all;
  }();
  std::size_t n = 0;
  for (const auto& f : seed_fsq_frames()) {
    c.add("fsq_parser", seed_name("frame", std::to_string(n)), seed_fsq_chunks(f, 64));
    c.add("fsq_parser", seed_name("split", std::to_string(n++)), seed_fsq_chunks(f, 5));
    c.add_text("fsq_varicode", seed_name("frame", std::to_string(n)), f);
  }
  c.add("fsq_parser", "several", seed_fsq_chunks(frames_joined, 40));
  // The monitor target reads op, gap, length, text, flags.
  c.add("fsq_monitor_stream", "feeds",
        seed_cat(seed_cat({0x00, 0x05, 11}, seed_bytes("k1abc:hello")), {0x09, 0x13, 0x02, 0x00, 0x10, 0x05}));
  c.add("fsq_monitor_stream", "verdicts", Bytes{0x01, 0x01, 0x04, 'a', 'b', 'c', 'd', 0x01, 0x07, 0x03, 0x01, 0x87,
                                                0x00, 0x02, 0x06, 0x02});

  const std::string reply = "<?xml version=\"1.0\"?>\n<methodResponse><params><param><value><double>14070000"
                            "</double></value></param></params></methodResponse>";
  c.add_text("xmlrpc_reader", "double", reply);
  std::string http = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: ";
  http += std::to_string(reply.size());
  http += "\r\n\r\n";
  http += reply;
  c.add_text("xmlrpc_reader", "http", http);
  c.add_text("xmlrpc_reader", "fault",
             "<?xml version=\"1.0\"?>\n<methodResponse><fault><value><struct><member><name>faultCode</name><value>"
             "<int>3</int></value></member><member><name>faultString</name><value><string>no such method</string>"
             "</value></member></struct></value></fault></methodResponse>");
  c.add_text("xmlrpc_reader", "array",
             "<methodResponse><params><param><value><array><data><value>USB</value><value><string>LSB&amp;"
             "</string></value><value><i4>-3</i4></value><value><boolean>1</boolean></value></data></array>"
             "</value></param></params></methodResponse>");
  const char* heard = "Heard: 3 stations\nK1ABC, 09:41, -12 dB\r\nw2xyz, 5m ago, ? db\nw2xyz, 90m ago, no snr, via k1abc\n";
  EXPECT_TRUE(tandrel::parse_heard_list_reply(heard).has_value());
  c.add_text("station_heard_list", "reply", heard);
  c.add_text("station_heard_list", "short", "k1abc,10:00,5\nnonsense\nw2xyz,1m ago,-3");
  c.add_text("station_signal_report", "reply", "snr=-7.5");
  c.add_text("station_signal_report", "db", "-12 dB");
  c.add_text("station_route", "hops", "k1abc;w2xyz;n0call");
  c.add_text("station_callsign", "ssid", "\x05 n0call-7/p:hello");
  c.add_text("station_callsign", "group", "\x03#club");
  tandrel::CapabilityRecord record;
  record.capabilities = 0x0123 | tandrel::kCapabilityRelays;
  record.relay_hops = 3;
  record.counter = 17;
  const auto wire = tandrel::encode_capability_record(record);
  EXPECT_TRUE(tandrel::decode_capability_record(wire).has_value());
  c.add("capability_texts", "record", Bytes(wire.begin(), wire.end()));
  c.add_text("capability_texts", "tag", tandrel::format_capability_record_tag(record));
  c.add_text("capability_texts", "software", "Keldrin 1.1.0 #aibakhyaa4  ");
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"now", tandrel::encode_echo_request({std::nullopt, "hello from the shack"})},
           {"delayed", tandrel::encode_echo_request({std::chrono::seconds(15), "testing 1 2 3"})},
           {"form", tandrel::format_echo_delay_form(std::chrono::seconds(30), "repeat this please")},
           {"gate", "k1abc hello\nw2xyz k1abc? query\n*k9rly relayed\nk1abc hello"}}) {
    c.add_text("echo_texts", name, text);
  }
  EXPECT_TRUE(tandrel::decode_echo_request(tandrel::encode_echo_request({std::nullopt, "x"})).has_value());
  EXPECT_TRUE(tandrel::parse_echo_delay_form(tandrel::format_echo_delay_form(std::chrono::seconds(5), "x")));
  c.add_text("capability_texts", "observed", "keldrin|counter=3|record=aibakhyaa4|shared_files=1|source=L1");
}

// Targets that read their input as fuzzed fields take any bytes; these give
// them a long, varied start.
Bytes seed_pattern(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;  // a fixed sequence, the same on every machine
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

void add_script_seeds(SeedCorpus& c) {
  c.add("zvk_file_transfer_manager", "receive", seed_cat({0x02, 0x40, 0x07, 0x01, 0x00}, seed_pattern(2000, 1)));
  c.add("zvk_file_transfer_manager", "send", seed_cat({0x01, 0x10, 0x07, 0x01, 0x01}, seed_pattern(2000, 2)));
  c.add("zvk_file_transfer_manager", "counting", seed_pattern(3000, 3));
  c.add("audio_resampler", "48k_to_8k", seed_cat({0x01, 0x08, 0x00, 0x05, 0x00, 0x00}, seed_pattern(4000, 4)));
  c.add("audio_resampler", "odd_rates", seed_pattern(3000, 5));
  c.add("station_action_requests", "mixed", seed_pattern(3000, 6));
  c.add("zvk_mail_custody", "mixed", seed_pattern(3000, 8));
  // rigctld's answers in the order the controller asks, NUL between answers.
  const std::vector<std::string> rigctld = {
      "ChkVFO: 0\n", "dump_state:\n0\ntimeout=0\ndone\nRPRT 0\n", "get_info:\nInfo: Fake rig\nRPRT 0\n",
      "set_cache: 250\nRPRT 0\n", "get_level: STRENGTH\n-6.4\nRPRT 0\n", "get_level: SWR\n1.5\nRPRT 0\n",
      "get_level: RFPOWER\n0.250000\nRPRT 0\n", "get_ptt:\nPTT: 0\nRPRT 0\n",
      "get_vfo_info: VFOA\nFreq: 7074000\nMode: PKTUSB\nWidth: 3000\nRPRT 0\n", "get_ptt:\nPTT: 0\nRPRT 0\n",
      "set_freq: 7074000\nRPRT 0\n", "set_mode: PKTUSB 3000\nRPRT 0\n", "set_ptt: 1\nRPRT 0\n",
      "get_ptt:\nPTT: 1\nRPRT 0\n", "set_ptt: 0\nRPRT 0\n"};
  std::string script;
  for (const auto& r : rigctld) {
    script += r;
    script.push_back('\0');
  }
  c.add_text("rig_replies", "rigctld", script);
  c.add_text("rig_replies", "vfo_mode", std::string("ChkVFO: 1\n\0", 12));
  c.add_text("rig_replies", "refusals", std::string("ChkVFO: 0\n\0dump_state:\nRPRT -11\n\0get_info:\nRPRT -1\n", 51));
  c.add_text("rig_replies", "flrig_number", "  -3000 Hz");
  c.add("fsq_session_directed", "mixed", seed_pattern(3000, 11));
  c.add("fsq_relayed_mail", "mixed", seed_pattern(2000, 13));
  c.add("fsq_relayed_mail", "queries", seed_cat({0x00, 0x10, 0x01, 0x00, 0x03, 0x01}, seed_pattern(1000, 14)));
  c.add("fsq_session_directed", "inbound", seed_cat({0x10, 0x01, 0x00, 0x09, 0x00, 0x02}, seed_pattern(2000, 12)));
  // The FSQ audio target: 3 in the low bits of the first byte sends the text
  // as a frame; the second byte mixes octets in; otherwise 16-bit samples.
  c.add("fsq_receive_audio", "frame", seed_cat({0x03, 0x00}, seed_bytes("hello")));
  c.add("fsq_receive_audio", "frame_noisy", seed_cat({0x03, 0x25}, seed_bytes("cq de")));
  c.add("fsq_receive_audio", "audio", seed_cat({0x08, 0x30}, seed_pattern(8000, 10)));
  c.add("zvk_mail_custody", "deposits", seed_cat({0x01, 0x00, 0x00, 0x01, 0x01, 0x02}, seed_pattern(2500, 9)));
  c.add("station_action_requests", "mailbox", seed_cat({0x03, 0x01, 0x40, 0x01, 0x00, 0x00, 0x0a}, seed_pattern(1500, 7)));
}

// The store target writes its input as the file the store reads: state and
// receipt files as the store itself writes them for the target's file.
void add_store_seeds(SeedCorpus& c) {
  namespace fs = std::filesystem;
  namespace tax = tp::ax25;
  keldrin::test::TempDir dir("keldrin-seeds");
  Bytes bytes(300);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
  tax::Ax25FileManifest m;
  m.sender = "k1abc";
  m.session_id = 5;
  m.transfer_id = 77;
  m.name = "log.txt";
  m.media_type = "text/plain";
  m.size = bytes.size();
  m.block_size = 64;
  m.block_count = 5;
  m.sha256 = tax::sha256(bytes);
  tax::FileSystemAx25TransferStore store(dir / "partial", {dir / "received", {}, {}, 0, 10});
  tax::Ax25ResumeState state;
  ASSERT_TRUE(store.open_receive(m, state));
  ASSERT_TRUE(store.write_block(m, 1, std::span(bytes).subspan(64, 64)));
  const auto file_bytes = [](const fs::path& p) { return seed_bytes(keldrin::test::read_file(p)); };
  const Bytes resume = file_bytes(store.state_path(m));
  ASSERT_GT(resume.size(), 4u);
  // Bit 0x10 of the mode byte seals the check value in; 0x20 keeps a part file.
  c.add("store_files", "resume", seed_cat({0x20}, resume));
  c.add("store_files", "resume_fields", seed_cat({0x30}, Bytes(resume.begin(), resume.end() - 4)));
  for (std::uint32_t i = 0; i < m.block_count; ++i) {
    const std::size_t at = std::size_t{i} * m.block_size;
    ASSERT_TRUE(store.write_block(m, i, std::span(bytes).subspan(at, std::min<std::size_t>(64, bytes.size() - at))));
  }
  tax::Ax25CompletedFile done;
  ASSERT_TRUE(store.finalize(m, done));
  const Bytes receipt = file_bytes(store.receipt_path(m.sender, m.transfer_id, m.sha256));
  tax::Ax25CompletedFile looked;
  EXPECT_TRUE(store.lookup_completed(m.sender, m.transfer_id, m.sha256, looked));
  c.add("store_files", "receipt", seed_cat({0x01}, receipt));
  c.add("store_files", "receipt_fields", seed_cat({0x11}, Bytes(receipt.begin(), receipt.end() - 4)));

  tax::Ax25MailboxLimits limits;
  limits.max_text_bytes = 200;
  limits.max_entries = 8;
  // A fixed clock keeps the written times, and so the seed, the same on every run.
  const auto clock = [] { return std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 55); };
  tax::FileSystemAx25MailboxStore mailbox(dir / "mailbox", limits, clock);
  ASSERT_EQ(mailbox.store({"notes", "k1abc", "see you at the club", {}}, {"k1abc", 3, 4}), tax::Ax25MailboxStatus::ok);
  ASSERT_EQ(mailbox.store({"Net Control", "w2xyz", "net at 20z", {}}, {"w2xyz", 5, 6}), tax::Ax25MailboxStatus::ok);
  const Bytes index = file_bytes(dir / "mailbox" / "index.tsv");
  const Bytes receipts = file_bytes(dir / "mailbox" / "receipts.tsv");
  tax::FileSystemAx25MailboxStore reread(dir / "mailbox", limits, clock);
  ASSERT_TRUE(reread.reload());
  EXPECT_EQ(reread.size(), 2u);
  c.add("store_files", "mailbox", seed_cat(seed_cat(seed_cat({0x02}, index), {0x00}), receipts));
}

// HX48 envelopes and heard lists as the codecs write them; the endpoint
// parser's seeds are a flags byte (frame, check values good) and a frame.
void add_hx48_and_endpoint_seeds(SeedCorpus& c) {
  namespace hx = tp::hx48;
  hx::Hx48Packet chat;
  chat.type = hx::Hx48PacketType::chat;
  chat.source = "k1abc";
  chat.destination = "w2xyz";
  chat.fields = hx::Hx48ChatLiveFields{7, 0, 1};
  const std::string text = "hello over hx48";
  chat.payload.assign(text.begin(), text.end());
  Bytes out;
  ASSERT_TRUE(hx::encode_hx48_packet(chat, out));
  hx::Hx48Packet back;
  EXPECT_EQ(hx::decode_hx48_packet(out, back), hx::Hx48DecodeResult::ok);
  c.add("hx48_envelope", "chat", out);
  hx::Hx48Packet probe;
  probe.type = hx::Hx48PacketType::capability_request;
  probe.source = "k1abc";
  probe.destination = "w2xyz";
  ASSERT_TRUE(hx::encode_hx48_packet(probe, out));
  c.add("hx48_envelope", "capability_request", out);

  const std::vector<hx::Hx48HeardEntry> heard = {{"k1abc", 3, -4, false}, {"w2xyz", 0xFFFF, 127, true}};
  ASSERT_TRUE(hx::encode_hx48_heard_entries(heard, out));
  std::vector<hx::Hx48HeardEntry> heard_back;
  EXPECT_TRUE(hx::decode_hx48_heard_entries(out, heard_back));
  EXPECT_EQ(heard_back, heard);
  c.add("hx48_heard_list", "two_stations", out);

  c.add("hx48_session_intake", "mixed", seed_pattern(2000, 15));

  c.add("ax25_endpoint_parser", "plain", seed_cat({0x06}, seed_ui_frame("hello")));
  c.add("ax25_endpoint_parser", "digipeated", seed_cat({0x06}, seed_ui_frame("{{Zhello", "WIDE1-1")));
  c.add("ax25_endpoint_parser", "bad_fcs", seed_cat({0x04}, seed_ui_frame("hello")));
}

SeedCorpus build_seed_corpus() {
  SeedCorpus c;
  add_ax25_seeds(c);
  add_tdn_seeds(c);
  add_zvk_seeds(c);
  add_text_seeds(c);
  add_script_seeds(c);
  add_store_seeds(c);
  add_hx48_and_endpoint_seeds(c);
  return c;
}

TEST(FuzzSeedCorpus, EveryTargetHasSeedsThatStillRead) {
  const SeedCorpus corpus = build_seed_corpus();
  const char* source = std::getenv("KELDRIN_SOURCE_DIR");
  if (source != nullptr) {
    // Every fuzz target has seeds here.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(source) / "fuzz")) {
      if (entry.path().extension() != ".cpp") continue;
      EXPECT_TRUE(corpus.all().count(entry.path().stem().string())) << entry.path().stem();
    }
    // The checked-in folders hold these seeds only: a fuzzer run pointed at
    // one by mistake leaves its finds there.
    const std::filesystem::path seeds = std::filesystem::path(source) / "fuzz" / "seeds";
    if (std::filesystem::is_directory(seeds)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(seeds)) {
        if (!entry.is_regular_file()) continue;
        const std::string target = entry.path().parent_path().filename().string();
        const std::string name = entry.path().filename().string();
        const auto it = corpus.all().find(target);
        const bool known = it != corpus.all().end() &&
                           std::any_of(it->second.begin(), it->second.end(),
                                       [&](const auto& seed) { return seed.first == name; });
        EXPECT_TRUE(known) << entry.path();
      }
    }
  }
  std::size_t total = 0;
  for (const auto& [target, seeds] : corpus.all()) {
    EXPECT_FALSE(seeds.empty()) << target;
    for (const auto& seed : seeds) total += seed.second.size();
  }
  EXPECT_LT(total, 2u * 1024 * 1024);

  const char* out = std::getenv("KELDRIN_WRITE_FUZZ_SEEDS");
  if (out == nullptr) return;
  for (const auto& [target, seeds] : corpus.all()) {
    const std::filesystem::path folder = std::filesystem::path(out) / target;
    std::filesystem::create_directories(folder);
    for (const auto& [name, bytes] : seeds) {
      std::ofstream file(folder / name, std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      ASSERT_TRUE(file.good()) << (folder / name);
    }
  }
}

}  // namespace
