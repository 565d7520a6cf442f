#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/fsq/fsq_engine.h"
#include "core/fsq/zvk_mail_adapter.h"
#include "core/services/zvk_mail_gates.h"
#include "tests/support/fsq_air.h"
#include "tests/support/temp_dir.h"

namespace {

using keldrin::test::fsq_station;
using keldrin::test::TempDir;
using tandrel::FsqEngine;
using tandrel::FsqEngineOptions;
using tandrel::FsqMode;
using tandrel::SlotMessage;
using namespace std::chrono_literals;
namespace tr = tandrel::transport;
using TimePoint = std::chrono::steady_clock::time_point;

// A carrier, w2xyz, holding one of its own letters for each addressee.
FsqEngineOptions carrier(const TempDir& dir, bool steering, std::uint64_t max_held = 8) {
  FsqEngineOptions o = fsq_station("w2xyz", dir, FsqMode::fsq3);
  o.answer_steering = steering;
  o.mail_answer_gate.max_held = max_held;
  return o;
}

void park_for(FsqEngine& e, const std::vector<std::string>& addressees) {
  std::uint32_t n = 0;
  for (const std::string& to : addressees) {
    tr::ZvkMailCustodyRecord letter;
    letter.message_id = tr::make_zvk_mail_message_id("w2xyz", 29000000, ++n);
    letter.origin = "w2xyz";
    letter.final_recipient = to;
    letter.body = "letter for " + to;
    letter.sent_at_min = 29000000;
    letter.expires_at = std::chrono::system_clock::now() + 24h;
    ASSERT_TRUE(e.park_mail(letter));
  }
}

void hear_query(FsqEngine& e, const std::string& from, const std::string& to, TimePoint now) {
  const auto envelope = tr::fsq_legacy::encode_zvk_mail_fsq(tr::ZvkMailQuery{}, 2048);
  ASSERT_TRUE(envelope);
  tr::InboundMessage m;
  m.source = from;
  m.destination = to;
  m.payload.assign(envelope->begin(), envelope->end());
  m.flags.addressed = true;
  e.test_ingest_mail_envelope(m, *envelope, from, now);
}

// The list answers (enumerates) the session carries for the station.
std::vector<SlotMessage> answers_to(const FsqEngine& e, const std::string& station) {
  std::vector<SlotMessage> out;
  for (const SlotMessage& m : e.session().snapshot().messages) {
    if (m.message.incoming || m.message.dest.value_or("") != station) continue;
    const auto decoded = tr::fsq_legacy::decode_zvk_mail_fsq(m.message.body);
    if (decoded && std::holds_alternative<tr::ZvkMailEnumerate>(*decoded)) out.push_back(m);
  }
  return out;
}

// When the engine's gate lets the answer to `asker` go, as a fresh gate with
// the engine's settings works it out.
TimePoint release_for(const FsqEngineOptions& o, const std::string& asker, TimePoint now) {
  tr::UndirectedMailAnswerGate gate;
  gate.answer_jitter_ms = o.mail_answer_gate.answer_delay_ms;
  gate.answer_spacing_s = o.mail_answer_gate.spacing_s;
  gate.max_waiting = o.mail_answer_gate.max_held;
  gate.stale_after_s = o.mail_answer_gate.valid_s;
  return *gate.admit(o.callsign, asker, 0, now);
}

// An answer to an undirected query waits for the gate's delay, goes then,
// and a second query from the same asker inside the spacing gets none.
TEST(FsqEngineMail, UndirectedQueryAnswerIsHeldThenSpaced) {
  TempDir dir("fsq-engine-mail");
  const FsqEngineOptions o = carrier(dir, false);
  FsqEngine e(o);
  park_for(e, {"n3lis"});
  const TimePoint t0 = std::chrono::steady_clock::now();
  const TimePoint release = release_for(o, "n3lis", t0);
  ASSERT_GT(release, t0);
  ASSERT_LE(release, t0 + 30s);

  hear_query(e, "n3lis", "allcall", t0);
  EXPECT_TRUE(answers_to(e, "n3lis").empty());
  e.tick(release - 1ms);
  EXPECT_TRUE(answers_to(e, "n3lis").empty());
  e.tick(release);
  EXPECT_EQ(answers_to(e, "n3lis").size(), 1u);

  // 40 s on the same envelope is taken in anew, but the asker was answered
  // less than 60 s ago.
  hear_query(e, "n3lis", "allcall", t0 + 40s);
  for (auto t = t0 + 40s; t <= t0 + 75s; t += 1s) e.tick(t);
  EXPECT_EQ(answers_to(e, "n3lis").size(), 1u);
}

// A held answer whose release went by more than the validity ago is not
// sent late; with the held queue full a further asker gets no answer; a
// directed query is answered at once.
TEST(FsqEngineMail, HeldAnswersExpireAndAreBounded) {
  TempDir dir("fsq-engine-mail");
  {
    const FsqEngineOptions o = carrier(dir, false);
    FsqEngine e(o);
    park_for(e, {"n3lis"});
    const TimePoint t0 = std::chrono::steady_clock::now();
    const TimePoint release = release_for(o, "n3lis", t0);
    hear_query(e, "n3lis", "allcall", t0);
    e.tick(release + 30s + 1ms);
    EXPECT_TRUE(answers_to(e, "n3lis").empty());
  }
  {
    const FsqEngineOptions o = carrier(dir, false, 1);
    FsqEngine e(o);
    park_for(e, {"n3lis", "k4qrs", "n5dir"});
    const TimePoint t0 = std::chrono::steady_clock::now();
    hear_query(e, "n3lis", "allcall", t0);
    hear_query(e, "k4qrs", "", t0);
    hear_query(e, "n5dir", "w2xyz", t0);
    EXPECT_EQ(answers_to(e, "n5dir").size(), 1u);
    for (auto t = t0; t <= t0 + 31s; t += 1s) e.tick(t);
    EXPECT_EQ(answers_to(e, "n3lis").size(), 1u);
    EXPECT_TRUE(answers_to(e, "k4qrs").empty());
  }
}

// An FSQ-16 station asks an FSQ-30 carrier, which hears it on its FSQ-16
// head; whether the asker could read the carrier's answer.
bool asker_of_another_mode_reads_the_answer(bool steering) {
  TempDir dir("fsq-engine-mail");
  FsqEngineOptions c = carrier(dir, steering);
  apply_fsq_mode(c, FsqMode::fsq30);
  c.head_plan = tandrel::HeadPlanOptions{true, false, true, 4};  // FSQ-6W, FSQ-12 and FSQ-16 heads too
  c.device_sample_rate = 16000;
  FsqEngine w(c);
  park_for(w, {"n3lis"});
  FsqEngineOptions q = fsq_station("n3lis", dir, FsqMode::fsq16);
  q.device_sample_rate = 16000;
  FsqEngine n(q);
  keldrin::test::FsqAir air(15.0, 16000);
  air.add(w);
  air.add(n);
  air.run_for(500ms);
  EXPECT_TRUE(n.send_mail_query("w2xyz"));
  bool answered = false;
  auto poll = [&] {
    tr::ZvkMailEvent e;
    while (n.poll_zvk_mail_event(e)) answered = answered || e.type == tr::ZvkMailEventType::query_answered;
    return answered;
  };
  // The query goes out, then the carrier's answer.
  EXPECT_TRUE(air.run_until([&] { return n.transmitting(); }, 30s));
  EXPECT_TRUE(air.run_until([&] { return !n.transmitting(); }, 60s));
  EXPECT_TRUE(air.run_until([&] { return w.transmitting(); }, 30s));
  EXPECT_TRUE(air.run_until([&] { return !w.transmitting(); }, 30s));
  air.run_until(poll, 2s);
  return answered;
}

// Steered, the answer goes out on the head that heard the asker.
TEST(FsqEngineMail, SteeredAnswerReachesAStationOfAnotherMode) {
  EXPECT_TRUE(asker_of_another_mode_reads_the_answer(true));
}

// Unsteered, it goes out in the carrier's own mode, which the asker cannot read.
TEST(FsqEngineMail, UnsteeredAnswerGoesOutInTheOwnMode) {
  EXPECT_FALSE(asker_of_another_mode_reads_the_answer(false));
}

}  // namespace
