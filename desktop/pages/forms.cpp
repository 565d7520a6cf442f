/*
 * Converts the general message form to labelled text and back, names its mailbox file, works out
 * how many bytes a bearer can take, and runs the dialog that fills the form in. In the dialog each
 * edit leads to refreshCount, which builds the form through result(), serializes it and compares
 * its UTF-8 size with the budget handed to the constructor. That comparison sets both the
 * counter's wording and whether the send button is enabled. Parsing relies on the label order that
 * serialize writes, with the message after the header fields and the signature last.
 */
#include "desktop/pages/forms.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "core/ax25/tdn2_packet.h"
#include "core/hx48/hx48_envelope.h"
#include "desktop/profile/size_text.h"

namespace tandrel::desktop {
namespace {

constexpr std::uint64_t kFormLimitBytes = 65536;

// Expects t already trimmed, since the label must be its very start. On a mismatch rest is left
// untouched.
bool labelled(const QString& t, const char* label, QString* rest) {
  const QLatin1String l(label);
  if (!t.startsWith(l, Qt::CaseInsensitive)) return false;
  *rest = t.mid(l.size()).trimmed();
  return true;
}

// Keeps one byte free besides those used: room 100 with 20 used leaves 79. The comparison comes
// first because the unsigned subtraction would wrap when used reaches room.
std::uint64_t roomLess(std::size_t room, std::size_t used) {
  return used + 1 < room ? static_cast<std::uint64_t>(room - used - 1) : 0;
}

}  // namespace

QString Ics213::serialize() const {
  QString out = QStringLiteral("ICS-213 GENERAL MESSAGE\n");
  out += QStringLiteral("TO: %1\n").arg(to.trimmed());
  out += QStringLiteral("FROM: %1\n").arg(from.trimmed());
  out += QStringLiteral("SUBJECT: %1\n").arg(subject.trimmed());
  out += QStringLiteral("DATE: %1  TIME: %2\n").arg(date, time);
  out += QStringLiteral("MESSAGE:\n%1\n").arg(message.trimmed());
  // An empty signature leaves out the whole line, while the other labels are written even when
  // their value is empty.
  if (!signature.trimmed().isEmpty()) out += QStringLiteral("SIGNATURE: %1\n").arg(signature.trimmed());
  return out;
}

// Returns false with form untouched when the heading is missing; otherwise form is replaced
// completely. No field is required, so a heading alone yields an empty form.
bool Ics213::parse(const QString& text, Ics213& form) {
  if (!looksLikeForm(text)) return false;
  form = Ics213{};
  bool inMessage = false;
  auto addLine = [&form](const QString& line) {
    // The newline goes in only once there is text, so blank lines before the message vanish while
    // blank lines inside it stay.
    if (!form.message.isEmpty()) form.message += QLatin1Char('\n');
    form.message += line;
  };
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    const QString t = line.trimmed();
    QString rest;
    // Inside the message only a signature label has meaning, so a line such as "TO: the bridge"
    // stays message text. After the signature, lines are read as header fields again.
    if (inMessage) {
      if (labelled(t, "SIGNATURE:", &rest)) {
        form.signature = rest;
        inMessage = false;
      } else {
        // The untrimmed line is added, which keeps the indentation inside the message.
        addLine(line);
      }
      continue;
    }
    if (labelled(t, "TO:", &rest)) {
      form.to = rest;
    } else if (labelled(t, "FROM:", &rest)) {
      form.from = rest;
    } else if (labelled(t, "SUBJECT:", &rest)) {
      form.subject = rest;
    } else if (labelled(t, "DATE:", &rest)) {
      // Date and time share one line. For "D  TIME: 14:30Z" at is 3, so the date is D and the time
      // starts 5 characters later, after the length of "TIME:".
      const qsizetype at = rest.indexOf(QLatin1String("TIME:"), 0, Qt::CaseInsensitive);
      if (at >= 0) {
        form.date = rest.left(at).trimmed();
        form.time = rest.mid(at + 5).trimmed();
      } else {
        form.date = rest;
        form.time.clear();
      }
    } else if (labelled(t, "MESSAGE:", &rest)) {
      inMessage = true;
      // A message begun on the label's own line keeps that text as its first line.
      if (!rest.isEmpty()) addLine(rest);
    } else if (labelled(t, "SIGNATURE:", &rest)) {
      form.signature = rest;
    }
  }
  form.message = form.message.trimmed();
  return true;
}

bool Ics213::looksLikeForm(const QString& text) {
  return text.trimmed().startsWith(QStringLiteral("ICS-213"), Qt::CaseInsensitive);
}

// The dialog's date and time hold 12 digits, and the last 10 drop the century, leaving two-digit
// year, month, day, hour and minute. The sender keeps only a-z and 0-9, so "Base 7" becomes base7,
// and one with none of these becomes "form". Two forms from one sender within the same minute get
// the same name.
QString Ics213::mailboxName() const {
  static const QRegularExpression notDigit(QStringLiteral("[^0-9]"));
  static const QRegularExpression notName(QStringLiteral("[^a-z0-9]"));
  QString stamp = date + time;
  stamp.remove(notDigit);
  if (stamp.size() > 10) stamp = stamp.right(10);
  QString sender = from.trimmed().toLower().remove(notName);
  if (sender.isEmpty()) sender = QStringLiteral("form");
  return QStringLiteral("ics213-%1-%2.txt").arg(stamp, sender);
}

