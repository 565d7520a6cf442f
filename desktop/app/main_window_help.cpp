/*
 * Opens the operator guide and runs the problem-report dialog modally, keeping its save and
 * recording controls in step with the channel page and the engine while it is open.
 */
#include <QStatusBar>

#include "desktop/app/main_window.h"
#include "desktop/app/report_problem_dialog.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/channel/channel_page.h"
#include "desktop/widgets/help_link.h"

namespace tandrel::desktop {

void MainWindow::openHelp() { statusBar()->showMessage(openOperatorGuide(), 8000); }

void MainWindow::openReportProblem() {
  const auto blockedReason = [this] { return channelPage->saveBundleBlockedReason(); };
  const bool recording = engine->diagnosticRecording();
  ReportProblemDialog dialog(this, currentReportFacts(waveformSpeedText()), recording, blockedReason());
  dialog.setObjectName(QStringLiteral("reportProblemDialog"));
  // The dialog is the context object here, so the connection ends with it and the captured
  // reference to this stack object cannot dangle.
  connect(channelPage, &ChannelPage::saveBundleAvailabilityChanged, &dialog,
          [&dialog, blockedReason] { dialog.setSaveBlocked(blockedReason()); });
  connect(&dialog, &ReportProblemDialog::saveBundleRequested, channelPage, &ChannelPage::saveDiagnosticBundleDialog);
  connect(&dialog, &ReportProblemDialog::recordingRequested, &dialog, [this, &dialog] {
    channelPage->setRecordDiagnostics(true);
    // Read back from the engine, so a recording that did not start is not shown as on.
    dialog.setRecordingOn(engine->diagnosticRecording());
  });
  dialog.exec();
}

}  // namespace tandrel::desktop
