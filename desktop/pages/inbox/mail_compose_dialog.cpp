/*
 * Lets the operator write a letter and either keep it at this station for delivery or leave it
 * with another station. Each change to a field or the text runs updateState, which works out the
 * counter, the hint, the warning and whether Send is enabled from the current contents. A reply
 * also calls setReplyContext before the dialog is run, which fills in the recipient and puts the
 * quoted letter into the text. Send goes to submit, which closes the dialog only when the
 * controller returns an id; until then the letter stays open for editing.
 */
#include "desktop/pages/inbox/mail_compose_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QVBoxLayout>

#include <algorithm>

#include "desktop/engine/views/mail_view.h"
#include "desktop/links/bearer_policy.h"
#include "desktop/pages/inbox/heard_station_picker.h"
#include "desktop/profile/size_text.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {
namespace {

// Serves as a marker as well as a heading: applyQuote looks for this exact text to tell whether a
// quote is already in the letter.
const QString kDivider = QStringLiteral("\n\n----- previous conversation -----\n");
const QString kRed = QStringLiteral("color: #b3261e;");
// The limit is 256 × 1024 bytes. The counter, the warning and the Send button all use it, so they
// agree on when a letter is too long.
constexpr std::uint64_t kComposeMailBytes = 262144;

void composeBoxSetUp(QComboBox* box) {
  box->setEditable(true);
  // Keeps a station typed by hand from being added to the list when Enter is pressed.
  box->setInsertPolicy(QComboBox::NoInsert);
}

}  // namespace

MailComposeDialog::MailComposeDialog(MailView* controller, QWidget* parent)
    : QDialog(parent), controller_(controller) {
  setWindowTitle(tr("New mail"));
  setMinimumWidth(460);
  setSizeGripEnabled(true);
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  layout->addLayout(form);
  const QString own = controller_ ? controller_->localEndpoint() : QString();

  toBox_ = new QComboBox(this);
  composeBoxSetUp(toBox_);
  toBox_->setEditText(QString());
  if (controller_) populate_stations(toBox_, *controller_, own);
  // Filling the box may have selected a station. No choice means no recipient, so Send stays
  // disabled until the operator names one.
  toBox_->setCurrentIndex(-1);
  if (QCompleter* c = toBox_->completer()) c->setCaseSensitivity(Qt::CaseInsensitive);
  form->addRow(tr("To"), toBox_);

  viaBox_ = new QComboBox(this);
  composeBoxSetUp(viaBox_);
  // selfDelivery recognises this entry by its text, so the wording here and there must stay
  // identical, translation included.
  viaBox_->addItem(tr("This station (deliver it yourself)"));
  if (controller_) populate_stations(viaBox_, *controller_, own);
  viaBox_->setCurrentIndex(0);
  if (QCompleter* c = viaBox_->completer()) c->setCaseSensitivity(Qt::CaseInsensitive);
  viaBox_->setToolTip(tr("A station that is on the air more often than you can hold the letter and deliver it for "
                         "you. It must have mail custody enabled."));
  form->addRow(tr("Leave with"), viaBox_);

  letter_ = new QPlainTextEdit(this);
  letter_->setAccessibleName(tr("Letter"));
  // Tab moves on to the next field instead of putting a tab character into the letter.
  letter_->setTabChangesFocus(true);
  letter_->setPlaceholderText(tr("The letter. It is stored and delivered whole — no truncation, ever."));
  letter_->setMinimumHeight(160);
  layout->addWidget(letter_, 1);

  quoteBox_ = new QCheckBox(tr("Include the previous conversation below"), this);
  quoteBox_->setObjectName(QStringLiteral("mailQuoteCheck"));
  quoteBox_->setToolTip(
      tr("Writes the letter you are answering into the box above, under a divider, the way email quotes it — edit "
         "or delete it like any other text.\n\nOn AX1200 only %1 bytes fit inside one frame, so a quoted reply "
         "usually goes as a file transfer: slower, and it needs the recipient to be running a build that speaks "
         "the file service.")
          .arg(128));
  // Stays hidden for new mail; setReplyContext shows it when there is something to quote.
  quoteBox_->hide();
  layout->addWidget(quoteBox_);
  quoteNote_ = new QLabel(this);
  quoteNote_->setObjectName(QStringLiteral("mailQuoteNote"));
  quoteNote_->setWordWrap(true);
  quoteNote_->hide();
  layout->addWidget(quoteNote_);

  counter_ = new QLabel(this);
  counter_->setObjectName(QStringLiteral("mailComposeCounter"));
  counter_->setWordWrap(true);
  layout->addWidget(counter_);
  hint_ = new QLabel(this);
  hint_->setObjectName(QStringLiteral("mailComposeHint"));
  hint_->setWordWrap(true);
  layout->addWidget(hint_);
  warning_ = new QLabel(this);
  warning_->setObjectName(QStringLiteral("mailComposeWarning"));
  warning_->setWordWrap(true);
  warning_->setStyleSheet(kRed);
  warning_->hide();
  layout->addWidget(warning_);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
  send_ = buttons->addButton(tr("Send"), QDialogButtonBox::AcceptRole);
  send_->setObjectName(QStringLiteral("mailComposeSend"));
  send_->setDefault(true);
  layout->addWidget(buttons);

  connect(toBox_, &QComboBox::currentTextChanged, this, &MailComposeDialog::updateState);
  connect(viaBox_, &QComboBox::currentTextChanged, this, &MailComposeDialog::updateState);
  connect(letter_, &QPlainTextEdit::textChanged, this, &MailComposeDialog::updateState);
  connect(quoteBox_, &QCheckBox::toggled, this, &MailComposeDialog::applyQuote);
  // Send leads to submit and not straight to accept, so an accepted dialog means the controller
  // took the letter.
  connect(buttons, &QDialogButtonBox::accepted, this, &MailComposeDialog::submit);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // The signals were connected only after the fields were filled, so the first state has to be
  // worked out by hand.
  updateState();

  int w = 640;
  int h = 520;
  // Takes three fifths of the window's width and seven tenths of its height, at least 640 by 520
  // but no more than the window itself. A window of 1600 by 900 gives 960 by 630; one of 600 by
  // 400 gives 600 by 400.
  if (parent) {
    const QWidget* top = parent->window();
    const int pw = top->width();
    const int ph = top->height();
    w = std::min(pw, std::max(640, pw * 3 / 5));
    h = std::min(ph, std::max(520, ph * 7 / 10));
  }
  // The layout's minimum comes last and wins, even if the dialog then becomes larger than a small
  // parent window.
  const QSize least = minimumSizeHint().expandedTo(minimumSize());
  resize(std::max(w, least.width()), std::max(h, least.height()));
}

