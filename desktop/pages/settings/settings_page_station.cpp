// The Station section's cards (style, identity, presence) and the known
// callsigns card of Stations heard; the identity's live previews.

#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "desktop/pages/common/settings_card.h"
#include "desktop/pages/settings/settings_page.h"

namespace tandrel::desktop {

namespace {

// What is typed shows in capitals; the grey example of an empty box keeps
// its own letters ("e.g. P", not "E.G. P").
void capitalsOnly(QLineEdit* edit) {
  // The lambda holds a raw pointer to the box, and the connection below uses that same box as its
  // context, so Qt drops the connection when the box is destroyed and the pointer is never used
  // after that.
  const auto apply = [edit] {
    QFont font = edit->font();
    // The font capitalization changes the drawing alone: text() still returns the letters as they
    // were typed. That is why typedIdentity() has to upper-case the value itself.
    const QFont::Capitalization wanted = edit->text().isEmpty() ? QFont::MixedCase : QFont::AllUppercase;
    // The font changes when the box goes between empty and filled, not on each keystroke.
    if (font.capitalization() == wanted) return;
    font.setCapitalization(wanted);
    edit->setFont(font);
  };
  QObject::connect(edit, &QLineEdit::textChanged, edit, apply);
  // textChanged fires on a change, so a box that starts out empty needs this first call to get the
  // mixed-case font for its example.
  apply();
}

}  // namespace

// Builds the style card, then the identity card, and connects their signals at the end. The
// widgets are created without a parent and get one when their layout is put into a card's form.
// stationForm is a member, unlike the local form of the style card, because
// updateCallsignProblem() later shows and hides rows in it.
void SettingsPage::buildStationCards(QVBoxLayout* section) {
  QFormLayout* form = nullptr;
  QFrame* styleCard = makeSettingsCard(tr("Station style"), form, QStringLiteral("settings-style"));
  section->addWidget(styleCard);
  auto* styleRow = new QHBoxLayout;
  styleRow->setContentsMargins(0, 0, 0, 0);
  stationStyle = new QComboBox;
  stationStyle->setObjectName(QStringLiteral("stationStyle"));
  stationStyle->setAccessibleName(tr("Station style"));
  stationStyle->setToolTip(tr("How much this station transmits on its own. Choosing a style changes the settings it "
                              "covers as if you had set each one; Save applies them, Discard puts them back. A "
                              "style never changes your identity or hardware."));
  // Strong focus means the box takes focus by Tab or click but not by the mouse wheel. The page
  // also watches its events through the filter.
  stationStyle->setFocusPolicy(Qt::StrongFocus);
  stationStyle->installEventFilter(this);
  // The button gets no text here: updateStyleSelector() names it after the closest style and hides
  // it while the settings match a style exactly.
  stationStyleReset = new QPushButton;
  stationStyleReset->setObjectName(QStringLiteral("stationStyleReset"));
  styleRow->addWidget(stationStyle);
  styleRow->addWidget(stationStyleReset);
  styleRow->addStretch(1);
  form->addRow(tr("Station style"), styleRow);
  // No member keeps this note. updateStyleSelector() finds it again by its object name, so the two
  // strings must stay the same.
  form->addRow(QString(), makeCardNote(QStringLiteral("stationStyleSummary")));
  styleNote = makeCardNote(QStringLiteral("cardNote"));
  styleNote->setAccessibleName(tr("Settings that differ from the style"));
  form->addRow(QString(), styleNote);

  QFrame* stationCard = makeSettingsCard(tr("Station"), stationForm, QStringLiteral("settings-station"));
  section->addWidget(stationCard);
  stationBase = new QLineEdit;
  stationBase->setObjectName(QStringLiteral("stationBase"));
  stationBase->setPlaceholderText(tr("e.g. N0CALL"));
  stationBase->setMinimumWidth(200);
  capitalsOnly(stationBase);
  stationBase->setToolTip(tr("Your callsign, on its own: up to six letters and digits. Any /P or /CRB goes in the "
                             "suffix box, and any packet SSID such as -7 in the AX1200 SSID box."));
  stationForm->addRow(tr("Callsign"), stationBase);
  stationSuffix = new QLineEdit;
  stationSuffix->setObjectName(QStringLiteral("stationSuffix"));
  stationSuffix->setAccessibleName(tr("FSQ and HX48 suffix"));
  stationSuffix->setPlaceholderText(tr("e.g. P"));
  stationSuffix->setMinimumWidth(120);
  capitalsOnly(stationSuffix);
  stationSuffix->setToolTip(tr("The tag after the slash on FSQ and HX48 — P for portable, or a net's own. It is part "
                               "of the identity other stations see, so Q9ABC and Q9ABC/P are two stations to them. "
                               "AX1200 cannot carry it and leaves it off."));
  axSsid = new QComboBox;
  axSsid->setObjectName(QStringLiteral("axSsid"));
  // The item data carries the number and 0 stands for no SSID. typedIdentity() reads the data, not
  // the text, so the wording can be translated freely.
  axSsid->addItem(tr("No SSID"), 0);
  // An AX.25 SSID is a four-bit field, so 15 is the highest value; "-7" carries 7 as its data.
  for (int ssid = 1; ssid <= 15; ++ssid) axSsid->addItem(QStringLiteral("-%1").arg(ssid), ssid);
  axSsid->setToolTip(tr("An AX.25 SSID tells this packet station apart from your others: -7 on a handheld, say. "
                        "Choose \"Same as AX1200\" below to use it on FSQ and HX48 as well."));
  stationForm->addRow(tr("AX1200 SSID (optional)"), axSsid);
  // Neither radio button has a fixed caption. updateCallsignProblem() writes both, because each
  // shows the name that the typed callsign would give.
  fsqNameSameAsAx = new QRadioButton;
  fsqNameSameAsAx->setObjectName(QStringLiteral("fsqNameSameAsAx"));
  fsqNameSameAsAx->setToolTip(tr("FSQ and HX48 use your AX1200 name, SSID and all, so you are one station on every "
                                 "waveform. With no SSID that is your callsign alone."));
  fsqNameWithSuffix = new QRadioButton;
  fsqNameWithSuffix->setObjectName(QStringLiteral("fsqNameWithSuffix"));
  // The exclusive group keeps exactly one of the two choices on once one has been checked, which
  // lets the code read and watch just the first button.
  fsqNameGroup = new QButtonGroup(this);
  fsqNameGroup->setExclusive(true);
  fsqNameGroup->addButton(fsqNameSameAsAx);
  fsqNameGroup->addButton(fsqNameWithSuffix);
  auto* nameColumn = new QVBoxLayout;
  nameColumn->setContentsMargins(0, 0, 0, 0);
  nameColumn->addWidget(fsqNameSameAsAx);
  auto* suffixRow = new QHBoxLayout;
  suffixRow->setContentsMargins(0, 0, 0, 0);
  // With no spacing, the caption, the slash and the suffix box read as one name, such as
  // "Q9ABC/P".
  suffixRow->setSpacing(0);
  suffixRow->addWidget(fsqNameWithSuffix);
  auto* slash = new QLabel(QStringLiteral("/"));
  slash->setObjectName(QStringLiteral("stationSuffixSlash"));
  suffixRow->addWidget(slash);
  suffixRow->addWidget(stationSuffix);
  suffixRow->addStretch(0);
  nameColumn->addLayout(suffixRow);
  stationForm->addRow(tr("FSQ / HX48 name"), nameColumn);
  fsqIdentityPreview = new QLabel;
  fsqIdentityPreview->setObjectName(QStringLiteral("fsqIdentityPreview"));
  fsqIdentityPreview->setTextInteractionFlags(Qt::TextSelectableByMouse);
  stationForm->addRow(QString(), fsqIdentityPreview);
  axIdentityPreview = new QLabel;
  axIdentityPreview->setObjectName(QStringLiteral("axIdentityPreview"));
  axIdentityPreview->setTextInteractionFlags(Qt::TextSelectableByMouse);
  stationForm->addRow(QString(), axIdentityPreview);
  stationForm->addRow(QString(), makeCardNote(QStringLiteral("fieldNote"),
                                                  tr("Keldrin uses the identity for the mode you select.")));
  callsignProblem = makeCardNote(QStringLiteral("settingsCallsignProblem"));
  callsignProblem->setStyleSheet(QStringLiteral("color:#e0a23c"));
  stationForm->addRow(QString(), callsignProblem);
  // The row has to be in the form before it can be hidden by its widget. It stays hidden until
  // updateCallsignProblem() finds something to report.
  stationForm->setRowVisible(callsignProblem, false);
  // These connections come after every widget that updateCallsignProblem() touches has been
  // created, since its own guard checks just the problem label and the form.
  connect(stationBase, &QLineEdit::textChanged, this, &SettingsPage::updateCallsignProblem);
  connect(stationSuffix, &QLineEdit::textChanged, this, &SettingsPage::updateCallsignProblem);
  connect(axSsid, qOverload<int>(&QComboBox::currentIndexChanged), this, &SettingsPage::updateCallsignProblem);
  // One button is enough here: in the exclusive group, checking the other one also toggles this
  // one.
  connect(fsqNameSameAsAx, &QRadioButton::toggled, this, &SettingsPage::updateCallsignProblem);
  qthEdit = new QLineEdit;
  qthEdit->setPlaceholderText(tr("e.g. Anytown AA00"));
  qthEdit->setMinimumWidth(420);
  stationForm->addRow(tr("Location (sent when asked)"), qthEdit);
  qtcEdit = new QLineEdit;
  qtcEdit->setPlaceholderText(tr("e.g. monitoring — leave a message"));
  qtcEdit->setMinimumWidth(420);
  qtcEdit->setToolTip(tr("Sent to a station that asks for it."));
  stationForm->addRow(tr("Station message"), qtcEdit);
  // This has to follow the creation of stationStyle and stationStyleReset, whose signals it
  // connects.
  connectStyleCard();
}

// Builds the presence card. Rows handed to moreOptions are first added to the form as usual and
// then registered with the card's group; the announcement interval and the status text are not
// registered, so they stay ordinary rows.
void SettingsPage::buildPresenceCard(QVBoxLayout* section) {
  QFormLayout* form = nullptr;
  QFrame* card = makeSettingsCard(tr("Presence"), form, QStringLiteral("settings-presence"));
  section->addWidget(card);
  MoreOptions::Group* more = moreOptions.addGroup(card, tr("Presence"), QStringLiteral("settings-presence"));
  soundingCombo = new QComboBox;
  // The data is the interval in minutes, with 0 for off. A station style also sets this box and
  // compares against it by that number, so a changed value here must still match what the styles
  // use.
  soundingCombo->addItem(tr("Off"), 0);
  soundingCombo->addItem(tr("Every minute (bench)"), 1);
  soundingCombo->addItem(tr("Every 5 minutes"), 5);
  soundingCombo->addItem(tr("Every 10 minutes"), 10);
  soundingCombo->addItem(tr("Every 30 minutes"), 30);
  soundingCombo->addItem(tr("Every hour"), 60);
  soundingCombo->setToolTip(tr("How often this station announces itself when idle, on whichever waveform is running. "
                               "On AX1200 it is the presence beacon; on HX48 its presence announcement; on FSQ an "
                               "Allcall line carrying the status below — or, with the status cleared, the classic "
                               "bare sounding. The top bar's Net mode holds all of them."));
  form->addRow(tr("Announce my presence"), soundingCombo);
  presenceStatus = new QLineEdit;
  // The limit counts QString's UTF-16 units, not encoded bytes, so accented text can take more
  // than 128 bytes in UTF-8.
  presenceStatus->setMaxLength(128);
  presenceStatus->setMinimumWidth(420);
  presenceStatus->setPlaceholderText(tr("available"));
  presenceStatus->setToolTip(tr("Sent with the presence announcement on every waveform — AX1200 carries it in the "
                                "beacon, HX48 in its presence announcement, FSQ as an Allcall line. Clear it to make "
                                "FSQ send the classic bare sounding instead."));
  form->addRow(tr("Presence status"), presenceStatus);
  activeCombo = new QComboBox;
  activeCombo->setObjectName(QStringLiteral("activeWindowCombo"));
  // The data is in minutes, so "8 hours" is 480. "Never" is stored as 0 and has to be read as no
  // limit, not as a window of zero length.
  for (const auto& [text, minutes] : std::initializer_list<std::pair<QString, int>>{
           {tr("10 minutes"), 10}, {tr("30 minutes"), 30}, {tr("1 hour"), 60}, {tr("2 hours"), 120},
           {tr("4 hours"), 240}, {tr("8 hours"), 480}, {tr("Never"), 0}})
    activeCombo->addItem(text, minutes);
  activeCombo->setToolTip(tr("How long after this receiver last heard a station it still counts as recent: listed "
                             "under Recent in Stations Heard, drawn in colour on the Network map, and not marked "
                             "Inactive in the conversation header. Older stations stay listed as Inactive until the "
                             "setting below removes them. Never keeps every heard station recent. A change applies "
                             "as soon as it is saved."));
  form->addRow(tr("Consider stations recent for"), activeCombo);
  moreOptions.addRow(more, form, activeCombo);
  forgetCombo = new QComboBox;
  forgetCombo->setObjectName(QStringLiteral("forgetHorizonCombo"));
  // Minutes again: "7 days" is 7 × 1440 = 10080, and 0 means that stations are never removed.
  for (const auto& [text, minutes] : std::initializer_list<std::pair<QString, int>>{
           {tr("1 hour"), 60}, {tr("6 hours"), 360}, {tr("24 hours"), 1440}, {tr("7 days"), 10080}, {tr("Never"), 0}})
    forgetCombo->addItem(text, minutes);
  forgetCombo->setToolTip(tr("How long after this receiver last heard a station it is removed from Stations Heard "
                             "and from the suggestions when you compose a message or choose who carries mail. "
                             "Conversations, files, mail and Channel history are not deleted, and the Network map "
                             "keeps the station as grey history. Never keeps every heard station listed. A change "
                             "takes effect when the radio next starts."));
  form->addRow(tr("Remove stations from heard list after"), forgetCombo);
  moreOptions.addRow(more, form, forgetCombo);
}

// Builds the roster table with its retention box and buttons. The table is left empty here;
// refreshKnownCallsigns() fills it from the staged list.
void SettingsPage::buildKnownCallsignsCard(QVBoxLayout* section) {
  QFormLayout* form = nullptr;
  QFrame* card = makeSettingsCard(tr("Known callsigns"), form, QStringLiteral("settings-known"));
  section->addWidget(card);
  MoreOptions::Group* more = moreOptions.addGroup(card, tr("Known callsigns"), QStringLiteral("settings-known"));
  knownRetention = new QComboBox;
  for (int days : {30, 60, 90, 180}) knownRetention->addItem(tr("%1 days").arg(days), days);
  form->addRow(tr("Keep unpinned learned callsigns"), knownRetention);
  moreOptions.addRow(more, form, knownRetention);
  knownTree = new QTreeWidget;
  knownTree->setObjectName(QStringLiteral("knownCallsignsTree"));
  knownTree->setAccessibleName(tr("Known callsigns"));
  knownTree->setColumnCount(4);
  knownTree->setHeaderLabels({tr("Callsign"), tr("Source"), tr("Last validated"), tr("Pinned")});
  knownTree->setRootIsDecorated(false);
  knownTree->setSelectionMode(QAbstractItemView::SingleSelection);
  knownTree->setMinimumHeight(150);
  // The callsign column takes the spare width while the other three fit their contents.
  knownTree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  for (int column = 1; column < 4; ++column)
    knownTree->header()->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  form->addRow(knownTree);
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(6);
  // Pairs each caption with the page method it runs, in the order the buttons appear. A new button
  // needs one more entry here and a method without arguments.
  const std::pair<QString, void (SettingsPage::*)()> actions[] = {
      {tr("Add"), &SettingsPage::addKnownCallsign},
      {tr("Remove"), &SettingsPage::removeKnownCallsign},
      {tr("Pin / unpin"), &SettingsPage::pinKnownCallsign},
      {tr("Clear expired"), &SettingsPage::clearExpiredKnownCallsigns},
      {tr("Import"), &SettingsPage::importKnownCallsigns},
      {tr("Export"), &SettingsPage::exportKnownCallsigns}};
  for (const auto& [text, action] : actions) {
    auto* button = new QPushButton(text);
    buttons->addWidget(button);
    connect(button, &QPushButton::clicked, this, action);
  }
  buttons->addStretch(1);
  form->addRow(buttons);
  form->addRow(makeCardNote(QStringLiteral("cardNote"),
                                tr("Exact roster matches can surface damaged traffic for verification. They never "
                                   "authorize an automatic action.")));
  // This note starts without text and is kept in a member so that it can be filled in later.
  knownBearerNote = makeCardNote(QStringLiteral("knownCallsignsBearerNote"));
  form->addRow(knownBearerNote);
}

// Rebuilds the whole table from knownStaged, in that list's order. Before the card exists it does
// nothing. Clearing deletes the old items, so the selection is lost and no item pointer may be
// kept across a call.
void SettingsPage::refreshKnownCallsigns() {
  if (!knownTree) return;
  knownTree->clear();
  for (const KnownCallsignEntry& entry : knownStaged) {
    // Passing the tree as parent both appends the row and gives the tree ownership of it.
    auto* item = new QTreeWidgetItem(knownTree);
    item->setText(0, QString::fromStdString(entry.callsign).toUpper());
    // The role keeps the callsign exactly as it is staged, while the cell shows capitals: an entry
    // "n0call" is displayed as "N0CALL" but can still be looked up as "n0call".
    item->setData(0, Qt::UserRole, QString::fromStdString(entry.callsign));
    item->setText(1, knownCallsignSourceLabel(entry.source));
    item->setText(2, knownCallsignLastValidatedText(entry.last_seen_ms));
    item->setToolTip(2, knownCallsignLastValidatedTip(entry.last_seen_ms));
    item->setText(3, entry.pinned ? tr("Yes") : tr("No"));
  }
}

// Collects the identity from the widgets without checking it, so the result may be empty or
// invalid. Spaces at the ends are dropped and letters raised: " q9abc " gives "Q9ABC". The suffix
// is included even while its box is disabled; fsqNameUsesSsid tells which name applies. The
// widgets must already exist.
StationIdentity SettingsPage::typedIdentity() const {
  StationIdentity identity;
  identity.base = stationBase->text().trimmed().toUpper();
  identity.suffix = stationSuffix->text().trimmed().toUpper();
  identity.axSsid = axSsid->currentData().toInt();
  identity.fsqNameUsesSsid = fsqNameSameAsAx->isChecked();
  return identity;
}

// Results 0 and 1 are let through and anything higher is refused. updateCallsignProblem() shows
// its warning at the same threshold, so a refusal goes with a visible reason; change both
// together.
bool SettingsPage::callsignRefused() const {
  return static_cast<int>(validate_station_identity(typedIdentity())) > 1;
}

// Redraws everything that depends on the typed identity: both radio captions, the previews, the
// suffix box and the warning. It runs on each edit, and returns early while the card is not built
// yet.
void SettingsPage::updateCallsignProblem() {
  if (!callsignProblem || !stationForm) return;
  const QString dash = tr("—");
  const StationIdentity typed = typedIdentity();
  const int problem = static_cast<int>(validate_station_identity(typed));
  // The copy forces the first choice on, so its caption shows the name it would give even while
  // the other choice is selected.
  StationIdentity sameAsAx = typed;
  sameAsAx.fsqNameUsesSsid = true;
  const QString sameName = sameAsAx.fsqIdentity();
  fsqNameSameAsAx->setText(tr("Same as AX1200 — %1").arg(sameName.isEmpty() ? dash : sameName));
  // The caption ends with the bare callsign because the slash and the suffix box follow it on the
  // same row.
  fsqNameWithSuffix->setText(tr("Callsign with suffix — %1").arg(typed.base.isEmpty() ? dash : typed.base));
  // Disabling the box keeps its text, so the suffix is back when the operator returns to the
  // second choice.
  stationSuffix->setEnabled(!typed.fsqNameUsesSsid);
  // The AX1200 name appears only when validation returns 0. Result 1 therefore shows a dash here
  // but raises no warning below.
  const QString axName = problem == 0 && !typed.axSource().isEmpty() ? typed.axSource() : dash;
  if (typed.fsqNameUsesSsid) {
    fsqIdentityPreview->setText(tr("FSQ / HX48 / AX1200: %1 — one name on every waveform").arg(axName));
    axIdentityPreview->clear();
  } else {
    const QString fsqName = typed.fsqIdentity();
    fsqIdentityPreview->setText(tr("FSQ / HX48: %1").arg(fsqName.isEmpty() ? dash : fsqName));
    axIdentityPreview->setText(tr("AX1200: %1").arg(axName));
  }
  // With one shared name the first line already covers AX1200, so the second row is removed
  // instead of leaving a gap.
  stationForm->setRowVisible(axIdentityPreview, !typed.fsqNameUsesSsid);
  stationForm->setRowVisible(callsignProblem, problem > 1);
  callsignProblem->setText(problem > 1 ? describe_station_identity_problem(static_cast<StationIdentityProblem>(problem))
                                       : QString());
}


}  // namespace tandrel::desktop
