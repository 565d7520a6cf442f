/*
 * Checks the helpers that show text literally: hidden or reordering characters become visible
 * code-point marks, and markup in tooltips, labels and message boxes appears as typed. The string
 * checks compare exact results without an application object; the widget checks create one first,
 * then read back the text format and flags that Qt will use.
 */
#include "desktop/widgets/plain_text.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tests/desktop/profile/profile_test_support.h"

namespace {

using namespace tandrel::desktop;

const QString kPlainRlo = QStringLiteral("\u27E8U+202E\u27E9");

TEST(PlainText, MarksInvisibleAndReorderingCharacters) {
  struct Case {
    QString text;
    QString name;  // visibleName
    QString bidi;  // visibleBidiControls
  };
  const QString loneHigh = QStringLiteral("Q9ABC") + QChar(0xD83D);
  const std::vector<Case> cases = {
      {QStringLiteral("Q9\u202EABC"), "Q9" + kPlainRlo + "ABC", "Q9" + kPlainRlo + "ABC"},
      {QStringLiteral("Q9\u200BABC"), QStringLiteral("Q9\u27E8U+200B\u27E9ABC"), QStringLiteral("Q9\u200BABC")},
      {loneHigh, QStringLiteral("Q9ABC\u27E8U+D83D\u27E9"), loneHigh},
      {QStringLiteral("a\u2066b\u2069"), QStringLiteral("a\u27E8U+2066\u27E9b\u27E8U+2069\u27E9"),
       QStringLiteral("a\u27E8U+2066\u27E9b\u27E8U+2069\u27E9")},
      {QStringLiteral("x\u061Cy"), QStringLiteral("x\u27E8U+061C\u27E9y"), QStringLiteral("x\u27E8U+061C\u27E9y")},
      {QStringLiteral("tab\there"), QStringLiteral("tab\u27E8U+0009\u27E9here"), QStringLiteral("tab\there")},
      {QStringLiteral("hangul\u3164filler"), QStringLiteral("hangul\u27E8U+3164\u27E9filler"),
       QStringLiteral("hangul\u3164filler")},
      // A pair is one code point: the variation selector above U+FFFF gets one mark.
      {QStringLiteral("vs") + QString::fromUcs4(U"\U000E0100"), QStringLiteral("vs\u27E8U+E0100\u27E9"),
       QStringLiteral("vs") + QString::fromUcs4(U"\U000E0100")},
      // An emoji pair is visible and stays whole.
      {QString::fromUcs4(U"hi \U0001F600"), QString::fromUcs4(U"hi \U0001F600"),
       QString::fromUcs4(U"hi \U0001F600")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visibleName(c.text), c.name);
    EXPECT_EQ(visibleBidiControls(c.text), c.bidi);
  }
}

TEST(PlainText, UnmarkedTextIsTheSameString) {
  const QString text = QStringLiteral("Q9ABC-7 said hello ✓");
  // Comparing the data pointers is stricter than comparing text: QString shares its buffer between
  // copies, so the pointers match only if the function handed back its argument and did not build
  // an equal string.
  EXPECT_EQ(visibleName(text).constData(), text.constData());
  EXPECT_EQ(visibleBidiControls(text).constData(), text.constData());
}

TEST(PlainText, CodePointMarksArePaddedUpperHex) {
  EXPECT_EQ(visibleCodePoint(0x9), QStringLiteral("\u27E8U+0009\u27E9"));
  EXPECT_EQ(visibleCodePoint(0xfeff), QStringLiteral("\u27E8U+FEFF\u27E9"));
  EXPECT_EQ(visibleCodePoint(0xe01ef), QStringLiteral("\u27E8U+E01EF\u27E9"));
  EXPECT_TRUE(isInvisibleOrFormatCharacter(0x180E));
  EXPECT_FALSE(isInvisibleOrFormatCharacter('A'));
  // A zero-width space is invisible but reorders nothing, which is why visibleName marks it and
  // visibleBidiControls does not.
  EXPECT_FALSE(isBidiControlCharacter(0x200B));
}

TEST(PlainText, ToolTipsNeverRenderMarkup) {
  // Text with nothing to escape or mark comes back as it was. Other text is escaped and wrapped in
  // a paragraph, which makes Qt treat it as rich text and decode the entities; pre-wrap keeps the
  // spaces and line breaks that rich text would otherwise collapse.
  const std::vector<std::pair<QString, QString>> cases = {
      {"", ""},
      {"Q9ABC heard at 14:05", "Q9ABC heard at 14:05"},
      {"Tom & Jerry", "<p style='white-space:pre-wrap'>Tom &amp; Jerry</p>"},
      {"<b>loud</b>", "<p style='white-space:pre-wrap'>&lt;b&gt;loud&lt;/b&gt;</p>"},
      {QStringLiteral("ab\u2066c"), QStringLiteral("<p style='white-space:pre-wrap'>ab\u27E8U+2066\u27E9c</p>")},
  };
  for (const auto& [text, tip] : cases) EXPECT_EQ(plainToolTip(text), tip);
  keldrin::test::qtApp();
  QLabel w;
  setPlainToolTip(&w, "a<b");
  EXPECT_EQ(w.toolTip(), "<p style='white-space:pre-wrap'>a&lt;b</p>");
  setPlainToolTip(nullptr, "x");
}

TEST(PlainText, PlainLabelsKeepSelectionButNotLinks) {
  keldrin::test::qtApp();
  QWidget parent;
  QLabel existing(&parent);
  // TextBrowserInteraction combines mouse selection with link access by mouse and keyboard, so the
  // label starts with the link flags makePlainLabel must remove and the selection flag it must
  // keep.
  existing.setTextInteractionFlags(Qt::TextBrowserInteraction);
  existing.setOpenExternalLinks(true);
  makePlainLabel(&existing);
  EXPECT_EQ(existing.textFormat(), Qt::PlainText);
  EXPECT_FALSE(existing.openExternalLinks());
  EXPECT_TRUE(existing.textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_FALSE(existing.textInteractionFlags() & Qt::LinksAccessibleByMouse);
  EXPECT_FALSE(existing.textInteractionFlags() & Qt::LinksAccessibleByKeyboard);
  QLabel* made = plainLabel("<a href='x'>x</a>", &parent);
  EXPECT_EQ(made->parent(), &parent);
  EXPECT_EQ(made->textFormat(), Qt::PlainText);
  EXPECT_EQ(made->text(), "<a href='x'>x</a>");
  makePlainLabel(nullptr);
}

TEST(PlainText, MessageBoxesShowTagsLiterally) {
  keldrin::test::qtApp();
  QWidget parent;
  QMessageBox* box = plainMessageBox(QMessageBox::Warning, "From <i>Q9ABC</i>", "<b>bold</b> body",
                                     QMessageBox::Ok | QMessageBox::Cancel, &parent);
  EXPECT_EQ(box->parent(), &parent);
  EXPECT_EQ(box->icon(), QMessageBox::Warning);
  EXPECT_EQ(box->standardButtons(), QMessageBox::Ok | QMessageBox::Cancel);
  // Qt gives the box's inner labels these object names. The informative label exists only once
  // informative text has been set, so its lookup has to follow setPlainInformativeText.
  auto* main = box->findChild<QLabel*>("qt_msgbox_label");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->textFormat(), Qt::PlainText);
  EXPECT_EQ(main->text(), "<b>bold</b> body");
  setPlainInformativeText(box, "<a href='https://example.org'>click</a>");
  auto* informative = box->findChild<QLabel*>("qt_msgbox_informativelabel");
  ASSERT_NE(informative, nullptr);
  EXPECT_EQ(informative->textFormat(), Qt::PlainText);
  EXPECT_FALSE(informative->openExternalLinks());
  EXPECT_EQ(box->informativeText(), "<a href='https://example.org'>click</a>");
  setPlainInformativeText(box, QString());
  EXPECT_TRUE(box->informativeText().isEmpty());
  setPlainInformativeText(nullptr, "x");
}

TEST(PlainText, ModalBoxReturnsTheButtonPressed) {
  keldrin::test::qtApp();
  QString shownText;
  // Starts as the wrong value, so the final check passes only if the callback ran and read the
  // label.
  Qt::TextFormat shownFormat = Qt::RichText;
  QPushButton* defaultButton = nullptr;
  // Queued before the question because plainQuestion blocks in an event loop of its own; the
  // callback runs inside that loop, and its click on No ends it.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    auto* label = box->findChild<QLabel*>("qt_msgbox_label");
    shownText = label->text();
    shownFormat = label->textFormat();
    defaultButton = box->defaultButton();
    box->button(QMessageBox::No)->click();
  });
  const QMessageBox::StandardButton chosen =
      plainQuestion(nullptr, "Delete?", "Delete <b>all</b>?", QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  EXPECT_EQ(chosen, QMessageBox::No);
  EXPECT_EQ(shownText, "Delete <b>all</b>?");
  EXPECT_EQ(shownFormat, Qt::PlainText);
  // The box may be gone by now, so the pointer is only compared with null and not followed.
  EXPECT_NE(defaultButton, nullptr);
}

}  // namespace
