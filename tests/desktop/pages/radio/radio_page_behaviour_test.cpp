// What the page's rows do as the operator changes them: the identity
// sentence, the band note, the link's rows, keying, drive and the FSQ mode
// constraint.

#include <QButtonGroup>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QToolButton>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/profile/fsq_mode_ui.h"
#include "tests/desktop/pages/radio/radio_page_test_support.h"

namespace {

using keldrin::test::RadioPageTest;
using namespace tandrel::desktop;

using RadioPageBehaviour = RadioPageTest;

// Operates a RadioPage through its own widgets and reads the outcome from labels, hidden flags,
// saved ini keys and the engine's configuration. Widgets are found by object name, so renaming or
// moving one breaks these tests. The page holds a pointer to the engine and is declared after it,
// so it is destroyed first. Several tests open a second page over the same engine to see what was
// saved, and others call the sentence functions directly with tables of input. No test here starts
// a radio.
TEST_F(RadioPageBehaviour, IdentitySentenceFollowsTheWaveform) {
  EngineController engine;
  {
    RadioPage page(&engine);
    auto* label = named<QLabel>(page, "stationIdentityLabel");
    EXPECT_EQ(label->text(), "No callsign set — this station cannot transmit.");
    EXPECT_EQ(label->styleSheet(), "color:#e0a23c");
  }
  AppSettings settings;
  // One identity gives two forms: the suffix P makes "Q9ABC/P" for FSQ and the number 7 makes
  // "Q9ABC-7" for AX1200. The page that was open before is gone by now, so the new one reads this
  // when it is built.
  save_station_identity(settings, {"Q9ABC", "P", 7, false});
  RadioPage page(&engine);
  auto* label = named<QLabel>(page, "stationIdentityLabel");
  EXPECT_EQ(label->text(), "Q9ABC/P on FSQ");
  EXPECT_TRUE(label->styleSheet().isEmpty());
  named<QPushButton>(page, "ax1200TechnologyButton")->click();
  EXPECT_EQ(label->text(), "Q9ABC-7 on AX1200");
  // The notes share one object name, so the wanted sentence is searched for among them rather than
  // fetched directly.
  const auto notes = named<QWidget>(page, "ax1200RadioSettings")->findChildren<QLabel*>("fieldNote");
  bool named_suffix = false;
  for (QLabel* note : notes) {
    named_suffix = named_suffix || note->text() ==
                                       "AX1200 transmits as Q9ABC-7. Your FSQ/HX48 suffix /P is not something AX.25 "
                                       "can carry, so packet leaves it off.";
  }
  EXPECT_TRUE(named_suffix);
}

TEST_F(RadioPageBehaviour, TheBandNoteUntilTheOperatorSaysOrDismissesIt) {
  EngineController engine;
  RadioPage page(&engine);
  auto* note = named<QFrame>(page, "radioBandNote");
  // The sentence on what holds until the band is said goes once it is said.
  auto* helper = named<QLabel>(page, "radioBandClaimHelper");
  const QString until = "Needed when Keldrin cannot read your radio (no rig control). Until you say, AX1200 and HX48 "
                        "only listen while FSQ is selected.";
  EXPECT_EQ(helper->text(), until);
  // isHidden reads the widget's own flag. isVisible would be false throughout, because the page
  // itself is never shown here.
  EXPECT_FALSE(note->isHidden()) << "FSQ, nothing claimed, answering on, no rig";
  // Claim 1 says the radio is on FM. It hides the note, shortens the helper and changes the
  // running configuration without a restart.
  choose(named<QComboBox>(page, "radioBandClaimCombo"), 1);
  EXPECT_TRUE(note->isHidden());
  EXPECT_EQ(helper->text(), "Needed when Keldrin cannot read your radio (no rig control).");
  EXPECT_TRUE(engine.runningConfig().fsqRadioOnFm) << "the claim reaches the hub at once";
  {
    // A page built later must start from the saved claim, not from the longer first sentence.
    RadioPage reopened(&engine);
    EXPECT_EQ(named<QLabel>(reopened, "radioBandClaimHelper")->text(),
              "Needed when Keldrin cannot read your radio (no rig control).")
        << "a claim said before";
  }
  choose(named<QComboBox>(page, "radioBandClaimCombo"), 2);
  EXPECT_EQ(helper->text(), "Needed when Keldrin cannot read your radio (no rig control).");
  // Choosing 0 takes the claim back, and both the long sentence and the note return.
  choose(named<QComboBox>(page, "radioBandClaimCombo"), 0);
  EXPECT_EQ(helper->text(), until);
  EXPECT_FALSE(note->isHidden());
  choose(named<QComboBox>(page, "rigBackendCombo"), 1);
  EXPECT_TRUE(note->isHidden()) << "rig control decides";
  // Rig control goes back to none before the waveform changes, so that the next hidden note is due
  // to AX1200 alone.
  choose(named<QComboBox>(page, "rigBackendCombo"), 0);
  named<QPushButton>(page, "ax1200TechnologyButton")->click();
  EXPECT_TRUE(note->isHidden());
  named<QPushButton>(page, "fsqTechnologyButton")->click();
  EXPECT_FALSE(note->isHidden());
  // Dismissing is saved under its own key. It hides the note although the conditions for it still
  // hold, and for later pages too.
  named<QToolButton>(page, "radioBandNoteDismiss")->click();
  EXPECT_TRUE(note->isHidden());
  EXPECT_TRUE(ini("radio/band_note_dismissed").toBool());
  RadioPage again(&engine);
  EXPECT_TRUE(named<QFrame>(again, "radioBandNote")->isHidden()) << "not for this profile again";
}

TEST_F(RadioPageBehaviour, AKissLinkHidesWhatTheTncDoes) {
  EngineController engine;
  RadioPage page(&engine);
  // The cards are reached as parents of a named widget inside them, so these widgets must stay
  // direct children of their card.
  auto* pttCard = named<QWidget>(page, "pttTestButton")->parentWidget();
  auto* levelCard = named<QWidget>(page, "txPeakMeter")->parentWidget();
  auto* kissNote = named<QWidget>(page, "kissTransmitNote");
  auto* input = named<QWidget>(page, "audioInputCombo");
  struct Case {
    const char* button;
    int link;
    bool soundCard;
    const char* card;  // the one TNC card shown, or empty
  };
  // The link kind counts only while AX1200 is selected: FSQ with link 2 still shows the sound card
  // rows, whereas AX1200 with link 2 hides them and shows the serial card. Link 3 shows the TCP
  // card and link 0 goes back to the sound card.
  for (const Case& c : {Case{"fsqTechnologyButton", 2, true, ""}, Case{"ax1200TechnologyButton", 3, false, "axTcpCard"},
                        Case{"ax1200TechnologyButton", 2, false, "axSerialCard"},
                        Case{"ax1200TechnologyButton", 0, true, ""}}) {
    named<QPushButton>(page, c.button)->click();
    choose(named<QComboBox>(page, "axLinkKind"), c.link);
    EXPECT_EQ(!pttCard->isHidden(), c.soundCard) << c.button << c.link;
    EXPECT_EQ(!levelCard->isHidden(), c.soundCard) << c.button << c.link;
    // The note takes the place of the sound card rows, so it is hidden exactly when they are
    // shown.
    EXPECT_EQ(kissNote->isHidden(), c.soundCard) << c.button << c.link;
    EXPECT_EQ(!input->isHidden(), c.soundCard) << c.button << c.link;
    for (const char* card : {"axBleCard", "axSerialCard", "axTcpCard"}) {
      // QLatin1String compares the text; comparing the bare pointers would not. An empty card name
      // matches none of the three, so all must be hidden.
      EXPECT_EQ(!named<QWidget>(page, card)->isHidden(), QLatin1String(card) == QLatin1String(c.card))
          << card << " " << c.button << c.link;
    }
  }
}

TEST_F(RadioPageBehaviour, CatKeyingRaisesAShortLeadOnly) {
  EngineController engine;
  RadioPage page(&engine);
  auto* fold = named<QToolButton>(page, "moreOptionsKeying")->parentWidget();
  // Taken by position, so a combo placed ahead of this one would be picked instead. value(0) gives
  // a null pointer for an empty list, which the assertions below catch.
  auto* keying = fold->parentWidget()->findChildren<QComboBox*>().value(0);
  auto* lead = fold->findChildren<QSpinBox*>().value(0);
  ASSERT_NE(keying, nullptr);
  ASSERT_NE(lead, nullptr);
  struct Case {
    int from;
    int keying;
    int lead;
  };
  // Keying 2 raises a lead of 100 to 300 but leaves 450 as it is, so a longer lead set by the
  // operator survives. Keying 1 leaves 300 alone.
  for (const Case& c : {Case{100, 2, 300}, Case{450, 2, 450}, Case{300, 1, 300}}) {
    // Back to 0 first, so that each round makes a real change of keying, starting from the lead
    // set here.
    choose(keying, 0);
    lead->setValue(c.from);
    choose(keying, c.keying);
    EXPECT_EQ(lead->value(), c.lead) << c.from << "->" << c.keying;
    EXPECT_EQ(ini("ptt/lead_ms").toInt(), c.lead);
    // None of the cases ends on keying 0, so the spin box must be disabled each time; the enabled
    // side is checked after the loop.
    EXPECT_EQ(named<QWidget>(page, "hx48VoxLeadSpin")->isEnabled(), c.keying == 0);
  }
  choose(keying, 0);
  EXPECT_TRUE(named<QWidget>(page, "hx48VoxLeadSpin")->isEnabled());
}

TEST_F(RadioPageBehaviour, DriveLabelsAndTheSelectedWaveform) {
  EngineController engine;
  RadioPage page(&engine);
  auto* slider = named<QSlider>(page, "txDriveHx48Slider");
  auto* value = named<QLabel>(page, "txDriveHx48Value");
  // The slider holds attenuation, so 0 is the strongest drive and reads "full scale", not "0 dB".
  slider->setValue(0);
  EXPECT_EQ(value->text(), "full scale");
  slider->setValue(12);
  // The sign is U+2212, the true minus, so a plain hyphen would fail the comparison.
  EXPECT_EQ(value->text(), QString::fromUtf8("\u221212 dB"));
  EXPECT_EQ(ini("radio/tx_atten_hx48_db").toInt(), 12);
  // Moving the HX48 slider must leave FSQ's own key alone.
  EXPECT_EQ(ini("radio/tx_atten_fsq_db").toInt(), 10);
  named<QPushButton>(page, "ax1200TechnologyButton")->click();
  EXPECT_TRUE(named<QLabel>(page, "txDriveNote")->text().startsWith("AX1200 is selected: what you type, and Deviation test"));
}

TEST_F(RadioPageBehaviour, AWholeChannelModeLocksChannelModeAndThePayloadCheck) {
  EngineController engine;
  RadioPage page(&engine);
  auto* channel = named<QComboBox>(page, "channelModeCombo");
  auto* crc = named<QComboBox>(page, "payloadCrcCombo");
  // Kept to check later that the lock gives the operator's choice back.
  const QString own = channel->currentText();
  {
    AppSettings settings;
    // FSQ-12 takes the whole channel, which forces the single slot and the payload check. The page
    // does not notice the saved mode by itself; updateForFsqMode has to be called.
    saveFsqMode(settings, tandrel::FsqMode::fsq12);
  }
  page.updateForFsqMode();
  // The second call is deliberate: the replaced entry must be recognised and not added again,
  // which the count of 1 below checks.
  page.updateForFsqMode();
  EXPECT_FALSE(channel->isEnabled());
  EXPECT_EQ(channel->currentText(), "Single slot — FSQ-12 fills the channel");
  int replaced = 0;
  for (int i = 0; i < channel->count(); ++i) replaced += channel->itemText(i).startsWith("Single slot — ");
  EXPECT_EQ(replaced, 1);
  EXPECT_FALSE(crc->isEnabled());
  EXPECT_EQ(crc->currentText(), "Yes (always on for FSQ-12)");
  {
    AppSettings settings;
    saveFsqMode(settings, tandrel::FsqMode::fsq6);
  }
  page.updateForFsqMode();
  EXPECT_TRUE(channel->isEnabled());
  // The selection is the one from before the lock, so the forced text did not overwrite it.
  EXPECT_EQ(channel->currentText(), own);
  EXPECT_EQ(crc->currentText(), "No");
}

}  // namespace

