/*
 * Lists traffic that is still waiting to go out, asks before taking it back and reports what came
 * of it. The list is read afresh from the engine view, narrowed to one station if one is given,
 * and the chosen items go back to the engine, whose answer becomes the outcome text. Yes/no
 * questions pass through confirm and notices through tell, and both prefer an installed hook to a
 * real box. The dialog rebuilds its table at every snapshot and after each cancel, while a refused
 * send offers a shortcut into the same cancel path.
 */
#include "desktop/pages/common/waiting_traffic_dialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

#include "desktop/engine/views/waiting_view.h"
#include "desktop/engine/words/waiting_traffic.h"
#include "desktop/widgets/plain_text.h"
#include "desktop/widgets/prompt_hook.h"

namespace tandrel::desktop {
namespace {

// Returning a reference to the static lets setWaitingPromptHooks assign through the same function
// that the prompts test and call.
std::function<bool(const QString&)>& confirmHook() {
  static std::function<bool(const QString&)> hook;
  return hook;
}

std::function<void(const QString&)>& noticeHook() {
  static std::function<void(const QString&)> hook;
  return hook;
}

bool confirm(QWidget* parent, const QString& title, const QString& text) {
  if (confirmHook()) return confirmHook()(text);
  // No is the default button, and any answer but Yes counts as a refusal, so traffic stays waiting
  // unless the operator clearly agrees.
  return plainQuestion(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

void tell(QWidget* parent, const QString& title, const QString& text) {
  if (noticeHook()) {
    noticeHook()(text);
    return;
  }
  plainInformation(parent, title, text);
}

QString capitalised(QString word) {
  // The guard is needed because an empty QString has no first character to index.
  if (!word.isEmpty()) word[0] = word[0].toUpper();
  return word;
}

std::vector<WaitingItem> itemsOf(WaitingTrafficView* engine, const QString& station, bool withLetters) {
  std::vector<WaitingItem> items = engine->waitingTraffic(withLetters);
  // A station of blanks alone counts as no station, so the whole list comes back.
  if (!station.trimmed().isEmpty()) items = waiting_items_for(items, station);
  return items;
}

}  // namespace

// The hooks serve the whole process and stay until replaced, so a function that captures local
// state must be cleared before that state goes away.
void setWaitingPromptHooks(std::function<bool(const QString&)> confirm, std::function<void(const QString&)> notice) {
  confirmHook() = std::move(confirm);
  noticeHook() = std::move(notice);
}

QString cancelWaitingItem(QWidget* parent, WaitingTrafficView* engine, const WaitingItem& item) {
  if (!engine) return {};
  // Only a letter asks first; any other kind goes straight to the engine. The wording differs
  // because giving up here does not stop another station that is already delivering the letter.
  if (item.kind == WaitingKind::Letter) {
    const QString text =
        item.othersMayDeliver
            ? QObject::tr("Stop holding this letter to %1? Another station is delivering it and may still do so.")
                  .arg(item.station)
            : QObject::tr("Stop holding this letter to %1? It will not be delivered.").arg(item.station);
    if (!confirm(parent, QObject::tr("Give up holding"), text)) return {};
  }
  return waiting_cancel_result(engine->cancelWaiting(item), item.station);
}

QString confirmCancelAllWaiting(QWidget* parent, WaitingTrafficView* engine, const QString& station, bool withLetters) {
  if (!engine) return {};
  // What is listed now is what the question names and what is cancelled:
  // anything that starts waiting while the question is open is left alone.
  const std::vector<WaitingItem> items = itemsOf(engine, station, withLetters);
  // The text is built before the check because it serves both as the question and as the notice
  // when nothing can be taken back.
  const QString question = waiting_cancel_all_question(items);
  const QString title = QObject::tr("Cancel all waiting");
  // none_of is also true for an empty list, so having nothing waiting ends here with the notice
  // too.
  if (std::none_of(items.cbegin(), items.cend(), waiting_can_take_back)) {
    tell(parent, title, question);
    return {};
  }
  if (!confirm(parent, title, question)) return {};
  // The whole list is handed over, including items that waiting_can_take_back rejects, as long as
  // at least one passed.
  return waiting_cancel_all_result(engine->cancelWaitingItems(items));
}

void showWaitingTraffic(QWidget* parent, WaitingTrafficView* engine, const QString& station) {
  if (!engine) return;
  // The key ignores case and outer blanks, so " Ab1 " and "AB1" find the same dialog. An empty key
  // marks the dialog for every station.
  const QString key = station.trimmed().toLower();
  // The dialog belongs to the top-level window and not to the calling widget, so calls from
  // different pages of one window share it. Without a parent there is nothing to search, and each
  // call opens a new dialog.
  QWidget* window = parent ? parent->window() : nullptr;
  if (window) {
    for (auto* dialog : window->findChildren<WaitingTrafficDialog*>()) {
      if (dialog->property("waitingStation").toString() != key) continue;
      dialog->refresh();
      dialog->show();
      dialog->raise();
      dialog->activateWindow();
      return;
    }
  }
  auto* dialog = new WaitingTrafficDialog(engine, station, window);
  // A closed dialog is deleted and not just hidden, so old ones do not pile up under the window.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setProperty("waitingStation", key);
  dialog->show();
}

void showSendRefusal(QWidget* parent, WaitingTrafficView* engine, const QString& title, const QString& refusal) {
  // Only a queue-full refusal loads the list. For any other refusal, or without an engine, it
  // stays empty and the plain warning below is shown.
  const std::vector<WaitingItem> items =
      engine && engine->refusalIsQueueFull(refusal) ? engine->waitingTraffic(true) : std::vector<WaitingItem>();
  std::vector<WaitingItem> offered;
  std::copy_if(items.cbegin(), items.cend(), std::back_inserter(offered), waiting_can_take_back);
  if (offered.empty()) {
    plainWarning(parent, title, refusal);
    return;
  }
  QString text = refusal + QStringLiteral("\n\n") + QObject::tr("Waiting now:");
  // Every waiting item is listed, even those that cannot be taken back; only the button depends on
  // the offered ones.
  for (const WaitingItem& item : items) {
    text += QStringLiteral("\n  \u2022 ") + waiting_item_line(item);
    if (!item.status.isEmpty()) text += QStringLiteral(" - ") + item.status;
  }
  const bool one = offered.size() == 1;
  // With three items waiting of which one, a letter, can be taken back, the button reads "Give up
  // holding it". With two that can, it reads "Review waiting…" and opens the list.
  const QString action = !one                                       ? QObject::tr("Review waiting…")
                         : offered.front().kind == WaitingKind::Letter ? QObject::tr("Give up holding it")
                                                                       : QObject::tr("Cancel it");
  bool take = false;
  if (confirmHook()) {
    take = confirmHook()(text);
  } else if (promptHookSet()) {
    // The action stands as Yes beside the box's OK.
    PromptRequest request;
    request.kind = PromptRequest::Kind::Warning;
    request.title = title;
    request.text = text;
    request.items = QStringList{action};
    request.buttons = QMessageBox::Ok | QMessageBox::Yes;
    take = answerFromHook(request).value_or(PromptAnswer{}).button == QMessageBox::Yes;
  } else {
    std::unique_ptr<QMessageBox> box(plainMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, parent));
    box->setObjectName(QStringLiteral("sendRefusalBox"));
    // OK is the default, so pressing Enter dismisses the refusal without cancelling anything.
    box->setDefaultButton(QMessageBox::Ok);
    QPushButton* button = box->addButton(action, QMessageBox::ActionRole);
    button->setObjectName(QStringLiteral("sendRefusalCancelIt"));
    box->exec();
    // The button has its own text and no standard code, so the click is recognised by comparing
    // pointers.
    take = box->clickedButton() == button;
  }
  if (!take) return;
  if (!one) {
    showWaitingTraffic(parent, engine, QString());
    return;
  }
  // A letter is asked about once more in here; declining gives an empty outcome and no notice
  // follows.
  const QString outcome = cancelWaitingItem(parent, engine, offered.front());
  if (!outcome.isEmpty()) tell(parent, title, waiting_item_line(offered.front()) + QStringLiteral(": ") + outcome);
}

// The engine may be null: nothing is connected then, and refresh shows the empty state.
WaitingTrafficDialog::WaitingTrafficDialog(WaitingTrafficView* engine_, const QString& station_, QWidget* parent)
    : QDialog(parent), engine(engine_), station(station_.trimmed().toUpper()) {
  setObjectName(QStringLiteral("waitingTrafficDialog"));
  setWindowTitle(station.isEmpty() ? tr("Waiting to send") : tr("Waiting to send to %1").arg(station));
  setMinimumSize(520, 260);
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  summaryLabel = plainLabel(QString(), this);
  summaryLabel->setObjectName(QStringLiteral("waitingSummary"));
  summaryLabel->setWordWrap(true);
  layout->addWidget(summaryLabel);
  table = new QTableWidget(0, 4, this);
  table->setObjectName(QStringLiteral("waitingTable"));
  table->setHorizontalHeaderLabels({tr("What"), tr("Station"), tr("Where it stands"), QString()});
  table->verticalHeader()->hide();
  table->setSelectionMode(QAbstractItemView::NoSelection);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setWordWrap(false);
  // The status column takes the spare width, while the others fit their contents.
  for (int c = 0; c < 4; ++c)
    table->horizontalHeader()->setSectionResizeMode(c, c == 2 ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
  layout->addWidget(table, 1);
  emptyLabel = new QLabel(tr("Nothing is waiting to send."), this);
  emptyLabel->setAlignment(Qt::AlignCenter);
  layout->addWidget(emptyLabel);
  resultLabel = plainLabel(QString(), this);
  resultLabel->setObjectName(QStringLiteral("waitingResult"));
  resultLabel->setWordWrap(true);
  resultLabel->hide();
  layout->addWidget(resultLabel);
  auto* hint = new QLabel(tr("Cancel takes back what has not gone out. A file can be cancelled until it is over; a "
                             "message already sent cannot be taken back."),
                          this);
  hint->setObjectName(QStringLiteral("waitingHint"));
  hint->setWordWrap(true);
  layout->addWidget(hint);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  cancelAllButton = new QPushButton(tr("Cancel all waiting"), this);
  cancelAllButton->setObjectName(QStringLiteral("waitingCancelAll"));
  buttons->addWidget(cancelAllButton);
  auto* close = new QPushButton(tr("Close"), this);
  buttons->addWidget(close);
  layout->addLayout(buttons);
  connect(close, &QPushButton::clicked, this, &QDialog::close);
  connect(cancelAllButton, &QPushButton::clicked, this, [this] {
    const QString outcome = confirmCancelAllWaiting(this, engine, station, true);
    if (!outcome.isEmpty()) {
      resultLabel->setText(outcome);
      resultLabel->show();
    }
    // The list is rebuilt even after a refusal, since it may have moved while the question was
    // open.
    refresh();
  });
  // With this dialog as the receiver, the connection ends when the dialog is deleted, so a
  // longer-lived engine does not call into it.
  if (engine) connect(&engine->hubSignals(), &HubSignals::snapshotUpdated, this, &WaitingTrafficDialog::refresh);
  refresh();
}

// Rebuilds the table from a fresh list. The result line is left alone, so the last outcome stays
// readable across snapshots.
void WaitingTrafficDialog::refresh() {
  const std::vector<WaitingItem> items = engine ? itemsOf(engine, station, true) : std::vector<WaitingItem>();
  summaryLabel->setText(items.empty() ? tr("Nothing is waiting to send.")
                                      : tr("Waiting to send: %1").arg(waiting_summary_text(items)));
  // Old row widgets go at the next turn of the event loop; hide them now so
  // none shows over the new rows meanwhile.
  for (int row = 0; row < table->rowCount(); ++row) {
    if (QWidget* old = table->cellWidget(row, 3)) old->hide();
  }
  // Going through zero rows discards the old cells and buttons, so none is left beside a different
  // item.
  table->setRowCount(0);
  table->setRowCount(static_cast<int>(items.size()));
  bool anyButton = false;
  for (int row = 0; row < static_cast<int>(items.size()); ++row) {
    const WaitingItem& item = items[static_cast<std::size_t>(row)];
    table->setItem(row, 0, new QTableWidgetItem(capitalised(waiting_item_label(item))));
    table->setItem(row, 1, new QTableWidgetItem(item.station));
    auto* where = new QTableWidgetItem(item.status);
    where->setToolTip(plainToolTip(item.status));
    table->setItem(row, 2, where);
    if (waiting_can_take_back(item)) {
      anyButton = true;
      auto* button = new QToolButton(table);
      button->setObjectName(QStringLiteral("waitingRowCancel"));
      button->setText(item.kind == WaitingKind::Letter ? tr("Give up holding") : tr("Cancel"));
      // The item is captured by copy because the local list is gone by the time of a click.
      connect(button, &QToolButton::clicked, this, [this, item] {
        const QString outcome = cancelWaitingItem(this, engine, item);
        if (!outcome.isEmpty()) {
          resultLabel->setText(waiting_item_line(item) + QStringLiteral(": ") + outcome);
          resultLabel->show();
        }
        refresh();
      });
      table->setCellWidget(row, 3, button);
    } else {
      // The order decides: an item that is both withLink and cancelPending reads "Already sent",
      // and one that is only cancelPending gets a blank label.
      auto* state = new QLabel(item.withLink       ? tr("Already sent")
                               : item.cancelPending ? QString()
                                                    : tr("Can't be taken back"),
                               table);
      state->setObjectName(QStringLiteral("waitingRowState"));
      table->setCellWidget(row, 3, state);
    }
  }
  table->setVisible(!items.empty());
  emptyLabel->setVisible(items.empty());
  // Enabled only when at least one row got a cancel button.
  cancelAllButton->setEnabled(anyButton);
}

}  // namespace tandrel::desktop
