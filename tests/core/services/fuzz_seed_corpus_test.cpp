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
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/ax25/aprs_wrapper.h"
#include "core/ax25/ax25_afsk1200_modem.h"
#include "core/ax25/ax25_file_messages.h"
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
#include "tests/core/ax25/ax25_tandrel_file_test_support.h"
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

// The raw-audio input of the AFSK1200 target: control byte 0x10 (the plain
// receiver at 9600 Hz, blocks of 62 samples) and 16-bit little-endian
// samples of the frame as the station's own transmitter renders it, with
// quiet before and after, so mutations start from audio the receiver decodes.
constexpr std::uint32_t kSeedAfskRate = 9600;

tandrel::ModemConfig seed_afsk_config() {
  tandrel::ModemConfig config;
  config.internal_sample_rate = kSeedAfskRate;
  config.tx_delay_ms = 10;  // a short lead keeps the seed within the target's length limit
  return config;
}

Bytes seed_afsk_audio(const Bytes& frame) {
  tandrel::ax1200::Ax25Afsk1200Modem tx(seed_afsk_config());
  EXPECT_TRUE(tx.begin_transmit_frame(tandrel::PacketView{frame.data(), frame.size()}));
  std::vector<float> audio(kSeedAfskRate / 20, 0.0f);
  std::vector<float> buffer(1024);
  while (!tx.transmit_complete() && audio.size() < 4u * kSeedAfskRate) {
    const std::size_t n = tx.render_transmit_audio(
        tandrel::MutableAudioFrameView{buffer.data(), buffer.size(), kSeedAfskRate, audio.size()});
    if (n == 0) break;
    audio.insert(audio.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  EXPECT_TRUE(tx.transmit_complete());
  audio.resize(audio.size() + kSeedAfskRate / 20, 0.0f);  // the closing flag through the filters
  Bytes out{0x10};
  for (const float v : audio) {
    const auto sample = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8));
  }
  return out;
}

