#pragma once

// A grab of the first-run wizard as the operator sees it, kept beside the
// tests' build for a look.

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QWidget>

#include <gtest/gtest.h>

namespace keldrin::test {

// Saves the grab as <name>.png after checking that it is not one flat colour
// and that no wrapped text on it is squeezed below the height it needs.
inline void keepWizardGrab(QWidget& wizard, const QString& name) {
  QCoreApplication::processEvents();
  // A timer that changed a label during those events left the layout pass
  // it queued undone; a screen paints after it, so the grab does too.
  QCoreApplication::sendPostedEvents();
  for (const QLabel* label : wizard.findChildren<QLabel*>()) {
    if (!label->isVisibleTo(&wizard) || !label->wordWrap() || label->text().isEmpty()) continue;
    EXPECT_GE(label->height(), label->heightForWidth(label->width()))
        << name.toStdString() << ": " << label->text().left(60).toStdString();
  }
  const QImage shot = wizard.grab().toImage();
  bool several = false;
  for (int y = 0; y < shot.height() && !several; y += 3) {
    for (int x = 0; x < shot.width() && !several; x += 3) several = shot.pixel(x, y) != shot.pixel(0, 0);
  }
  EXPECT_TRUE(several) << name.toStdString() << " is one flat colour";
  const QString folder = qEnvironmentVariable("KELDRIN_BINARY_DIR", QDir::tempPath());
  EXPECT_TRUE(shot.save(folder + QLatin1Char('/') + name + QStringLiteral(".png")));
}

}  // namespace keldrin::test
