/*
 * Makes the update check at most once per service object: it waits until the main window is
 * visible, lets a short delay pass, asks whether a check is due, sends the request, and may end in
 * a small dialog. Control runs from startWhenShown through schedule and run to the checker, whose
 * finished signal leads to onFinished and then resultStored. Both settings writes go through the
 * settings writer, and the result comes back by a queued call on the notifier's thread before a
 * view or the dialog reacts. The dialog and other open views stay in step through the shared
 * notifier.
 */
#include "desktop/diagnostics/update_check_service.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "core/station/callsign.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/settings_write_behind.h"

namespace tandrel::desktop {

namespace {

// The view carries its own length and need not end in a zero byte, so the size is passed along
// with the pointer.
QString thisBuildVersion() {
  const std::string_view version = version_string();
  return QString::fromUtf8(version.data(), qsizetype(version.size()));
}

UpdateCheckerConfig checkerConfigOf(const UpdateServiceConfig& config) {
  return UpdateCheckerConfig{config.feedUrl, config.timeoutMs, config.allowLoopbackHttp};
}

}  // namespace

// checker_ is built from config_, not from the moved-from parameter. That relies on config_ being
// declared before checker_ in the class, since members are initialised in declaration order.
UpdateCheckService::UpdateCheckService(UpdateServiceConfig config, QObject* parent)
    : QObject(parent), config_(std::move(config)), checker_(checkerConfigOf(config_), this) {
  connect(&checker_, &UpdateChecker::finished, this, &UpdateCheckService::onFinished);
}

void UpdateCheckService::startWhenShown(QWidget* window) {
  if (armed_ || !window) return;
  window_ = window;
  // A window already on screen may send no further Show event, so it is scheduled at once; only a
  // hidden one gets the event filter.
  if (!window->isVisible()) {
    window->installEventFilter(this);
    return;
  }
  schedule();
}

// The filter comes off at the first Show, so later hiding and showing does nothing here. The event
// is passed on to the base class, not consumed, and the window still handles it.
bool UpdateCheckService::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_ && event->type() == QEvent::Show) {
    window_->removeEventFilter(this);
    schedule();
  }
  return QObject::eventFilter(watched, event);
}

void UpdateCheckService::schedule() {
  if (armed_) return;
  armed_ = true;
  // A check that would go now has its request readied during the delay, off
  // the window's thread; the decision itself is still made when the delay is over.
  if (config_.feedUrl.scheme() == QLatin1String("https") &&
      decideUpdateCheck(AppSettings(), QDateTime::currentDateTimeUtc(), config_.testIsolated) ==
          UpdateCheckDecision::Go) {
    warmUpdateRequest(config_.feedUrl);
  }
  // With this as the context object, the pending call is dropped if the service is destroyed
  // during the delay.
  QTimer::singleShot(config_.startDelayMs, this, &UpdateCheckService::run);
}

void UpdateCheckService::run() {
  const QDateTime now = QDateTime::currentDateTimeUtc();
  UpdateCheckDecision decision = UpdateCheckDecision::Go;
  {
    // The inner block closes the settings object before the signal goes out and before the stamp
    // is handed to the writer.
    const AppSettings settings;
    decision = decideUpdateCheck(settings, now, config_.testIsolated);
  }
  // Sent for a refusal as well as for Go, so a listener also learns why no request was made.
  Q_EMIT decided(decision);
  if (decision != UpdateCheckDecision::Go) return;
  // Through the settings writer: the file's lock, rewrite and syncs would
  // hold the window's thread. Read back from the file, so every settings
  // object opened after this sees the stamp.
  writeSettingsBehind(paths::configFile(), {[now](QSettings& s) { recordUpdateCheckStarted(s, now); }});
  checker_.start(thisBuildVersion());
}

void UpdateCheckService::onFinished(const UpdateResult& result) {
  // Through the settings writer as the stamp was. Open views are told, and
  // the rest follows, once the outcome is on disk: a view told before would
  // wait for the write on the window's thread when it opens the file.
  QObject* notifier = updateSettingsNotifier();
  // The write can outlive the service. The notifier is the call's context, so open views are still
  // told then, and just resultStored is skipped.
  const QPointer<UpdateCheckService> self(this);
  writeSettingsBehind(
      paths::configFile(), {[result](QSettings& s) { storeUpdateCheckResult(s, result); }},
      SettingsReadBack::FromFile, [notifier, self, result](bool) {
        // From the writer's thread to the window's, where the notifier lives.
        QMetaObject::invokeMethod(
            notifier,
            [self, result] {
              announceUpdateSettings();
              if (self) self->resultStored(result);
            },
            Qt::QueuedConnection);
      });
}