// The frames the plain receiver hears in a raw-audio seed, read as the
// target reads it.
std::vector<Bytes> seed_afsk_heard(const Bytes& seed) {
  tandrel::ax1200::Ax25Afsk1200Modem rx(seed_afsk_config());
  std::vector<float> samples((seed.size() - 1) / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<std::int16_t>(seed[1 + 2 * i] | (seed[2 + 2 * i] << 8));
    samples[i] = static_cast<float>(v) / 32768.0f;
  }
  const std::size_t block = 1 + (seed[0] >> 4) * 61;
  for (std::size_t at = 0; at < samples.size(); at += block) {
    const std::size_t n = std::min(block, samples.size() - at);
    rx.process_receive_audio(tandrel::AudioFrameView{samples.data() + at, n, kSeedAfskRate, at});
  }
  std::vector<Bytes> heard;
  while (auto e = rx.poll_frame_event()) {
    if (e->kind == tandrel::FrameEvent::kFrame) heard.emplace_back(e->frame.bytes.begin(), e->frame.bytes.begin() + e->frame.length);
  }
  return heard;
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
  const Bytes shack = seed_ui_frame("hello from the shack");
  const Bytes audio = seed_afsk_audio(shack);
  EXPECT_EQ(seed_afsk_heard(audio), std::vector<Bytes>{shack});
  EXPECT_LE(audio.size(), 16384u);  // the target's -max_len
  c.add("afsk1200_audio", "audio", audio);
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
  // Answer rows: a shape byte (incoming, HX48, command, role, status given)
  // and a status byte before the body, as fuzz/desktop/station_answers.cpp reads them.
  c.add_text("station_answers", "fsq_snr", std::string("\x01\x00snr=-7 db", 11));
  c.add_text("station_answers", "fsq_unmeasured", std::string("\x01\x00snr=? db", 10));
  c.add_text("station_answers", "service_offset", std::string("\x27\x00snr +7.5 dB, offset -12.0 Hz", 30));
  c.add_text("station_answers", "sentence", std::string("\x27\x00W1AW heard you at 4 dB", 24));
  c.add_text("station_answers", "heard_list", std::string("\x01\x00Heard:\nk1abc,10:00,5\nw2xyz,1m ago,-3", 38));
  c.add_text("station_answers", "action_status", std::string("\x2b\x06", 2));
  // The other forms the answering side writes, one seed each; an FSQ number
  // beyond the scale; this station's own automatic answer.
  c.add_text("station_answers", "service_measured", std::string("\x27\x00snr -3.5 dB", 13));
  c.add_text("station_answers", "service_offset_only",
             std::string("\x27\x00no calibrated snr, offset +4.0 Hz", 35));
  c.add_text("station_answers", "service_unmeasured", std::string("\x27\x00heard, no calibrated measurement", 34));
  c.add_text("station_answers", "sentence_unmeasured",
             std::string("\x27\x00W1AW heard you, but could not measure the signal", 50));
  c.add_text("station_answers", "fsq_above_scale", std::string("\x01\x00snr=72 db", 11));
  c.add_text("station_answers", "own_answer", std::string("\x10\x00snr=5 db", 10));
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

// Writes the input from which libFuzzer's FuzzedDataProvider reads back the
// given integers in the order they are written: from the back of the input,
// each in as many bytes as its range needs, the first byte read the most
// significant.
class SeedProviderInput {
 public:
  void integral(std::uint64_t value, std::uint64_t min, std::uint64_t max) {
    const std::uint64_t range = max - min;
    int bytes = 0;
    while (bytes < 8 && (range >> (8 * bytes)) > 0) ++bytes;
    for (int i = bytes - 1; i >= 0; --i) back_.push_back(static_cast<std::uint8_t>((value - min) >> (8 * i)));
  }
  void boolean(bool value) { integral(value ? 1 : 0, 0, 255); }
  void u32(std::uint32_t value) { integral(value, 0, 0xFFFFFFFFu); }
  Bytes bytes() const { return Bytes(back_.rbegin(), back_.rend()); }

 private:
  Bytes back_;
};

// The relayed-mail target's input for one delivery of a letter for this
// station whose body comes as a file: the envelope built from the mail
// fields (each pooled name picked by its index), received as mail, then
// the body offer answered with the body received, so the custody manager
// acknowledges it and keeps its receipt. Mirrors the target's order of reads.
Bytes seed_relayed_mail_body_delivery() {
  SeedProviderInput in;
  const auto pooled = [&](std::size_t index) {
    in.integral(1, 0, 7);  // a pooled name...
    in.integral(index, 0, 3);  // ...this one
  };
  in.integral(0, 0, 3);       // the engine's speed: the first
  in.integral(1000, 0, 120000);  // a second passes
  in.integral(2, 0, 7);       // a mail envelope
  in.integral(1, 0, 7);       // built from fields
  in.integral(4, 0, 8);       // a delivery
  pooled(0);                  // id "k1abc-100-1"
  pooled(1);                  // from "k1abc"
  pooled(0);                  // for "n0call"
  in.u32(29'000'000);         // sent at
  in.integral(1, 0, 2);       // the body as a file
  in.u32(0x1234abcd);         // its object
  in.u32(0);                  // no size, so no digest
  in.integral(0, 0, 3);       // sent by "k1abc"
  in.integral(3, 0, 3);       // addressed to this station
  in.boolean(false);          // taken as mail
  in.boolean(true);           // first hand
  in.boolean(false);          // no tick
  in.boolean(true);           // the body offer: the body arrived
  return in.bytes();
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
  // The plan byte first: tune, set the mode, key and read it back.
  c.add_text("rig_replies", "rigctld", "\x07" + script);
  c.add_text("rig_replies", "power", "\x08" + script + "set_level: RFPOWER 0.5\nRPRT 0\n");
  c.add_text("rig_replies", "vfo_mode", std::string("\x0F" "ChkVFO: 1\n\0", 13));
  c.add_text("rig_replies", "refusals",
             std::string("\x04" "ChkVFO: 0\n\0dump_state:\nRPRT -11\n\0get_info:\nRPRT -1\n", 52));
  // flrig's answers in the order the controller asks: the method list, the
  // radio and its capabilities, four polls with every setting between the
  // second and third, then a connection again for a release. '0' before a
  // value, '1' before a fault's text.
  const std::string methods =
      "<array><data><value>rig.get_xcvr</value><value>rig.get_modes</value><value>rig.get_bws</value>"
      "<value>rig.get_maxpwr</value><value>rig.get_vfoA</value><value>rig.get_modeA</value><value>rig.get_ptt"
      "</value><value>rig.get_DBM</value><value>rig.get_power</value><value>rig.get_bwA</value><value>rig.set_ptt"
      "</value><value>rig.set_vfoA</value><value>rig.set_modeA</value><value>rig.set_bandwidth</value><value>"
      "rig.set_power</value><value>rig.set_split</value></data></array>";
  const std::vector<std::string> flrig_connect = {
      "0" + methods, "0IC-7300", "0<array><data><value>USB</value><value>LSB</value><value>PKT-U</value></data></array>",
      "0<array><data><value><array><data><value>Bandwidth</value><value>50</value><value> 2400Hz</value>"
      "<value>3000</value></data></array></value></data></array>",
      "0<i4>100</i4>"};
  const std::vector<std::string> flrig_polls = {
      "0IC-7300", "014070000", "0USB", "0<i4>0</i4>", "0-79.4", "0<i4>50</i4>",  // first poll
      "014070000", "0USB", "0<i4>0</i4>",                                         // second
      "0", "0<i4>1</i4>", "0", "0", "0<i4>1</i4>", "0", "0",                      // the settings
      "07074000", "0PKT-U", "0<i4>0</i4>", "0<array><data><value>3000</value></data></array>",
      "07074000", "0PKT-U", "1radio busy"};
  std::string flrig = "\x1F";
  for (const auto* part : {&flrig_connect, &flrig_polls, &flrig_connect}) {
    for (const auto& r : *part) {
      flrig += r;
      flrig.push_back('\0');
    }
  }
  c.add_text("flrig_replies", "session", flrig);
  // The method list, then a radio without a name: flrig without a radio.
  std::string no_radio(1, '\0');
  no_radio += "0" + methods;
  no_radio += std::string(1, '\0') + "0";
  c.add_text("flrig_replies", "no_radio", no_radio);
  std::string not_http = "\x04" "3HTTP/1.1 500 Oops\r\n\r\n";
  not_http += std::string(1, '\0') + "2<methodResponse>";
  c.add_text("flrig_replies", "not_http", not_http);
  c.add("fsq_session_directed", "mixed", seed_pattern(3000, 11));
  c.add("fsq_relayed_mail", "mixed", seed_pattern(2000, 13));
  c.add("fsq_relayed_mail", "queries", seed_cat({0x00, 0x10, 0x01, 0x00, 0x03, 0x01}, seed_pattern(1000, 14)));
  c.add("fsq_relayed_mail", "body_delivery", seed_relayed_mail_body_delivery());
  c.add("fsq_session_directed", "inbound", seed_cat({0x10, 0x01, 0x00, 0x09, 0x00, 0x02}, seed_pattern(2000, 12)));
  // The FSQ audio target: 3 in the low bits of the first byte sends the text
  // as a frame; the second byte mixes octets in; otherwise 16-bit samples.
  c.add("fsq_receive_audio", "frame", seed_cat({0x03, 0x00}, seed_bytes("hello")));
  c.add("fsq_receive_audio", "frame_noisy", seed_cat({0x03, 0x25}, seed_bytes("cq de")));
  c.add("fsq_receive_audio", "audio", seed_cat({0x08, 0x30}, seed_pattern(8000, 10)));
  c.add("fsq_receive_audio", "audio_three_lanes", seed_cat({0x12, 0x30}, seed_pattern(8000, 12)));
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
  tax::Ax25FileManifest m = tax::test::peer_manifest(bytes, 64, 16, 4, 5, 77, "log.txt");
  m.sender = "k1abc";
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
  // An index naming a file number past the top of the range, for the note the
  // check writes: the next number once saturated there at that note's own.
  const std::string top = "fuzz note\t184467440737095516150\tk1abc\t1\n";
  c.add("store_files", "mailbox_file_number_at_the_top", seed_cat({0x02}, Bytes(top.begin(), top.end())));
}

// HX48 envelopes and heard lists as the codecs write them; the endpoint
// parser's seeds are a flags byte (frame, check values good) and a frame.

// ---- Seeds past the checks ----
// Mutation alone never makes a valid CRC or callsign, so the session intake
// and the endpoint parser get real envelopes and check-valid packets.

namespace thx = tp::hx48;
namespace ta = tp::ax25;

// The station the HX48 intake harness runs as, and the stations it hears.
constexpr const char* kHxLocal = "bb2bbb";
constexpr const char* kHxPeer = "aa1aaa";
constexpr const char* kHxRelay = "cc3ccc";

thx::Hx48Packet hx_packet(thx::Hx48PacketType type, std::string source, std::string destination) {
  thx::Hx48Packet p;
  p.type = type;
  p.source = std::move(source);
  p.destination = std::move(destination);
  return p;
}

Bytes hx_encode(const thx::Hx48Packet& p) {
  Bytes out;
  EXPECT_TRUE(thx::encode_hx48_packet(p, out)) << int(p.type);
  thx::Hx48Packet back;
  EXPECT_EQ(thx::decode_hx48_packet(out, back), thx::Hx48DecodeResult::ok) << int(p.type);
  return out;
}


Bytes hx_chat(const std::string& source, const std::string& destination, std::string_view text, std::uint32_t id,
              bool verified) {
  thx::Hx48Packet p = hx_packet(verified ? thx::Hx48PacketType::verified_chat : thx::Hx48PacketType::chat, source,
                                destination);
  p.payload = seed_bytes(text);
  if (verified) {
    thx::Hx48ChatVerifiedFields f;
    f.message_id = id;
    f.message_length = static_cast<std::uint16_t>(text.size());
    f.message_crc = ta::crc32c(p.payload);  // the verified chat's whole-text check
    p.fields = f;
  } else {
    p.fields = thx::Hx48ChatLiveFields{id, 0, 1};
  }
  return hx_encode(p);
}

Bytes hx_action(thx::Hx48ActionKind kind, std::uint32_t request, std::string_view argument,
                const std::string& destination = kHxLocal) {
  thx::Hx48Packet p = hx_packet(thx::Hx48PacketType::action_request, kHxPeer, destination);
  p.fields = thx::Hx48ActionRequestFields{kind, request};
  p.payload = seed_bytes(argument);
  return hx_encode(p);
}

// Steps of the intake targets (fuzz/fuzz_steps.h): frames heard (a length
// of one byte below 0x80, else of two), and one-byte steps, some with a
// byte of how.
class AxInput {
 public:
  AxInput& frame(const Bytes& f) {
    EXPECT_LT(f.size(), 0x4000u);
    if (f.size() < 0x80) {
      data_.push_back(static_cast<std::uint8_t>(f.size()));
    } else {
      data_.push_back(static_cast<std::uint8_t>(0x80 | (f.size() >> 8)));
      data_.push_back(static_cast<std::uint8_t>(f.size() & 0xFF));
    }
    data_.insert(data_.end(), f.begin(), f.end());
    return *this;
  }
  AxInput& step(std::uint8_t lead, std::uint8_t how) {
    data_.push_back(lead);
    data_.push_back(how);
    return *this;
  }
  AxInput& op(std::uint8_t lead) {
    data_.push_back(lead);
    return *this;
  }
  AxInput& tick(int n = 1, std::uint8_t lead = 0xFF) {
    data_.insert(data_.end(), static_cast<std::size_t>(n), lead);
    return *this;
  }
  Bytes bytes() const { return data_; }

 private:
  Bytes data_;
};


void add_hx48_intake_seeds(SeedCorpus& c) {
  const std::string t = "hx48_session_intake";
  c.add(t, "chat",
        AxInput()
            .frame(hx_chat(kHxPeer, kHxLocal, "hello from aa1aaa", 101, false))
            .tick()
            .frame(hx_chat(kHxPeer, "", "cq cq de aa1aaa", 102, false))
            .tick()
            .frame(hx_chat(kHxPeer, "#club", "net tonight at 20z", 103, false))
            .tick(3)
            .bytes());
  {
    thx::Hx48Packet ack = hx_packet(thx::Hx48PacketType::chat_ack, kHxPeer, kHxLocal);
    ack.fields = thx::Hx48ChatAckFields{7, thx::Hx48AckStatus::complete, 1};
    const Bytes verified = hx_chat(kHxPeer, kHxLocal, "a verified line for bb2bbb", 201, true);
    c.add(t, "verified", AxInput().frame(verified).tick().frame(verified).tick(2).frame(hx_encode(ack)).tick().bytes());
  }
  c.add(t, "actions",
        AxInput()
            .frame(hx_action(thx::Hx48ActionKind::signal_report, 301, ""))
            .tick()
            .frame(hx_action(thx::Hx48ActionKind::qth, 302, ""))
            .tick()
            .frame(hx_action(thx::Hx48ActionKind::software, 303, ""))
            .tick()
            .frame(hx_action(thx::Hx48ActionKind::time, 304, ""))
            .tick()
            .frame(hx_action(thx::Hx48ActionKind::heard_list, 305, ""))
            .tick()
            .frame(hx_action(thx::Hx48ActionKind::repeat, 306, "say again"))
            .tick()
            .frame(hx_action(thx::Hx48ActionKind::delayed_repeat, 307, "30\nlater"))
            .tick()
            .frame(hx_action(thx::Hx48ActionKind::mailbox_write, 308, "a note for the box"))
            .tick()
            .frame(hx_action(thx::Hx48ActionKind::mailbox_list, 309, ""))
            .tick()
            .frame(hx_action(thx::Hx48ActionKind::signal_report, 310, "", "#club"))
            .tick(4)
            .bytes());
  {
    AxInput answers;
    thx::Hx48Packet a = hx_packet(thx::Hx48PacketType::action_answer, kHxPeer, kHxLocal);
    a.fields = thx::Hx48ActionResponseFields{42, thx::Hx48ActionStatus::ok, std::nullopt};
    a.payload = seed_bytes("JO62QM");
    answers.frame(hx_encode(a)).tick();
    thx::Hx48Packet busy = hx_packet(thx::Hx48PacketType::action_answer, kHxPeer, kHxLocal);
    busy.fields = thx::Hx48ActionResponseFields{43, thx::Hx48ActionStatus::busy, thx::Hx48StatusDetail::rate_limited};
    answers.frame(hx_encode(busy)).tick();
    thx::Hx48Packet caps = hx_packet(thx::Hx48PacketType::capabilities, kHxPeer, kHxLocal);
    caps.fields = thx::Hx48CapabilityResponseFields{0x0FFF, 2};
    answers.frame(hx_encode(caps)).tick();
    thx::Hx48Packet heard = hx_packet(thx::Hx48PacketType::heard_list, kHxPeer, kHxLocal);
    EXPECT_TRUE(thx::encode_hx48_heard_entries({{kHxRelay, 3, 12, false}, {"dd4ddd", 40, -3, true}}, heard.payload));
    answers.frame(hx_encode(heard)).tick();
    thx::Hx48Packet receipt = hx_packet(thx::Hx48PacketType::delivery_receipt, kHxPeer, kHxLocal);
    receipt.payload = tp::encode_zvk_receipt(tp::ZvkReceipt{1, kHxLocal, "m-0001", 0x12345678, 29000000});
    answers.frame(hx_encode(receipt)).tick(2);
    c.add(t, "answers", answers.bytes());
  }
  {
    AxInput presence;
    thx::Hx48Packet p = hx_packet(thx::Hx48PacketType::presence, kHxPeer, "");
    p.fields = thx::Hx48PresenceFields{1};
    presence.frame(hx_encode(p)).tick();
    presence.frame(hx_encode(hx_packet(thx::Hx48PacketType::capability_request, kHxPeer, kHxLocal))).tick();
    thx::Hx48Packet list = hx_packet(thx::Hx48PacketType::heard_list_request, kHxPeer, kHxLocal);
    list.fields = thx::Hx48HeardRequestFields{8};
    presence.frame(hx_encode(list)).tick(3);
    c.add(t, "presence", presence.bytes());
  }
  {
    // A chat for this station carried by a relay, and one this station is
    // asked to carry on to a station it may hear.
    thx::Hx48Packet carried = hx_packet(thx::Hx48PacketType::relay, kHxRelay, kHxLocal);
    carried.fields = thx::Hx48RelayFields{1, 3, kHxRelay};
    carried.payload = hx_chat(kHxPeer, kHxLocal, "relayed hello", 401, false);
    thx::Hx48Packet onward = hx_packet(thx::Hx48PacketType::relay, kHxPeer, kHxLocal);
    onward.fields = thx::Hx48RelayFields{0, 3, kHxPeer};
    onward.payload = hx_chat(kHxPeer, "dd4ddd", "please pass this on", 402, false);
    c.add(t, "relay", AxInput().frame(hx_encode(carried)).tick().frame(hx_encode(onward)).tick(3).bytes());
  }
  {
    // The station's own traffic, each piece answered by the peer: chats
    // acknowledged, actions (direct, to the group, through a relay) answered,
    // a heard-list question and a capability probe answered.
    constexpr std::uint8_t kChat = 0xC0, kAction = 0xC1, kAsk = 0xC2, kMailQuery = 0xC3, kAnswer = 0xC4;
    AxInput own;
    own.step(kAsk, 0x00).tick().step(kAnswer, 0).tick();
    own.step(kChat, 0x00).tick().step(kAnswer, 1).tick().step(kChat, 0x01).tick().step(kAnswer, 1).tick(2);
    own.step(kChat, 0x11).tick().step(kAnswer, 0).tick().step(kAnswer, 1).step(kChat, 0x40).tick(2);
    for (const std::uint8_t kind : {0, 3, 5, 6, 1, 2}) own.step(kAction, kind).tick().step(kAnswer, kind).tick();
    own.step(kAction, 0x40).tick().step(kAction, 0x83).tick().step(kAnswer, 0).tick();
    own.step(kAsk, 0x11).tick().step(kAnswer, 1).step(kMailQuery, 0).tick(3);
    c.add(t, "own_traffic", own.tick(2, 0xFE).bytes());
    // Its presence, a file and letters of its own.
    constexpr std::uint8_t kPresence = 0xC5, kFile = 0xC6, kLetter = 0xC7;
    c.add(t, "own_files_mail",
          AxInput()
              .step(kPresence, 0)
              .tick()
              .step(kPresence, 1)
              .tick()
              .step(kFile, 0x03)
              .tick(4)
              .step(kLetter, 0)
              .tick(2)
              .step(kLetter, 3)
              .tick(3, 0xFE)
              .bytes());
    // The owner's settings turned, each between the same questions.
    constexpr std::uint8_t kSetting = 0xC8;
    AxInput settings;
    for (std::uint8_t how = 0; how < 8; ++how) {
      settings.step(kSetting, how).frame(hx_action(thx::Hx48ActionKind::qth, 500 + how, "")).tick();
      settings.step(kSetting, how | 0x30).frame(hx_action(thx::Hx48ActionKind::software, 520 + how, "")).tick();
    }
    c.add(t, "owner_settings", settings.tick(2).bytes());
  }
  {
    // Questions for this station carried by a relay: an action and a
    // heard-list request, answered back through it.
    thx::Hx48Packet action = hx_packet(thx::Hx48PacketType::relay, kHxRelay, kHxLocal);
    action.fields = thx::Hx48RelayFields{1, 3, kHxRelay};
    action.payload = hx_action(thx::Hx48ActionKind::qth, 601, "");
    thx::Hx48Packet list = hx_packet(thx::Hx48PacketType::heard_list_request, kHxPeer, kHxLocal);
    list.fields = thx::Hx48HeardRequestFields{8};
    thx::Hx48Packet heard = hx_packet(thx::Hx48PacketType::relay, kHxRelay, kHxLocal);
    heard.fields = thx::Hx48RelayFields{1, 3, kHxRelay};
    heard.payload = hx_encode(list);
    c.add(t, "relayed_questions",
          AxInput().frame(hx_encode(action)).tick(2).frame(hx_encode(heard)).tick(3, 0xFE).bytes());
  }
  // File and mail traffic, as their codecs write it.
  for (const auto& m : seed_file_messages()) {
    thx::Hx48Packet p = hx_packet(thx::Hx48PacketType::file, kHxPeer, kHxLocal);
    ASSERT_TRUE(thx::encode_hx48_file_message(m, p.payload));
    c.add(t, seed_name("file", std::to_string(m.index())), AxInput().frame(hx_encode(p)).bytes());
  }
  std::size_t n = 0;
  for (const auto& m : seed_mail_messages()) {
    thx::Hx48Packet p = hx_packet(thx::Hx48PacketType::mail, kHxPeer, kHxLocal);
    p.payload = tp::encode_zvk_mail(m);
    c.add(t, seed_name("mail", std::to_string(n++)), AxInput().frame(hx_encode(p)).bytes());
  }
}

Bytes seed_tdn2(ta::Tdn2PacketType type, std::uint8_t flags, std::uint32_t count, std::string_view group,
                std::span<const std::uint8_t> extension, std::span<const std::uint8_t> payload) {
  ta::Tdn2PacketView p;
  p.type = type;
  p.flags = flags;
  p.session_id = 0x01020304;
  p.object_id = 0x0A0B0C0D;
  p.fragment_count = count;
  p.group = group;
  p.extension = extension;
  p.payload = payload;
  tandrel::PacketBuffer out;
  EXPECT_TRUE(ta::encode_tdn2_packet(p, out)) << int(type);
  return seed_packet(out);
}

Bytes seed_tdn1(std::string_view source, std::string_view destination, std::string_view text) {
  tp::TandrelEnvelopeView e;
  e.message_type = 1;
  e.message_id = 0x1122334455667788ULL;
  e.source = source;
  e.destination = destination;
  const Bytes payload = seed_bytes(text);
  e.payload = payload;
  tandrel::PacketBuffer out;
  EXPECT_TRUE(tp::encode_tandrel_envelope(e, out));
  return seed_packet(out);
}

Bytes seed_ui_to(std::string_view to, std::span<const std::uint8_t> info) {
  tandrel::PacketBuffer out;
  ax::Ax25UiFrameView view;
  EXPECT_TRUE(ax::Ax25Address::parse(to, view.destination));
  EXPECT_TRUE(ax::Ax25Address::parse("K1ABC", view.source));
  view.info = info;
  EXPECT_TRUE(ax::encode_ui_frame(view, out));
  return seed_packet(out);
}

void add_endpoint_packet_seeds(SeedCorpus& c) {
  const std::string t = "ax25_endpoint_parser";
  // The flag byte: bit 1 check sequence good, bit 2 an AX.25 frame, bit 4
  // the harness reseals the packet after mutation.
  const Bytes good{0x16};
  const Bytes hello = seed_bytes("hello there");
  const std::array<std::uint8_t, ta::kTdn2CapabilitiesBytes> caps{};
  const std::array<std::uint8_t, ta::kTdn2SignalMetricsBytes> metrics{};
  std::array<std::uint8_t, ta::kTdn2StationActionExtensionBytes> action{};
  EXPECT_TRUE(ta::encode_tdn2_station_action_extension(ta::Tdn2StationActionExtension{}, action));
  using T = ta::Tdn2PacketType;
  const std::vector<std::pair<std::string, Bytes>> packets = {
      {"tdn2_chat", seed_tdn2(T::chat, 0x00, 1, {}, {}, hello)},
      {"tdn2_chat_verified", seed_tdn2(T::chat, 0x04, 2, {}, {}, hello)},
      {"tdn2_group", seed_tdn2(T::group_message, 0x08, 1, "#club", {}, hello)},
      {"tdn2_presence", seed_tdn2(T::presence, 0x00, 0, {}, {}, seed_bytes("on the air"))},
      {"tdn2_capability_request", seed_tdn2(T::capability_request, 0x20, 0, {}, {}, caps)},
      {"tdn2_capability", seed_tdn2(T::capability, 0x40, 0, {}, {}, caps)},
      {"tdn2_signal_report", seed_tdn2(T::signal_report, 0x00, 0, {}, {}, metrics)},
      {"tdn2_station_action", seed_tdn2(T::station_action, 0x20, 0, {}, action, {})},
      {"tdn2_chat_ack", seed_tdn2(T::chat_ack, 0x44, 0, {}, {}, {})},
      {"tdn2_turn_end", seed_tdn2(T::turn_end, 0x04, 0, {}, {}, {})},
  };
  for (const auto& [name, packet] : packets) c.add(t, name, seed_cat(good, seed_ui_to("Q9ABC-7", packet)));
  tandrel::PacketBuffer wrapped;
  EXPECT_TRUE(ax::encode_aprs_user_defined(packets.front().second, wrapped));
  c.add(t, "tdn2_chat_wrapped", seed_cat(good, seed_ui_to("Q9ABC-7", seed_packet(wrapped))));
  // TDN1 whole, and in a frame whose outer check failed, which only the
  // envelope's own CRC-32 can save.
  const Bytes envelope = seed_tdn1("k1abc", "q9abc-7", "hello by tdn1");
  c.add(t, "tdn1_chat", seed_cat(good, seed_ui_to("Q9ABC-7", envelope)));
  c.add(t, "tdn1_recovered", seed_cat(seed_cat({0x04}, seed_ui_to("Q9ABC-7", envelope)), {0x12, 0x34}));
  c.add(t, "tdn1_allcall", seed_cat(good, seed_ui_to("ALLCAL", seed_tdn1("k1abc", "allcall", "cq"))));
}

void add_ax25_intake_seeds(SeedCorpus& c) {
  const std::string t = "ax25_endpoint_intake";
  // Leads of the target's steps: the endpoint's own traffic, then the peer's.
  constexpr std::uint8_t kChat = 0xC1, kFile = 0xC2, kMail = 0xC3, kAsk = 0xC4, kAction = 0xC5;
  constexpr std::uint8_t kPeerChat = 0xC6, kPeerFile = 0xC7, kPeerMail = 0xC8, kPeerAsk = 0xC9, kPeerAction = 0xCA;
  constexpr std::uint8_t kDeaf = 0xCB, kCorrupt = 0xCC, kCancel = 0xCD, kFailedCheck = 0xC0;
  {
    // Chats each way: live, verified, full format, to all, to the group,
    // routed, and long enough to be sent in fragments.
    AxInput chats;
    for (const std::uint8_t how : {0x01, 0x02, 0x05, 0x06, 0x20, 0x0A, 0x11, 0x46}) {
      chats.step(kChat, how).tick(3).step(kPeerChat, how).tick(3);
    }
    c.add(t, "chats", chats.bytes());
  }
  c.add(t, "files",
        AxInput().step(kFile, 0x03).tick(8).step(kPeerFile, 0x05).tick(8).step(kPeerFile, 0x19).tick(12).bytes());
  // A received file whose blocks are spoilt or lost on the way: parity
  // recovers them, or the receiver asks again.
  c.add(t, "file_repair",
        AxInput()
            .step(kPeerFile, 0x1C)
            .step(kCorrupt, 0)
            .op(kCorrupt)
            .step(0x40, 0x5A)
            .tick(2)
            .op(kDeaf)
            .tick()
            .op(kDeaf)
            .tick(12)
            .step(kFile, 0x17)
            .op(kDeaf)
            .tick(4)
            .op(kDeaf)
            .tick(4, 0xFE)
            .bytes());
  {
    AxInput mail;
    for (std::uint8_t how = 0; how < 8; ++how) mail.step(kMail, how).tick(2).step(kPeerMail, how).tick(2);
    mail.tick(3, 0xFE).tick(2, 0xFD);
    c.add(t, "mail", mail.bytes());
  }
  {
    AxInput asks;
    for (std::uint8_t how = 0; how < 4; ++how) asks.step(kAsk, how).tick(2).step(kPeerAsk, how).tick(2);
    c.add(t, "questions", asks.tick(2, 0xFE).bytes());
  }
  {
    AxInput actions;
    actions.step(kAsk, 0).step(kPeerAsk, 0).tick(3);
    for (std::uint8_t how = 0; how < 14; ++how) actions.step(kAction, how).tick(2).step(kPeerAction, how).tick(2);
    actions.step(kAction, 0x80).tick(2).step(kPeerAction, 0x80).tick(2).step(kAction, 0x44).tick(3);
    actions.step(kAction, 0x02).op(kCancel).tick(2, 0xFE).step(kPeerAction, 0x02).tick(2, 0xFD);
    c.add(t, "actions", actions.bytes());
  }
  c.add(t, "lossy",
        AxInput()
            .op(kDeaf)
            .step(kChat, 0x06)
            .tick(4)
            .op(kDeaf)
            .tick(4)
            .step(kChat, 0x46)
            .op(kCancel)
            .tick(2)
            .step(kPeerChat, 0x46)
            .op(kCorrupt)
            .step(0x30, 0x01)
            .tick(6, 0xFE)
            .bytes());
  // Packets as the codecs write them, heard from the peer's call, the last
  // with its check failed.
  {
    using T = ta::Tdn2PacketType;
    const Bytes hello = seed_bytes("hello there");
    const std::array<std::uint8_t, ta::kTdn2CapabilitiesBytes> caps{};
    std::array<std::uint8_t, ta::kTdn2StationActionExtensionBytes> action{};
    EXPECT_TRUE(ta::encode_tdn2_station_action_extension(ta::Tdn2StationActionExtension{}, action));
    // Relayed chats: one for a station further on, one for this station.
    const Bytes relay_origin = seed_cat({1, 5}, seed_bytes("K1ABC"));
    const Bytes onward = seed_tdn2(T::chat, 0x0B, 1, "w2xyz", {}, hello);
    const Bytes carried = seed_tdn2(T::chat, 0x0B, 1, "q9abc-7", {}, hello);
    AxInput packets;
    packets.frame(seed_ui_to("Q9ABC-7", seed_tdn2(T::chat, 0x07, 1, {}, {}, hello)))
        .tick()
        .frame(seed_ui_to("Q9ABC-7", seed_tdn2(T::group_message, 0x08, 1, "#club", {}, hello)))
        .frame(seed_ui_to("Q9ABC-7", seed_tdn2(T::capability, 0x40, 0, {}, {}, caps)))
        .frame(seed_ui_to("Q9ABC-7", seed_tdn2(T::station_action, 0x20, 0, {}, action, {})))
        .frame(seed_ui_to("Q9ABC-7", seed_tdn2(T::presence, 0x00, 0, {}, {}, seed_bytes("on the air"))))
        .frame(seed_ui_to("Q9ABC-7", seed_tdn2(T::relayed_frame, 0x00, 0, {}, relay_origin, onward)))
        .frame(seed_ui_to("Q9ABC-7", seed_tdn2(T::relayed_frame, 0x00, 0, {}, relay_origin, carried)))
        .tick()
        .frame(seed_ui_to("ALLCAL", seed_tdn1("k1abc", "allcall", "cq")))
        .op(kFailedCheck)
        .frame(seed_cat(seed_ui_to("Q9ABC-7", seed_tdn1("k1abc", "q9abc-7", "hello by tdn1")), {0x12, 0x34}))
        .tick(2);
    c.add(t, "packets", packets.bytes());
    // A file offer, its blocks and parity, the answer and the completion,
    // by the file messages' own writers.
    const Bytes body = seed_bytes(std::string(300, 'f'));
    const ta::Ax25FileManifest m = ta::test::peer_manifest(body, 128, 4, 1);
    AxInput file;
    tandrel::PacketBuffer out;
    EXPECT_TRUE(ta::encode_file_offer_packet(m, {}, out));
    file.frame(seed_ui_to("Q9ABC-7", seed_packet(out))).tick();
    for (std::uint32_t i = 0; i < m.block_count; ++i) {
      ta::FileBlockMessage b;
      b.session_id = m.session_id;
      b.transfer_id = m.transfer_id;
      b.index = i;
      b.bytes = std::span<const std::uint8_t>(body).subspan(i * 128u, std::min<std::size_t>(128, body.size() - i * 128u));
      b.parity = i == 1;  // the second block's place taken by the group's parity row
      if (b.parity) b.index = 0;
      EXPECT_TRUE(ta::encode_file_block_packet(b, {}, out));
      file.frame(seed_ui_to("Q9ABC-7", seed_packet(out)));
    }
    ta::FileAnswerMessage answer;
    answer.session_id = m.session_id;
    answer.transfer_id = m.transfer_id;
    answer.contiguous = 2;
    answer.bitmap = 1;
    EXPECT_TRUE(ta::encode_file_answer_packet(answer, {}, out));
    file.frame(seed_ui_to("Q9ABC-7", seed_packet(out)));
    ta::FileCompletionMessage done;
    done.session_id = m.session_id;
    done.transfer_id = m.transfer_id;
    done.digest_prefix = ta::file_digest_prefix(m.sha256);
    EXPECT_TRUE(ta::encode_file_completion_packet(done, {}, out));
    file.frame(seed_ui_to("Q9ABC-7", seed_packet(out))).tick(3);
    c.add(t, "file_packets", file.bytes());
  }
}

// The KISS runtime's target reads the same steps; its chunks are bytes from
// the TNC, KISS-framed or split anywhere.
void add_kiss_runtime_seeds(SeedCorpus& c) {
  const std::string t = "ax25_kiss_runtime";
  constexpr std::uint8_t kChat = 0xC0, kAction = 0xC1, kAsk = 0xC2, kFile = 0xC3, kMail = 0xC4;
  constexpr std::uint8_t kPeer = 5;  // added to a lead: the peer sends it
  constexpr std::uint8_t kState = 0xCA, kInhibit = 0xCB, kStop = 0xCC, kLoseWrite = 0xCD, kCancel = 0xCF;
  {
    AxInput chats;
    for (const std::uint8_t how : {0x01, 0x02, 0x06, 0x20, 0x0A, 0x46}) {
      chats.step(kChat, how).tick(3).step(kChat + kPeer, how).tick(3);
    }
    c.add(t, "chats", chats.bytes());
  }
  {
    // The station's own chats first, for the peer to ask to hear again.
    AxInput actions;
    actions.step(kAsk, 0).step(kAsk + kPeer, 0).tick(3).step(kChat, 0x01).step(kChat, 0x20).tick(3);
    for (std::uint8_t how = 0; how < 14; ++how) actions.step(kAction + kPeer, how).tick(3);
    actions.step(kAction + kPeer, 0x80).tick(4).step(kAction + kPeer, 0x02).tick(3, 0xFE);
    for (std::uint8_t how = 0; how < 14; ++how) actions.step(kAction, how).tick(2);
    c.add(t, "actions", actions.tick(2, 0xFE).bytes());
  }
  c.add(t, "files_mail",
        AxInput()
            .step(kFile, 0x03)
            .tick(8)
            .step(kFile + kPeer, 0x0D)
            .tick(10)
            .step(kMail, 1)
            .tick(3)
            .step(kMail + kPeer, 1)
            .tick(3)
            .step(kMail + kPeer, 0)
            .tick(3, 0xFE)
            .bytes());
  {
    // The owner's side: letters parked, nudged, stopped and their bodies'
    // transfers, files paused and abandoned, the automatic traffic held and
    // bounded, the station actions turned off and on.
    constexpr std::uint8_t kOwner = 0xD0;
    AxInput owner;
    owner.step(kFile, 0x06).step(kMail, 1).step(kMail + kPeer, 1).tick(2);
    for (std::uint8_t how = 0; how < 16; ++how) owner.step(kOwner, how).tick().step(kOwner, how | 0x10).tick();
    owner.step(kAction + kPeer, 0x01).tick(2).step(kOwner, 0x0D).step(kAction + kPeer, 0x04).tick(2, 0xFE);
    c.add(t, "owner", owner.bytes());
  }
  // The link lost mid-exchange and back, a write lost, the transmitter
  // held and an emergency stop.
  c.add(t, "link",
        AxInput()
            .step(kChat, 0x02)
            .step(kState, 0)
            .tick(2)
            .step(kState, 1)
            .step(kState, 2)
            .op(kLoseWrite)
            .step(kChat, 0x06)
            .tick(3)
            .op(kInhibit)
            .step(kChat + kPeer, 0x02)
            .tick(2)
            .op(kInhibit)
            .step(kFile, 0x05)
            .op(kStop)
            .op(kCancel)
            .tick(4)
            .bytes());
  // Frames as a TNC sends them: KISS data frames of packets the codecs
  // write, one split across two reads, a command frame for another port,
  // and escapes.
  {
    using T = ta::Tdn2PacketType;
    const Bytes hello = seed_bytes("hello \xc0 there \xdb");
    std::array<std::uint8_t, ta::kTdn2StationActionExtensionBytes> action{};
    EXPECT_TRUE(ta::encode_tdn2_station_action_extension(ta::Tdn2StationActionExtension{}, action));
    const Bytes chat = seed_kiss(seed_ui_to("Q9ABC-7", seed_tdn2(T::chat, 0x07, 1, {}, {}, hello)), 0);
    const Bytes asked = seed_kiss(seed_ui_to("Q9ABC-7", seed_tdn2(T::station_action, 0x20, 0, {}, action, {})), 0);
    const Bytes tdn1 = seed_kiss(seed_ui_to("Q9ABC-7", seed_tdn1("k1abc", "q9abc-7", "hello by tdn1")), 0);
    const Bytes other_port = seed_kiss(seed_ui_to("Q9ABC-7", seed_tdn2(T::chat, 0x07, 1, {}, {}, hello)), 3);
    const std::size_t half = chat.size() / 2;
    c.add(t, "frames",
          AxInput()
              .frame(chat)
              .tick()
              .frame(Bytes(chat.begin(), chat.begin() + static_cast<std::ptrdiff_t>(half)))
              .frame(Bytes(chat.begin() + static_cast<std::ptrdiff_t>(half), chat.end()))
              .frame(asked)
              .tick(2)
              .frame(seed_cat(tdn1, other_port))
              .frame({0xC0, 0x06, 0x01, 0xC0, 0xC0, 0xC0})
              .tick(2)
              .bytes());
  }
}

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
  // The audio target renders its payload with the modulator: every mode,
  // clean, in noise, spoilt in places, through the synchroniser and the
  // recovery of its jobs (bit 5), with the adaptive equaliser (bit 6) and
  // phase-soft recovery (bit 7).
  for (std::uint8_t mode = 0; mode < 7; ++mode) {
    const std::uint8_t fec = static_cast<std::uint8_t>(mode % 4);
    const std::uint8_t shape = static_cast<std::uint8_t>(mode | fec << 3 | (mode % 2 == 0 ? 0x20 : 0) |
                                                         (mode % 3 == 0 ? 0x40 : 0) | (mode == 4 ? 0x80 : 0));
    const std::uint8_t noise = mode < 3 ? 0 : static_cast<std::uint8_t>(0x08 * mode);
    Bytes audio{shape, noise, 0x80, static_cast<std::uint8_t>(out.size() - 1)};
    audio.insert(audio.end(), out.begin(), out.end());
    if (mode >= 5) audio = seed_cat(audio, {0x40, 0x00, static_cast<std::uint8_t>(mode == 5 ? 0x08 : 0x13)});
    c.add("hx48_receive_audio", "mode" + std::to_string(mode), audio);
  }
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
  // The channel feed's target reads any bytes as log rows: a few runs of
  // them carry it through grouping, wording and painting.
  for (std::uint32_t i = 0; i < 3; ++i) {
    c.add("channel_feed", "rows_" + std::to_string(i), seed_pattern(400, 301 + i));
  }

  c.add("ax25_endpoint_parser", "plain", seed_cat({0x06}, seed_ui_frame("hello")));
  c.add("ax25_endpoint_parser", "digipeated", seed_cat({0x06}, seed_ui_frame("{{Zhello", "WIDE1-1")));
  c.add("ax25_endpoint_parser", "bad_fcs", seed_cat({0x04}, seed_ui_frame("hello")));
  add_hx48_intake_seeds(c);
  add_endpoint_packet_seeds(c);
  add_ax25_intake_seeds(c);
  add_kiss_runtime_seeds(c);
}

