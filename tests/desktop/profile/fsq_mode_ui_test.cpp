/*
 * Checks how the FSQ mode and the payload CRC choice are stored in a settings file and read back,
 * and the text shown for a mode. A mode is stored as its label, with an older numeric speed beside
 * it as the fallback. Each settings case uses its own INI file in a scratch folder.
 */
#include "desktop/profile/fsq_mode_ui.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <map>

#include "tests/desktop/profile/profile_test_support.h"

namespace {

using keldrin::test::readText;
using keldrin::test::ScratchRoot;
using namespace tandrel::desktop;
using tandrel::FsqMode;

// A known label wins, with outer spaces and case ignored. Otherwise the speed decides, and an
// unusable speed gives FSQ-3: "FSQ-99" with speed 3 reads as fsq6, but with speed 7 as fsq3.
TEST(FsqModeSettings, ReadsTheLabelThenTheOlderSpeed) {
  struct Case {
    std::map<QString, QVariant> keys;
    FsqMode mode;
  };
  const std::vector<Case> cases = {
      {{}, FsqMode::fsq3},
      {{{"station/mode", "  fsq-6w "}}, FsqMode::fsq6w},
      {{{"station/mode", "FSQ-99"}, {"station/speed", 3}}, FsqMode::fsq6},
      {{{"station/mode", "FSQ-99"}, {"station/speed", 7}}, FsqMode::fsq3},
      {{{"station/speed", 0}}, FsqMode::fsq2},
      {{{"station/speed", 2}}, FsqMode::fsq4_5},
      {{{"station/speed", "fast"}}, FsqMode::fsq3},
      {{{"station/speed", -1}}, FsqMode::fsq3},
  };
  for (const Case& c : cases) {
    ScratchRoot s;
    QSettings settings(s.base() + "/m.ini", QSettings::IniFormat);
    for (const auto& [k, v] : c.keys) settings.setValue(k, v);
    EXPECT_EQ(savedFsqMode(settings), c.mode) << fsqModeLabel(c.mode).toStdString();
  }
}

TEST(FsqModeSettings, SavesTheSpeedOnlyForSingleLaneModes) {
  ScratchRoot s;
  const QString file = s.base() + "/m.ini";
  {
    // Leaving the block destroys the QSettings object, which writes the file before its raw text
    // is read below.
    QSettings settings(file, QSettings::IniFormat);
    saveFsqMode(settings, FsqMode::fsq4_5);
  }
  EXPECT_NE(readText(file).find("mode=FSQ-4.5\nspeed=2\n"), std::string::npos) << readText(file);
  {
    QSettings settings(file, QSettings::IniFormat);
    saveFsqMode(settings, FsqMode::fsq12);
    EXPECT_EQ(savedFsqMode(settings), FsqMode::fsq12);
  }
  // Saving FSQ-12 leaves the speed key alone, so the 2 from the earlier FSQ-4.5 save is still
  // there. Reading is not misled by it, because the label comes first.
  EXPECT_NE(readText(file).find("mode=FSQ-12\nspeed=2\n"), std::string::npos) << readText(file);
  EXPECT_EQ(fsqModeKey(), "station/mode");
  EXPECT_EQ(payloadCrcKey(), "station/payload_crc");
}

TEST(FsqModeSettings, PayloadCrc) {
  ScratchRoot s;
  QSettings settings(s.base() + "/m.ini", QSettings::IniFormat);
  EXPECT_FALSE(savedPayloadCrc(settings));
  EXPECT_FALSE(payloadCrcForMode(FsqMode::fsq3, savedPayloadCrc(settings)));
  // The saved choice is still off here: FSQ-12 uses the CRC regardless, while FSQ-3 follows the
  // choice.
  EXPECT_TRUE(payloadCrcForMode(FsqMode::fsq12, savedPayloadCrc(settings)));
  savePayloadCrc(settings, true);
  EXPECT_TRUE(savedPayloadCrc(settings));
  EXPECT_TRUE(payloadCrcForMode(FsqMode::fsq3, savedPayloadCrc(settings)));
}

TEST(FsqModeSettings, Summaries) {
  EXPECT_EQ(fsqModeSummary(FsqMode::fsq3).toStdString(), "2.9 Bd · 430 Hz · FSQCall · decodes on fldigi and FSQCall");
  const std::string five = fsqModeSummary(FsqMode::fsq20).toStdString();
  EXPECT_EQ(five,
            "19.5 Bd · 2.2 kHz · quiet band · Keldrin only · takes the whole channel (single slot) · 7.0 dB less "
            "sensitive than FSQ-4.5");
  const std::string wide = fsqModeSummary(FsqMode::fsq6w).toStdString();
  EXPECT_NE(wide.find("3.0 dB less sensitive than FSQ-3"), std::string::npos) << wide;
  EXPECT_TRUE(wide.find("shares the channel") != std::string::npos ||
              wide.find("takes the whole channel (single slot)") != std::string::npos);
  // A value outside the enum's names falls back to the FSQ-3 label.
  EXPECT_EQ(fsqModeLabel(static_cast<FsqMode>(200)), "FSQ-3");
}

}  // namespace
