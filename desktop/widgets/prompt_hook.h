#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QWidget;

namespace tandrel::desktop {

// Every modal question, input and file prompt the window asks goes through
// these functions. When a hook is set (headless tests, one for the whole
// process), it answers in place of the dialog; otherwise the real dialog runs.
struct PromptRequest {
  enum class Kind { Warning, Information, Question, Critical, Text, Item, OpenFile, SaveFile, Folder, ShowFolder };
  Kind kind = Kind::Question;
  QString title;
  QString text;           // the question, or the input's label
  QString initial;        // text, item, path or folder shown first
  QStringList items;      // Item: the choices; files: the name filters; a box: its own button labels
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
};

struct PromptAnswer {
  // Boxes: the button chosen (Cancel stands for a box closed).
  QMessageBox::StandardButton button = QMessageBox::Cancel;
  // Inputs and files: the text, item, path or folder; nullopt when cancelled.
  std::optional<QString> value;
  // A box with its own button labels: the index of the one pressed, -1 for Esc.
  int choice = -1;
};

using PromptHook = std::function<PromptAnswer(const PromptRequest&)>;

// Set for the whole process; an empty hook puts the real dialogs back.
void setPromptHook(PromptHook hook);
bool promptHookSet();
// The hook's answer, or nullopt when no hook is set.
std::optional<PromptAnswer> answerFromHook(const PromptRequest& request);

// Inputs: the value, or nullopt when cancelled.
std::optional<QString> promptText(QWidget* parent, const QString& title, const QString& label,
                                  const QString& initial = {});
std::optional<QString> promptItem(QWidget* parent, const QString& title, const QString& label,
                                  const QStringList& items, int current = 0);
std::optional<QString> promptOpenFile(QWidget* parent, const QString& title, const QString& folder = {},
                                      const QString& filter = {});
std::optional<QString> promptSaveFile(QWidget* parent, const QString& title, const QString& path = {},
                                      const QString& filter = {});
std::optional<QString> promptFolder(QWidget* parent, const QString& title, const QString& folder = {});

// The kind of box prompt a message box's icon makes.
PromptRequest::Kind promptKindOf(QMessageBox::Icon icon);
// A box with buttons of its own, in order, the last the default and the one
// Esc presses: the index of the button pressed.
int promptChoice(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                 const QStringList& buttons);
// A box the caller built, with its buttons' roles and its informative text:
// the hook, when set, answers in its place, seeing the text and the
// informative text a blank line apart and the labels of `buttons` in order.
// The index in `buttons` of the one pressed, -1 for none.
int promptBuiltBox(QMessageBox& box, const QList<QAbstractButton*>& buttons);
// Opens a folder in the desktop's file manager (the hook sees it instead).
void showFolderOutside(const QString& folder);

}  // namespace tandrel::desktop
