#pragma once

// The Settings page as its tests drive it: a scratch profile, and the keys,
// clicks and typing a user gives it.

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QSpinBox>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "desktop/pages/common/audio_device_scan_scope.h"
#include "desktop/pages/settings/settings_page.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/profiles.h"
#include "desktop/widgets/prompt_hook.h"
#include "tests/desktop/profile/profile_test_support.h"
#include "tests/support/qstring_print.h"

namespace keldrin::test {

inline QApplication& settingsApp() { return qtApp(); }

// Answers the page's questions through the process-wide prompt hook, seen as
// the page describes them: the answer is a button index, or a text or path
// (empty for Cancel).
inline void setSettingsPrompt(std::function<QVariant(const tandrel::desktop::SettingsPage::Prompt&)> answer) {
  using tandrel::desktop::PromptRequest;
  using tandrel::desktop::SettingsPage;
  if (!answer) {
    tandrel::desktop::setPromptHook(nullptr);
    return;
  }
  tandrel::desktop::setPromptHook([answer](const PromptRequest& r) {
    SettingsPage::Prompt p;
    p.title = r.title;
    p.text = r.text;
    p.start = r.initial;
    switch (r.kind) {
      case PromptRequest::Kind::Text: p.kind = SettingsPage::Prompt::Text; break;
      case PromptRequest::Kind::OpenFile: p.kind = SettingsPage::Prompt::OpenFile; break;
      case PromptRequest::Kind::SaveFile: p.kind = SettingsPage::Prompt::SaveFile; break;
      case PromptRequest::Kind::Folder: p.kind = SettingsPage::Prompt::Folder; break;
      case PromptRequest::Kind::ShowFolder: p.kind = SettingsPage::Prompt::ShowFolder; break;
      case PromptRequest::Kind::Warning: p.kind = SettingsPage::Prompt::Warning; break;
      default: p.kind = SettingsPage::Prompt::Question; break;
    }
    const bool box = p.kind == SettingsPage::Prompt::Question || p.kind == SettingsPage::Prompt::Warning;
    if (box) {
      p.buttons = r.items;
    } else {
      p.filter = r.items.join(QStringLiteral(";;"));
    }
    const QVariant said = answer(p);
    tandrel::desktop::PromptAnswer a;
    if (box) {
      a.choice = said.isValid() ? said.toInt() : -1;
    } else if (said.isValid()) {
      a.value = said.toString();
    }
    return a;
  });
}

// No sound card: the alert list holds its two fixed items unless a test lists
// devices of its own.
inline std::vector<tandrel::platform::AudioDeviceInfo> settingsNoDevices() { return {}; }

// A data root of its own, no profile open, fixed time zone.
class SettingsScratch {
 public:
  SettingsScratch() {
    settingsApp();
    qputenv("TZ", "UTC");
    qputenv("KELDRIN_TEST_ISOLATE", "1");
    const QString base = dir_.path();
    qputenv("HOME", (base + "/home").toUtf8());
    qputenv("XDG_CONFIG_HOME", (base + "/home/.config").toUtf8());
    qputenv("XDG_DATA_HOME", (base + "/home/.local/share").toUtf8());
    QDir().mkpath(base + "/docs");
    qputenv("KELDRIN_TEST_DOCUMENTS", (base + "/docs").toUtf8());
    tandrel::desktop::profiles::resetForTesting();
    tandrel::desktop::paths::setRootDir(base + "/root");
    QDir().mkpath(base + "/root");
    // As start-up leaves every profile before a page reads it.
    tandrel::desktop::AppSettings settings;
    tandrel::desktop::upgradeProfileSettings(settings);
    tandrel::desktop::AudioDeviceScanScope::setListerForTest(&settingsNoDevices);
    setSettingsPrompt(nullptr);
  }
  ~SettingsScratch() {
    setSettingsPrompt(nullptr);
    tandrel::desktop::AudioDeviceScanScope::setListerForTest(nullptr);
    tandrel::desktop::profiles::resetForTesting();
  }
  SettingsScratch(const SettingsScratch&) = delete;
  SettingsScratch& operator=(const SettingsScratch&) = delete;

