#pragma once

#include <QApplication>
#include <QString>

#include "desktop/widgets/theme.h"
#include "tests/desktop/profile/profile_test_support.h"

namespace keldrin::test {

// The application's style sheet of one theme, at the normal text size, for
// as long as a test needs it; the sheet before it comes back after.
class SheetOf {
 public:
  explicit SheetOf(tandrel::desktop::Theme theme) {
    qtApp();
    before_ = qApp->styleSheet();
    qApp->setStyleSheet(tandrel::desktop::styleSheetFor(theme, tandrel::desktop::UiTextSize::Normal));
  }
  ~SheetOf() { qApp->setStyleSheet(before_); }
  SheetOf(const SheetOf&) = delete;
  SheetOf& operator=(const SheetOf&) = delete;

 private:
  QString before_;
};

}  // namespace keldrin::test
