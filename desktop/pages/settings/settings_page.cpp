// The Settings page's frame: header, sections, navigation, the find box and
// the page's events. The cards live in settings_page_*.cpp.

#include "desktop/pages/settings/settings_page.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "desktop/engine/radio/radio_config.h"
#include "desktop/pages/common/audio_device_scan_scope.h"
#include "desktop/pages/common/settings_card.h"
#include "desktop/profile/app_paths.h"
#include "desktop/widgets/flow_layout.h"
#include "desktop/widgets/focused_wheel.h"
#include "desktop/widgets/prompt_hook.h"

namespace tandrel::desktop {

namespace {

// A saved device found again among the devices present now.
int settingsRoutedDevice(const QSettings& settings, const char* indexKey, const char* nameKey,
                         const std::vector<platform::AudioDeviceInfo>& devices, bool input, bool resolveMissing) {
  // The device's name outranks its index, since indices can shift between scans: with index 4
  // saved for a device that is now number 7, the result is 7. The index is compared only when no
  // name was saved.
  const int saved = readSettingInt(settings, QLatin1String(indexKey), -1, std::numeric_limits<int>::min(),
                                   std::numeric_limits<int>::max());
  // Negative values are returned untouched as special choices, except -3 when resolveMissing is
  // set, which is looked up by name like a normal device. A device that is not found gives -1.
  if (saved < 0 && !(resolveMissing && saved == -3)) return saved;
  const QString name = settings.value(QLatin1String(nameKey)).toString();
  int result = -1;
  for (const auto& device : devices) {
    // Devices without channels in the wanted direction are passed over, even when their name
    // matches.
    if ((input ? device.max_input_channels : device.max_output_channels) <= 0) continue;
    if (!name.isEmpty()) {
      if (audioDeviceKey(device) == name) {
        result = device.index;
        break;
      }
    } else if (device.index == saved) {
      result = saved;
      break;
    }
  }
  return result == -3 ? -1 : result;
}

QWidget* firstControlIn(QLayoutItem* item);

// Falls back to the widget itself when nothing inside takes Tab focus, so the result is never null
// for a valid widget.
QWidget* firstFocusableWidget(QWidget* widget) {
  if (widget->focusPolicy() & Qt::TabFocus) return widget;
  for (QWidget* child : widget->findChildren<QWidget*>()) {
    if (child->focusPolicy() & Qt::TabFocus) return child;
  }
  return widget;
}

QWidget* firstControlIn(QLayoutItem* item) {
  // Goes down through nested layouts in order and returns the first control. Spacers have neither
  // widget nor layout and give nullptr.
  if (!item) return nullptr;
  if (QWidget* widget = item->widget()) return firstFocusableWidget(widget);
  if (QLayout* layout = item->layout()) {
    for (int i = 0; i < layout->count(); ++i) {
      if (QWidget* found = firstControlIn(layout->itemAt(i))) return found;
    }
  }
  return nullptr;
}

// The widget's own tool tip wins; otherwise the first one found among its descendants is used.
QString toolTipWithin(QWidget* widget) {
  if (!widget) return {};
  if (!widget->toolTip().isEmpty()) return widget->toolTip();
  for (QWidget* child : widget->findChildren<QWidget*>()) {
    if (!child->toolTip().isEmpty()) return child->toolTip();
  }
  return {};
}

}  // namespace

// A saved -3 is treated differently by role: the alert device returns it unchanged, while the two
// radio devices are searched for by name.
AlertRouting alertRoutingIn(const QSettings& settings, const std::vector<platform::AudioDeviceInfo>& devices) {
  AlertRouting routing;
  routing.alertDevice =
      settingsRoutedDevice(settings, "station/alert_device", "station/alert_device_name", devices, false, false);
  routing.radioInput = settingsRoutedDevice(settings, "radio/input", "radio/input_name", devices, true, true);
  routing.radioOutput = settingsRoutedDevice(settings, "radio/output", "radio/output_name", devices, false, true);
  return routing;
}

QSize SectionList::sizeHint() const {
  // Width follows the longest title, so with a widest text of 120 and a frame of 1 the hint is 120
  // + 2 + 48 = 170. updateSectionNavigation also uses this width to choose between list and combo
  // box.
  int widest = 0;
  for (int i = 0; i < count(); ++i) widest = std::max(widest, fontMetrics().horizontalAdvance(item(i)->text()));
  return {widest + 2 * frameWidth() + 48, QAbstractScrollArea::sizeHint().height()};
}

// A minimum width of zero lets the layout squeeze the list instead of widening the page.
QSize SectionList::minimumSizeHint() const { return {0, QAbstractScrollArea::minimumSizeHint().height()}; }

void SectionList::changeEvent(QEvent* event) {
  QListWidget::changeEvent(event);
  // The width hint is measured with the font, so the layout has to ask for it again after such a
  // change.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) updateGeometry();
}

// One entry point for the page's prompts. The text and path kinds turn a missing answer into an
// empty string, so callers cannot tell a cancelled prompt from an empty entry. Question and
// Warning leave the switch and share the choice box below, differing just in the icon.
QVariant SettingsPage::ask(const Prompt& prompt) {
  switch (prompt.kind) {
    case Prompt::Text:
      return promptText(this, prompt.title, prompt.text, prompt.start).value_or(QString());
    case Prompt::OpenFile:
      return promptOpenFile(this, prompt.title, prompt.start, prompt.filter).value_or(QString());
    case Prompt::SaveFile:
      return promptSaveFile(this, prompt.title, prompt.start, prompt.filter).value_or(QString());
    case Prompt::Folder:
      return promptFolder(this, prompt.title, prompt.start).value_or(QString());
    case Prompt::ShowFolder:
      showFolderOutside(prompt.start);
      return {};
    case Prompt::Question:
    case Prompt::Warning:
      break;
  }
  return promptChoice(this, prompt.kind == Prompt::Warning ? QMessageBox::Warning : QMessageBox::Question,
                      prompt.title, prompt.text, prompt.buttons);
}

void SettingsPage::showFolder(const QString& path) {
  Prompt prompt;
  prompt.kind = Prompt::ShowFolder;
  prompt.start = path;
  ask(prompt);
}

SettingsPage::SettingsPage(QWidget* parent) : QWidget(parent) {
  // Held until the constructor returns, so it spans the card builders and the load below.
  AudioDeviceScanScope scan;
  setObjectName(QStringLiteral("settingsPage"));
  auto* pageLayout = new QVBoxLayout(this);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  pageLayout->setSpacing(0);
  buildHeader(pageLayout);

  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("settingsBody"));
  auto* bodyRow = new QHBoxLayout(body);
  bodyRow->setContentsMargins(26, 0, 26, 0);
  bodyRow->setSpacing(16);
  sectionList = new SectionList;
  sectionList->setObjectName(QStringLiteral("settingsSectionList"));
  sectionList->setAccessibleName(tr("Settings sections"));
  sectionList->setSelectionMode(QAbstractItemView::SingleSelection);
  sectionList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  sectionList->setWordWrap(true);
  sectionList->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  bodyRow->addWidget(sectionList, 0);
  scrollArea = new QScrollArea;
  scrollArea->setWidgetResizable(true);
  scrollArea->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget;
  sectionColumn = new QVBoxLayout(content);
  sectionColumn->setContentsMargins(0, 4, 10, 18);
  sectionColumn->setSpacing(0);
  scrollArea->setWidget(content);
  scrollWheelPassesUnfocusedControls(scrollArea);
  bodyRow->addWidget(scrollArea, 1);
  pageLayout->addWidget(body, 1);