void MailComposeDialog::setReplyContext(const QString& station, const QString& quoted) {
  setWindowTitle(tr("Reply"));
  toBox_->setEditText(station.trimmed().toUpper());
  letter_->setFocus();
  quoted_ = quoted.trimmed();
  quoteAvailable_ = !quoted_.isEmpty();
  quoteBox_->setVisible(quoteAvailable_);
  {
    // The check mark is set silently because the explicit applyQuote call below does the work,
    // also when the box already had that state and would send no signal.
    const QSignalBlocker block(quoteBox_);
    quoteBox_->setChecked(quoteAvailable_);
  }
  applyQuote(quoteAvailable_);
  updateState();
}

void MailComposeDialog::setDestination(const QString& station) {
  toBox_->setEditText(station.trimmed().toUpper());
  letter_->setFocus();
}

QString MailComposeDialog::composedBody() const { return letter_->toPlainText().trimmed(); }

QString MailComposeDialog::quotedBlock() const { return quoted_.isEmpty() ? QString() : kDivider + quoted_; }

bool MailComposeDialog::selfDelivery() const {
  // A field that was emptied counts as delivery from here, the same as the first entry.
  const QString via = viaBox_->currentText().trimmed();
  return via.isEmpty() || via == tr("This station (deliver it yourself)");
}

void MailComposeDialog::applyQuote(bool include) {
  if (!quoteAvailable_ || !letter_ || quoted_.isEmpty()) return;
  const QString block = quotedBlock();
  const QString text = letter_->toPlainText();
  if (include) {
    // Ticking the box twice must not quote twice. The divider alone is enough to stop it, so a
    // quote that was edited is not followed by a second one.
    if (text.endsWith(block) || text.contains(kDivider)) return;
    quoteNote_->hide();
    letter_->setPlainText(text + block);
    QTextCursor cursor = letter_->textCursor();
    // Puts the cursor above the quote, where the answer is typed.
    cursor.movePosition(QTextCursor::Start);
    letter_->setTextCursor(cursor);
    letter_->setFocus();
    return;
  }
  // Takes the quote out only if it still ends the letter unchanged: "Fine." plus the block becomes
  // "Fine." again. After one altered character in the quote the text stays and the note explains
  // why, so no edits are lost.
  if (text.endsWith(block)) {
    quoteNote_->hide();
    letter_->setPlainText(text.left(text.size() - block.size()));
    return;
  }
  quoteNote_->setText(tr("The quoted text was edited, so it was left in the letter. Delete it in the box above if "
                         "you do not want to send it."));
  quoteNote_->show();
}

