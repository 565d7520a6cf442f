// The Chats & groups section, and the known callsigns card's operations.

#include <QComboBox>
#include <QDateTime>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/ax25/tdn2_packet.h"
#include "core/fsq/fsq_legacy.h"
#include "core/station/group_name.h"
#include "desktop/pages/common/settings_card.h"
#include "desktop/pages/settings/settings_page.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/save_file.h"

namespace tandrel::desktop {

namespace {

// Builds the Chats and Groups cards and carries out the operations behind the known callsigns
// card. Group names are split out of free text on commas, semicolons and whitespace, and an edit
// of that box is stored and announced at once, bypassing Save. Known callsign edits instead go
// into the staged list knownStaged, through changeKnownCallsigns, and count as unsaved. Two flags,
// groupsLoading and loading, mark the times when the page fills itself, so that a fill is not
// taken for an operator's edit.
QStringList groupTokens(const QString& text) {
  static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
  return text.split(separators, Qt::SkipEmptyParts);
}

}  // namespace

// The variable form is reused: makeSettingsCard points it at the new card's layout, so the Chats
// rows have to be added before the second call moves it on to Groups.
void SettingsPage::buildChatCards(QVBoxLayout* section) {
  QFormLayout* form = nullptr;
  QFrame* chats = makeSettingsCard(tr("Chats"), form, QStringLiteral("settings-chats"));
  section->addWidget(chats);
  allcallProjection = makeBoolCombo(tr("On"), tr("Off"));
  allcallProjection->setObjectName(QStringLiteral("allcallSenderProjection"));
  allcallProjection->setToolTip(tr("Keeps each received Allcall chat in Allcall and also shows it in the conversation "
                                   "with the station that sent it. This changes only where the saved message is "
                                   "shown; replies still use the conversation you send them from."));
  form->addRow(tr("Also show incoming Allcall chats in the sender's conversation"), allcallProjection);
  defaultDelivery = new QComboBox;
  defaultDelivery->setObjectName(QStringLiteral("defaultChatDelivery"));
  // The item data is a bool, true for Verified, and loading selects the item by that data, so the
  // labels can be reworded or translated freely.
  defaultDelivery->addItem(tr("Live"), false);
  defaultDelivery->addItem(tr("Verified"), true);
  defaultDelivery->setToolTip(
      tr("The delivery a new conversation starts with; each conversation can still change it from its Live / "
         "Verified chip. Verified waits for the other station to confirm each message: HX48 and AX1200 send verified "
         "chat, and FSQ, which has no such mode, uses delivery receipts, as it always does. Live sends and moves on. "
         "Allcall, groups and relayed messages always go Live."));
  form->addRow(tr("Default chat delivery"), defaultDelivery);
  QLabel* note = makeCardNote(QStringLiteral("cardNote"),
                              tr("Off keeps incoming Allcall chat only in Allcall. On adds the same saved message to "
                                 "the sender's conversation too; it does not send or store a second copy."));
  form->addRow(QString(), note);

  QFrame* groups = makeSettingsCard(tr("Groups"), form, QStringLiteral("settings-groups"));
  section->addWidget(groups);
  addAppliesAtOnceChip(groups);
  groupsEdit = new QPlainTextEdit;
  groupsEdit->setObjectName(QStringLiteral("subscribedGroups"));
  groupsEdit->setAccessibleName(tr("Subscribed groups"));
  groupsEdit->setPlaceholderText(
      tr("@emcomm, #skywarn — one per line or comma-separated; names must start with @ or #"));
  groupsEdit->setToolTip(tr("The groups this station listens to, on every waveform. Each change is saved and applied "
                            "to the running radio at once. Opening a group conversation on the Chats page adds the "
                            "group here."));
  // Tab would otherwise type a tab character into the box and trap keyboard users there.
  groupsEdit->setTabChangesFocus(true);
  groupsEdit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  groupsEdit->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  groupsEdit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  groupsEdit->setMinimumWidth(420);
  // Room for six lines of text plus 14 pixels: with a line spacing of 16 that makes 6 * 16 + 14 =
  // 110 pixels. The font is measured once, when the card is built.
  groupsEdit->setFixedHeight(6 * groupsEdit->fontMetrics().lineSpacing() + 14);
  form->addRow(tr("Subscribed groups"), groupsEdit);
  groupsNote = makeCardNote(QStringLiteral("cardNote"));
  // updateGroupsNote writes bold tags and line breaks into this label, so the format is fixed
  // instead of left to detection.
  groupsNote->setTextFormat(Qt::RichText);
  form->addRow(QString(), groupsNote);
  // textChanged also fires when code calls setPlainText. subscribeGroup relies on that to get its
  // change saved, and loadFromSettings has to guard against it.
  connect(groupsEdit, &QPlainTextEdit::textChanged, this, &SettingsPage::onGroupsTextChanged);
}

// Saves the tokens as typed, including those the note reports as ignored, so a half-typed name is
// stored too and replaced by the next keystroke. Only the separators are normalised:
// "@emcomm;#skywarn" is stored as "@emcomm, #skywarn".
void SettingsPage::onGroupsTextChanged() {
  updateGroupsNote();
  // Text that has just come from the settings must not be written back or announced as a change;
  // the note above this test is still brought up to date.
  if (groupsLoading) return;
  const QString joined = groupTokens(groupsEdit->toPlainText()).join(QStringLiteral(", "));
  {
    // The block ends the settings object before the signal goes out, so receivers run after both
    // keys have been set.
    AppSettings settings;
    // Both keys get the same list, which keeps the one box valid for every waveform.
    settings.setValue(QStringLiteral("ax1200/subscribed_groups"), joined);
    settings.setValue(QStringLiteral("fsq/subscribed_groups"), joined);
  }
  Q_EMIT groupsChanged(joined);
}

// Sorts each token into one of three lists and writes one sentence for each list that is not
// empty. It changes only the label, so it can be called at any time.
void SettingsPage::updateGroupsNote() {
  if (!groupsNote) return;
  const QStringList parts = groupTokens(groupsEdit->toPlainText());
  if (parts.isEmpty()) {
    groupsNote->setText(tr("Not subscribed to any group. Type a group's name to join it; it gets its own "
                           "conversation on the Chats page."));
    return;
  }
  QStringList listening, tooLong, ignored;
  for (const QString& part : parts) {
    const QString typed = part.trimmed();
    // The checks run on the lower-case form, so "@EmComm" is judged as "@emcomm". The name as
    // typed is kept for the two problem lists, where the operator has to recognise it.
    const std::string name = typed.toLower().toStdString();
    // Both rules have to pass before FSQ is considered; a name that fails either one is listed as
    // ignored, not as too long.
    const bool usable = is_canonical_group_name(name) && transport::ax25::valid_tdn2_group_name(name);
    if (usable && fsq_group_destination(name)) {
      listening << QString::fromStdString(name);
    } else if (usable) {
      tooLong << typed;
    } else {
      ignored << typed;
    }
  }
  // What the operator typed goes into rich text: escape it.
  QStringList sentences;
  // Escaping after the join is enough, because the ", " between names holds no character that is
  // special in HTML.
  if (!listening.isEmpty())
    sentences << tr("Listening to <b>%1</b>.").arg(listening.join(QStringLiteral(", ")).toHtmlEscaped());
  if (!tooLong.isEmpty()) {
    sentences << tr("<b>%1</b> works on AX1200 and HX48 but cannot be carried on FSQ: once the characters FSQ does "
                    "not support are escaped the name is too long for a destination. Shorten it to use it on every "
                    "waveform.")
                     .arg(tooLong.join(QStringLiteral(", ")).toHtmlEscaped());
  }
  if (!ignored.isEmpty()) {
    sentences << tr("<b>Ignored: %1.</b> A group address has to start with @ or #, then letters, digits, hyphen, "
                    "underscore or dot.")
                     .arg(ignored.join(QStringLiteral(", ")).toHtmlEscaped());
  }
  groupsNote->setText(sentences.join(QStringLiteral("<br>")));
}

// Adds a group by editing the box, as if the operator had typed it. The comparison ignores case:
// with "@emcomm" in the box, a call with " @EMCOMM " changes nothing and sends no signal.
void SettingsPage::subscribeGroup(const QString& group) {
  const QString wanted = group.trimmed().toLower();
  if (wanted.isEmpty()) return;
  QStringList parts = groupTokens(groupsEdit->toPlainText());
  for (const QString& part : parts) {
    if (part.trimmed().toLower() == wanted) return;
  }
  parts << wanted;
  // Replacing the text triggers onGroupsTextChanged, which does the saving and the announcing. The
  // whole box is rewritten with one name per line, whatever separators were there before.
  groupsEdit->setPlainText(parts.join(QLatin1Char('\n')));
}

// Common path for edits to the staged list. The change runs on a store built from knownStaged and
// reports whether it altered anything; on false that store is dropped, and neither the list nor
// the unsaved count is touched.
void SettingsPage::changeKnownCallsigns(const std::function<bool(KnownCallsignStore&)>& change) {
  KnownCallsignStore store(knownStaged, kKnownCallsignLearnedCap);
  if (!change(store)) return;
  knownStaged = store.entries();
  refreshKnownCallsigns();
  // During a load the count would be taken against half-filled controls; loadFromSettings recounts
  // by itself at the end.
  if (!loading) recountUnsaved();
}

void SettingsPage::addKnownCallsign() {
  Prompt prompt;
  prompt.kind = Prompt::Text;
  prompt.title = tr("Add known callsign");
  prompt.text = tr("Callsign");
  const QString typed = ask(prompt).toString().trimmed();
  // A cancelled prompt and a blank entry both end here without a warning.
  if (typed.isEmpty()) return;
  // Lower case is used for the check only; the store receives the callsign as typed.
  if (!transport::fsq_legacy::is_valid_callsign(typed.toLower().toStdString())) {
    Prompt warning;
    warning.kind = Prompt::Warning;
    warning.title = tr("Known callsign");
    warning.text = tr("Enter a valid FSQ callsign.");
    ask(warning);
    return;
  }
  // Capturing a local by reference works because changeKnownCallsigns calls the function before it
  // returns and does not keep it.
  changeKnownCallsigns([&typed](KnownCallsignStore& store) { return store.add_configured(typed.toStdString()); });
}

void SettingsPage::removeKnownCallsign() {
  const QList<QTreeWidgetItem*> selected = knownTree->selectedItems();
  if (selected.isEmpty()) return;
  // The callsign is taken from the row's user data rather than from its visible text, so the
  // display can be formatted freely.
  const std::string callsign = selected.first()->data(0, Qt::UserRole).toString().toStdString();
  changeKnownCallsigns([&callsign](KnownCallsignStore& store) { return store.remove(callsign); });
}

// Flips the pin of the selected entry. Entries the operator added are passed over, so for those
// the method does nothing.
void SettingsPage::pinKnownCallsign() {
  const QList<QTreeWidgetItem*> selected = knownTree->selectedItems();
  if (selected.isEmpty()) return;
  const std::string callsign = selected.first()->data(0, Qt::UserRole).toString().toStdString();
  for (const KnownCallsignEntry& entry : knownStaged) {
    if (entry.callsign != callsign || entry.source == KnownCallsignSource::operator_added) continue;
    const bool pinned = !entry.pinned;
    changeKnownCallsigns(
        [&callsign, pinned](KnownCallsignStore& store) { return store.set_pinned(callsign, pinned); });
    // Leaving at once is required: changeKnownCallsigns has assigned a new list to knownStaged, so
    // the loop's iterators and the entry reference are no longer valid.
    return;
  }
}

void SettingsPage::clearExpiredKnownCallsigns() {
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  // Uses the retention shown in the combo, even if that choice has not been saved yet.
  const int days = knownRetention->currentData().toInt();
  // A purge that removes nothing returns 0, which counts as no change and leaves the unsaved count
  // alone.
  changeKnownCallsigns([now, days](KnownCallsignStore& store) { return store.purge_expired(now, days) > 0; });
}

void SettingsPage::importKnownCallsigns() {
  Prompt prompt;
  prompt.kind = Prompt::OpenFile;
  prompt.title = tr("Import known callsigns");
  prompt.filter = tr("Text files (*.txt);;All files (*)");
  const QString path = ask(prompt).toString();
  if (path.isEmpty()) return;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return;
  static const QRegularExpression separators(QStringLiteral("[\\r\\n,;\\s]+"));
  const QStringList parts = QString::fromUtf8(file.readAll()).split(separators, Qt::SkipEmptyParts);
  changeKnownCallsigns([&parts](KnownCallsignStore& store) {
    bool any = false;
    // The add stands before the "||" on purpose. Written the other way round, the first success
    // would short-circuit the rest, and of three new callsigns only the first would be added.
    for (const QString& part : parts) any = store.add_configured(part.toStdString()) || any;
    return any;
  });
}

// Writes the staged list, so edits that are not saved yet are exported as well. Only the callsigns
// go out, one per line, a form importKnownCallsigns can split again; pins and sources are not
// included.
void SettingsPage::exportKnownCallsigns() {
  Prompt prompt;
  prompt.kind = Prompt::SaveFile;
  prompt.title = tr("Export known callsigns");
  prompt.start = QStringLiteral("tandrel-known-callsigns.txt");
  prompt.filter = tr("Text files (*.txt)");
  const QString path = ask(prompt).toString();
  if (path.isEmpty()) return;
  QByteArray content;
  for (const KnownCallsignEntry& entry : knownStaged) content += QByteArray::fromStdString(entry.callsign) + '\n';
  const QString error = saveFileWhole(path, content, true);
  // An empty string from saveFileWhole means success; otherwise it is the text to show.
  if (error.isEmpty()) return;
  Prompt warning;
  warning.kind = Prompt::Warning;
  warning.title = tr("Export known callsigns");
  warning.text = error;
  ask(warning);
}

}  // namespace tandrel::desktop
