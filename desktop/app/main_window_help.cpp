#include <QPushButton>
#include <QStatusBar>

#include "desktop/app/help_link.h"
#include "desktop/app/main_window.h"
#include "desktop/app/report_problem_dialog.h"
#include "desktop/pages/channel_page.h"

namespace tandrel::desktop {

void MainWindow::openHelp() { statusBar()->showMessage(openOperatorGuide(), 8000); }

void MainWindow::openReportProblem() {
  const auto blockedReason = [this] {
    if (channelPage->savingDiagnosticBundle()) return tr("A bundle is being saved. Wait for it to finish.");
    if (channelPage->hasRecordedMaterial()) return QString();
    return reportNothingRecordedReason();
  };
  // The hub's recording state is read here once it reports one.
  const bool recording = channelPage->diagnosticRecordingSwitch()->isChecked();
  ReportProblemDialog dialog(this, currentReportFacts(waveformSpeedText()), recording, blockedReason());
  dialog.setObjectName(QStringLiteral("reportProblemDialog"));
  connect(channelPage, &ChannelPage::saveBundleAvailabilityChanged, &dialog,
          [&dialog, blockedReason] { dialog.setSaveBlocked(blockedReason()); });
  connect(&dialog, &ReportProblemDialog::saveBundleRequested, channelPage, &ChannelPage::saveDiagnosticBundleDialog);
  connect(&dialog, &ReportProblemDialog::recordingRequested, &dialog, [this, &dialog] {
    QPushButton* recordSwitch = channelPage->diagnosticRecordingSwitch();
    recordSwitch->setChecked(true);
    dialog.setRecordingOn(recordSwitch->isChecked());
  });
  dialog.exec();
}

}  // namespace tandrel::desktop
