/*
 * Shows a title and a short explanation, and makes a recording switch that stays hidden and
 * disabled. The slots have empty bodies, so calling them changes nothing.
 */
#include "desktop/pages/channel_page.h"

#include <QLayout>
#include <QPushButton>

#include "desktop/pages/page_placeholder.h"

namespace tandrel::desktop {

ChannelPage::ChannelPage(EngineController* engine, QWidget* parent) : QWidget(parent), engine_(engine) {
  setObjectName(QStringLiteral("channelPage"));
  fillPlaceholderPage(this, tr("Channel"),
                      tr("Everything the receivers decode comes here, with the decoders, the packet inspector "
                         "and diagnostic recording."));
  // Built although it is hidden, so that diagnosticRecordingSwitch() returns a real button; the
  // page is its parent and deletes it.
  recording_switch_ = new QPushButton(tr("Record diagnostics"), this);
  recording_switch_->setCheckable(true);
  recording_switch_->setEnabled(false);
  recording_switch_->hide();
}

void ChannelPage::refresh() {}
void ChannelPage::rebuild() {}
void ChannelPage::modeChanged() {}
void ChannelPage::updateChannelFilterLabels() {}
void ChannelPage::saveDiagnosticBundleDialog() {}

}  // namespace tandrel::desktop
