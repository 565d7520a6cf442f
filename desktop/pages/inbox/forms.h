/*
 * Declares a dialog used in three steps: construct it with the stations and the byte budget, run
 * it, then read the form and the filing choice back through its two const getters.
 */
#pragma once

// The dialog that fills in an ICS-213 general message.

#include <QDialog>
#include <QString>

#include <cstdint>

#include "desktop/engine/words/ics213_form.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace tandrel::desktop {

class Ics213Dialog : public QDialog {
  Q_OBJECT
 public:
  // The defaults describe a form to a single station, borne by FSQ.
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
  // Bytes allowed in one message; 0 turns the size checks off.
  std::uint64_t budget_ = 0;
  bool group_ = false;
};

}  // namespace tandrel::desktop