// The receive fan-out's scripts (fuzz/ax1200_radio_fanout.cpp): the byte
// picking the peer's traffic, then two-byte steps (a push of 1024 samples,
// 100 ms of the station's clock, a control of the host's); the audio itself
// is the peer's own transmitter's.
// The HX48 runtime target's seeds: byte 0 the peer's traffic (bits 0..1 its
// kind: chat, station action, file, probe; the rest how), byte 1 the air
// (mode, FEC, the cards' rate, the adaptive equaliser), then two-byte steps
// (an operation and its argument, a push followed by its noise), as
// fuzz/hx48_radio_runtime.cpp reads them.
void add_hx48_runtime_seeds(SeedCorpus& c) {
  const auto seed_hex = [](std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
  };
  c.add("hx48_radio_runtime", "action_qth", seed_hex("012c"));
  c.add("hx48_radio_runtime", "breaks", seed_hex("0405403f3012f0807f1005993012f0807f1005990202012000ff0310007f0108"));
  c.add("hx48_radio_runtime", "chat", seed_hex("0406"));
  c.add("hx48_radio_runtime", "chat_verified", seed_hex("287e"));
  c.add("hx48_radio_runtime", "controls", seed_hex("0806040005010609060a0611061a05050600041106020603061306240625061606270618061b060b060f06010585"));
  c.add("hx48_radio_runtime", "file", seed_hex("0a0e"));
  c.add("hx48_radio_runtime", "heard", seed_hex("0786"));
  // A short chat at 2400 and 2200 b/s without FEC through 16 kHz cards, in
  // noise that fails the energy decoder but not the header: recovery's phase
  // decoders run.
  c.add("hx48_radio_runtime", "noisy_2200_soft", seed_hex("006588ffe00088ffe00188ffe00288ffe003"));
  c.add("hx48_radio_runtime", "noisy_2400_trellis", seed_hex("006688ffe00088ffe00188ffe002"));
  c.add("hx48_radio_runtime", "noisy_body", seed_hex("0406007f007f007f007f007f007f007f007f007f007f887fa00a887fa00b887fa00c887fa00d887fa00e887fa00f887fa010887fa011887fa012887fa013887fa014887fa015887fa016887fa017887fa018887fa019887fa01a887fa01b887fa01c887fa01d"));
  c.add("hx48_radio_runtime", "own", seed_hex("0506007f04000585007f04190505058a0426043a"));
}

