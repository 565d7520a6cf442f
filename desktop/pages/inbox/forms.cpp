/*
 * Builds the form dialog and keeps a live byte count of what would be sent. An edit to any text
 * field runs refreshCount, which serializes the same form that result() returns, compares its size
 * with the budget and switches the send button on or off. The caller reads result() and
 * fileAtFarEnd() for the text and the filing choice. The group flag changes two things: there is
 * no mailbox filing, and a form over the budget cannot be sent at all.
 */
#include "desktop/pages/inbox/forms.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop/profile/size_text.h"

namespace tandrel::desktop {

// The two stations are put in capitals once, here; what the user types later is kept as typed.
// byteBudget is the size of one message, and 0 means no limit is applied.
Ics213Dialog::Ics213Dialog(const QString& to, const QString& from, std::uint64_t byteBudget, QWidget* parent,
                           bool group, FormBearer bearer)
    : QDialog(parent), budget_(byteBudget), group_(group) {
  setWindowTitle(tr("ICS-213 General Message"));
  setMinimumWidth(460);
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  layout->addLayout(form);
  to_ = new QLineEdit(to.toUpper(), this);
  to_->setObjectName(QStringLiteral("icsTo"));
  from_ = new QLineEdit(from.toUpper(), this);
  from_->setObjectName(QStringLiteral("icsFrom"));
  subject_ = new QLineEdit(this);
  subject_->setObjectName(QStringLiteral("icsSubject"));
  message_ = new QPlainTextEdit(this);
  message_->setObjectName(QStringLiteral("icsMessage"));
  // Tab moves on to the next field instead of typing a tab into the message.
  message_->setTabChangesFocus(true);
  message_->setPlaceholderText(tr("Message text — keep it brief; FSQ is a slow mode."));
  message_->setMinimumHeight(120);
  signature_ = new QLineEdit(this);
  signature_->setObjectName(QStringLiteral("icsSignature"));
  signature_->setPlaceholderText(tr("Name / position (optional)"));
  form->addRow(tr("To"), to_);
  form->addRow(tr("From"), from_);
  form->addRow(tr("Subject"), subject_);
  form->addRow(tr("Message"), message_);
  form->addRow(tr("Signature"), signature_);
  mailbox_ = new QCheckBox(tr("File it in their mailbox, so they send back a receipt"), this);
  mailbox_->setObjectName(QStringLiteral("icsMailbox"));
  // A group form starts unticked, and the box is then hidden so it cannot be ticked. The box is
  // still created, so mailbox_ is never null after construction.
  mailbox_->setChecked(!group);
  layout->addWidget(mailbox_);
  if (group) {
    mailbox_->hide();
    auto* note = new QLabel(tr("Sent to the group as one message. Members see the form; it will NOT be acknowledged."),
                            this);
    note->setObjectName(QStringLiteral("groupFormNote"));
    note->setWordWrap(true);
    layout->addWidget(note);
  }
  auto* hint = new QLabel(ics213_reader_hint(bearer), this);
  hint->setObjectName(QStringLiteral("hintLabel"));
  hint->setWordWrap(true);
  layout->addWidget(hint);
  counter_ = new QLabel(this);
  counter_->setObjectName(QStringLiteral("hintLabel"));
  counter_->setWordWrap(true);
  layout->addWidget(counter_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // Kept because refreshCount enables and disables it; that is what stops an oversized form, as
  // accept is connected directly with no check of its own.
  send_ = buttons->button(QDialogButtonBox::Ok);
  send_->setText(tr("Send form"));
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  for (QLineEdit* edit : {to_, from_, subject_, signature_}) {
    connect(edit, &QLineEdit::textChanged, this, &Ics213Dialog::refreshCount);
  }
  connect(message_, &QPlainTextEdit::textChanged, this, &Ics213Dialog::refreshCount);
  // Typing has not happened yet, so the first count and button state are set by hand, once
  // counter_ and send_ exist.
  refreshCount();
}

// Builds a new form on each call, stamped with the time of the call, so two calls can differ in
// date and time.
Ics213 Ics213Dialog::result() const {
  Ics213 form;
  form.to = to_->text();
  form.from = from_->text();
  form.subject = subject_->text();
  form.signature = signature_->text();
  form.message = message_->toPlainText();
  // One clock reading serves both fields; two readings around midnight could pair the old date
  // with the new time. Both are UTC, as the Z says, for example 2024-03-09 and 23:59Z.
  const QDateTime now = QDateTime::currentDateTimeUtc();
  form.date = now.toString(QStringLiteral("yyyy-MM-dd"));
  form.time = now.toString(QStringLiteral("hh:mm")) + QLatin1Char('Z');
  return form;
}

// Checks the group flag as well as the box, so a group form is never filed whatever the hidden box
// holds.
bool Ics213Dialog::fileAtFarEnd() const { return !group_ && mailbox_->isChecked(); }

void Ics213Dialog::refreshCount() {
  if (!counter_ || !send_) return;
  // Counts the serialized form in UTF-8, not the characters typed: labels, date and time are
  // included, and a letter such as é takes two bytes.
  const auto bytes = static_cast<std::uint64_t>(result().serialize().toUtf8().size());
  // With no budget there is nothing to compare with, so the size is shown and sending stays
  // possible.
  if (budget_ == 0) {
    counter_->setText(tr("%1 bytes.").arg(bytes));
    send_->setEnabled(true);
    return;
  }
  // A group form has to fit in one message, with no file transfer to fall back on. A size equal to
  // the budget still fits.
  if (group_) {
    const bool fits = bytes <= budget_;
    counter_->setText(fits ? tr("%1 of %2 bytes.").arg(bytes).arg(budget_)
                           : tr("%1 bytes — too long for a group (%2 bytes in one message). Shorten it, or send it "
                                "to each station or as mail.")
                                 .arg(bytes)
                                 .arg(budget_));
    send_->setEnabled(fits);
    return;
  }
  // The form limit is tested before the budget, so a budget above it cannot let a longer form
  // through. With a budget of 500, a form of 480 bytes goes as a message and one of 700, if within
  // the limit, goes as a file; past the limit the button is off.
  if (bytes > kFormLimitBytes) {
    counter_->setText(tr("%1 bytes — past the %2 limit for a form.").arg(bytes).arg(size_text(kFormLimitBytes)));
    send_->setEnabled(false);
  } else if (bytes <= budget_) {
    counter_->setText(tr("%1 of %2 bytes.").arg(bytes).arg(budget_));
    send_->setEnabled(true);
  } else {
    counter_->setText(tr("%1 bytes — over the %2-byte message limit, so it travels as a file transfer instead. "
                         "Slower, and the far end needs a build that speaks the file service; it still arrives as "
                         "the form.")
                          .arg(bytes)
                          .arg(budget_));
    send_->setEnabled(true);
  }
}

}  // namespace tandrel::desktop
