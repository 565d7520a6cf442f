#pragma once

// Writing a custody letter: held here, or left with a carrier station, and
// delivered when the recipient is next heard.

#include <QDialog>
#include <QString>

#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tandrel::desktop {

class MailView;

class MailComposeDialog : public QDialog {
  Q_OBJECT
 public:
  explicit MailComposeDialog(MailView* controller, QWidget* parent = nullptr);

  void setReplyContext(const QString& station, const QString& quoted);
  void setDestination(const QString& station);
  QString composedBody() const;
  QString quotedBlock() const;
  QString resultText;
  // The letter the submit stored; empty until then.
  std::string letterId;

 public Q_SLOTS:
  void applyQuote(bool include);
  void updateState();
  void submit();

 private:
  bool selfDelivery() const;

  MailView* controller_;
  QComboBox* toBox_ = nullptr;
  QComboBox* viaBox_ = nullptr;
  QPlainTextEdit* letter_ = nullptr;
  QCheckBox* quoteBox_ = nullptr;
  QLabel* quoteNote_ = nullptr;
  QString quoted_;
  bool quoteAvailable_ = false;
  QLabel* hint_ = nullptr;
  QLabel* counter_ = nullptr;
  QLabel* warning_ = nullptr;
  QPushButton* send_ = nullptr;
};

}  // namespace tandrel::desktop
