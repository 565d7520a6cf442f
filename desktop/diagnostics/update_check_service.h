#pragma once

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>

#include "desktop/diagnostics/update_check.h"

class QCheckBox;
class QLabel;
class QWidget;

namespace tandrel::desktop {

// The release site's download page, opened by the operator's own browser.
inline constexpr char kUpdateDownloadPage[] = "https://keldrin.org/download";

struct UpdateServiceConfig {
  QUrl feedUrl = QUrl(QString::fromLatin1(kUpdateFeedUrl));
  int timeoutMs = 8000;
  bool allowLoopbackHttp = false;
  bool testIsolated = updateCheckTestIsolated();
  int startDelayMs = 2000;
  std::function<void(const QUrl&)> openUrl;  // empty: the desktop's browser
};

// Once per run: after the main window first shows, asks whether a check is
// due, makes it, stores the outcome and offers a newer release.
class UpdateCheckService : public QObject {
  Q_OBJECT
 public:
  explicit UpdateCheckService(UpdateServiceConfig config, QObject* parent = nullptr);

  void startWhenShown(QWidget* window);
  bool eventFilter(QObject* watched, QEvent* event) override;
  void schedule();
  void run();
  void onFinished(const UpdateResult& result);
  // What follows the outcome once it is on disk: checkEnded and the dialog.
  void resultStored(const UpdateResult& result);

 Q_SIGNALS:
  void decided(tandrel::desktop::UpdateCheckDecision decision);
  void checkEnded(const tandrel::desktop::UpdateResult& result);

 private:
  UpdateServiceConfig config_;
  UpdateChecker checker_;
  bool armed_ = false;
  QPointer<QWidget> window_;
  QPointer<QDialog> dialog_;
};

// Small and not modal: a newer release exists, with the way to it.
class UpdateAvailableDialog : public QDialog {
  Q_OBJECT
 public:
  UpdateAvailableDialog(const UpdateResult& result, const QString& currentVersion,
                        std::function<void(const QUrl&)> openUrl, QWidget* parent);
  void refreshStatus();
  void dismiss();

 private:
  std::function<void(const QUrl&)> openUrl_;
  QCheckBox* enabled_ = nullptr;
  QLabel* status_ = nullptr;
};

}  // namespace tandrel::desktop
