#pragma once

// Reviewing and taking back traffic that has not gone out yet: the per-station
// "Waiting to send" dialog, the single and cancel-all questions, and the box
// that tells what is waiting when a send is refused.

#include <QDialog>
#include <QString>

#include <functional>

#include "desktop/engine/hub/waiting_item.h"

class QLabel;
class QPushButton;
class QTableWidget;
class QWidget;

namespace tandrel::desktop {

class WaitingTrafficView;

// Both replaced at once; an empty function clears one. When set they answer
// this unit's questions (true: go ahead) and take its notices in place of the
// boxes; otherwise the process-wide prompt hook or the real boxes do.
void setWaitingPromptHooks(std::function<bool(const QString&)> confirm, std::function<void(const QString&)> notice);

// The outcome text; empty without an engine or when the operator declined.
QString cancelWaitingItem(QWidget* parent, WaitingTrafficView* engine, const WaitingItem& item);
// Station empty: every station. The outcome lines, empty when nothing was cancelled.
QString confirmCancelAllWaiting(QWidget* parent, WaitingTrafficView* engine, const QString& station, bool withLetters);
// Opens the station's dialog, or raises the one this window already has.
void showWaitingTraffic(QWidget* parent, WaitingTrafficView* engine, const QString& station);
void showSendRefusal(QWidget* parent, WaitingTrafficView* engine, const QString& title, const QString& refusal);

class WaitingTrafficDialog : public QDialog {
  Q_OBJECT
 public:
  WaitingTrafficDialog(WaitingTrafficView* engine, const QString& station, QWidget* parent = nullptr);

 public Q_SLOTS:
  void refresh();

 private:
  WaitingTrafficView* engine;
  QString station;  // trimmed, upper case; empty for every station
  QLabel* summaryLabel = nullptr;
  QLabel* resultLabel = nullptr;
  QTableWidget* table = nullptr;
  QLabel* emptyLabel = nullptr;
  QPushButton* cancelAllButton = nullptr;
};

}  // namespace tandrel::desktop