  // addSection writes to sectionList, sectionColumn and the combo box made by buildHeader, so
  // those must exist by now. The order of these calls fixes the section indices and the order
  // shown to the user.
  QVBoxLayout* station = addSection(QStringLiteral("station"), tr("Station"));
  QVBoxLayout* automatic = addSection(QStringLiteral("automatic"), tr("Automatic traffic"));
  QVBoxLayout* mailFiles = addSection(QStringLiteral("mail-files"), tr("Mail & files"));
  QVBoxLayout* heard = addSection(QStringLiteral("heard"), tr("Stations heard"));
  QVBoxLayout* chats = addSection(QStringLiteral("chats"), tr("Chats & groups"));
  QVBoxLayout* appearance = addSection(QStringLiteral("appearance"), tr("Alerts & appearance"));
  QVBoxLayout* about = addSection(QStringLiteral("about"), tr("About & storage"));
  // Comes after the last section, so that a short section stays at the top instead of being spread
  // over the height.
  sectionColumn->addStretch(1);

  buildStationCards(station);
  buildPresenceCard(station);
  buildAutomaticCards(automatic);
  buildMailCards(mailFiles);
  buildKnownCallsignsCard(heard);
  buildChatCards(chats);
  buildAppearanceCards(appearance);
  buildAboutCards(about);
  buildDirtyBar(pageLayout);

