// The radio page's settings: what a new profile starts with, the stored
// values that need a rule of their own, bad values in the ini, and that a
// load and a save give back the same file.

#include <QCheckBox>
#include <QLabel>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <chrono>
#include <functional>
#include <utility>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/common/band_claim.h"
#include "desktop/pages/common/file_settings.h"
#include "desktop/profile/settings_write_behind.h"
#include "tests/desktop/engine/engine_test_support.h"
#include "tests/desktop/pages/radio/radio_page_test_support.h"

namespace {

using keldrin::test::RadioPageTest;
using namespace tandrel::desktop;

// Tests on this fixture put values in the ini first, build a page, which loads them, then call
// nudge and read the ini again. Values set after the page is built would not test the load.
class RadioPageSettings : public RadioPageTest {
 protected:
  // Any change on the page saves every key; this one is put back at once.
  static void nudge(RadioPage& page) {
    auto* port = named<QSpinBox>(page, "axTcpPort");
    const int was = port->value();
    // The passing value has to differ from the old one, because a spin box signals only a real
    // change. 8001 goes to 8000 and back; 1 is the lowest port the box takes, so 0 would be
    // clamped to 1 again and nothing would be saved, hence 2.
    port->setValue(was == 1 ? 2 : was - 1);
    // This second change saves once more, so the ini ends with the port the page had loaded.
    port->setValue(was);
  }
  // Values are turned to text so that a number or a bool still held as such equals the same value
  // read from the file as a string. The keys carry their group, as in "rig/port".
  std::map<QString, QString> iniAsText() const {
    std::map<QString, QString> all;
    const AppSettings settings;
    for (const QString& key : settings.allKeys()) all[key] = settings.value(key).toString();
    return all;
  }
};

TEST_F(RadioPageSettings, ANewProfileSavesTheDefaultsOfEveryKey) {
  EngineController engine;
  RadioPage page(&engine);
  // Has to come before nudge, which saves this key along with the others.
  EXPECT_FALSE(AppSettings().contains("radio/rate")) << "loading wrote settings back";
  nudge(page);
  // Each value is written as the ini's text, bools as "true" or "false". The TCP port belongs here
  // although nudge moves it: it goes from 8001 to 8000 and is back at 8001 by the last save.
  const std::pair<const char*, const char*> expected[] = {
      {"radio/rate", "48000"},
      {"radio/plan_mode", "1"},
      {"radio/technology", "0"},
      {"radio/provider_id", "native.fsq"},
      {"radio/input", "-1"},
      {"radio/input_name", ""},
      {"radio/output", "-1"},
      {"rx/profile", "2"},
      {"rx/emphasis_mode", "adaptive"},
      {"rx/preemphasis_corner_hz", "210"},
      {"channel/whole_clear_wait_s", "30"},
      {"channel/max_heads", "0"},
      {"multi_receive/other_waveforms", "answer"},
      {"multi_receive/fsq_listener_fast", "true"},
      {"multi_receive/fsq_listener_mode", ""},
      {"multi_receive/radio_on_hf", "false"},
      {"multi_receive/fsq_radio_on_fm", "false"},
      {"ptt/mode", "0"},
      {"ptt/line", "0"},
      {"ptt/invert", "false"},
      {"ptt/lead_ms", "100"},
      {"ptt/tail_ms", "100"},
      {"rig/backend", "0"},
      {"rig/host", "127.0.0.1"},
      {"rig/port", "12345"},
      {"rig/poll_ms", "1000"},
      {"rig/poll_while_tx", "false"},
      {"ax1200/link_kind", "0"},
      {"ax1200/application_destination", "APZTV1"},
      {"ax1200/protocol_preference", "0"},
      {"ax1200/fec_data_blocks", "16"},
      {"ax1200/fec_parity_blocks", "4"},
      {"ax1200/file_window", "16"},
      {"ax1200/response_timeout_ms", "1500"},
      {"ax1200/clear_guard_ms", "100"},
      {"ax1200/kiss/handover_allowance_ms", "1500"},
      {"ax1200/serial/baud", "9600"},
      {"ax1200/tcp/host", "127.0.0.1"},
      {"ax1200/tcp/port", "8001"},
      {"ax1200/tcp/auto_reconnect", "true"},
      {"hx48/mode", "6"},  // 2400 b/s, as the top bar shows a new profile
      {"hx48/fec", "0"},
      {"hx48/acquisition", "0"},
      {"hx48/adaptive_rx_equalization", "true"},
      {"hx48/transmit_turnaround_ms", "1500"},
      {"hx48/transmit_amplitude", "0.8"},
      {"hx48/vox_audio_lead_ms", "200"},
      {"radio/tx_atten_db", "10"},
      {"radio/tx_atten_fsq_db", "10"},
      {"radio/tx_atten_ax1200_db", "10"},
      {"radio/tx_atten_hx48_db", "10"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(ini(key).toString(), QLatin1String(value)) << key;
  // Asks whether the key exists, not what it holds: nudge saves the page's other keys, and this
  // one must still be absent afterwards.
  EXPECT_FALSE(AppSettings().contains("radio/squelch")) << "the busy margin is saved by its own handler only";
}

struct StoredCase {
  // Becomes the last part of the test's name, so it must be unique in the list and hold only
  // letters, digits and underscores, as GoogleTest demands.
  const char* name;
  // QVariant lets a case store a value of the wrong type, such as the text "lots" under a key that
  // is read as a number.
  std::vector<std::pair<const char*, QVariant>> stored;
  // What the page shows: a widget's name and its text (empty: no check).
  const char* widget;
  const char* shown;
  // Only the keys listed here are compared after the save; a case names those its rule touches and
  // leaves the rest unchecked.
  std::vector<std::pair<const char*, QVariant>> saved;
};

// The fixture already brings ::testing::Test with it, so only the parameter interface is added;
// TestWithParam would bring in Test a second time.
class RadioPageStoredValues : public RadioPageSettings, public ::testing::WithParamInterface<StoredCase> {};

// One case runs in three steps: store the values, build the page and look at one widget, then save
// through nudge and read the keys. The widget is read before nudge, so it shows what the load
// alone did.
TEST_P(RadioPageStoredValues, LoadShowsAndSaveWrites) {
  const StoredCase& c = GetParam();
  for (const auto& [key, value] : c.stored) setIni(key, value);
  EngineController engine;
  RadioPage page(&engine);
  // Only an empty widget name skips this block. With a name given, the widget must exist and its
  // text is compared even when the expected text is empty.
  if (*c.widget) {
    QWidget* w = page.findChild<QWidget*>(QLatin1String(c.widget));
    ASSERT_NE(w, nullptr) << c.widget;
    QString text;
    // The three kinds are separate branches of QWidget, so at most one of these casts succeeds. A
    // widget of some other kind leaves the text empty.
    if (auto* combo = qobject_cast<QComboBox*>(w)) text = combo->currentText();
    // A spin box's text() includes its suffix, so the turnaround is compared as "1.23 s" and not
    // as a bare number.
    if (auto* spin = qobject_cast<QAbstractSpinBox*>(w)) text = spin->text();
    // A button is judged by its checked state, not by its caption.
    if (auto* button = qobject_cast<QAbstractButton*>(w)) text = button->isChecked() ? "checked" : "unchecked";
    EXPECT_EQ(text, QString::fromUtf8(c.shown));
  }
  nudge(page);
  // Both sides are compared as text, so the number 3 in a case matches "3" from the file.
  for (const auto& [key, value] : c.saved) EXPECT_EQ(ini(key).toString(), value.toString()) << key;
}

// Some cases traced: a stored turnaround of 1234 ms is shown with two decimals as 1.23 s and so
// saved as 1230. A common drive of 20 overrides the 5 stored for AX1200, and all three waveform
// keys are saved as 20. An unlisted wait of 45 s gets an item of its own, while an unlisted rate
// of 22050 is dropped for 48000. The lambda at the end names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    RadioPage, RadioPageStoredValues,
    ::testing::Values(
        StoredCase{"NeverSelectableProviderIsKept",
                   {{"radio/provider_id", "managed.direwolf"}, {"radio/technology", 1}, {"ax1200/link_kind", 3}},
                   "ax1200TechnologyButton",
                   "checked",
                   {{"radio/provider_id", "managed.direwolf"}, {"radio/technology", 1}}},
        StoredCase{"KissTcpProviderDecidesTechnologyAndLink",
                   {{"radio/provider_id", "external.kiss.tcp"}, {"radio/technology", 0}},
                   "axLinkKind",
                   "Network KISS TNC",
                   {{"radio/provider_id", "external.kiss.tcp"}, {"radio/technology", 1}, {"ax1200/link_kind", 3}}},
        StoredCase{"SelectedWaveformFollowsTheCommonDrive",
                   {{"radio/tx_atten_db", 20}, {"radio/technology", 1}, {"radio/tx_atten_ax1200_db", 5}},
                   "txDriveAx1200Value",
                   "",
                   {{"radio/tx_atten_ax1200_db", 20}, {"radio/tx_atten_fsq_db", 20}, {"radio/tx_atten_hx48_db", 20}}},
        StoredCase{"RigctldPortFromZero", {{"rig/port", 0}, {"rig/backend", 2}}, "", "", {{"rig/port", 4532}}},
        StoredCase{"FlrigPortWithoutBackend", {{"rig/port", 0}, {"rig/backend", 0}}, "", "", {{"rig/port", 12345}}},
        StoredCase{"TurnaroundInSeconds",
                   {{"hx48/transmit_turnaround_ms", 1234}},
                   "hx48TurnaroundSpin",
                   "1.23 s",
                   {{"hx48/transmit_turnaround_ms", 1230}}},
        StoredCase{"UnofferedDecoderLimitGetsItsItem",
                   {{"channel/max_heads", 3}},
                   "maxHeadsCombo",
                   "At most 3 decoders",
                   {{"channel/max_heads", 3}}},
        StoredCase{"UnofferedWaitGetsItsItem",
                   {{"channel/whole_clear_wait_s", 45}},
                   "wholeChannelWaitCombo",
                   "45 seconds",
                   {{"channel/whole_clear_wait_s", 45}}},
        StoredCase{"BothBandKeysReadAsHf",
                   {{"multi_receive/radio_on_hf", true}, {"multi_receive/fsq_radio_on_fm", true}},
                   "radioBandClaimCombo",
                   "An HF band",
                   {{"multi_receive/radio_on_hf", true}, {"multi_receive/fsq_radio_on_fm", false}}},
        StoredCase{"ForeignOtherWaveformsReadsAsAnswer",
                   {{"multi_receive/other_waveforms", "sometimes"}},
                   "otherWaveformsCombo",
                   "Listen and answer",
                   {{"multi_receive/other_waveforms", "answer"}}},
        // Bad input: wrong types and values out of range, clamped by the widget and saved clamped.
        StoredCase{"OutOfRangeLeadIsClamped", {{"ptt/lead_ms", 99999}}, "", "", {{"ptt/lead_ms", 2000}}},
        StoredCase{"NegativeTcpPortIsClamped", {{"ax1200/tcp/port", -4}}, "", "", {{"ax1200/tcp/port", 1}}},
        StoredCase{"LoudHx48LevelIsClamped",
                   {{"hx48/transmit_amplitude", 5.0}},
                   "",
                   "",
                   {{"hx48/transmit_amplitude", 0.95}}},
        StoredCase{"TextWhereANumberBelongsReadsAsZero",
                   {{"ax1200/fec_parity_blocks", "lots"}, {"rx/profile", "strict"}},
                   "rxProfileCombo",
                   "Maximum Reach",
                   {{"ax1200/fec_parity_blocks", 0}, {"rx/profile", 0}}},
        StoredCase{"UnlistedRateLeavesTheRate", {{"radio/rate", 22050}}, "", "", {{"radio/rate", 48000}}},
        StoredCase{"UnknownListenerModeIsTheFsqMode",
                   {{"multi_receive/fsq_listener_mode", "FSQ-99"}},
                   "fsqListenerModeCombo",
                   "Same as the FSQ Mode",
                   {{"multi_receive/fsq_listener_mode", ""}}}),
    [](const ::testing::TestParamInfo<StoredCase>& info) { return std::string(info.param.name); });

// Saving alone must not swap the stored provider for one the page can offer; nudge proves that
// first. The click on a technology button is what replaces it, and it changes the provider and the
// technology together.
TEST_F(RadioPageSettings, AnUnselectableProviderIsReplacedOnlyByTheOperatorsChoice) {
  setIni("radio/provider_id", "managed.direwolf");
  setIni("radio/technology", 1);
  EngineController engine;
  RadioPage page(&engine);
  nudge(page);
  EXPECT_EQ(ini("radio/provider_id").toString(), "managed.direwolf");
  named<QPushButton>(page, "fsqTechnologyButton")->click();
  EXPECT_EQ(ini("radio/provider_id").toString(), "native.fsq");
  EXPECT_EQ(ini("radio/technology").toInt(), 0);
}

TEST_F(RadioPageSettings, TypedAddressesAreSavedTrimmedInCapitals) {
  EngineController engine;
  RadioPage page(&engine);
  auto* destination = named<QLineEdit>(page, "axDestinationAddress");
  // typeInto adds to the text already in the field, so the default APZTV1 has to be cleared first
  // or it would stand before the typed address.
  destination->clear();
  typeInto(destination, "  apztv2 ");
  typeInto(named<QLineEdit>(page, "axDigipeaterPath"), " wide1-1 ");
  EXPECT_EQ(ini("ax1200/application_destination").toString(), "APZTV2");
  EXPECT_EQ(ini("ax1200/digipeater_path").toString(), "WIDE1-1");
}

TEST_F(RadioPageSettings, ASecondPageOnTheProfileLoadsEveryChoiceBack) {
  {
    // The inner scope destroys the first page and its engine before the ini is read and the second
    // page is built, so nothing passes between the pages except the stored settings.
    EngineController engine;
    RadioPage page(&engine);
    named<QPushButton>(page, "ax1200TechnologyButton")->click();
    // Link kind 3 under AX1200 is the network KISS TNC, which is why the provider is expected to
    // be saved as external.kiss.tcp below.
    choose(named<QComboBox>(page, "axLinkKind"), 3);
    typeInto(named<QLineEdit>(page, "axTcpHost"), "x");
    named<QSpinBox>(page, "axTcpPort")->setValue(8123);
    choose(named<QComboBox>(page, "rigBackendCombo"), 2);
    choose(named<QComboBox>(page, "radioBandClaimCombo"), 1);
    choose(named<QComboBox>(page, "rxEmphasisCombo"), QStringLiteral("manual"));
    choose(named<QComboBox>(page, "otherWaveformsCombo"), QStringLiteral("listen"));
    choose(named<QComboBox>(page, "hx48ModeCombo"), 2);
    choose(named<QComboBox>(page, "hx48FecCombo"), 3);
    named<QDoubleSpinBox>(page, "hx48TurnaroundSpin")->setValue(2.5);
    named<QSpinBox>(page, "axKissPort")->setValue(3);
    named<QCheckBox>(page, "hx48AdaptiveCheck")->setChecked(false);
    // -2 is the receive-only entry, which differs from the -1 of a new profile, so a load that
    // fell back to the default would be noticed.
    choose(named<QComboBox>(page, "audioOutputCombo"), -2);
  }
  // Taken before the second page exists, so it holds only what the first page saved.
  const auto first = iniAsText();
  // Declared ahead of the page, which keeps a pointer to it: locals are destroyed in reverse
  // order, so the engine outlives the page.
  EngineController engine;
  RadioPage again(&engine);
  EXPECT_TRUE(named<QPushButton>(again, "ax1200TechnologyButton")->isChecked());
  EXPECT_EQ(named<QComboBox>(again, "axLinkKind")->currentData().toInt(), 3);
  EXPECT_EQ(named<QComboBox>(again, "audioOutputCombo")->currentData().toInt(), -2);
  // Makes the second page write its keys from its own widgets. Without this the comparison would
  // only read the first page's file twice.
  nudge(again);
  // The whole map is compared, so a key that is lost, added or changed by one load and save fails
  // the test, also for settings not touched above.
  EXPECT_EQ(iniAsText(), first);
  EXPECT_EQ(first.at("ax1200/tcp/host"), "127.0.0.1x");
  EXPECT_EQ(first.at("hx48/transmit_turnaround_ms"), "2500");
  EXPECT_EQ(first.at("radio/provider_id"), "external.kiss.tcp");
}

// Three claims are kept in two bools: neither set is NotStated, one set is that band, and both set
// reads as HF.
TEST(RadioPageBandClaim, TwoKeysAndTheNoteRule) {
  const QString path = QDir::tempPath() + QStringLiteral("/keldrin-band-claim.ini");
  QFile::remove(path);
  QSettings s(path, QSettings::IniFormat);
  // All claims go through the same settings object, so moving from FmChannel to HfBand also proves
  // that a save clears the key of the claim before it.
  for (const BandClaim claim : {BandClaim::NotStated, BandClaim::FmChannel, BandClaim::HfBand}) {
    saveBandClaim(s, claim);
    EXPECT_EQ(loadBandClaim(s), claim);
    EXPECT_EQ(s.value("multi_receive/fsq_radio_on_fm").toBool(), claim == BandClaim::FmChannel);
    EXPECT_EQ(s.value("multi_receive/radio_on_hf").toBool(), claim == BandClaim::HfBand);
  }
  // Both keys are set by hand, since the loop above shows that saveBandClaim sets at most one of
  // them.
  s.setValue("multi_receive/fsq_radio_on_fm", true);
  s.setValue("multi_receive/radio_on_hf", true);
  EXPECT_EQ(loadBandClaim(s), BandClaim::HfBand);
  struct NoteCase {
    bool fsq;
    BandClaim claim;
    bool rigKnows;
    bool answering;
    bool dismissed;
    bool applies;
  };
  // The first row is the only one where the note applies. Each other row changes exactly one field
  // of it, so each of the five conditions is shown to be able to hold the note back by itself.
  const NoteCase cases[] = {
      {true, BandClaim::NotStated, false, true, false, true},   {false, BandClaim::NotStated, false, true, false, false},
      {true, BandClaim::FmChannel, false, true, false, false},  {true, BandClaim::NotStated, true, true, false, false},
      {true, BandClaim::NotStated, false, false, false, false}, {true, BandClaim::NotStated, false, true, true, false},
  };
  for (const NoteCase& c : cases) {
    EXPECT_EQ(band_note_applies(c.fsq, c.claim, c.rigKnows, c.answering, c.dismissed), c.applies)
        << c.fsq << int(c.claim) << c.rigKnows << c.answering << c.dismissed;
  }
  QFile::remove(path);
}

TEST(RadioPageChatDelivery, VerifiedKeyElseTheOlderDeliveryKey) {
  const QString path = QDir::tempPath() + QStringLiteral("/keldrin-chat-delivery.ini");
  // The keys are QVariants so that a case can tell an absent key from one stored as false.
  struct Case {
    QVariant verified;  // invalid: absent
    QVariant legacy;
    bool expected;
  };
  // The newer key decides whenever it is present: false beside a delivery of 2 gives false.
  // Without it, a delivery of 2 gives true, while 1, the text "x" or no key at all gives false.
  const Case cases[] = {{{}, {}, false}, {{}, 2, true}, {{}, 1, false}, {false, 2, false}, {true, 1, true}, {{}, "x", false}};
  for (const Case& c : cases) {
    // Each case starts without a file. Otherwise the verified key stored by one case would still
    // decide the next, as the true of the fifth would for the sixth, which stores only "x".
    QFile::remove(path);
    QSettings s(path, QSettings::IniFormat);
    if (c.verified.isValid()) s.setValue("chat/default_verified", c.verified);
    if (c.legacy.isValid()) s.setValue("ax1200/default_delivery", c.legacy);
    EXPECT_EQ(loadDefaultChatVerified(s), c.expected) << c.verified.toString().toStdString() << "/"
                                                       << c.legacy.toString().toStdString();
  }
  QFile::remove(path);
}

// The health tick reads the stored settings it shows only when the file may
// have changed: a change from any writer still reaches the page.
TEST_F(RadioPageSettings, TheReceiversNoteFollowsEachWriterOfTheSettings) {
  const char* const kKey = "multi_receive/other_waveforms";
  const QString off = QStringLiteral("Nothing: Other waveforms is Off");
  const std::pair<const char*, std::function<void(const QString&)>> writers[] = {
      {"a settings object", [kKey](const QString& v) { AppSettings().setValue(QLatin1String(kKey), v); }},
      {"the writer behind",
       [kKey](const QString& v) {
         // The inner lambda holds its own copies of the key and the value, so it does not depend
         // on the caller's temporary string if it runs after this call has returned.
         writeSettingsBehind(paths::configFile(), {[kKey, v](QSettings& s) { s.setValue(QLatin1String(kKey), v); }});
       }},
      {"a plain QSettings",
       [kKey](const QString& v) {
         // The object goes out of scope at the end of the lambda, and QSettings writes its pending
         // changes to the file as it is destroyed.
         QSettings plain(paths::configFile(), QSettings::IniFormat);
         plain.setValue(QLatin1String(kKey), v);
       }},
  };
  EngineController engine;
  RadioPage page(&engine);
  // The tick refreshes a page that is seen.
  page.show();
  auto* note = named<QLabel>(page, "receiversBeside");
  // The starting text must be present and not the Off one. An empty label would also fail to start
  // with Off, so it is ruled out separately.
  ASSERT_TRUE(keldrin::test::spinUntil([&] { return !note->text().isEmpty() && !note->text().startsWith(off); }, std::chrono::seconds(3)));
  // Each writer finishes with "answer", so the next one starts from a note that is not Off and has
  // to bring about the change itself.
  for (const auto& [writer, write] : writers) {
    write(QStringLiteral("off"));
    EXPECT_TRUE(keldrin::test::spinUntil([&] { return note->text().startsWith(off); }, std::chrono::seconds(3))) << writer;
    write(QStringLiteral("answer"));
    EXPECT_TRUE(keldrin::test::spinUntil([&] { return !note->text().startsWith(off); }, std::chrono::seconds(3))) << writer;
  }
}

// Nobody sees a hidden page's labels, so its ticks leave them; it shows
// what is true as it is shown, before any tick, and its ticks follow again.
TEST_F(RadioPageSettings, AHiddenPageIsBroughtUpToDateAsItIsShown) {
  const QString off = QStringLiteral("Nothing: Other waveforms is Off");
  EngineController engine;
  RadioPage page(&engine);
  auto* note = named<QLabel>(page, "receiversBeside");
  // Read without the page ever having been shown: building it already gives the note a text, which
  // is kept for the comparisons below.
  ASSERT_FALSE(note->text().startsWith(off)) << note->text().toStdString();
  const QString before = note->text();
  setIni("multi_receive/other_waveforms", "off");
  // Three ticks go by with the page hidden.
  keldrin::test::spinUntil([] { return false; }, std::chrono::milliseconds(650));
  EXPECT_EQ(note->text(), before) << "a hidden page was refreshed";

  page.show();
  // No events are processed between show() and this check, so the refresh has to happen within
  // show() itself and not on a later tick.
  EXPECT_TRUE(note->text().startsWith(off)) << "shown stale: " << note->text().toStdString();

  setIni("multi_receive/other_waveforms", "answer");
  // Waits for the whole earlier text, not just the end of Off, so the same string can serve again
  // for the second hidden spell.
  EXPECT_TRUE(keldrin::test::spinUntil([&] { return note->text() == before; }, std::chrono::seconds(3)))
      << note->text().toStdString();

  // Hidden again, as when another page comes to the front.
  page.hide();
  setIni("multi_receive/other_waveforms", "off");
  // The condition is never true, so this simply lets events run for the full 650 ms, giving the
  // ticks their chance to change the label wrongly.
  keldrin::test::spinUntil([] { return false; }, std::chrono::milliseconds(650));
  EXPECT_EQ(note->text(), before);
  page.show();
  EXPECT_TRUE(note->text().startsWith(off)) << note->text().toStdString();
}

}  // namespace
