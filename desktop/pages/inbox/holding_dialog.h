#pragma once

// "Holding": the custody letters this station is responsible for, followed
// through their phases, sent now or given up.

#include <QDateTime>
#include <QDialog>

#include <string>
#include <vector>

#include "desktop/stores/mail/mail_overview.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace tandrel::desktop {

class MailView;

// The Expires cell: "now", minutes, hours under two days, else days.
QString holding_expiry_text(qint64 secondsLeft);

class HoldingDialog : public QDialog {
  Q_OBJECT
 public:
  explicit HoldingDialog(MailView* controller, QWidget* parent = nullptr);

  std::string selectedId() const;

 public Q_SLOTS:
  void refresh();
  void step(int delta);
  void viewSelected();
  void sendNowSelected();
  void giveUpSelected();

 private:
  void updateButtons();
  const MailCustodyRow* rowFor(const std::string& id) const;

  MailView* controller_;
  QTableWidget* table_ = nullptr;
  QLabel* emptyNote_ = nullptr;
  QCheckBox* showFinished_ = nullptr;
  QPushButton* up_ = nullptr;
  QPushButton* down_ = nullptr;
  QPushButton* view_ = nullptr;
  QPushButton* sendNow_ = nullptr;
  QPushButton* giveUp_ = nullptr;
  std::vector<MailCustodyRow> rows_;
};

}  // namespace tandrel::desktop