  // Has to follow the card builders, as findChildren sees only the forms that exist at this
  // moment.
  for (QFormLayout* form : content->findChildren<QFormLayout*>()) form->setRowWrapPolicy(QFormLayout::WrapLongRows);
  letCardsShowThrough(this);
  // Both buttons are created in buildDirtyBar, which therefore has to run first.
  connect(saveButton, &QPushButton::clicked, this, &SettingsPage::saveAfterAskingAboutTheRestart);
  connect(discardButton, &QPushButton::clicked, this, &SettingsPage::discard);
  connectStagedControls();

  loadFromSettings();
  // buildHeader sets the check box before connecting its signal, so the restored choice has to be
  // applied by hand here.
  moreOptions.setShowAll(showAdvanced->isChecked());
  moreOptions.refresh();
  applyTechnologyVisibility();
  setTabOrderOfToggles();

  // Connected after the sections were added, because a combo box selects its first item as soon as
  // it gets one and would call selectSection on a half-built page. The tests skip -1, which means
  // no current row.
  connect(sectionList, &QListWidget::currentRowChanged, this, [this](int row) {
    if (row >= 0) selectSection(row);
  });
  connect(sectionCombo, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int index) {
    if (index >= 0) selectSection(index);
  });

  // A child of the page that is in no layout, so it floats over the cards; updateFindResults
  // places it.
  findResults = new QListWidget(this);
  findResults->setObjectName(QStringLiteral("settingsFindResults"));
  findResults->setAccessibleName(tr("Matching settings"));
  findResults->setFrameShape(QFrame::StyledPanel);
  findResults->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  findResults->setWordWrap(true);
  findResults->hide();
  findResults->installEventFilter(this);
  connect(findResults, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) {
    // The "No setting matches" line carries no index, so activating it does nothing.
    const QVariant index = item->data(Qt::UserRole);
    if (index.isValid()) activateFindEntry(index.toInt());
  });
  connect(findEdit, &QLineEdit::textChanged, this, &SettingsPage::updateFindResults);

  // Built last, since the index stores texts and widget pointers taken from the finished cards.
  buildFindIndex();
  selectSection(0);
  updateSectionNavigation();
}

SettingsPage::~SettingsPage() = default;