void MailComposeDialog::updateState() {
  if (!send_) return;  // still being built
  const BearerPolicy policy = policy_for(controller_);
  const auto frame = static_cast<qint64>(policy.mail_inline_limit);
  const auto limit = static_cast<qint64>(kComposeMailBytes);
  const QString wave = policy.name;
  // Counts UTF-8 bytes of the trimmed text and not characters, so "é" counts as 2 and blank lines
  // at either end as nothing.
  const auto bytes = static_cast<qint64>(composedBody().toUtf8().size());
  const QString to = toBox_->currentText().trimmed().toUpper();
  const QString via = viaBox_->currentText().trimmed();
  const bool self = selfDelivery();

  // With a frame limit of 128, a letter of 128 bytes gets the plain counter, and one of 129 up to
  // 262144 is announced as a file transfer. From 262145 on the plain counter returns, in red.
  if (bytes > frame && bytes <= limit) {
    counter_->setText(tr("%1 bytes — over the %2-byte %3 limit, so this letter travels as a file transfer (up to %4)")
                          .arg(bytes)
                          .arg(frame)
                          .arg(wave, size_text(kComposeMailBytes)));
  } else {
    counter_->setText(tr("%1 / %2 bytes (%3)").arg(bytes).arg(frame).arg(wave));
  }
  counter_->setStyleSheet(bytes > limit ? kRed : QString());

  // The order of the cases matters: without a recipient neither of the other hints has a name to
  // show, and for a letter left with another station its size is not mentioned.
  if (to.isEmpty()) {
    hint_->setText(tr("Held at this station. With the radio running, one announcement goes out as soon as you send; "
                      "after that it waits until the recipient is heard — they do not have to be listening now."));
  } else if (!self) {
    hint_->setText(tr("Offered to %1 to hold for %2. If %1 declines, this station keeps the letter and delivers it "
                      "itself.")
                       .arg(via.toUpper(), to));
  } else if (bytes > frame && bytes <= limit) {
    hint_->setText(tr("Held here. With the radio running, it is announced as soon as you send; after that it waits "
                      "until %1 is heard. Over %2 bytes the letter no longer fits in a single %3 frame, so %1 is "
                      "sent a short notice and the text follows as a file transfer — slower, and it needs %1 to be "
                      "running a build that speaks the file service.")
                       .arg(to)
                       .arg(frame)
                       .arg(wave));
  } else {
    hint_->setText(tr("Held here. With the radio running, it is announced as soon as you send; after that it waits "
                      "until %1 is heard.")
                       .arg(to));
  }

  if (!to.isEmpty() && bytes > limit) {
    warning_->setText(tr("This letter is past the %1 limit for mail. Send it from the Files page instead — that is "
                         "what the recipient would receive either way.")
                          .arg(size_text(kComposeMailBytes)));
    warning_->show();
  } else {
    // This also removes a refusal left by submit as soon as the operator changes something.
    warning_->hide();
  }
  send_->setText(self ? tr("Send") : tr("Leave with %1").arg(via.toUpper()));
  // submit does not check for an empty or overlong letter itself; it relies on this button being
  // disabled.
  send_->setEnabled(!to.isEmpty() && bytes > 0 && bytes <= limit);
}

void MailComposeDialog::submit() {
  if (!controller_) return;
  const QString to = toBox_->currentText().trimmed();
  const QString via = viaBox_->currentText().trimmed();
  const bool self = selfDelivery();
  const QString body = composedBody();
  const QString title = tr("AX1200 address cannot be sent");
  // The recipient's address is checked for both routes, the holding station's only when there is
  // one. Either warning ends the attempt with the dialog still open.
  QString warning = controller_->axTransmitAddressWarning(to);
  if (!warning.isEmpty()) {
    plainWarning(this, title, warning);
    return;
  }
  QString refusal;
  QString id;
  if (self) {
    id = controller_->parkMail(to, body, &refusal);
  } else {
    warning = controller_->axTransmitAddressWarning(via);
    if (!warning.isEmpty()) {
      plainWarning(this, title, warning);
      return;
    }
    id = controller_->depositMail(to, via, body, &refusal);
  }
  // A non-empty id is the sign of success. The sentence and the id are stored before accept,
  // because the page reads them once the dialog has closed.
  if (!id.isEmpty()) {
    resultText = tr("%1 Watch Holding for its progress.").arg(controller_->lastMailNotice());
    letterId = id.toStdString();
    accept();
    return;
  }
  // The dialog stays open with the letter intact, and a general sentence stands in when the
  // controller gave no reason.
  warning_->setText(refusal.isEmpty() ? tr("The letter could not be held.") : refusal);
  warning_->show();
}

}  // namespace tandrel::desktop
