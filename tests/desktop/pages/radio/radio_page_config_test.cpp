// The radio configuration the page fills for a start, and the start-time
// view restart detection compares.

#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSlider>

#include "desktop/engine/hub/engine_controller.h"
#include "tests/desktop/pages/radio/radio_page_test_support.h"

namespace {

using keldrin::test::RadioPageTest;
using namespace tandrel::desktop;

using RadioPageConfig = RadioPageTest;

// Sets widgets or saved keys, lets the page fill a RadioConfig and compares single fields. Each
// call starts from a default configuration and opens the settings afresh, so a check sees the
// state at that moment and nothing from an earlier one. The parameterised test covers keys that
// are written to the ini file directly, and the last test works on plain configurations without a
// page.
RadioConfig filled(const RadioPage& page) {
  RadioConfig c;
  page.fillConfigFromPage(c, AppSettings());
  return c;
}

TEST_F(RadioPageConfig, WidgetsBecomeTheirFields) {
  EngineController engine;
  RadioPage page(&engine);
  struct LineCase {
    int line;
    bool rts;
    bool dtr;
  };
  for (const LineCase& c : {LineCase{0, true, false}, LineCase{1, false, true}, LineCase{2, true, true}}) {
    // The combo is taken by position within the keying section, so a new combo placed ahead of it
    // would change what this test sets.
    auto* lineCombo = named<QWidget>(page, "moreOptionsKeying")->parentWidget()->findChildren<QComboBox*>().at(0);
    choose(lineCombo, c.line);
    EXPECT_EQ(filled(page).pttRts, c.rts) << c.line;
    EXPECT_EQ(filled(page).pttDtr, c.dtr) << c.line;
  }
  struct EmphasisCase {
    const char* mode;
    bool adaptive;
    bool manual;
  };
  // The two flags are never both set: "adaptive" and "manual" each set one, and "off" clears both.
  for (const EmphasisCase& c : {EmphasisCase{"adaptive", true, false}, EmphasisCase{"manual", false, true},
                                EmphasisCase{"off", false, false}}) {
    choose(named<QComboBox>(page, "rxEmphasisCombo"), QString::fromLatin1(c.mode));
    EXPECT_EQ(filled(page).adaptiveRxEmphasis, c.adaptive) << c.mode;
    EXPECT_EQ(filled(page).rxPreemphasis, c.manual) << c.mode;
  }
  named<QPushButton>(page, "ax1200TechnologyButton")->click();
  // Three different values, so that mixed-up sliders would show. The array keeps the order FSQ,
  // AX1200, HX48, and the single value follows the selected AX1200, hence 12.
  named<QSlider>(page, "txDriveFsqSlider")->setValue(5);
  named<QSlider>(page, "txDriveAx1200Slider")->setValue(12);
  named<QSlider>(page, "txDriveHx48Slider")->setValue(20);
  EXPECT_EQ(filled(page).txAttenuationDb, 12);
  EXPECT_EQ(filled(page).txAttenuationByWaveformDb, (std::array<std::int32_t, 3>{5, 12, 20}));
  // The spin box is in seconds and the field in milliseconds, so 1.25 becomes 1250.
  named<QDoubleSpinBox>(page, "hx48TurnaroundSpin")->setValue(1.25);
  EXPECT_EQ(filled(page).hx48TransmitTurnaroundMs, 1250);
  choose(named<QComboBox>(page, "hx48ModeCombo"), 3);
  choose(named<QComboBox>(page, "hx48FecCombo"), 1);
  // The parentheses around the braces keep the macro from splitting at their commas.
  EXPECT_EQ(filled(page).hx48Profile, (tandrel::Hx48ChannelProfile{tandrel::Hx48Mode::b1800, tandrel::Hx48Fec::F1}));
  choose(named<QComboBox>(page, "radioBandClaimCombo"), 1);
  // The claim must set the FM flag without touching the HF one.
  EXPECT_TRUE(filled(page).fsqRadioOnFm);
  EXPECT_FALSE(filled(page).radioOnHf);
}

// QVariant lets keys of different types share one table. The function picks the field to compare,
// so a new case needs no new test body.
struct SettingCase {
  const char* name;
  const char* key;
  QVariant stored;
  std::function<QVariant(const RadioConfig&)> field;
  QVariant expected;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second Test base
// class beside the fixture's.
class RadioPageConfigSettings : public RadioPageTest, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(RadioPageConfigSettings, KeysOfOtherOwnersFollowTheirRules) {
  const SettingCase& c = GetParam();
  // Stored before the page is built, so its widgets load this value as they would at a normal
  // start.
  setIni(c.key, c.stored);
  EngineController engine;
  RadioPage page(&engine);
  // Only the profile has a combo to disagree with the stored value, so the other cases skip this
  // step.
  if (QLatin1String(c.key) == QLatin1String("rx/profile")) choose(named<QComboBox>(page, "rxProfileCombo"), 4);
  // The combo saved 4; the stored value is what the configuration reads.
  setIni(c.key, c.stored);
  EXPECT_EQ(c.field(filled(page)), c.expected);
}

// Numbers out of range are pulled in: profile 7 reads as 2, a limit of 3 as 5, an interval of 1 as
// 5 and 10000 as 3600, while a limit of 30 is kept. "no_restriction" counts only in exactly this
// case. For the groups, "net; Club  net" splits at semicolon and spaces, turns to lower case and
// loses the repeat, giving "net, club" for both waveforms. The case names become test names, so
// they must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    RadioPage, RadioPageConfigSettings,
    ::testing::Values(
        SettingCase{"ProfileOutOfRange", "rx/profile", 7, [](const RadioConfig& c) { return QVariant(int(c.rxProfile)); }, 2},
        SettingCase{"LimitThreeReadsFive", "station/group_signal_report_limit_minutes", 3,
                    [](const RadioConfig& c) { return QVariant(qlonglong(c.groupSignalReportLimitMinutes)); }, 5LL},
        SettingCase{"LimitThirtyKept", "station/group_signal_report_limit_minutes", 30,
                    [](const RadioConfig& c) { return QVariant(qlonglong(c.groupSignalReportLimitMinutes)); }, 30LL},
        SettingCase{"IntervalOneIsFive", "ax1200/signal_report_interval_seconds", 1,
                    [](const RadioConfig& c) { return QVariant(c.axSignalReportIntervalSeconds); }, 5},
        SettingCase{"IntervalCapped", "ax1200/signal_report_interval_seconds", 10000,
                    [](const RadioConfig& c) { return QVariant(c.axSignalReportIntervalSeconds); }, 3600},
        SettingCase{"NoRestrictionExactCase", "relaying/hf_automatic_traffic", "no_restriction",
                    [](const RadioConfig& c) { return QVariant(c.hfAutomaticNoRestriction); }, 1},
        SettingCase{"NoRestrictionOtherCase", "relaying/hf_automatic_traffic", "No_Restriction",
                    [](const RadioConfig& c) { return QVariant(c.hfAutomaticNoRestriction); }, 0},
        SettingCase{"VerifiedChat", "chat/default_verified", true,
                    [](const RadioConfig& c) { return QVariant(int(c.axDeliveryMode)); },
                    int(tandrel::transport::Ax25DeliveryMode::verified)},
        SettingCase{"FilesLegacyKey", "ax1200/incoming_quota_mib", 99999,
                    [](const RadioConfig& c) { return QVariant(c.incomingQuotaMib); }, 4096},
        SettingCase{"Groups", "fsq/subscribed_groups", "net; Club  net",
                    [](const RadioConfig& c) { return QVariant(c.axGroups + "|" + c.fsqGroups); },
                    QStringLiteral("net, club|net, club")}),
    [](const ::testing::TestParamInfo<SettingCase>& info) { return std::string(info.param.name); });

TEST(RadioPageStartTimeView, TwentyEightNamesAndNotTheLiveOnes) {
  const RadioConfig base;
  const QVariantMap view = startTimeView(base);
  // The count is fixed, so adding a field to the view or taking one out means changing this number
  // too.
  EXPECT_EQ(view.size(), 28);
  // These fields are set away from their defaults, and the view still has to compare equal: a
  // change in them must not count as a reason to restart.
  RadioConfig live = base;
  live.hx48Profile = {tandrel::Hx48Mode::b1200, tandrel::Hx48Fec::F3};
  live.squelch = 9.0;
  live.pttMode = 2;
  live.rigBackend = RigBackend::rigctld;
  live.inputDevice = 4;
  live.callsign = QStringLiteral("Q9ABC");
  EXPECT_EQ(startTimeView(live), view);
  // The counterpart: the digipeater path belongs to the view, so one changed path is enough to
  // make it differ.
  RadioConfig path = base;
  path.digipeaterPath = QStringLiteral("WIDE1-1");
  EXPECT_NE(startTimeView(path), view);
}

}  // namespace
