/*
 * Delays a chosen change until keying ends, and supplies small helpers for the widgets around it:
 * the pending mark on a choice box, the box that shows or hides advanced settings, and the short
 * wordings of service notices. The gate knows nothing of the change itself; it asks two callbacks
 * whether one waits and whether the rig is keyed, and calls a third to land it.
 */
#include "desktop/widgets/pending_change_gate.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QSettings>
#include <QStyle>

#include "desktop/profile/app_paths.h"

namespace tandrel::desktop {

PendingChangeGate::PendingChangeGate(QObject* parent, std::function<bool()> keyed, std::function<bool()> pending,
                                     std::function<void()> land, int intervalMs)
    : QObject(parent), keyed_(std::move(keyed)), pending_(std::move(pending)), land_(std::move(land)), timer_(this) {
  setObjectName(QStringLiteral("pendingChangeGate"));
  timer_.setInterval(intervalMs);
  connect(&timer_, &QTimer::timeout, this, &PendingChangeGate::recheck);
}

// With nothing pending the timer stops; while keyed it polls, so a release is noticed even if
// nobody calls; otherwise a landing is queued.
void PendingChangeGate::recheck() {
  if (!pending_()) {
    timer_.stop();
    return;
  }
  if (keyed_()) {
    if (!timer_.isActive()) timer_.start();
    return;
  }
  timer_.stop();
  // Several calls before the event loop runs again share the one queued landing.
  if (landing_scheduled_) return;
  landing_scheduled_ = true;
  // The landing runs from the event loop, not inside the caller, so both conditions are asked
  // again there.
  QTimer::singleShot(0, this, &PendingChangeGate::landQueued);
}

void PendingChangeGate::landQueued() {
  // Cleared before land_() runs, so a recheck() made from within it can queue the next landing.
  landing_scheduled_ = false;
  if (!pending_()) return;
  // Keyed again since the landing was queued: back to waiting.
  if (keyed_()) {
    recheck();
    return;
  }
  land_();
}

void showPendingChoice(QComboBox* box, const QString& pendingLabel, const QString& condition) {
  if (!box) return;
  const bool pending = !pendingLabel.isEmpty();
  // Label and condition together identify what is shown; when neither changed, the return below
  // spares a needless repolish.
  const QString stateKey = pending ? pendingLabel + condition : QString();
  if (box->property("pending").toBool() == pending && box->property("keldrinPendingLabel").toString() == stateKey) {
    return;
  }
  // Taken once, before any pending note is added, so notes never pile up and the first tooltip can
  // be put back.
  if (!box->property("keldrinBaseToolTip").isValid()) box->setProperty("keldrinBaseToolTip", box->toolTip());
  QString tip = box->property("keldrinBaseToolTip").toString();
  if (pending) {
    tip += QStringLiteral("<br><br>");
    if (!condition.isEmpty()) {
      tip += QCoreApplication::translate("tandrel::desktop::MainWindow", "<b>%1 is applied when %2.</b>")
                 .arg(pendingLabel.toHtmlEscaped(), condition.toHtmlEscaped());
    } else {
      tip += QCoreApplication::translate("tandrel::desktop::MainWindow",
                                         "<b>%1 is applied when this transmission finishes.</b>")
                 .arg(pendingLabel.toHtmlEscaped());
    }
  }
  box->setToolTip(tip);
  box->setProperty("keldrinPendingLabel", stateKey);
  box->setProperty("pending", pending);
  // A style sheet rule that depends on a dynamic property takes effect only after the widget is
  // polished again.
  box->style()->unpolish(box);
  box->style()->polish(box);
}

bool advancedToggleValue(const QString& key) {
  AppSettings profile;
  if (!profile.contains(key)) {
    const QSettings appWide;
    // The application-wide entry is copied and left in place; from then on the profile's own value
    // wins.
    if (appWide.contains(key)) profile.setValue(key, appWide.value(key).toBool());
  }
  return profile.value(key, false).toBool();
}

QCheckBox* makeAdvancedToggle(const QString& key, AdvancedVisibility* visibility, std::function<void()> onChange,
                              QWidget* parent) {
  auto* box = new QCheckBox(QCoreApplication::translate("tandrel::desktop::AdvancedToggle", "Show advanced settings"),
                            parent);
  QString name = key;
  name.replace(QLatin1Char('/'), QLatin1Char('_'));
  box->setObjectName(name);
  // Checked before the connection: making the box shows or hides nothing.
  box->setChecked(advancedToggleValue(key));
  // The visibility struct is held by pointer, so it must outlive the box. Its lists are read at
  // each toggle, which includes rows added after this call; the starting state is not applied to
  // it here. onChange runs last and may be empty.
  QObject::connect(box, &QCheckBox::toggled, box, [key, visibility, onChange = std::move(onChange)](bool on) {
    AppSettings().setValue(key, on);
    visibility->shown = on;
    for (QWidget* w : visibility->widgets) w->setVisible(on);
    for (const auto& [form, field] : visibility->formWidgetRows) form->setRowVisible(field, on);
    for (const auto& [form, field] : visibility->formLayoutRows) form->setRowVisible(field, on);
    if (onChange) onChange();
  });
  return box;
}

// The long form comes first. Kind 3 with peer "AB1" gives "Mail from AB1" and "← AB1"; kinds 3 and
// 5 share that short form, as 1 and 4 share theirs.
QStringList serviceNoticeShortForms(const ServiceNoticeBrief& brief) {
  if (brief.peer.isEmpty()) return {};
  auto tr = [](const char* text) { return QCoreApplication::translate("ServiceNotice", text); };
  switch (brief.kind) {
    case 1:
      return {tr("Mail → %1").arg(brief.peer), tr("→ %1").arg(brief.peer)};
    case 2:
      return {tr("Delivered → %1").arg(brief.peer), tr("✓ %1").arg(brief.peer)};
    case 3:
      return {tr("Mail from %1").arg(brief.peer), tr("← %1").arg(brief.peer)};
    case 4:
      return {tr("Files → %1").arg(brief.peer), tr("→ %1").arg(brief.peer)};
    case 5:
      return {tr("Files ← %1").arg(brief.peer), tr("← %1").arg(brief.peer)};
    default:
      return {};
  }
}

}  // namespace tandrel::desktop
