#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <utility>
#include <vector>

#include "desktop/engine/words/service_notice_brief.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLayout;
class QWidget;

namespace tandrel::desktop {

// Holds a change chosen while the rig is keyed (the top bar's FSQ mode and
// HX48 transmit profile) and lands it once the rig is no longer keyed: never
// while keyed, and once per release.
class PendingChangeGate : public QObject {
  Q_OBJECT

 public:
  PendingChangeGate(QObject* parent, std::function<bool()> keyed, std::function<bool()> pending,
                    std::function<void()> land, int intervalMs);

  // Call whenever keying or the waiting change may have changed.
  void recheck();

 private:
  void landQueued();

  std::function<bool()> keyed_;
  std::function<bool()> pending_;
  std::function<void()> land_;
  QTimer timer_;
  bool landing_scheduled_ = false;
};

// Marks a choice box "pending" and tells in its tooltip when the waiting
// choice is applied; an empty label restores the box's own tooltip.
void showPendingChoice(QComboBox* box, const QString& pendingLabel, const QString& condition);

// The widgets and form rows that a "Show advanced settings" box shows or hides.
struct AdvancedVisibility {
  std::vector<QWidget*> widgets;
  std::vector<std::pair<QFormLayout*, QWidget*>> formWidgetRows;
  std::vector<std::pair<QFormLayout*, QLayout*>> formLayoutRows;
  bool shown = false;
};

// The profile's value of an advanced-toggle key; a value kept only in the
// application-wide settings (older versions) moves into the profile.
bool advancedToggleValue(const QString& key);
QCheckBox* makeAdvancedToggle(const QString& key, AdvancedVisibility* visibility, std::function<void()> onChange,
                              QWidget* parent);

// The long and short wording of a service notice ("Mail → %1", "→ %1"),
// empty when the brief has none.
QStringList serviceNoticeShortForms(const ServiceNoticeBrief& brief);

}  // namespace tandrel::desktop
