/*
 * Shows a small tool window with one wrapped text about a station. showStation can be called again
 * for another station: it replaces title and text in the same window, then shows it and brings it
 * to the front.
 */
#include "desktop/pages/station_panel.h"

#include <QLabel>
#include <QVBoxLayout>

namespace tandrel::desktop {

StationPanel::StationPanel(EngineController* engine, QWidget* parent) : QWidget(parent, Qt::Tool), engine_(engine) {
  setObjectName(QStringLiteral("stationPanel"));
  auto* layout = new QVBoxLayout(this);
  text_ = new QLabel(this);
  text_->setTextFormat(Qt::PlainText);
  text_->setWordWrap(true);
  layout->addWidget(text_);
}

void StationPanel::showStation(const QString& station) {
  station_ = station;
  setWindowTitle(station.toUpper());
  text_->setText(tr("%1: what this station was heard with, its capabilities and link quality come here.")
                     .arg(station.toUpper()));
  show();
  raise();
}

}  // namespace tandrel::desktop