QString ics213_reader_hint(FormBearer bearer) {
  switch (bearer) {
    case FormBearer::Fsq:
      return QCoreApplication::translate("Ics213", "Sent as labeled plain text — readable by any FSQ station.");
    case FormBearer::Ax1200:
      return QCoreApplication::translate("Ics213", "Sent as labeled plain text on AX1200. Keldrin stations show it "
                                                   "as a form. FSQ stations cannot receive AX1200.");
    case FormBearer::Hx48:
      return QCoreApplication::translate("Ics213", "Sent as labeled plain text on HX48. Keldrin stations show it as "
                                                   "a form. FSQ stations cannot receive HX48.");
  }
  return {};
}

// The mailbox name's UTF-8 length is taken off the payload on AX1200 and HX48, so a longer name
// leaves less room for the form. AX1200 capacity depends on the recipient alone, HX48 on both
// stations, and FSQ has a fixed figure whatever the name.
std::uint64_t ics213_byte_budget(FormBearer bearer, const QString& own, const QString& recipient,
                                 const QString& mailboxName) {
  const std::string from = own.trimmed().toLower().toStdString();
  const std::string to = recipient.trimmed().toLower().toStdString();
  const auto name = static_cast<std::size_t>(mailboxName.toUtf8().size());
  switch (bearer) {
    case FormBearer::Fsq:
      return 2048;
    case FormBearer::Ax1200:
      return roomLess(transport::ax25::tdn2_maximum_station_action_payload(to), name);
    case FormBearer::Hx48:
      return roomLess(transport::hx48::hx48_payload_capacity(transport::hx48::Hx48PacketType::action_request, from, to), name);
  }
  return 0;
}

std::uint64_t ics213_group_byte_budget(FormBearer bearer, const QString& own, const QString& group) {
  switch (bearer) {
    case FormBearer::Fsq:
      return 2048;
    case FormBearer::Ax1200:
      return 4096;
    case FormBearer::Hx48: {
      const std::size_t c = transport::hx48::hx48_payload_capacity(transport::hx48::Hx48PacketType::chat, own.trimmed().toLower().toStdString(),
                                                        group.trimmed().toLower().toStdString());
      // Two bytes come off the capacity before it is tripled: 100 gives 98 * 3 = 294. Below 2 the
      // unsigned subtraction would wrap, hence the zero.
      return c < 2 ? 0 : static_cast<std::uint64_t>((c - 2) * 3);
    }
  }
  return 0;
}

// The budget is fixed for the dialog's lifetime: editing the To field recounts the bytes but does
// not work out a new budget for another recipient.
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
  // Tab moves on to the next field instead of putting a tab character into the message.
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
  send_ = buttons->button(QDialogButtonBox::Ok);
  send_->setText(tr("Send form"));
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // Connected only after the counter and the send button exist, as refreshCount writes to both.
  // The starting texts were set earlier and raised no count, so the constructor ends with a call
  // of its own.
  for (QLineEdit* edit : {to_, from_, subject_, signature_}) {
    connect(edit, &QLineEdit::textChanged, this, &Ics213Dialog::refreshCount);
  }
  connect(message_, &QPlainTextEdit::textChanged, this, &Ics213Dialog::refreshCount);
  refreshCount();
}

Ics213 Ics213Dialog::result() const {
  Ics213 form;
  form.to = to_->text();
  form.from = from_->text();
  form.subject = subject_->text();
  form.signature = signature_->text();
  form.message = message_->toPlainText();
  // The stamp is the UTC moment of this call, not of the dialog's opening, so two calls can
  // differ. Its length stays at 10 characters for the date and 6 for the time, so the byte count
  // does not drift while the dialog is open.
  const QDateTime now = QDateTime::currentDateTimeUtc();
  form.date = now.toString(QStringLiteral("yyyy-MM-dd"));
  form.time = now.toString(QStringLiteral("hh:mm")) + QLatin1Char('Z');
  return form;
}

bool Ics213Dialog::fileAtFarEnd() const { return !group_ && mailbox_->isChecked(); }

void Ics213Dialog::refreshCount() {
  if (!counter_ || !send_) return;
  // Counts the whole serialized form with its labels and stamp, in UTF-8 bytes rather than
  // characters: an accented letter such as é takes two.
  const auto bytes = static_cast<std::uint64_t>(result().serialize().toUtf8().size());
  if (budget_ == 0) {
    counter_->setText(tr("%1 bytes.").arg(bytes));
    send_->setEnabled(true);
    return;
  }
  // A group form has no file transfer to fall back on, so one byte over the budget disables
  // sending.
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
  // The form limit is tested before the budget, so a larger budget cannot lift it. With a budget
  // of 2048, 2048 bytes go as a message, 2049 to 65536 may still be sent but with the file
  // transfer notice, and 65537 turns the button off.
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