  QString root() const { return dir_.path() + "/root"; }
  QString iniPath() const { return tandrel::desktop::paths::configFile(); }
  // A fresh profile as start-up leaves it.
  void reset() const {
    QFile::remove(iniPath());
    tandrel::desktop::AppSettings settings;
    tandrel::desktop::upgradeProfileSettings(settings);
  }
  void store(const std::map<QString, QVariant>& values) const {
    tandrel::desktop::AppSettings settings;
    for (const auto& [key, value] : values) settings.setValue(key, value);
  }
  QVariant stored(const QString& key) const {
    const tandrel::desktop::AppSettings settings;
    return settings.value(key);
  }

 private:
  QTemporaryDir dir_;
};

// The field of the form row whose label reads `label`.
inline QWidget* settingsField(QWidget* page, const QString& label) {
  for (QFormLayout* form : page->findChildren<QFormLayout*>()) {
    for (int row = 0; row < form->rowCount(); ++row) {
      QLayoutItem* labelItem = form->itemAt(row, QFormLayout::LabelRole);
      auto* text = labelItem ? qobject_cast<QLabel*>(labelItem->widget()) : nullptr;
      if (!text || text->text() != label) continue;
      QLayoutItem* field = form->itemAt(row, QFormLayout::FieldRole);
      return field ? field->widget() : nullptr;
    }
  }
  return nullptr;
}

template <typename W>
W* settingsChild(QWidget* page, const char* name) {
  return page->findChild<W*>(QString::fromLatin1(name));
}

inline void pressKey(QWidget* widget, int key, const QString& text = QString(),
                     Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
  QCoreApplication::sendEvent(widget, &press);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
  QCoreApplication::sendEvent(widget, &release);
}

// Types the text at the end of what the box holds, as a user does.
inline void typeInto(QWidget* widget, const QString& text) {
  if (!widget) {
    ADD_FAILURE() << "no such box";
    return;
  }
  widget->setFocus(Qt::OtherFocusReason);
  pressKey(widget, Qt::Key_End);
  for (const QChar c : text) pressKey(widget, c == ' ' ? Qt::Key_Space : Qt::Key_A, QString(c));
}

// Empties a line edit with the keyboard.
inline void clearByKeys(QLineEdit* edit) {
  edit->setFocus(Qt::OtherFocusReason);
  pressKey(edit, Qt::Key_End);
  while (!edit->text().isEmpty()) pressKey(edit, Qt::Key_Backspace);
}

inline void retype(QLineEdit* edit, const QString& text) {
  clearByKeys(edit);
  typeInto(edit, text);
}

// Presses a button as a keyboard user does (Space), which also reaches a
// button whose section is not the one shown.
inline void click(QWidget* widget) {
  if (!widget) {
    ADD_FAILURE() << "no such button";
    return;
  }
  widget->setFocus(Qt::OtherFocusReason);
  pressKey(widget, Qt::Key_Space, QStringLiteral(" "));
}

// Moves a list to the item carrying `data` with the arrow keys.
inline bool chooseData(QComboBox* combo, const QVariant& data) {
  const int wanted = combo->findData(data);
  if (wanted < 0) return false;
  combo->setFocus(Qt::OtherFocusReason);
  // Home and End jump straight to the ends, as a user can.
  if (wanted == 0) pressKey(combo, Qt::Key_Home);
  if (wanted == combo->count() - 1) pressKey(combo, Qt::Key_End);
  for (int guard = 0; combo->currentIndex() != wanted && guard < 100; ++guard)
    pressKey(combo, combo->currentIndex() < wanted ? Qt::Key_Down : Qt::Key_Up);
  return combo->currentIndex() == wanted;
}

inline void stepSpin(QSpinBox* spin, int steps) {
  spin->setFocus(Qt::OtherFocusReason);
  for (int i = 0; i < std::abs(steps); ++i) pressKey(spin, steps > 0 ? Qt::Key_Up : Qt::Key_Down);
}

}  // namespace keldrin::test
