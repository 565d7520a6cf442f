#pragma once

// The ICS-213 general message as labelled plain text, its mailbox file name,
// how many bytes one still fits in one message, and the dialog that fills
// it in.

#include <QDialog>
#include <QString>

#include <cstdint>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tandrel::desktop {

struct Ics213 {
  QString to;
  QString from;
  QString subject;
  QString date;
  QString time;
  QString message;
  QString signature;

  QString serialize() const;
  static bool parse(const QString& text, Ics213& form);
  // The text, trimmed, begins with "ICS-213" in any case.
  static bool looksLikeForm(const QString& text);
  QString mailboxName() const;
};

enum class FormBearer : std::uint8_t { Fsq = 0, Ax1200 = 1, Hx48 = 2 };

QString ics213_reader_hint(FormBearer bearer);
std::uint64_t ics213_byte_budget(FormBearer bearer, const QString& own, const QString& recipient,
                                 const QString& mailboxName);
std::uint64_t ics213_group_byte_budget(FormBearer bearer, const QString& own, const QString& group);

class Ics213Dialog : public QDialog {
  Q_OBJECT
 public:
  Ics213Dialog(const QString& to, const QString& from, std::uint64_t byteBudget, QWidget* parent = nullptr,
               bool group = false, FormBearer bearer = FormBearer::Fsq);

  Ics213 result() const;
  bool fileAtFarEnd() const;

 public Q_SLOTS:
  void refreshCount();

 private:
  QLineEdit* to_ = nullptr;
  QLineEdit* from_ = nullptr;
  QLineEdit* subject_ = nullptr;
  QPlainTextEdit* message_ = nullptr;
  QLineEdit* signature_ = nullptr;
  QCheckBox* mailbox_ = nullptr;
  QLabel* counter_ = nullptr;
  QPushButton* send_ = nullptr;
  std::uint64_t budget_ = 0;
  bool group_ = false;
};

}  // namespace tandrel::desktop