void SettingsPage::buildHeader(QVBoxLayout* pageLayout) {
  auto* header = new QWidget;
  header->setObjectName(QStringLiteral("settingsHeader"));
  auto* column = new QVBoxLayout(header);
  column->setContentsMargins(26, 18, 26, 8);
  column->setSpacing(8);
  auto* top = new QHBoxLayout;
  top->setSpacing(12);
  auto* title = new QLabel(tr("Settings"));
  title->setObjectName(QStringLiteral("pageTitle"));
  top->addWidget(title);
  top->addStretch(1);
  findEdit = new QLineEdit;
  findEdit->setObjectName(QStringLiteral("settingsFind"));
  findEdit->setPlaceholderText(tr("Find a setting…"));
  findEdit->setAccessibleName(tr("Find a setting"));
  findEdit->setToolTip(tr("Type part of a setting's name or of its explanation. Press Enter to go to the first "
                          "match, or Esc to close the list."));
  findEdit->setClearButtonEnabled(true);
  findEdit->setMinimumWidth(120);
  findEdit->setMaximumWidth(300);
  // Escape, Enter and Down in the box are handled by eventFilter, which also closes the result
  // list when focus leaves.
  findEdit->installEventFilter(this);
  top->addWidget(findEdit, 1);
  showAdvanced = new QCheckBox(tr("Show all advanced options"));
  showAdvanced->setObjectName(QStringLiteral("settings_show_advanced"));
  showAdvanced->setToolTip(tr("Opens the More options of every card at once. Each card's More options can also be "
                              "opened on its own."));
  top->addWidget(showAdvanced);
  column->addLayout(top);
  auto* sub = new QLabel(tr("Who this station is and how it behaves — on any waveform. The hardware itself (sound "
                            "card, keying, levels) lives on the Radio page. Pick a section, or find a setting by "
                            "name. Each card's More options holds what the defaults already handle."));
  sub->setObjectName(QStringLiteral("pageSub"));
  sub->setWordWrap(true);
  column->addWidget(sub);
  // Values the settings file holds that this page cannot show, and what it
  // shows instead (Save writes what is shown).
  settingsFileNote = new QLabel;
  settingsFileNote->setObjectName(QStringLiteral("settingsFileNote"));
  settingsFileNote->setTextFormat(Qt::PlainText);
  settingsFileNote->setWordWrap(true);
  settingsFileNote->hide();
  column->addWidget(settingsFileNote);
  sectionCombo = new QComboBox;
  sectionCombo->setObjectName(QStringLiteral("settingsSectionCombo"));
  sectionCombo->setAccessibleName(tr("Settings section"));
  column->addWidget(sectionCombo);
  pageLayout->addWidget(header);

  // The show-all choice: the profile's, else copied once from the
  // application-wide settings of older versions.
  AppSettings settings;
  const QString key = QStringLiteral("settings/show_advanced");
  bool on = false;
  // The profile's own value wins. When neither place holds the key, the choice is off and nothing
  // is written.
  if (settings.contains(key)) {
    on = readSettingBool(settings, key, false);
  } else {
    const QSettings wide(QCoreApplication::organizationName(), QCoreApplication::applicationName());
    if (wide.contains(key)) {
      on = readSettingBool(wide, key, false);
      settings.setValue(key, on);
    }
  }
  // Set before the connection below, so restoring the choice neither writes it back nor touches
  // moreOptions while the cards do not exist yet.
  showAdvanced->setChecked(on);
  connect(showAdvanced, &QCheckBox::toggled, this, [this](bool checked) {
    AppSettings writable;
    // This choice is stored at once and does not wait for Save.
    writable.setValue(QStringLiteral("settings/show_advanced"), checked);
    moreOptions.setShowAll(checked);
    moreOptions.refresh();
    applyTechnologyVisibility();
  });
}

QVBoxLayout* SettingsPage::addSection(const QString& id, const QString& title) {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("settingsSection_") + id);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);
  sectionColumn->addWidget(page);
  // sections, sectionList and sectionCombo grow together, so one index means the same section in
  // all three. selectSection depends on this.
  sections.push_back(Section{id, title, page});
  sectionList->addItem(title);
  sectionCombo->addItem(title, id);
  return column;
}

void SettingsPage::buildDirtyBar(QVBoxLayout* pageLayout) {
  dirtyBarHost = new QWidget;
  dirtyBarHost->setObjectName(QStringLiteral("dirtyBarHost"));
  auto* hostColumn = new QVBoxLayout(dirtyBarHost);
  hostColumn->setContentsMargins(26, 8, 26, 12);
  dirtyBar = new QFrame;
  dirtyBar->setObjectName(QStringLiteral("dirtyBar"));
  auto* row = new QHBoxLayout(dirtyBar);
  row->setContentsMargins(14, 10, 14, 10);
  dirtyLabel = new QLabel;
  dirtyLabel->setObjectName(QStringLiteral("dirtyLabel"));
  dirtyLabel->setWordWrap(true);
  row->addWidget(dirtyLabel, 1);
  discardButton = new QPushButton(tr("Discard"));
  row->addWidget(discardButton);
  // The doubled ampersand shows as a single one; a lone "&" would mark a keyboard shortcut.
  saveButton = new QPushButton(tr("Save && restart radio"));
  saveButton->setObjectName(QStringLiteral("saveButton"));
  row->addWidget(saveButton);
  hostColumn->addWidget(dirtyBar);
  // The host is hidden rather than the bar, so its margins take up no space either.
  dirtyBarHost->hide();
  pageLayout->addWidget(dirtyBarHost);
}

// For each group, walks the focus chain once around from the find box, remembers the card's last
// Tab stop other than the toggle, and puts the toggle after it. A card with no other Tab stop is
// left as it is. The step limit ends the walk should the chain not lead back to the find box.
void SettingsPage::setTabOrderOfToggles() {
  for (const MoreOptions::Group& group : moreOptions.groups()) {
    QWidget* last = nullptr;
    QWidget* widget = findEdit->nextInFocusChain();
    for (int steps = 0; widget && widget != findEdit && steps < 100000; ++steps) {
      if (widget != group.toggle && group.card->isAncestorOf(widget) && (widget->focusPolicy() & Qt::TabFocus))
        last = widget;
      widget = widget->nextInFocusChain();
    }
    if (last && group.toggle) setTabOrder(last, group.toggle);
  }
}

