/*
 * Packs each prompt's arguments into a request, offers it to the one process-wide hook, and runs
 * the real Qt dialog only when no hook is set. Both ways end in the same kind of result: nullopt
 * for a cancelled input or file, -1 where no listed button was pressed. The three file prompts
 * share one helper, and a box with its own labels is built first and then handed to the routine
 * that also serves boxes built by callers.
 */
#include "desktop/widgets/prompt_hook.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QUrl>

#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {

namespace {

PromptHook& hookSlot() {
  static PromptHook hook;
  return hook;
}

}  // namespace

void setPromptHook(PromptHook hook) { hookSlot() = std::move(hook); }

bool promptHookSet() { return static_cast<bool>(hookSlot()); }

std::optional<PromptAnswer> answerFromHook(const PromptRequest& request) {
  if (!hookSlot()) return std::nullopt;
  // A copy: the hook may replace itself while it answers.
  const PromptHook hook = hookSlot();
  // Each call runs a fresh copy, so a counter the hook holds by value starts again every time;
  // state that must last between prompts has to be captured by reference or pointer.
  return hook(request);
}

std::optional<QString> promptText(QWidget* parent, const QString& title, const QString& label,
                                  const QString& initial) {
  PromptRequest r;
  r.kind = PromptRequest::Kind::Text;
  r.title = title;
  r.text = label;
  r.initial = initial;
  if (auto a = answerFromHook(r)) return a->value;
  // Tells a cancelled dialog from an empty text that was accepted: the first gives nullopt, the
  // second an empty string.
  bool ok = false;
  const QString value = QInputDialog::getText(parent, title, label, QLineEdit::Normal, initial, &ok);
  if (!ok) return std::nullopt;
  return value;
}

std::optional<QString> promptItem(QWidget* parent, const QString& title, const QString& label,
                                  const QStringList& items, int current) {
  PromptRequest r;
  r.kind = PromptRequest::Kind::Item;
  r.title = title;
  r.text = label;
  r.items = items;
  // With the default index 0 and no items, 0 < 0 fails and the initial text stays empty, so at()
  // is never called out of range.
  if (current >= 0 && current < items.size()) r.initial = items.at(current);
  if (auto a = answerFromHook(r)) {
    // An answer that is not one of the choices is no choice.
    if (a->value && !items.contains(*a->value)) return std::nullopt;
    return a->value;
  }
  bool ok = false;
  const QString value = QInputDialog::getItem(parent, title, label, items, current, false, &ok);
  if (!ok) return std::nullopt;
  return value;
}

namespace {

std::optional<QString> fileAnswer(PromptRequest::Kind kind, QWidget* parent, const QString& title,
                                  const QString& where, const QString& filter) {
  PromptRequest r;
  r.kind = kind;
  r.title = title;
  r.initial = where;
  // "Images (*.png);;All files (*)" becomes two items. An empty filter is skipped because
  // splitting it would give a list holding one empty string.
  if (!filter.isEmpty()) r.items = filter.split(QStringLiteral(";;"));
  if (auto a = answerFromHook(r)) {
    // Qt's file dialogs return an empty path when cancelled, so an empty answer from the hook
    // counts as cancelled too.
    if (a->value && a->value->isEmpty()) return std::nullopt;
    return a->value;
  }
  QString chosen;
  switch (kind) {
    case PromptRequest::Kind::OpenFile: chosen = QFileDialog::getOpenFileName(parent, title, where, filter); break;
    case PromptRequest::Kind::SaveFile: chosen = QFileDialog::getSaveFileName(parent, title, where, filter); break;
    default: chosen = QFileDialog::getExistingDirectory(parent, title, where); break;
  }
  if (chosen.isEmpty()) return std::nullopt;
  return chosen;
}

}  // namespace

std::optional<QString> promptOpenFile(QWidget* parent, const QString& title, const QString& folder,
                                      const QString& filter) {
  return fileAnswer(PromptRequest::Kind::OpenFile, parent, title, folder, filter);
}

std::optional<QString> promptSaveFile(QWidget* parent, const QString& title, const QString& path,
                                      const QString& filter) {
  return fileAnswer(PromptRequest::Kind::SaveFile, parent, title, path, filter);
}

std::optional<QString> promptFolder(QWidget* parent, const QString& title, const QString& folder) {
  return fileAnswer(PromptRequest::Kind::Folder, parent, title, folder, {});
}

PromptRequest::Kind promptKindOf(QMessageBox::Icon icon) {
  switch (icon) {
    case QMessageBox::Warning: return PromptRequest::Kind::Warning;
    case QMessageBox::Information: return PromptRequest::Kind::Information;
    case QMessageBox::Critical: return PromptRequest::Kind::Critical;
    default: return PromptRequest::Kind::Question;
  }
}

int promptChoice(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                 const QStringList& buttons) {
  QMessageBox* box = plainMessageBox(icon, title, text, QMessageBox::NoButton, parent);
  QList<QAbstractButton*> pushes;
  QPushButton* last = nullptr;
  // An empty list still gets one button, so `last` is set before it becomes the default and Esc
  // button.
  for (const QString& label : buttons.isEmpty() ? QStringList{QStringLiteral("OK")} : buttons) {
    last = box->addButton(label, QMessageBox::ActionRole);
    pushes << last;
  }
  box->setDefaultButton(last);
  // Action-role buttons give Qt no Esc button to pick among several, so it is named here. With
  // Save, Discard and Cancel, Esc in the dialog returns 2, not -1.
  box->setEscapeButton(last);
  QPointer<QMessageBox> guard(box);
  const int chosen = promptBuiltBox(*box, pushes);
  // When the parent was destroyed while the box ran, the guard is null and this deletes nothing;
  // otherwise the box would stay with its parent after every prompt.
  delete guard.data();
  return chosen;
}

int promptBuiltBox(QMessageBox& box, const QList<QAbstractButton*>& buttons) {
  PromptRequest r;
  r.kind = promptKindOf(box.icon());
  r.title = box.windowTitle();
  r.text = box.informativeText().isEmpty() ? box.text()
                                           : box.text() + QStringLiteral("\n\n") + box.informativeText();
  for (const QAbstractButton* button : buttons) r.items << button->text();
  // With three buttons the hook may answer -1 to 2; a 3 becomes -1, so callers can index their
  // list after checking for -1 alone.
  if (auto a = answerFromHook(r)) return a->choice >= -1 && a->choice < r.items.size() ? a->choice : -1;
  QPointer<QMessageBox> guard(&box);
  box.exec();
  // The parent may have gone while the box ran, taking the box with it.
  if (!guard) return -1;
  return static_cast<int>(buttons.indexOf(box.clickedButton()));
}

void showFolderOutside(const QString& folder) {
  PromptRequest r;
  r.kind = PromptRequest::Kind::ShowFolder;
  r.initial = folder;
  if (answerFromHook(r)) return;
  QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

}  // namespace tandrel::desktop
