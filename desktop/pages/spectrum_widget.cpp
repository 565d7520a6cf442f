/*
 * Builds a one-line strip whose label says whether the engine is running. The state is read once
 * in the constructor and afterwards when refreshIdleState is called, so a start or stop shows
 * after that call.
 */
#include "desktop/pages/spectrum_widget.h"

#include <QHBoxLayout>
#include <QLabel>

#include "desktop/engine/engine_controller.h"

namespace tandrel::desktop {

SpectrumWidget::SpectrumWidget(EngineController* engine, QWidget* parent) : QWidget(parent), engine_(engine) {
  setObjectName(QStringLiteral("spectrumFloor"));
  // A plain QWidget subclass paints its style sheet background only with this attribute.
  setAttribute(Qt::WA_StyledBackground, true);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 6, 16, 6);
  idle_label_ = new QLabel(this);
  idle_label_->setObjectName(QStringLiteral("spectrumIdle"));
  idle_label_->setTextFormat(Qt::PlainText);
  layout->addWidget(idle_label_);
  layout->addStretch(1);
  // Comes last because it uses idle_label_.
  refreshIdleState();
}

void SpectrumWidget::refreshIdleState() {
  // A null engine reads as a radio that is off.
  const QString text = engine_ && engine_->running()
                           ? tr("Receiving. The spectrum and waterfall come here.")
                           : tr("The radio is off. Start it from the top bar or the Radio page.");
  if (idle_label_->text() != text) idle_label_->setText(text);
}

}  // namespace tandrel::desktop