void UpdateCheckService::resultStored(const UpdateResult& result) {
  Q_EMIT checkEnded(result);
  // checkEnded has gone out for every outcome by now. The dialog needs a newer release, a window
  // that still exists and no earlier dialog still open; both pointers clear themselves when their
  // object is deleted.
  if (result.outcome != UpdateOutcome::UpdateAvailable || !window_ || dialog_) return;
  if (!loadUpdateCheckEnabled(AppSettings())) return;  // turned off while the check ran
  auto* dialog = new UpdateAvailableDialog(result, thisBuildVersion(), config_.openUrl, window_);
  dialog_ = dialog;
  dialog->show();
}

UpdateAvailableDialog::UpdateAvailableDialog(const UpdateResult& result, const QString& currentVersion,
                                             std::function<void(const QUrl&)> openUrl, QWidget* parent)
    : QDialog(parent), openUrl_(std::move(openUrl)) {
  setObjectName(QStringLiteral("updateAvailableDialog"));
  setWindowTitle(tr("Keldrin update"));
  setModal(false);
  setAttribute(Qt::WA_DeleteOnClose);
  setAttribute(Qt::WA_ShowWithoutActivating);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(18, 16, 18, 14);
  column->setSpacing(10);
  auto* text = new QLabel(updateAvailableText(result.latestVersion, currentVersion));
  text->setObjectName(QStringLiteral("updateAvailableText"));
  // The version in this text is as the feed gave it, so markup in it is shown literally.
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  column->addWidget(text);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  const QUrl page(QString::fromLatin1(kUpdateDownloadPage));
  auto* open = new QPushButton(tr("Open download page"));
  open->setObjectName(QStringLiteral("updateOpenDownloadPage"));
  open->setDefault(true);
  open->setToolTip(tr("Opens %1 in your web browser. Keldrin does not download or install anything itself.")
                       .arg(page.toString()));
  auto* later = new QPushButton(tr("Later"));
  later->setObjectName(QStringLiteral("updateLater"));
  row->addWidget(open);
  row->addWidget(later);
  column->addLayout(row);
  enabled_ = new QCheckBox(updateCheckboxText());
  enabled_->setObjectName(QStringLiteral("updateCheckEnabled"));
  enabled_->setToolTip(updateWhatIsSentText());
  // Set before toggled is connected below, so showing the stored choice does not write it back.
  enabled_->setChecked(loadUpdateCheckEnabled(AppSettings()));
  column->addWidget(enabled_);
  status_ = new QLabel;
  status_->setObjectName(QStringLiteral("updateCheckStatus"));
  status_->setTextFormat(Qt::PlainText);
  status_->setWordWrap(true);
  column->addWidget(status_);
  refreshStatus();
  connect(enabled_, &QCheckBox::toggled, this, [this](bool on) {
    AppSettings settings;
    saveUpdateCheckEnabled(settings, on);
    refreshStatus();
  });
  connect(static_cast<UpdateSettingsNotifier*>(updateSettingsNotifier()), &UpdateSettingsNotifier::changed, this,
          [this] {
            // Without the block, setChecked would emit toggled, which saves the choice and
            // announces a change again from inside this handler. The previous blocking state is
            // put back afterwards.
            const bool blocked = enabled_->blockSignals(true);
            enabled_->setChecked(loadUpdateCheckEnabled(AppSettings()));
            enabled_->blockSignals(blocked);
            refreshStatus();
          });
  connect(open, &QPushButton::clicked, this, [this, page] {
    if (openUrl_) {
      openUrl_(page);
    } else {
      QDesktopServices::openUrl(page);
    }
    dismiss();
  });
  connect(later, &QPushButton::clicked, this, &UpdateAvailableDialog::dismiss);
}

void UpdateAvailableDialog::refreshStatus() {
  status_->setText(updateStatusText(AppSettings(), QDateTime::currentDateTime()));
}

// hide() is not a close, so WA_DeleteOnClose does not act and the deletion is asked for here. It
// is deferred because this runs inside the clicked signal of a button the dialog owns.
void UpdateAvailableDialog::dismiss() {
  hide();
  deleteLater();
}

}  // namespace tandrel::desktop
