// This test executable doubles as the Settings page's second process:
// started with KELDRIN_SETTINGS_CHILD set, it builds a page on the data root
// it is given, prints what it shows and exits before any test runs.
//   "readback": every staged row as id=value, the unsaved count and the
//               Radio page's configuration of the same file;
//   "wheel":    the page on a real display, a wheel turn over the style list
//               while the find box has the focus.

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QProcess>
#include <QScrollArea>
#include <QScrollBar>
#include <QWindow>

#include <cstdio>
#include <cstdlib>

#include "desktop/engine/radio/radio_config.h"
#include "desktop/pages/common/audio_device_scan_scope.h"
#include "desktop/pages/radio/radio_page.h"
#include "desktop/pages/settings/settings_page.h"
#include "desktop/profile/app_paths.h"
#include "tests/desktop_child_modes.h"

namespace {

namespace desk = tandrel::desktop;

std::vector<tandrel::platform::AudioDeviceInfo> settingsChildNoDevices() { return {}; }

void settingsChildLine(const QString& line) {
  std::printf("%s\n", line.toUtf8().constData());
}

int settingsChildReadBack() {
  desk::SettingsPage page;
  settingsChildLine(QStringLiteral("unsaved=%1").arg(page.unsavedCount));
  const QMap<QString, QVariant> values = page.stagedValues();
  for (auto it = values.cbegin(); it != values.cend(); ++it) {
    const QVariant& value = it.value();
    const QString text =
        value.typeId() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(';')) : value.toString();
    settingsChildLine(QStringLiteral("%1=%2").arg(it.key(), text));
  }
  const desk::AppSettings settings;
  // What the Radio page's start fills from the same profile.
  const desk::RadioPage radio(nullptr);
  desk::RadioConfig config;
  radio.fillConfigFromPage(config, settings);
  settingsChildLine(QStringLiteral("radio.qtc=%1").arg(config.qtc));
  settingsChildLine(QStringLiteral("radio.activeMinutes=%1").arg(config.activeMinutes));
  settingsChildLine(QStringLiteral("radio.incomingQuotaMib=%1").arg(config.incomingQuotaMib));
  settingsChildLine(QStringLiteral("radio.groups=%1").arg(config.axGroups));
  return 0;
}

// Lets the display catch up: a bounded number of turns, no clock involved.
void settingsChildSettle(int turns) {
  for (int i = 0; i < turns; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

int settingsChildWheel() {
  desk::SettingsPage page;
  page.resize(1200, 500);
  page.show();
  page.activateWindow();
  auto* scroll = page.findChild<QScrollArea*>();
  auto* style = page.findChild<QComboBox*>(QStringLiteral("stationStyle"));
  auto* find = page.findChild<QLineEdit*>(QStringLiteral("settingsFind"));
  for (int i = 0; i < 200 && !(page.windowHandle() && page.windowHandle()->isExposed()); ++i) settingsChildSettle(1);
  settingsChildSettle(20);
  find->setFocus(Qt::OtherFocusReason);
  const int styleBefore = style->currentIndex();
  // A real wheel turn from the X server (button 5 scrolls down), so the event
  // is the window system's own and travels up from the list as it would.
  const QPoint at = style->mapToGlobal(QPoint(style->width() / 2, style->height() / 2));
  QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--sync"),
                                                QString::number(at.x()), QString::number(at.y()),
                                                QStringLiteral("click"), QStringLiteral("--repeat"),
                                                QStringLiteral("3"), QStringLiteral("5")});
  for (int i = 0; i < 200 && scroll->verticalScrollBar()->value() == 0; ++i) settingsChildSettle(1);
  settingsChildLine(QStringLiteral("platform=%1").arg(QGuiApplication::platformName()));
  settingsChildLine(QStringLiteral("scrolled=%1").arg(scroll->verticalScrollBar()->value() > 0 ? 1 : 0));
  settingsChildLine(QStringLiteral("styleChanged=%1").arg(style->currentIndex() != styleBefore ? 1 : 0));
  settingsChildLine(QStringLiteral("styleFocused=%1").arg(style->hasFocus() ? 1 : 0));
  return 0;
}

std::optional<int> settingsChildMode() {
  const QByteArray mode = qgetenv("KELDRIN_SETTINGS_CHILD");
  if (mode.isEmpty()) return std::nullopt;
  static int argc = 1;
  static char name[] = "keldrin_settings_child";
  static char* argv[] = {name, nullptr};
  auto* app = new QApplication(argc, argv);
  desk::paths::setRootDir(qEnvironmentVariable("KELDRIN_CHILD_ROOT"));
  desk::AudioDeviceScanScope::setListerForTest(&settingsChildNoDevices);
  const int code = mode == "wheel" ? settingsChildWheel() : settingsChildReadBack();
  std::fflush(stdout);
  delete app;
  return code;
}

[[maybe_unused]] const bool g_settings_child_mode = keldrin::test::addChildMode(&settingsChildMode);

}  // namespace
