#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "core/fsq/fsq_engine.h"
#include "tests/support/fsq_air.h"
#include "tests/support/temp_dir.h"

namespace {

using keldrin::test::FsqAir;
using keldrin::test::TempDir;
using tandrel::FsqEngine;
using tandrel::FsqEngineOptions;
using tandrel::FsqMode;
using tandrel::SendRequest;
using namespace std::chrono_literals;

FsqEngineOptions station(const std::string& call, const TempDir& dir, FsqMode mode) {
  FsqEngineOptions o;
  o.callsign = call;
  o.store_root = dir / call;
  tandrel::apply_fsq_mode(o, mode);
  o.head_plan = tandrel::HeadPlanOptions{false, false, false, 0};
  o.holdoff_min_ms = 50;
  o.holdoff_max_ms = 150;
  return o;
}

bool has_incoming(const FsqEngine& e, const std::string& from, const std::string& body) {
  const auto snap = e.snapshot();
  return std::any_of(snap.messages.begin(), snap.messages.end(), [&](const tandrel::SlotMessage& m) {
    return m.message.incoming && m.message.source.value_or("") == from && m.message.body == body;
  });
}

SendRequest chat(const std::string& to, const std::string& text) {
  SendRequest r;
  r.destination = to;
  r.text = text;
  return r;
}

TEST(FsqEngineAir, DirectedChatArrivesAndIsAnswered) {
  TempDir dir("fsq-engine-air");
  FsqEngine a(station("k1abc", dir, FsqMode::fsq42));
  FsqEngine b(station("w2xyz", dir, FsqMode::fsq42));
  FsqAir air(10.0);
  air.add(a);
  air.add(b);
  air.run_for(2s);
  ASSERT_FALSE(a.send(chat("w2xyz", "hello there")).empty());
  ASSERT_TRUE(air.run_until([&] { return has_incoming(b, "k1abc", "hello there"); }, 60s));
  ASSERT_TRUE(air.run_until([&] { return !a.transmitting(); }, 10s));
  ASSERT_FALSE(b.send(chat("k1abc", "good copy")).empty());
  EXPECT_TRUE(air.run_until([&] { return has_incoming(a, "w2xyz", "good copy"); }, 60s));
  std::printf("measured SNR %.1f dB\n", air.measured_snr_db());
}

}  // namespace
