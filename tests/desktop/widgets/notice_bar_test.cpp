// The bar of notices that wait to be dismissed, as a user sees it in the
// program's theme: a line each, wrapped to the width, plain text, replaced
// in place under its key, put away by its button, by mouse or keyboard; the
// bar goes with the last one.

#include "desktop/widgets/notice_bar.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "desktop/widgets/theme.h"
#include "tests/desktop/profile/profile_test_support.h"
#include "tests/desktop/widgets/wheel_support.h"

namespace {

using namespace tandrel::desktop;

// A key pressed and let go on the widget that has the focus.
void keyClick(int key) {
  QWidget* to = QApplication::focusWidget();
  if (to == nullptr) return;
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_Space ? QStringLiteral(" ") : QString());
  QApplication::sendEvent(to, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, key == Qt::Key_Space ? QStringLiteral(" ") : QString());
  QApplication::sendEvent(QApplication::focusWidget() ? QApplication::focusWidget() : to, &release);
}

// The left button pressed and let go in the middle of the widget.
void mouseClick(QWidget* widget) {
  const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(widget, &release);
}

QToolButton* dismissOf(const NoticeBar& bar, int row) {
  const QList<QToolButton*> buttons = bar.findChildren<QToolButton*>(QStringLiteral("noticeBarDismiss"));
  return row < buttons.size() ? buttons[row] : nullptr;
}

TEST(NoticeBar, NoticesStayUntilDismissedByMouseOrKeyboard) {
  keldrin::test::qtApp();
  QWidget window;
  window.setStyleSheet(styleSheetFor(Theme::Dark, UiTextSize::Normal));
  auto* column = new QVBoxLayout(&window);
  auto* bar = new NoticeBar(&window);
  column->addWidget(bar);
  column->addStretch(1);
  window.resize(1140, 660);
  window.show();
  EXPECT_FALSE(bar->isVisible());  // nothing to say

  QStringList dismissed;
  QObject::connect(bar, &NoticeBar::dismissed, &window, [&dismissed](const QString& key) { dismissed << key; });
  const QString longer = QStringLiteral(
      "⚠ The last run could not keep 3 message(s): the message history could not save them before Keldrin ended, "
      "so they are not in your conversations. 2026-01-02 03:04, from N0SND: <b>lost one</b>; 2026-01-02 03:04, "
      "from N0SND: lost two; 2026-01-02 03:04, from N0SND: lost three");
  bar->post("first", "⚠ a first notice", "the first one's tip");
  bar->post("second", longer, "the second one's tip");
  bar->post("first", "⚠ the first, again", "its new tip");  // in place, not a third
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->keys(), (QStringList{"first", "second"}));
  EXPECT_EQ(bar->textOf("first"), "⚠ the first, again");
  const QList<QLabel*> labels = bar->findChildren<QLabel*>(QStringLiteral("noticeBarText"));
  ASSERT_EQ(labels.size(), 2);
  EXPECT_EQ(labels[1]->textFormat(), Qt::PlainText);  // what the air sent stays text
  EXPECT_EQ(labels[1]->text(), longer);
  EXPECT_EQ(labels[0]->toolTip(), "its new tip");

  // The long one wraps to the width: at the narrower window it takes more
  // lines, and the whole text stays on the screen.
  QCoreApplication::processEvents();
  int narrowHeight = 0;
  for (const QSize size : {QSize(1140, 660), QSize(1400, 900)}) {
    window.resize(size);
    QCoreApplication::processEvents();
    if (size.width() == 1140) narrowHeight = labels[1]->height();
    EXPECT_LE(labels[1]->geometry().right(), bar->width()) << size.width();
    const QString shot = QDir(qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath()))
                             .filePath(QStringLiteral("notice_bar_%1.png").arg(size.width()));
    EXPECT_TRUE(window.grab().toImage().save(shot)) << shot.toStdString();
  }
  EXPECT_GE(narrowHeight, labels[1]->height());

  // By keyboard: the Dismiss buttons are Tab stops that show their focus.
  ASSERT_TRUE(keldrin::test::becameActive(&window));
  QToolButton* first = dismissOf(*bar, 0);
  ASSERT_NE(first, nullptr);
  first->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(first->hasFocus());
  keyClick(Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), dismissOf(*bar, 1));
  const QImage focused = dismissOf(*bar, 1)->grab().toImage();
  keyClick(Qt::Key_Backtab);
  const QImage unfocused = dismissOf(*bar, 1)->grab().toImage();
  EXPECT_NE(focused, unfocused) << "the focus does not show";
  keyClick(Qt::Key_Space);
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->keys(), QStringList{"second"});
  ASSERT_EQ(dismissed.size(), 1);
  EXPECT_EQ(dismissed[0], "first");
  EXPECT_TRUE(bar->isVisible());

  // By mouse, the last: the bar goes with it.
  mouseClick(dismissOf(*bar, 0));
  QCoreApplication::processEvents();
  EXPECT_TRUE(bar->keys().isEmpty());
  EXPECT_FALSE(bar->isVisible());
  EXPECT_EQ(dismissed.size(), 2);
  bar->dismiss("second");  // gone already: nothing happens
  EXPECT_EQ(dismissed.size(), 2);
}

}  // namespace