void add_radio_fanout_seeds(SeedCorpus& c) {
  const Bytes push = {0x00, 0x3F};
  const Bytes run = {0x07, 0x0A};
  const auto control = [](std::uint8_t what) { return Bytes{0x07, static_cast<std::uint8_t>(0x80 | what)}; };
  const auto times = [](const Bytes& steps, int n) {
    Bytes out;
    for (int i = 0; i < n; ++i) out = seed_cat(out, steps);
    return out;
  };
  c.add("ax1200_radio_fanout", "chat", seed_cat({0x00}, times(seed_cat(push, run), 10)));
  c.add("ax1200_radio_fanout", "action", seed_cat({0x82}, times(seed_cat(push, run), 10)));
  // A noisy push, the station's own transmission and its guard, a break,
  // lost samples and a new epoch.
  Bytes noisy = {0x00 | (8 << 3) | 0x40, 0x3F};
  for (std::uint8_t i = 0; i < 16; ++i) noisy.push_back(i);
  c.add("ax1200_radio_fanout", "breaks",
        seed_cat(seed_cat(seed_cat({0x00}, times(push, 3)), noisy),
                 seed_cat({0x01, 0, 0x02, 0x00, 0x03, 0x10, 0x04, 0, 0x05, 0x08, 0x06, 0x02},
                          times(seed_cat(push, run), 6))));
  Bytes controls = {0x00};
  for (const Bytes& step : {control(8), run, control(5), push, push, control(6), control(9), push, push, push,
                            control(2), control(1), run, control(0), push, push, push, control(3), control(7),
                            control(4)}) {
    controls = seed_cat(controls, step);
  }
  c.add("ax1200_radio_fanout", "controls", seed_cat(controls, times(seed_cat(push, run), 3)));
}

SeedCorpus build_seed_corpus() {
  SeedCorpus c;
  add_radio_fanout_seeds(c);
  add_hx48_runtime_seeds(c);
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
        // The desktop readers' seeds (stored_readers, stored_settings,
        // stored_files, stored_rows) are made, and kept current, by a desktop
        // test (tests/desktop/stores/stored_readers_seeds_test.cpp).
        if (target.rfind("stored_", 0) == 0) continue;
        const std::string name = entry.path().filename().string();
        const auto it = corpus.all().find(target);
        const auto* seed = it == corpus.all().end() ? nullptr : [&]() -> const Bytes* {
          for (const auto& [seed_name, bytes] : it->second) {
            if (seed_name == name) return &bytes;
          }
          return nullptr;
        }();
        EXPECT_NE(seed, nullptr) << entry.path();
        if (seed == nullptr) continue;
        // And it still holds what the table builds today.
        std::ifstream file(entry.path(), std::ios::binary);
        const Bytes checked_in{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        EXPECT_TRUE(checked_in == *seed) << entry.path() << " is stale: write the seeds again";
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