namespace {

TEST(RadioPageStatusSentence, FirstMatchWinsAndLongOnesBreakAfterTheColon) {
  keldrin::test::qtApp();
  struct Case {
    const char* engineText;
    bool engineRunning;
    bool running;
    bool selected;
    bool answering;
    const char* sentence;
  };
  // The rows follow the order of precedence. Engine text beats everything, a stopped engine gives
  // the dash even with the other flags set, then comes a waveform that is not running, then the
  // selected one. Answering matters only when none of these applies.
  const Case cases[] = {
      {"Waiting: busy", true, true, true, true, "Waiting: busy"},
      {"", false, true, true, true, "—"},
      {"", true, false, true, true, "Not running."},
      {"", true, true, true, true, "Selected — what you type goes out here."},
      {"", true, true, false, true, "Listening and answering."},
      {"", true, true, false, false, "Listening only."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(waveformStatusSentence(QString::fromUtf8(c.engineText), c.engineRunning, c.running, c.selected,
                                     c.answering),
              QString::fromUtf8(c.sentence));
  }
  // "Listening: " is 11 characters, and 33 more make 44, the longest sentence left on one line. At
  // 45 the space after the colon turns into a line break; 45 characters without a colon stay
  // whole.
  const QString exactly44 = QStringLiteral("Listening: ") + QString(33, QLatin1Char('x'));
  ASSERT_EQ(exactly44.size(), 44);
  EXPECT_EQ(breakStatusSentence(exactly44), exactly44);
  const QString longer = exactly44 + QLatin1Char('x');
  EXPECT_EQ(breakStatusSentence(longer), QStringLiteral("Listening:\n") + QString(34, QLatin1Char('x')));
  EXPECT_EQ(breakStatusSentence(QString(45, QLatin1Char('y'))), QString(45, QLatin1Char('y')));
}

TEST_F(RadioPageBehaviour, ATypedPttPortSurvivesARescan) {
  EngineController engine;
  RadioPage page(&engine);
  auto* port = named<QComboBox>(page, "pttSerialPort");
  // Emptied first, so the typed text does not join a port that was already filled in.
  port->setEditText(QString());
  typeInto(port, "  /dev/ttyKELDRIN0 ");
  EXPECT_EQ(page.currentPttPort(), "/dev/ttyKELDRIN0");
  EXPECT_EQ(ini("ptt/port").toString(), "/dev/ttyKELDRIN0");
  // The rescan lists the ports again, and a typed name has to outlast that. The edit text may keep
  // its spaces, hence the trim below, while the saved value and currentPttPort have none.
  page.refreshPorts();
  EXPECT_EQ(port->currentText().trimmed(), "/dev/ttyKELDRIN0");
}

TEST_F(RadioPageBehaviour, StyleRowsAreAnnouncedAndReloaded) {
  EngineController engine;
  RadioPage page(&engine);
  std::vector<QString> rows;
  QObject::connect(&page, &RadioPage::styleRowWritten, [&rows](const QString& key) { rows.push_back(key); });
  // The signal carries the settings key that was written, one for each choice and in that order.
  choose(named<QComboBox>(page, "otherWaveformsCombo"), QStringLiteral("off"));
  choose(named<QComboBox>(page, "wholeChannelWaitCombo"), 60);
  EXPECT_EQ(rows, (std::vector<QString>{"multi_receive/other_waveforms", "channel/whole_clear_wait_s"}));
  EXPECT_FALSE(named<QComboBox>(page, "fsqListenerOnFmCombo")->isEnabled());
  // Written past the page, as a change made elsewhere would be, so the combos show it only after
  // reloadStyleRows.
  setIni("multi_receive/other_waveforms", "listen");
  setIni("channel/whole_clear_wait_s", 45);
  page.reloadStyleRows();
  EXPECT_EQ(named<QComboBox>(page, "otherWaveformsCombo")->currentData().toString(), "listen");
  EXPECT_EQ(named<QComboBox>(page, "wholeChannelWaitCombo")->currentText(), "45 seconds");
  // "listen" opens the FM row again, which "off" had closed, but the listener mode stays closed.
  EXPECT_TRUE(named<QComboBox>(page, "fsqListenerOnFmCombo")->isEnabled());
  EXPECT_FALSE(named<QComboBox>(page, "fsqListenerModeCombo")->isEnabled());
  EXPECT_EQ(rows.size(), 2u) << "a reload announces nothing";
}

TEST_F(RadioPageBehaviour, NothingPendingNothingStarted) {
  // With a callsign set, a missing one cannot be what keeps the engine from starting.
  setCallsign("Q9ABC");
  EngineController engine;
  RadioPage page(&engine);
  // An empty answer means there was nothing to report. Asking must not start a stopped engine
  // either.
  EXPECT_TRUE(page.applyPendingRestart().isEmpty());
  EXPECT_FALSE(engine.running());
}

}  // namespace

namespace {

TEST(RadioPageRigMeters, SMeterSwrAndPower) {
  keldrin::test::qtApp();
  struct Case {
    std::optional<int> signal;
    std::optional<double> swr;
    bool canReadSwr;
    std::optional<double> power;
    const char* text;
  };
  // The signal is in dB relative to S9, with 6 dB to an S unit and partial units counted down: -1
  // and -6 give S8, -7 gives S7, -54 gives S0, and -60 stays at S0. Above S9 the decibels are
  // added. 1.456 is shown as 1.46 and 0.255 as 26%. In the last row the SWR value is dropped
  // because the rig cannot read it, and no reading at all gives a dash.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, std::nullopt, "—"},
      {-54, std::nullopt, false, std::nullopt, "S0"},
      {-60, std::nullopt, false, std::nullopt, "S0"},
      {-1, std::nullopt, false, std::nullopt, "S8"},
      {-6, std::nullopt, false, std::nullopt, "S8"},
      {-7, std::nullopt, false, std::nullopt, "S7"},
      {0, std::nullopt, false, std::nullopt, "S9"},
      {20, 1.456, true, 0.255, "S9 +20 dB · SWR 1.46:1 · 26% power"},
      {std::nullopt, 1.5, false, 0.5, "50% power"},
  };
  for (const Case& c : cases) {
    tandrel::RigState state;
    state.signal_db = c.signal;
    state.swr = c.swr;
    state.power_fraction = c.power;
    tandrel::RigCapabilities caps;
    caps.can_read_swr = c.canReadSwr;
    EXPECT_EQ(rigMetersText(state, caps), QString::fromUtf8(c.text)) << c.text;
  }
}

}  // namespace