void SettingsPage::selectSection(int index) {
  // An index out of range leaves the current section as it was.
  if (index < 0 || index >= static_cast<int>(sections.size())) return;
  currentSection = index;
  for (int i = 0; i < static_cast<int>(sections.size()); ++i) sections[std::size_t(i)].page->setVisible(i == index);
  // Without blocking, moving the list and the combo box would call selectSection again through
  // their signals. The earlier blocking state is put back afterwards, not simply switched off.
  const bool listBlocked = sectionList->blockSignals(true);
  const bool comboBlocked = sectionCombo->blockSignals(true);
  sectionList->setCurrentRow(index);
  sectionCombo->setCurrentIndex(index);
  sectionList->blockSignals(listBlocked);
  sectionCombo->blockSignals(comboBlocked);
  // The sections share one scroll area, so the new one would otherwise open at the old one's
  // position.
  scrollArea->verticalScrollBar()->setValue(0);
}

// An unknown id changes nothing.
void SettingsPage::showSection(const QString& id) {
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (sections[i].id == id) {
      selectSection(static_cast<int>(i));
      return;
    }
  }
}

// Climbs from the widget through its parents until it meets a section's page. A null widget, or
// one outside the sections, changes nothing.
void SettingsPage::showSectionOf(const QWidget* widget) {
  for (const QWidget* up = widget; up; up = up->parentWidget()) {
    for (std::size_t i = 0; i < sections.size(); ++i) {
      if (sections[i].page != up) continue;
      // Selecting again would scroll to the top, so the current section is left alone.
      if (static_cast<int>(i) != currentSection) selectSection(static_cast<int>(i));
      return;
    }
  }
}

QString SettingsPage::currentSectionId() const {
  if (currentSection < 0 || currentSection >= static_cast<int>(sections.size())) return {};
  return sections[std::size_t(currentSection)].id;
}

QStringList SettingsPage::sectionIds() const {
  QStringList ids;
  for (const Section& section : sections) ids << section.id;
  return ids;
}

void SettingsPage::updateSectionNavigation() {
  if (!sectionList || !sectionCombo) return;
  // With a list hint of 170 the limit is 170 + 627 = 797: the list shows from a width of 798, and
  // at 797 or less the combo box takes its place.
  const bool wide = width() > sectionList->sizeHint().width() + 627;
  sectionList->setVisible(wide);
  sectionCombo->setVisible(!wide);
}

// Makes one entry for each named form row inside a card. Forms outside a card are skipped, as
// findEntryAvailable and the displayed path rely on the card.
void SettingsPage::buildFindIndex() {
  findEntries.clear();
  for (std::size_t s = 0; s < sections.size(); ++s) {
    const Section& section = sections[s];
    for (QFormLayout* form : section.page->findChildren<QFormLayout*>()) {
      QFrame* card = nullptr;
      // The nearest ancestor with the property is taken; if it is not a QFrame the cast gives null
      // and the form is skipped.
      for (QWidget* up = form->parentWidget(); up; up = up->parentWidget()) {
        if (up->property("settingsCard").toBool()) {
          card = qobject_cast<QFrame*>(up);
          break;
        }
      }
      if (!card) continue;
      const auto* titleLabel = card->findChild<QLabel*>(QStringLiteral("cardTitle"));
      const QString cardTitle = titleLabel ? titleLabel->text() : QString();
      for (int row = 0; row < form->rowCount(); ++row) {
        QLayoutItem* fieldItem = form->itemAt(row, QFormLayout::FieldRole);
        // Rows without a separate field, such as a check box across both columns, keep their
        // content in the spanning role.
        if (!fieldItem) fieldItem = form->itemAt(row, QFormLayout::SpanningRole);
        if (!fieldItem) continue;
        QLayoutItem* labelItem = form->itemAt(row, QFormLayout::LabelRole);
        auto* label = labelItem ? qobject_cast<QLabel*>(labelItem->widget()) : nullptr;
        QWidget* focusTarget = firstControlIn(fieldItem);
        if (!focusTarget) continue;
        QWidget* field = fieldItem->widget();
        QString text = label ? label->text().trimmed() : QString();
        // A row without a label is named after its button, which covers check boxes that carry
        // their own text.
        if (text.isEmpty()) {
          if (auto* button = qobject_cast<QAbstractButton*>(field)) text = button->text().trimmed();
        }
        // Rows with no name, and rows that hold just a text label, offer nothing to set.
        if (text.isEmpty() || qobject_cast<QLabel*>(field)) continue;
        // `field` is null when the row holds a layout; the tool tip then comes from its first
        // control, and failing that from the label.
        QString tip = toolTipWithin(field ? field : focusTarget);
        if (tip.isEmpty() && label) tip = label->toolTip();
        FindEntry entry;
        entry.focusTarget = focusTarget;
        entry.field = field;
        entry.labelOrField = label ? static_cast<QWidget*>(label) : (field ? field : focusTarget);
        entry.card = card;
        entry.section = static_cast<int>(s);
        entry.label = text;
        entry.path = QStringLiteral("%1 › %2").arg(section.title, cardTitle);
        // Lower-cased to match the lower-cased query. The spaces keep the end of one part and the
        // start of the next from forming a false word.
        entry.haystack = (text + QLatin1Char(' ') + tip + QLatin1Char(' ') + cardTitle + QLatin1Char(' ') +
                          section.title)
                             .toLower();
        findEntries.push_back(std::move(entry));
      }
    }
  }
}

