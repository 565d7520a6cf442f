/*
 * Checks the helpers behind the radio settings: the saved technology, the labels and notes for
 * technologies and AX.25 link kinds, and the text form of a digipeater path. The settings tests
 * work on a real INI file in a temporary folder, so they also cover what survives on disk.
 * Out-of-range enum values are passed on purpose to pin down the fallbacks, and the path tests run
 * the parser and the formatter alone and then chained.
 */
#include "desktop/links/radio_technology.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tandrel::desktop {
namespace {

// Casting from int lets the tests ask for link kinds outside the enum, such as 5.
Ax25LinkKind kind(int value) { return static_cast<Ax25LinkKind>(value); }

TEST(RadioTechnologySettings, ReadsOnlyOneAndTwoAsOtherThanFsq) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QSettings settings(dir.filePath("tandrel.ini"), QSettings::IniFormat);
  EXPECT_EQ(savedRadioTechnology(settings), RadioTechnology::Fsq);  // missing
  // The text "2" counts as the number 2 because INI files store values as text, while "hx48" is no
  // number and falls back to FSQ, as do -1, 3 and 7.
  const std::pair<QVariant, RadioTechnology> cases[] = {
      {1, RadioTechnology::Ax1200}, {2, RadioTechnology::Hx48}, {0, RadioTechnology::Fsq},
      {-1, RadioTechnology::Fsq},   {3, RadioTechnology::Fsq},  {7, RadioTechnology::Fsq},
      {QStringLiteral("hx48"), RadioTechnology::Fsq},           {QStringLiteral("2"), RadioTechnology::Hx48},
  };
  for (const auto& [value, expected] : cases) {
    settings.setValue(QStringLiteral("radio/technology"), value);
    EXPECT_EQ(savedRadioTechnology(settings), expected) << value.toString().toStdString();
  }
}

TEST(RadioTechnologySettings, SavedValueIsTheIntegerInTheIniFile) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString file = dir.filePath("tandrel.ini");
  {
    // The inner scope destroys this QSettings, which writes its changes to disk; the second object
    // then reads the file itself.
    QSettings settings(file, QSettings::IniFormat);
    saveRadioTechnology(settings, RadioTechnology::Hx48);
  }
  QSettings reread(file, QSettings::IniFormat);
  EXPECT_EQ(reread.value(QStringLiteral("radio/technology")).toString(), QStringLiteral("2"));
  EXPECT_EQ(savedRadioTechnology(reread), RadioTechnology::Hx48);
  saveRadioTechnology(reread, RadioTechnology::Ax1200);
  EXPECT_EQ(savedRadioTechnology(reread), RadioTechnology::Ax1200);
}

TEST(RadioTechnologyTexts, LabelsAndNotes) {
  EXPECT_EQ(radioTechnologyLabel(RadioTechnology::Fsq), QStringLiteral("FSQ"));
  EXPECT_EQ(radioTechnologyLabel(RadioTechnology::Ax1200), QStringLiteral("AX1200"));
  EXPECT_EQ(radioTechnologyLabel(RadioTechnology::Hx48), QStringLiteral("HX48"));
  // A value outside the enum gets the FSQ label, matching the fallback used when settings are
  // read.
  EXPECT_EQ(radioTechnologyLabel(static_cast<RadioTechnology>(5)), QStringLiteral("FSQ"));

  EXPECT_EQ(ax25_link_kind_label(kind(0)), QStringLiteral("Built-in modem (sound card)"));
  EXPECT_EQ(ax25_link_kind_label(kind(1)), QStringLiteral("Bluetooth KISS TNC"));
  EXPECT_EQ(ax25_link_kind_label(kind(2)), QStringLiteral("Serial KISS TNC"));
  EXPECT_EQ(ax25_link_kind_label(kind(3)), QStringLiteral("Network KISS TNC"));
  EXPECT_EQ(ax25_link_kind_label(kind(5)), QStringLiteral("Unknown"));

  EXPECT_TRUE(ax25_link_kind_note(kind(0)).startsWith(QStringLiteral("Keldrin generates the 1200-baud audio")));
  EXPECT_TRUE(ax25_link_kind_note(kind(1)).contains(QStringLiteral("<b>This is not how most handhelds work.</b>")));
  EXPECT_TRUE(ax25_link_kind_note(kind(2)).startsWith(QStringLiteral("The TNC does the modulation")));
  EXPECT_TRUE(ax25_link_kind_note(kind(3)).contains(QStringLiteral("<b>Point this at the KISS port, not the AGW port.</b>")));
  // Paragraphs are separated by an empty line.
  const int separators[] = {0, 2, 2, 1};
  // Index k is the link kind: kind 0 has a single paragraph, kinds 1 and 2 have three, kind 3 has
  // two.
  for (int k = 0; k <= 3; ++k) EXPECT_EQ(ax25_link_kind_note(kind(k)).count(QStringLiteral("<br><br>")), separators[k]) << k;
  EXPECT_TRUE(ax25_link_kind_note(kind(5)).isEmpty());
  // Every link kind is offered, so nothing is missing.
  EXPECT_TRUE(ax25_link_unavailable_note().isEmpty());
}

TEST(Ax25PathText, ParsesAndFormatsTheDigipeaterPath) {
  // Entries are trimmed and upper-cased, and blank ones are dropped: four commas give five pieces
  // here, of which two remain.
  EXPECT_EQ(parseAx25Path(QStringLiteral(" wide1-1, , relay ,")), (QList<QByteArray>{"WIDE1-1", "RELAY"}));
  EXPECT_TRUE(parseAx25Path(QString()).isEmpty());
  EXPECT_TRUE(parseAx25Path(QStringLiteral(",,, ,")).isEmpty());
  // No limit and no check of the entries' form.
  EXPECT_EQ(parseAx25Path(QStringLiteral("a,b,c,d,e,f,g,h,i,not a call")).size(), 10);
  // Formatting upper-cases as well, so a path that did not come from the parser still reads the
  // same.
  EXPECT_EQ(formatAx25Path({"wide2-1", "RELAY"}), QStringLiteral("WIDE2-1, RELAY"));
  EXPECT_TRUE(formatAx25Path({}).isEmpty());
  EXPECT_EQ(formatAx25Path(parseAx25Path(QStringLiteral("wide2-2,wide1-1"))), QStringLiteral("WIDE2-2, WIDE1-1"));
}

}  // namespace
}  // namespace tandrel::desktop