namespace {

using RadioPageEmphasis = keldrin::test::RadioPageTest;

TEST_F(RadioPageEmphasis, ForgetTakesEveryLearnedSlopeAway) {
  tandrel::desktop::EngineController engine;
  // A learned slope is filed under device, profile and sample rate together, so the same path must
  // be used to store and to load it.
  const tandrel::desktop::RxEmphasisPath path{QStringLiteral("ALSA/USB Codec"), tandrel::RxProfile::Balanced, 48000};
  engine.storeRxEmphasisRecord(path, {-4.5, 30, 1'700'000'000});
  // Without this check the later "no record" would also pass if storing had failed.
  ASSERT_TRUE(engine.loadRxEmphasisRecord(path).has_value());
  tandrel::desktop::RadioPage page(&engine);
  auto* forget = named<QPushButton>(page, "forgetRxEmphasisButton");
  forget->click();
  EXPECT_FALSE(engine.loadRxEmphasisRecord(path).has_value());
  // The button reports the result itself and stays disabled.
  EXPECT_EQ(forget->text(), QString::fromUtf8("Forgotten \u2014 restart the radio"));
  EXPECT_FALSE(forget->isEnabled());
}

}  // namespace

namespace {

using RadioPageAnnounce = keldrin::test::RadioPageTest;

TEST_F(RadioPageAnnounce, AnnounceNowWaitsForARadioAndSaysWhyNot) {
  tandrel::desktop::EngineController engine;
  tandrel::desktop::RadioPage page(&engine);
  auto* announce = named<QPushButton>(page, "axPresenceButton");
  page.updateHealth();
  EXPECT_FALSE(announce->isEnabled());  // no radio runs
  // Enabled from the last tick while the radio ran, clicked after it stopped:
  // the hub refuses and the page says why.
  announce->setEnabled(true);
  announce->click();
  // The fixture collects the page's message as "title | text". The size is asserted first because
  // the next line reads element 0.
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_EQ(questions_[0], QStringLiteral("Announce presence | Start the radio to announce your presence."));
}

}  // namespace
