/*
 * Checks how relay settings are stored, carried over from older keys and turned into the reasons
 * and sentences of the relay status. The settings tests fill a scratch INI file, run
 * migrateRelaySettings or saveRelaySettings on it and read the outcome through loadRelaySettings
 * or as raw key text. Much of this turns on relay/legacy_mirror, which records the older keys as
 * last written: an older key that differs from it was changed by someone else and wins. The status
 * tests touch no file; they hand a RelayStatusInput to relay_effective_status and to the text
 * functions.
 */
#include "desktop/profile/relay_settings.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <map>

#include "tests/desktop/profile/profile_test_support.h"

namespace {

using keldrin::test::ScratchRoot;
using namespace tandrel::desktop;
using tandrel::ReceiveSource;

using Keys = std::map<QString, QVariant>;

// Member order matters: the path of `settings` is built from `s`, so `s` must come first.
// Destruction runs the other way round, so QSettings writes its pending changes while the scratch
// root object still exists.
struct RelayFile {
  ScratchRoot s;
  QSettings settings{s.base() + "/relay.ini", QSettings::IniFormat};
  explicit RelayFile(const Keys& keys = {}) {
    for (const auto& [k, v] : keys) settings.setValue(k, v);
  }
  // Compares stored values as text: a bool reads "true" or "false", a number its digits, and a
  // missing key an empty string.
  QString text(const char* key) { return settings.value(QLatin1String(key)).toString(); }
};

TEST(RelaySettings, ABrandNewProfileCarriesEverywhere) {
  RelayFile f;
  migrateRelaySettings(f.settings);
  const RelaySettings r = loadRelaySettings(f.settings);
  EXPECT_EQ(r, RelaySettings{});
  EXPECT_TRUE(r.forwardFsq && r.forwardAx1200 && r.forwardHx48 && r.answerRelayed);
  EXPECT_EQ(r.maximumRelayHops, 2);
  EXPECT_EQ(f.text("relay/schema"), "1");
  EXPECT_EQ(f.text("station/relay"), "true");
  EXPECT_EQ(f.text("ax1200/application_relay"), "true");
  EXPECT_EQ(f.text("relay/legacy_mirror"), "station_relay=1;ax1200_application_relay=1");
}

// A profile counts as used once it has a callsign that is not blank or an onboarding version; only
// then do the older on/off keys decide. In a used profile a missing station/relay means on, while
// a missing ax1200/application_relay means off. The hop limit is read either way: 12 comes back as
// 8 without any callsign. The expected values run FSQ, AX1200, HX48, answers, hops.
TEST(RelaySettings, OlderKeysOfAUsedProfile) {
  struct Case {
    const char* name;
    Keys keys;
    RelaySettings expected;
  };
  const std::vector<Case> cases = {
      {"callsign and station/relay false", {{"station/mycall", "N0CALL"}, {"station/relay", false}},
       {false, false, false, false, 2}},
      {"callsign only: FSQ and HX48 on, AX1200 off by default", {{"station/mycall", "N0CALL"}},
       {true, false, true, true, 2}},
      {"onboarded without callsign, AX1200 relay on",
       {{"station/onboarding_version", 2}, {"ax1200/application_relay", true}, {"station/relay", false}},
       {false, true, false, false, 2}},
      {"blank callsign counts as never used", {{"station/mycall", "   "}, {"station/relay", false}},
       {true, true, true, true, 2}},
      {"hops clamped", {{"ax1200/maximum_relay_hops", 12}}, {true, true, true, true, 8}},
  };
  for (const Case& c : cases) {
    RelayFile f(c.keys);
    // Loading must give the same answer before and after the migration, so a caller that reads too
    // early is not misled by a missing relay/schema.
    EXPECT_EQ(loadRelaySettings(f.settings), c.expected) << c.name;
    migrateRelaySettings(f.settings);
    EXPECT_EQ(loadRelaySettings(f.settings), c.expected) << c.name;
    EXPECT_EQ(f.text("relay/schema"), "1") << c.name;
  }
}

TEST(RelaySettings, ChangesToTheOlderKeysAreTakenOver) {
  RelayFile f;
  RelaySettings current;
  current.forwardHx48 = false;  // FSQ carries, yet the older key says no
  saveRelaySettings(f.settings, current);
  // One older key stands for both FSQ and HX48, so it can't express "FSQ on, HX48 off"; a single
  // flag that is off is enough to store false here.
  EXPECT_EQ(f.text("station/relay"), "false");
  EXPECT_EQ(f.text("relay/legacy_mirror"), "station_relay=0;ax1200_application_relay=1");

  // An older version turned relaying on behind our back.
  f.settings.setValue("station/relay", true);
  // The mirror says station_relay=0 but the key now says true, so the key was changed after the
  // last save. The change spreads to FSQ, HX48 and answering alike, which also turns on the HX48
  // flag saved as off above.
  migrateRelaySettings(f.settings);
  RelaySettings r = loadRelaySettings(f.settings);
  EXPECT_TRUE(r.forwardFsq && r.forwardHx48 && r.answerRelayed);
  EXPECT_EQ(f.text("relay/legacy_mirror"), "station_relay=1;ax1200_application_relay=1");

  // The value the mirror already holds changes nothing.
  f.settings.setValue("relay/forward_fsq", false);
  // Key and mirror now both say on, so the current key, just set to off, has to win.
  f.settings.setValue("station/relay", true);
  migrateRelaySettings(f.settings);
  r = loadRelaySettings(f.settings);
  EXPECT_FALSE(r.forwardFsq);
  // ...but the older keys are brought in line with the current ones.
  EXPECT_EQ(f.text("station/relay"), "false");

  // The two halves of the mirror are compared separately: its AX1200 half still says 1, so this
  // false is a change of its own.
  f.settings.setValue("ax1200/application_relay", false);
  migrateRelaySettings(f.settings);
  EXPECT_FALSE(loadRelaySettings(f.settings).forwardAx1200);
}

// A valid mirror names both older keys with a value of 0 or 1. Order, spaces, empty parts and
// unknown names don't matter; a missing entry, a missing "=" or a value such as "yes" makes the
// whole text invalid.
TEST(RelaySettings, MirrorTextsValidAndInvalid) {
  struct Case {
    const char* mirror;
    bool valid;
  };
  const Case cases[] = {
      {"station_relay=1;ax1200_application_relay=yes", false},
      {"station_relay=1", false},
      {"", false},
      {"station_relay=1;ax1200_application_relay", false},
      {"ax1200_application_relay=1;station_relay=1", true},
      {" station_relay = 1 ; ax1200_application_relay= 1 ;;", true},
      {"station_relay=1;other=0;ax1200_application_relay=1", true},
  };
  for (const Case& c : cases) {
    // Mirror says all on; the older key says off. A valid mirror lets the
    // older key win; an invalid one is rewritten from the current keys.
    RelayFile f;
    // Saving must come first, because it writes both the older keys and the mirror and would undo
    // the two values set next.
    saveRelaySettings(f.settings, RelaySettings{});
    f.settings.setValue("relay/legacy_mirror", c.mirror);
    f.settings.setValue("station/relay", false);
    migrateRelaySettings(f.settings);
    // With a valid mirror, 1 against a stored false is a change, so FSQ goes off and the mirror
    // becomes 0. With an invalid one there is nothing to compare against, so FSQ stays on and the
    // mirror goes back to 1.
    EXPECT_EQ(loadRelaySettings(f.settings).forwardFsq, !c.valid) << c.mirror;
    EXPECT_EQ(f.text("relay/legacy_mirror"),
              c.valid ? "station_relay=0;ax1200_application_relay=1" : "station_relay=1;ax1200_application_relay=1")
        << c.mirror;
  }
}

// The range is 1 to 8. Values put straight into the file are corrected when loaded, 0 to 1 and 12
// to 8, and a save never stores the 0 it was given.
TEST(RelaySettings, HopsAreClampedOnReadAndWrite) {
  RelayFile f({{"relay/schema", 1}, {"ax1200/maximum_relay_hops", 0}});
  EXPECT_EQ(loadRelaySettings(f.settings).maximumRelayHops, 1);
  f.settings.setValue("ax1200/maximum_relay_hops", 12);
  EXPECT_EQ(loadRelaySettings(f.settings).maximumRelayHops, 8);
  RelaySettings r;
  r.maximumRelayHops = 0;
  saveRelaySettings(f.settings, r);
  EXPECT_EQ(f.text("ax1200/maximum_relay_hops"), "1");
}

TEST(RelayStatus, FirstRuleThatAppliesGivesTheReason) {
  struct Case {
    const char* name;
    RelayStatusInput input;
    ReceiveSource waveform;
    RelayReason reason;
  };
  // Builds a default input with one change, so each case shows the effect of that change alone. In
  // the default input FSQ is the selected waveform, which is why switching the others off stops
  // HX48 but not FSQ.
  const auto with = [](auto change) {
    RelayStatusInput in;
    change(in);
    return in;
  };
  const std::vector<Case> cases = {
      {"forward flag checked before the APRS profile",
       with([](RelayStatusInput& in) {
         in.relay.forwardAx1200 = false;
         in.aprsProfile = true;
       }),
       ReceiveSource::ax1200, RelayReason::Off},
      {"not selected, other waveforms off", with([](RelayStatusInput& in) { in.otherWaveforms = 0; }),
       ReceiveSource::hx48, RelayReason::NotRunning},
      {"selected, other waveforms off", with([](RelayStatusInput& in) { in.otherWaveforms = 0; }), ReceiveSource::fsq,
       RelayReason::On},
      {"receive only", with([](RelayStatusInput& in) { in.receiveOnly = true; }), ReceiveSource::fsq,
       RelayReason::ReceiveOnly},
      {"net mode outranks HF hold and allowance",
       with([](RelayStatusInput& in) {
         in.netMode = true;
         // Every waveform is held here, so the case can't pass just because the hold belongs to
         // another one. The third flag is that of HX48, as the HF hold cases below rely on.
         in.hfHold = {true, true, true};
         in.relayAllowanceUsed = true;
       }),
       ReceiveSource::fsq, RelayReason::NetMode},
      {"listen only", with([](RelayStatusInput& in) { in.otherWaveforms = 1; }), ReceiveSource::ax1200,
       RelayReason::ListenOnly},
      {"APRS profile", with([](RelayStatusInput& in) { in.aprsProfile = true; }), ReceiveSource::ax1200,
       RelayReason::AprsProfile},
      {"APRS only concerns AX1200", with([](RelayStatusInput& in) { in.aprsProfile = true; }), ReceiveSource::hx48,
       RelayReason::On},
      {"digipeater path", with([](RelayStatusInput& in) { in.digipeaterPath = true; }), ReceiveSource::ax1200,
       RelayReason::DigipeaterPath},
      {"HF hold on its own waveform", with([](RelayStatusInput& in) { in.hfHold = {false, false, true}; }),
       ReceiveSource::hx48, RelayReason::HfHold},
      {"HF hold of another waveform", with([](RelayStatusInput& in) { in.hfHold = {false, false, true}; }),
       ReceiveSource::fsq, RelayReason::On},
      {"FSQ needs automatic answers", with([](RelayStatusInput& in) { in.automaticAnswers = false; }),
       ReceiveSource::fsq, RelayReason::NeedsAutomaticAnswers},
      {"HX48 does not", with([](RelayStatusInput& in) { in.automaticAnswers = false; }), ReceiveSource::hx48,
       RelayReason::On},
      {"allowance used", with([](RelayStatusInput& in) { in.relayAllowanceUsed = true; }), ReceiveSource::ax1200,
       RelayReason::AllowanceUsed},
  };
  for (const Case& c : cases) {
    const RelayWaveformStatus status = relay_effective_status(c.input, c.waveform);
    EXPECT_EQ(status.reason, c.reason) << c.name;
    EXPECT_EQ(status.waveform, c.waveform) << c.name;
  }
}

// One input is changed step by step, so each expectation builds on the fields set before it. The
// radio state only changes the wording, from "Will carry" to "Carrying".
TEST(RelayStatus, LinesAndSummary) {
  RelayStatusInput in;
  in.relay.forwardHx48 = false;
  EXPECT_EQ(relayStatusLines(in), (QStringList{"FSQ: on, once the radio is started", "HX48: off",
                                               "AX1200: on, once the radio is started"}));
  EXPECT_EQ(relayStatusSummary(in), "Will carry messages for other stations on FSQ and AX1200.");
  in.hx48Available = false;
  // A waveform that is not available loses its line altogether instead of being listed as off.
  EXPECT_EQ(relayStatusLines(in).size(), 2);
  in.relay = RelaySettings{};
  in.hx48Available = true;
  in.radioRunning = true;
  EXPECT_EQ(relayStatusSummary(in), "Carrying messages for other stations on FSQ, HX48 and AX1200.");
  // Net mode stops all three waveforms at once, so the summary has no names left to list and uses
  // its negative sentence.
  in.netMode = true;
  EXPECT_EQ(relayStatusSummary(in), "Not carrying messages for other stations.");
  in.netMode = false;
  in.relay.forwardFsq = in.relay.forwardAx1200 = false;
  EXPECT_EQ(relayStatusSummary(in), "Carrying messages for other stations on HX48.");
}

// The reason is passed in, not worked out, so a text can be checked without an input that would
// lead to it: the HfHold cases set no hold. The input only supplies details such as the rule text
// or whether asking stations get an answer.
TEST(RelayStatus, ReasonTexts) {
  struct Case {
    RelayReason reason;
    std::function<void(RelayStatusInput&)> change;
    const char* text;
  };
  const std::vector<Case> cases = {
      {RelayReason::On, [](RelayStatusInput& in) { in.radioRunning = true; }, "FSQ: carrying"},
      {RelayReason::HfHold, [](RelayStatusInput& in) { in.hfRuleText = "US §97.221"; },
       "FSQ: paused: the radio is taken to be on HF (US §97.221)"},
      {RelayReason::HfHold, [](RelayStatusInput&) {}, "FSQ: paused: the radio is taken to be on HF"},
      {RelayReason::NeedsAutomaticAnswers, [](RelayStatusInput&) {},
       "FSQ: paused: needs \"Answer questions automatically\" set to Automatically"},
      {RelayReason::AllowanceUsed, [](RelayStatusInput& in) { in.automaticAirtimeUsed = true; },
       "FSQ: paused: relay forwarding allowance used up for now, and the automatic airtime too, so stations asking "
       "are not told \"relay busy\" until it refills"},
      {RelayReason::AllowanceUsed, [](RelayStatusInput&) {},
       "FSQ: paused: relay forwarding allowance used up for now (others are told \"relay busy\")"},
      {RelayReason::AllowanceUsed, [](RelayStatusInput& in) { in.automaticAnswers = false; },
       "FSQ: paused: relay forwarding allowance used up for now (with \"Answer questions automatically\" set to "
       "Never, stations asking are not told)"},
  };
  for (const Case& c : cases) {
    RelayStatusInput in;
    c.change(in);
    EXPECT_EQ(relayStatusText({ReceiveSource::fsq, c.reason}, in).toStdString(), c.text);
  }
  // A waveform value with no name must still give a text; the part before the colon is simply
  // empty.
  EXPECT_EQ(relayStatusText({static_cast<ReceiveSource>(7), RelayReason::Off}, RelayStatusInput{}), ": off");
}

}  // namespace
