/*
 * Runs FSQ engines against one another over a shared test channel and checks what comes out at the
 * far end: chats, monitored text, files, receipts and stored mail. In the tests on the air, a
 * request goes into one engine, run_until advances the channel until a condition holds or its time
 * limit passes, and the outcome is read from snapshots or drained from event queues. Polling an
 * event consumes it, so conditions that poll keep what they saw in local variables. The block size
 * checks and the hourly expiry use no channel: the former only submit files, the latter calls tick
 * with chosen times.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "core/fsq/fsq_engine.h"
#include "tests/support/fsq_air.h"
#include "tests/support/temp_dir.h"

namespace {

using keldrin::test::FsqAir;
using keldrin::test::FsqPair;
using keldrin::test::fsq_chat;
using keldrin::test::fsq_has_incoming;
using keldrin::test::fsq_station;
using keldrin::test::TempDir;
using tandrel::FsqEngine;
using tandrel::FsqEngineOptions;
using tandrel::FsqMode;
using tandrel::SendRequest;
using namespace std::chrono_literals;

// The basic round trip that the longer tests build on: a chat each way between two stations, with
// the channel's own signal-to-noise measurement checked afterwards.
TEST(FsqEngineAir, DirectedChatArrivesAndIsAnswered) {
  FsqPair pair(10.0);
  FsqEngine& a = pair.a;
  FsqEngine& b = pair.b;
  FsqAir& air = pair.air;
  ASSERT_FALSE(a.send(fsq_chat("w2xyz", "hello there")).empty());
  ASSERT_TRUE(air.run_until([&] { return fsq_has_incoming(b, "k1abc", "hello there"); }, 60s));
  // The text can be decoded before the sender's transmission has ended. Waiting for the sender to
  // go quiet keeps the answer from starting on top of it.
  ASSERT_TRUE(air.run_until([&] { return !a.transmitting(); }, 10s));
  ASSERT_FALSE(b.send(fsq_chat("k1abc", "good copy")).empty());
  EXPECT_TRUE(air.run_until([&] { return fsq_has_incoming(a, "w2xyz", "good copy"); }, 60s));
  // With 10.0 dB requested, a measured value from 8.5 to 11.5 dB passes.
  EXPECT_NEAR(air.measured_snr_db(), 10.0, 1.5);
}

// Two stations on a muted channel (digital silence, no noise at all): after
// ten seconds each stops analysing the silence, and neither misses the chat
// that breaks it nor the answer.
TEST(FsqEngineAir, StationsRestingOnSilenceHearTheChatThatBreaksIt) {
  // An infinite signal-to-noise ratio stands for a channel without noise.
  FsqPair pair(std::numeric_limits<double>::infinity());
  FsqEngine& a = pair.a;
  FsqEngine& b = pair.b;
  FsqAir& air = pair.air;
  air.run_for(9s);
  // Nine seconds is one short of the threshold, so the counter must still be exactly zero.
  EXPECT_EQ(b.rx_samples_at_rest(), 0u) << "ten seconds are heard first";
  // Brings the silence to 15 seconds, five past the threshold, so both counters must have started
  // to move.
  air.run_for(6s);
  ASSERT_GT(a.rx_samples_at_rest(), 0u);
  ASSERT_GT(b.rx_samples_at_rest(), 0u);
  ASSERT_FALSE(a.send(fsq_chat("w2xyz", "out of the quiet")).empty());
  ASSERT_TRUE(air.run_until([&] { return fsq_has_incoming(b, "k1abc", "out of the quiet"); }, 60s));
  ASSERT_TRUE(air.run_until([&] { return !a.transmitting(); }, 10s));
  // After its own transmission the sender rests again.
  const std::uint64_t a_rested = a.rx_samples_at_rest();
  // The counter keeps its earlier total, so the check compares it with the value saved just
  // before. Fifteen seconds again leaves room for the ten that are heard first.
  air.run_for(15s);
  EXPECT_GT(a.rx_samples_at_rest(), a_rested);
  ASSERT_FALSE(b.send(fsq_chat("k1abc", "heard you")).empty());
  EXPECT_TRUE(air.run_until([&] { return fsq_has_incoming(a, "w2xyz", "heard you"); }, 60s));
}

// A listener beside two stations hears their exchange: both show in its
// heard list and its monitor carries their text.
TEST(FsqEngineAir, ThirdStationMonitorsBothSides) {
  // Declared before the engines because locals are destroyed in reverse order: the directory has
  // to outlive the stations that were set up in it.
  TempDir dir("fsq-engine-air");
  FsqEngine a(fsq_station("k1abc", dir, FsqMode::fsq42));
  FsqEngine b(fsq_station("w2xyz", dir, FsqMode::fsq42));
  FsqEngine c(fsq_station("n3lis", dir, FsqMode::fsq42));
  FsqAir air(10.0);
  air.add(a);
  air.add(b);
  air.add(c);
  air.run_for(1s);
  ASSERT_FALSE(a.send(fsq_chat("w2xyz", "meet on the hour")).empty());
  ASSERT_TRUE(air.run_until([&] { return fsq_has_incoming(b, "k1abc", "meet on the hour"); }, 60s));
  ASSERT_TRUE(air.run_until([&] { return !a.transmitting(); }, 10s));
  ASSERT_FALSE(b.send(fsq_chat("k1abc", "will do")).empty());
  ASSERT_TRUE(air.run_until([&] { return fsq_has_incoming(a, "w2xyz", "will do"); }, 60s));
  // The last wait ended as soon as k1abc had the answer. The extra seconds let the listener finish
  // with the same frame before its lists are read.
  air.run_for(3s);

  // One snapshot serves both lookups, so they judge the same moment.
  const auto heard = c.snapshot().heard;
  auto heard_of = [&](const std::string& call) {
    return std::any_of(heard.begin(), heard.end(), [&](const tandrel::HeardStation& h) { return h.call == call; });
  };
  EXPECT_TRUE(heard_of("k1abc"));
  EXPECT_TRUE(heard_of("w2xyz"));
  const std::string monitor = c.monitor_text(0);
  EXPECT_NE(monitor.find("meet on the hour"), std::string::npos) << monitor;
  EXPECT_NE(monitor.find("will do"), std::string::npos) << monitor;
  // The listener logged both frames; neither is addressed to it.
  std::vector<std::string> logged;
  // Polling empties the log into "sender>destination" strings. Later checks search for the two
  // expected entries, so additional packets or another order would not fail the test.
  FsqEngine::ChannelPacket p;
  while (c.poll_channel_packet(p)) logged.push_back(p.observation.sender + ">" + p.observation.destination);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "k1abc>w2xyz"), logged.end());
  EXPECT_NE(std::find(logged.begin(), logged.end(), "w2xyz>k1abc"), logged.end());
  EXPECT_TRUE(c.link_quality("k1abc").has_value());
  // The text is in the monitor, yet it must not count as an incoming chat, since it was addressed
  // to w2xyz.
  EXPECT_FALSE(fsq_has_incoming(c, "k1abc", "meet on the hour"));
}


// A file source backed by a string, so that a transfer can be offered without a file on disk. It
// owns its bytes, and the tests hand it over by shared pointer.
class MemorySource : public tandrel::transport::IZvkFileSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    // A read is all or nothing: with 160 bytes held, 20 bytes from offset 150 would end at 170, so
    // it returns false and leaves the output untouched.
    if (offset + out.size() > bytes_.size()) return false;
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return true;
  }

 private:
  std::string bytes_;
};

// The block size follows the mode's symbol rate; the checks refuse before
// the manager sees anything.
TEST(FsqEngineFiles, BlockSizeByModeAndRefusals) {
  TempDir dir("fsq-engine-files");
  struct Case {
    FsqMode mode;
    std::uint32_t block;
  };
  // Expected bytes per block, from 32 for the two slowest modes up to 512. The sizes are observed
  // only through the number of blocks a file is cut into.
  const Case cases[] = {{FsqMode::fsq2, 32},   {FsqMode::fsq4_5, 32}, {FsqMode::fsq6, 60},  {FsqMode::fsq6w, 60},
                        {FsqMode::fsq12, 160}, {FsqMode::fsq16, 227}, {FsqMode::fsq20, 294}, {FsqMode::fsq30, 462},
                        {FsqMode::fsq42, 512}};
  const std::string content(5000, 'x');
  for (const Case& c : cases) {
    // A new engine for each mode keeps the transfer list at one entry, which the size check and
    // the use of index 0 rely on.
    FsqEngine e(fsq_station("k1abc", dir, c.mode));
    std::string error;
    // The empty file name is deliberate: the transfer must then show the fallback name checked at
    // the end of the loop.
    const auto id = e.send_zvk_file("w2xyz", std::make_shared<MemorySource>(content), "", "", &error);
    ASSERT_NE(id, 0u) << error;
    const auto transfers = e.zvk_file_transfers();
    ASSERT_EQ(transfers.size(), 1u);
    // Division rounded up, so a partly filled last block counts. For 5000 bytes, blocks of 512
    // give 5511 / 512 = 10, and blocks of 32 give 5031 / 32 = 157.
    EXPECT_EQ(transfers[0].block_count, (5000 + c.block - 1) / c.block) << static_cast<int>(c.mode);
    EXPECT_EQ(transfers[0].file_name, "tandrel-file.bin");
  }
  FsqEngine e(fsq_station("k1abc", dir));
  std::string error;
  // An id of 0 means refused, with the reason in the error string. Each of the three calls has one
  // thing wrong, so each message can be tied to its cause.
  EXPECT_EQ(e.send_zvk_file("not a call", std::make_shared<MemorySource>("x"), "a", "", &error), 0u);
  EXPECT_EQ(error, "the destination is not an FSQ wire station address");
  EXPECT_EQ(e.send_zvk_file("w2xyz", nullptr, "a", "", &error), 0u);
  EXPECT_EQ(error, "no file source");
  EXPECT_EQ(e.send_zvk_file("w2xyz", std::make_shared<MemorySource>(""), "a", "", &error), 0u);
  EXPECT_EQ(error, "the file is empty");
  // Refused calls must leave no transfer entry behind.
  EXPECT_TRUE(e.zvk_file_transfers().empty());
}

// With the store writer the receiver's disk work never runs on the thread
// that drives the engine; either way the file arrives whole.
TEST(FsqEngineAir, FileArrivesIntactOverTheZvkFileService) {
  // Both settings run the same transfer; only the thread expected to do the store steps differs.
  for (const bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "store writer thread" : "store work in the turn");
    TempDir dir("fsq-engine-files");
    FsqEngine a(fsq_station("k1abc", dir));
    FsqEngineOptions bo = fsq_station("w2xyz", dir);
    const std::thread::id driver = std::this_thread::get_id();
    // The counters are atomic because the observer may run on the writer's thread, and shared
    // because the lambda is copied into the options. Capturing the pointers by value keeps them
    // valid for every copy.
    auto steps = std::make_shared<std::atomic<int>>(0);
    auto on_driver = std::make_shared<std::atomic<int>>(0);
    bo.file_store_writer = writer;
    bo.receive_store_observer = [driver, steps, on_driver](const tandrel::transport::ax25::Ax25FsStep&) {
      ++*steps;
      if (std::this_thread::get_id() == driver) ++*on_driver;
      return true;
    };
    FsqEngine b(bo);
    FsqAir air(12.0);
    air.add(a);
    air.add(b);
    air.run_for(1s);
    std::string content;
    // Yields 11, 48, 85 and so on. Since 251 is prime and there are only 160 bytes, no value
    // occurs twice, so a lost, repeated or misplaced byte changes the comparison.
    for (int i = 0; i < 160; ++i) content.push_back(static_cast<char>((i * 37 + 11) % 251));
    std::string error;
    const std::uint64_t id = a.send_zvk_file("w2xyz", std::make_shared<MemorySource>(content), "field-notes.bin",
                                             "application/octet-stream", &error);
    ASSERT_NE(id, 0u) << error;

    tandrel::transport::ZvkFileTransferEvent received;
    bool incoming_done = false;
    bool outgoing_done = false;
    // Each check drains both queues and the flags stay set between checks, because the two
    // completions may arrive in either order and in different checks. The sender's event must also
    // carry the id returned at submission.
    ASSERT_TRUE(air.run_until(
        [&] {
          tandrel::transport::ZvkFileTransferEvent e;
          while (b.poll_zvk_file_event(e)) {
            if (e.type == tandrel::transport::ZvkFileTransferEventType::incoming_completed) {
              received = e;
              incoming_done = true;
            }
          }
          while (a.poll_zvk_file_event(e)) {
            if (e.type == tandrel::transport::ZvkFileTransferEventType::outgoing_completed && e.transfer_id == id) {
              outgoing_done = true;
            }
          }
          return incoming_done && outgoing_done;
        },
        600s));
    EXPECT_EQ(received.station, "k1abc");
    EXPECT_EQ(received.completed.name, "field-notes.bin");
    ASSERT_FALSE(received.completed.path.empty());
    EXPECT_EQ(keldrin::test::read_file(received.completed.path), content);
    // Looked up in capitals although the station was created in lower case: the letter case of the
    // call must not matter.
    EXPECT_EQ(b.zvk_file_rx_mode("K1ABC"), FsqMode::fsq42);
    // File envelopes are service traffic, not chat.
    for (const auto& m : b.snapshot().messages) EXPECT_EQ(m.message.body.find("zvkf1:"), std::string::npos);
    // Without this, the zero expected for the writer case would also pass if the observer had
    // never been called.
    EXPECT_GT(steps->load(), 0);
    if (writer) {
      EXPECT_EQ(on_driver->load(), 0);
    } else {
      // Without the writer, every observed step must have run on the driving thread, so both
      // counts agree.
      EXPECT_EQ(on_driver->load(), steps->load());
    }
  }
}

// A station that has listened for a long while with no file under way: its
// file manager has had nothing to do turn after turn, and still acts on what
// it is given and on what falls due by the clock.
TEST(FsqEngineAir, AFileManagerLongIdleActsOnWorkGivenAndOnWhatFallsDue) {
  namespace fs = std::filesystem;
  using tandrel::transport::ZvkFileTransferEventType;
  std::string content;
  for (int i = 0; i < 160; ++i) content.push_back(static_cast<char>((i * 37 + 11) % 251));
  {
    // A file submitted: offered on the air at once, and offered again while
    // nobody answers.
    TempDir dir("fsq-engine-files");
    FsqEngine a(fsq_station("k1abc", dir));
    FsqAir air(12.0);
    air.add(a);
    air.run_for(60s);
    // Also the baseline for the next check: since nothing was sent before, any sample sent later
    // comes from the submitted file.
    ASSERT_EQ(air.station(0).samples_sent, 0u) << "nothing to send while listening";
    ASSERT_NE(a.send_zvk_file("w2xyz", std::make_shared<MemorySource>(content), "f.bin", "", nullptr), 0u);
    EXPECT_TRUE(air.run_until([&] { return air.station(0).samples_sent > 0; }, 5s))
        << "submitted after a quiet stretch";
    EXPECT_TRUE(air.run_until(
        [&] {
          // Only one station is on this channel, so no answer can come and a second attempt can
          // only be the retry.
          const auto transfers = a.zvk_file_transfers();
          return transfers.size() == 1 && transfers[0].offer_attempt >= 2;
        },
        120s))
        << "the offer's retry falls due";
  }
  {
    // An offer heard: the receiver, idle till then, answers it and takes the
    // file whole.
    FsqPair pair(12.0);
    pair.air.run_for(60s);
    const std::uint64_t id =
        pair.a.send_zvk_file("w2xyz", std::make_shared<MemorySource>(content), "notes.bin", "", nullptr);
    ASSERT_NE(id, 0u);
    // Doubles as the completion flag: the content is never empty, so a non-empty string means that
    // the file was received and read.
    std::string received;
    bool sender_done = false;
    ASSERT_TRUE(pair.air.run_until(
        [&] {
          tandrel::transport::ZvkFileTransferEvent e;
          while (pair.b.poll_zvk_file_event(e)) {
            if (e.type == ZvkFileTransferEventType::incoming_completed)
              received = keldrin::test::read_file(e.completed.path);
          }
          while (pair.a.poll_zvk_file_event(e)) {
            // The earlier result is kept with the or, since a later event of another kind would
            // otherwise reset it after the completion had been consumed.
            sender_done = sender_done ||
                          (e.type == ZvkFileTransferEventType::outgoing_completed && e.transfer_id == id);
          }
          return !received.empty() && sender_done;
        },
        600s));
    EXPECT_EQ(received, content);
  }
  {
    // The expiry of stale partials, an hour after the first turn's, with
    // nothing else ever to do.
    TempDir dir("fsq-engine-files");
    FsqEngine a(fsq_station("k1abc", dir));
    // Later ticks are offsets from this instant, so two hours pass without any waiting.
    const auto t = std::chrono::steady_clock::now();
    // The first turn starts the hourly count. The partial is written only afterwards, so that this
    // turn's expiry cannot remove it.
    a.tick(t);
    const fs::path stale = keldrin::test::write_stale_partial(dir / "k1abc", "stale", 120min);
    // Ticks at minutes 1 to 59 must leave the file alone; the one at minute 60 removes it.
    for (int minute = 1; minute < 60; ++minute) a.tick(t + std::chrono::minutes(minute));
    EXPECT_TRUE(fs::exists(stale)) << "not yet an hour since the last expiry";
    a.tick(t + 60min);
    EXPECT_FALSE(fs::exists(stale)) << "the hour's expiry";
    const fs::path next = keldrin::test::write_stale_partial(dir / "k1abc", "next", 120min);
    // Repeats the cycle with minutes 61 to 119 and then 120, showing that the expiry recurs and is
    // not a single event.
    for (int minute = 61; minute < 120; ++minute) a.tick(t + std::chrono::minutes(minute));
    EXPECT_TRUE(fs::exists(next));
    a.tick(t + 120min);
    EXPECT_FALSE(fs::exists(next)) << "the next hour's";
  }
}

// Follows a receipt that is accepted at once but held until the peer's capability token has been
// heard, then goes out without a second call.
TEST(FsqEngineAir, ReceiptWaitsForTheTokenThenComesBack) {
  FsqPair pair(12.0);
  FsqEngine& a = pair.a;
  FsqEngine& b = pair.b;
  FsqAir& air = pair.air;
  tandrel::transport::ZvkReceipt receipt;
  receipt.kind = 0;
  receipt.addressee = "w2xyz";
  receipt.message_id = "k1abc-29000000-0";
  receipt.digest = 0x1234;
  receipt.receipted_at_min = 29000001;
  // Established first, so that the refusals below must come from the destination and not from the
  // receipt.
  ASSERT_TRUE(tandrel::transport::zvk_receipt_valid(receipt));
  // The station's own call, even padded and in capitals, is refused, and so is the group address
  // allcall: a receipt goes to one other station.
  EXPECT_FALSE(b.send_receipt(" W2XYZ ", receipt, {}));
  EXPECT_FALSE(b.send_receipt("allcall", receipt, {}));
  // No token of k1abc yet: the receipt waits.
  ASSERT_TRUE(b.send_receipt("k1abc", receipt, {}));
  air.run_for(5s);
  FsqEngine::ReceiptObservation seen;
  EXPECT_FALSE(a.poll_receipt_observation(seen));

  // Asking for k1abc's software brings its capability token.
  SendRequest ask;
  ask.destination = "k1abc";
  ask.command = tandrel::DirectedCommand::Software;
  ASSERT_FALSE(b.send(ask).empty());
  // The limit has to cover three transmissions: the question, the answer with the token, and the
  // receipt that was waiting for it.
  ASSERT_TRUE(air.run_until([&] { return a.poll_receipt_observation(seen); }, 120s));
  EXPECT_EQ(seen.station, "w2xyz");
  EXPECT_EQ(seen.receipt, receipt);
  EXPECT_EQ(b.session().coordinator().peer_receipts("k1abc"), 1);
}

// A writer deposits a letter with a carrier; the carrier holds it until the
// addressee is heard, announces it, delivers it on the fetch and tells the
// writer. The hub's part (taking the deposit, confirming the letter) is
// played by the test.
TEST(FsqEngineAir, CustodyLetterIsDepositedAndDelivered) {
  TempDir dir("fsq-engine-air");
  auto custody_station = [&](const std::string& call) {
    FsqEngineOptions o = fsq_station(call, dir);
    o.custody.schedule_jitter_ms = 2000;
    return o;
  };
  FsqEngine writer(custody_station("k1abc"));
  FsqEngine carrier(custody_station("w2xyz"));
  FsqEngine addressee(custody_station("n3lis"));
  FsqAir air(12.0);
  air.add(writer);
  air.add(carrier);
  air.add(addressee);
  air.run_for(1s);

  using tandrel::transport::ZvkMailEventType;
  std::vector<std::string> log;
  std::string delivered_body;
  // Polls the three stations, logs each event and gives the answers the engines ask for. It is
  // called inside the run_until conditions so that deposits and letters are answered while the
  // channel is still running.
  auto hub = [&] {
    tandrel::transport::ZvkMailEvent e;
    for (auto* engine : {&writer, &carrier, &addressee}) {
      while (engine->poll_zvk_mail_event(e)) {
        // Lines read "callsign type id", with the type as a number. The expected lines further
        // down are built the same way and compared whole.
        log.push_back(engine->options().callsign + " " + std::to_string(static_cast<int>(e.type)) + " " + e.message_id);
        if (e.type == ZvkMailEventType::deposit_offered) engine->respond_mail_deposit(e.message_id, true, 0);
        if (e.type == ZvkMailEventType::letter_received) {
          delivered_body = e.body;
          engine->confirm_mail_delivery(e.message_id, true);
        }
      }
    }
  };
  // Gathers the state of all three stations for a failure message. It is streamed into the
  // assertions, so it is built only when one fails.
  auto dump = [&] {
        std::string out;
        for (const auto& l : log) out += "[" + l + "] ";
        // Index 2 is the addressee, the third station added to the channel.
        for (const auto& a : air.station(2).actions) out += "\nACT " + std::to_string((int)a.action.type) + " " + a.action.frame.destination + " " + a.action.text.substr(0, 40);
        for (auto* engine : {&writer, &carrier, &addressee}) {
          out += "\n" + engine->options().callsign + " queued " + std::to_string(engine->session().snapshot().queued) + " pending " + std::to_string(engine->session().table_sizes().pending) + " tx " + std::to_string(engine->transmitting()) + " refusals " + std::to_string(engine->session().snapshot().dispatch_refusals) + " exp " + std::to_string(engine->session().snapshot().automatic_expired) + " qfull " + std::to_string(engine->session().snapshot().queue_full_refusals)+ " drops " + std::to_string(engine->session().snapshot().table_drops);
          for (const auto& m : engine->session().snapshot().messages)
            out += "\n" + engine->options().callsign + " " + std::to_string((int)m.message.delivery) + " " + m.message.source.value_or("") + ">" + m.message.dest.value_or("") + " " + m.message.body;
        }
        return out;
      };
  auto logged = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); };

  const std::string id = tandrel::transport::make_zvk_mail_message_id("k1abc", 29000000, 1);
  tandrel::transport::ZvkMailCustodyRecord letter;
  letter.message_id = id;
  letter.origin = "k1abc";
  letter.final_recipient = "n3lis";
  letter.body = "Net moves to 0900 on Sunday.";
  letter.sent_at_min = 29000000;
  // Thirty days ahead of the real clock, so the letter cannot expire during the test.
  letter.expires_at = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
  EXPECT_FALSE(writer.deposit_mail(letter, "not a call!"));
  ASSERT_TRUE(writer.deposit_mail(letter, "w2xyz"));
  ASSERT_TRUE(writer.nudge_mail(id));
  const std::string transferred =
      "k1abc " + std::to_string(static_cast<int>(ZvkMailEventType::transferred)) + " " + id;
  ASSERT_TRUE(air.run_until(
      [&] {
        hub();
        return logged(transferred);
      },
      300s)) << dump();
  // The carrier must hold the letter at this point, before the addressee has transmitted;
  // otherwise the empty holdings at the end would prove nothing.
  EXPECT_EQ(carrier.mail_holdings().size(), 1u);

  // The addressee comes on the air; the carrier hears it and delivers.
  ASSERT_FALSE(addressee.send(fsq_chat("allcall", "n3lis listening")).empty());
  const std::string notice =
      "k1abc " + std::to_string(static_cast<int>(ZvkMailEventType::delivered_notice)) + " " + id;
  // The writer's notice closes the chain, so the body and the carrier's holdings are checked only
  // after it has arrived.
  ASSERT_TRUE(air.run_until(
      [&] {
        hub();
        return logged(notice);
      },
      120s)) << dump();
  EXPECT_EQ(delivered_body, letter.body);
  EXPECT_TRUE(carrier.mail_holdings().empty());
  // Mail envelopes never show as chat.
  for (auto* engine : {&writer, &carrier, &addressee}) {
    for (const auto& m : engine->snapshot().messages) EXPECT_EQ(m.message.body.find("zvkm1:"), std::string::npos);
  }
}

}  // namespace