bool SettingsPage::findEntryAvailable(const FindEntry& entry) const {
  // isHidden reports an explicit hide, not a hidden parent, so cards in sections that are not
  // selected can still be found.
  if (entry.card && entry.card->isHidden()) return false;
  for (const MoreOptions::Group& group : moreOptions.groups()) {
    for (const MoreOptions::Row& row : group.rows) {
      // A row in More options is judged by its condition and not by its visibility, because a
      // closed group hides rows that activateFindEntry can open.
      if (row.field == entry.field) return !row.applies || row.applies();
    }
  }
  return entry.labelOrField && !entry.labelOrField->isHidden();
}

void SettingsPage::updateFindResults() {
  if (!findEdit || !findResults) return;
  static const QRegularExpression space(QStringLiteral("\\s+"));
  // Each word must occur somewhere in the entry, in whatever order and also inside longer words,
  // so "mail fold" can match "folder for mail".
  const QStringList words = findEdit->text().trimmed().toLower().split(space, Qt::SkipEmptyParts);
  if (words.isEmpty()) {
    hideFindResults();
    return;
  }
  findResults->clear();
  int matches = 0;
  // Stops at 12 matches, in the order of the sections and their forms.
  for (std::size_t i = 0; i < findEntries.size() && matches < 12; ++i) {
    const FindEntry& entry = findEntries[i];
    bool all = true;
    for (const QString& word : words) all = all && entry.haystack.contains(word);
    if (!all || !findEntryAvailable(entry)) continue;
    auto* item = new QListWidgetItem(QStringLiteral("%1  —  %2").arg(entry.label, entry.path));
    // Keeps the position in findEntries, which activateFindEntry needs; the row number would not
    // do, as entries that do not match are left out.
    item->setData(Qt::UserRole, static_cast<int>(i));
    item->setToolTip(entry.path);
    findResults->addItem(item);
    ++matches;
  }
  if (matches > 0) {
    // The first match is preselected so that Enter in the find box can take it directly.
    findResults->setCurrentRow(0);
  } else {
    auto* none = new QListWidgetItem(tr("No setting matches"));
    none->setFlags(Qt::NoItemFlags);
    findResults->addItem(none);
  }
  const int rowHeight = std::max(fontMetrics().height() + 12, findResults->sizeHintForRow(0));
  const int rows = std::min(findResults->count(), 7);
  // The list is at least 420 wide unless the page is narrower. A box of 300 on a page of 900 gives
  // min(420, 884) = 420; on a page of 300 it gives 284.
  const int listWidth = std::min(std::max(findEdit->width(), 420), std::max(width() - 16, 160));
  const QPoint findTopRight = findEdit->mapTo(this, QPoint(findEdit->width(), findEdit->height()));
  // Lines the list up with the right edge of the find box but keeps 8 pixels from the left: with
  // the edge at 700 and a width of 420 it starts at 280.
  const int left = std::max(8, findTopRight.x() - listWidth);
  findResults->setGeometry(left, findTopRight.y() + 2, listWidth, rows * rowHeight + 2 * findResults->frameWidth() + 4);
  findResults->show();
  findResults->raise();
}

void SettingsPage::hideFindResults() {
  if (findResults) findResults->hide();
}

void SettingsPage::activateFindEntry(int index) {
  if (index < 0 || index >= static_cast<int>(findEntries.size())) return;
  hideFindResults();
  const FindEntry entry = findEntries[std::size_t(index)];
  // The section is shown before the scroll, since a control on a hidden page cannot be brought
  // into view or take focus.
  showSection(sections[std::size_t(entry.section)].id);
  const MoreOptions::Row* row = nullptr;
  if (MoreOptions::Group* group = moreOptions.groupOf(entry.field, &row)) {
    // A closed group is opened just for a row that applies; for other rows opening it would not
    // reveal the target.
    if ((!row->applies || row->applies()) && !group->open) {
      group->open = true;
      moreOptions.refresh();
    }
  }
  // Becomes null if the control is destroyed before the delayed call runs, which `reach` tests
  // for.
  QPointer<QWidget> target = entry.focusTarget;
  auto reach = [this, target] {
    if (!target) return;
    // Forces the pending layout, so that the scroll works with positions that include rows just
    // revealed.
    if (QWidget* content = scrollArea->widget(); content && content->layout()) content->layout()->activate();
    scrollArea->ensureWidgetVisible(target, 0, 40);
    target->setFocus(Qt::ShortcutFocusReason);
  };
  reach();
  // Runs once more from the event loop, when layout changes that were still queued during the
  // first call have settled.
  QTimer::singleShot(0, this, reach);
}

bool SettingsPage::eventFilter(QObject* watched, QEvent* event) {
  // Keeps the wheel from changing the style by accident while the page is being scrolled.
  // Returning true withholds the event from the box, and ignoring it lets it travel on to the
  // parent.
  if (watched == stationStyle && event->type() == QEvent::Wheel && !stationStyle->hasFocus()) {
    event->ignore();
    return true;
  }
  if ((watched == findEdit || watched == findResults) && event->type() == QEvent::FocusOut) {
    // At this point the new focus widget is not settled, so the test waits for the event loop.
    // Moving between the box and the list then keeps the list open.
    QTimer::singleShot(0, this, [this] {
      if (findEdit && findResults && !findEdit->hasFocus() && !findResults->hasFocus()) hideFindResults();
    });
    return false;
  }
  if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
  const int key = static_cast<QKeyEvent*>(event)->key();
  if (watched == findEdit) {
    // Escape works in steps: it first closes the list, then clears the text, and with both done is
    // left to the normal handling.
    if (key == Qt::Key_Escape) {
      if (findResults->isVisible()) {
        hideFindResults();
        return true;
      }
      if (!findEdit->text().isEmpty()) {
        findEdit->clear();
        return true;
      }
      return false;
    }
    // Covers Enter in the box; Enter in the list itself arrives through itemActivated.
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && findResults->isVisible() && findResults->currentItem()) {
      const QVariant index = findResults->currentItem()->data(Qt::UserRole);
      if (index.isValid()) {
        activateFindEntry(index.toInt());
        return true;
      }
      return false;
    }
    if (key == Qt::Key_Down && findResults->isVisible() && findResults->count() > 0) {
      findResults->setFocus(Qt::TabFocusReason);
      return true;
    }
    return false;
  }
  // Focus goes back to the box, so typing can continue and the hidden list does not hold the
  // keyboard.
  if (watched == findResults && key == Qt::Key_Escape) {
    hideFindResults();
    findEdit->setFocus(Qt::OtherFocusReason);
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void SettingsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // What these calls show may have changed while the page was hidden. The status timer runs just
  // while the page is shown; hideEvent stops it.
  updateSectionNavigation();
  updateAxOnlyControls();
  refreshSharingSummary();
  refreshRelayStatus();
  if (relayStatusTimer) relayStatusTimer->start();
}

void SettingsPage::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (relayStatusTimer) relayStatusTimer->stop();
  // Otherwise the list would still be open when the page is shown again.
  hideFindResults();
}

void SettingsPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  updateSectionNavigation();
  // The list is placed by hand from the page's width, so repeating the search also moves it to its
  // new position.
  if (findResults && findResults->isVisible()) updateFindResults();
}

}  // namespace tandrel::desktop
