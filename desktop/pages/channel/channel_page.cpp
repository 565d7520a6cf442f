/*
 * Builds the widgets of the Channel page and keeps its feed in step with the filters, the mode and
 * the stored settings. The constructor puts the rows together, connects the feed and ends in
 * rebuild(). Handlers of the filter controls record a choice in a field or in AppSettings and then
 * call applyHistoryFilter(), which takes a snapshot through feedOptions(), has builder_ work out
 * the change and hands it to feed_. A hidden page builds no feed: it sets filterPending_, and
 * showEvent() makes up for it. applyChannelMode() is where a switch between basic and advanced
 * reaches the widgets, the filters and the selection.
 */
#include "desktop/pages/channel/channel_page.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSpinBox>
#include <QSplitter>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>

#include "desktop/engine/views/channel_view.h"
#include "desktop/links/bearer_policy.h"
#include "desktop/pages/channel/channel_feed_view.h"
#include "desktop/profile/age_phrase.h"
#include "desktop/profile/app_paths.h"
#include "desktop/widgets/flow_layout.h"
#include "desktop/widgets/theme.h"
#include "desktop/widgets/widget_sight.h"

namespace tandrel::desktop {

namespace {

// rebuild() reads the same setting through its own literal, so the two strings must stay equal or
// the toggle would save under one key and be restored from another.
const QString kAdvancedKey = QStringLiteral("ui/channel_advanced");

// Gives a field a caption so that a QWidgetAction can show both as one menu entry. The field
// arrives without a parent and belongs to the row afterwards, which frees it along with the menu.
QWidget* menuRow(QMenu* menu, const QString& label, QWidget* field) {
  auto* row = new QWidget(menu);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(12, 4, 12, 4);
  auto* text = new QLabel(label, row);
  text->setBuddy(field);
  field->setParent(row);
  layout->addWidget(text);
  layout->addWidget(field);
  return row;
}

}  // namespace

// Each mode remembers its own choice. Until one is stored, showDamagedDefault() applies: damaged
// receptions are hidden in basic mode and shown in advanced mode.
QString ChannelPage::showDamagedKey(bool advanced) {
  return advanced ? QStringLiteral("ui/channel_show_damaged_advanced") : QStringLiteral("ui/channel_show_damaged_basic");
}

// The order of the steps matters. The advanced toggle comes first because buildTopRow() places it
// and buildBenchControls() reads its state. The splitter, feed and inspector must exist before
// connectFeed(), and rebuild() comes last because it touches nearly every widget. The page is not
// visible yet, so rebuild() loads no records here; the first load happens in showEvent().
ChannelPage::ChannelPage(ChannelView* engine, QWidget* parent) : QWidget(parent), engine_(engine) {
  setObjectName(QStringLiteral("channelPage"));
  // Seen again (shown, its window restored or uncovered), a page that
  // waited catches up at once.
  new SightWatch(*this, [this] { catchUpWhenSeen(); });
  auto* page = new QVBoxLayout(this);
  advancedToggle_ = makeAdvancedToggle(kAdvancedKey, &visibility_, [this] { applyChannelMode(); }, this);
  buildTopRow(page);
  buildBenchControls(page);

  decoderRack_ = new QScrollArea(this);
  decoderRack_->setObjectName(QStringLiteral("channelDecoderRack"));
  decoderRack_->setWidgetResizable(true);
  decoderRack_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // With the height fixed and no vertical bar, the cards can only be scrolled sideways; content
  // taller than the rack would be cut off.
  decoderRack_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  decoderRack_->setFixedHeight(120);
  rackInner_ = new QWidget(decoderRack_);
  auto* rackLayout = new QHBoxLayout(rackInner_);
  rackLayout->setContentsMargins(0, 2, 0, 2);
  rackLayout->setSpacing(8);
  decoderRack_->setWidget(rackInner_);
  page->addWidget(decoderRack_);

  runtimeDiagnosticsLabel_ = new QLabel(this);
  runtimeDiagnosticsLabel_->setObjectName(QStringLiteral("axRuntimeDiagnostics"));
  // Plain text keeps angle brackets in the engine's figures from being taken for markup.
  runtimeDiagnosticsLabel_->setTextFormat(Qt::PlainText);
  runtimeDiagnosticsLabel_->setWordWrap(true);
  runtimeDiagnosticsLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  runtimeDiagnosticsLabel_->hide();
  page->addWidget(runtimeDiagnosticsLabel_);

  historySplitter_ = new QSplitter(Qt::Horizontal, this);
  feedPane_ = new QWidget(historySplitter_);
  feedPane_->setObjectName(QStringLiteral("channelFeed"));
  auto* feedLayout = new QVBoxLayout(feedPane_);
  feedLayout->setContentsMargins(0, 0, 0, 0);
  feedLayout->setSpacing(4);
  loadOlderButton_ = new QPushButton(tr("Load older history"), feedPane_);
  loadOlderButton_->setObjectName(QStringLiteral("channelLoadOlderButton"));
  // The number is written out in the text, so it has to change together with kPageSize.
  loadOlderButton_->setToolTip(tr("Load the next 4,000 retained Channel records."));
  loadOlderButton_->setEnabled(false);
  loadOlderButton_->hide();
  feedLayout->addWidget(loadOlderButton_, 0, Qt::AlignHCenter);
  feed_ = new ChannelFeedView(feedPane_);
  feedLayout->addWidget(feed_, 1);
  buildInspector();
  historySplitter_->addWidget(feedPane_);
  historySplitter_->addWidget(inspectorPane_);
  historySplitter_->setStretchFactor(0, 3);
  historySplitter_->setStretchFactor(1, 2);
  // The feed cannot be dragged shut. The inspector can, which is why the splitterMoved handler
  // checks for a width of zero.
  historySplitter_->setCollapsible(0, false);
  page->addWidget(historySplitter_, 1);
  applyFeedMinimum();

  connectFeed();
  connect(loadOlderButton_, &QPushButton::clicked, this, &ChannelPage::loadOlderHistory);
  if (engine_) {
    // The stored squelch is sent again whenever the hub reports a start, so a running engine
    // agrees with what the More menu shows.
    connect(&engine_->hubSignals(), &HubSignals::started, this, [this] {
      engine_->setFsqMonitorSquelchDb(AppSettings().value(QStringLiteral("ui/monitor_squelch"), 0.0).toDouble());
    });
    connect(&engine_->hubSignals(), &HubSignals::diagnosticBundleSaved, this, &ChannelPage::bundleSaved);
  }
  restoreHistorySplitter();
  dayTimer_ = new QTimer(this);
  dayTimer_->setObjectName(QStringLiteral("channelDayTimer"));
  // Single shot because the wait differs each time: the timeout handler works out the next one
  // through startDayTimer().
  dayTimer_->setSingleShot(true);
  connect(dayTimer_, &QTimer::timeout, this, [this] {
    applyHistoryFilter();
    startDayTimer();
  });
  startDayTimer();
  rebuild();
}

void ChannelPage::buildTopRow(QVBoxLayout* page) {
  auto* top = new QHBoxLayout;
  top->setSpacing(8);
  filterGroup_ = new QButtonGroup(this);
  filterGroup_->setExclusive(true);
  // The ids have a gap and carry meaning: they go to the feed builder as the filter, and
  // updateChannelFilterLabels() treats those above 2 as advanced only. Renumbering them means
  // changing both places.
  const std::pair<int, QString> filters[] = {
      {0, tr("All")}, {1, tr("Received")}, {2, tr("Sent")}, {4, tr("Review")}, {5, tr("Monitor")}};
  for (const auto& [id, text] : filters) {
    auto* button = new QPushButton(text, this);
    button->setObjectName(QStringLiteral("channelFilter%1").arg(id));
    button->setCheckable(true);
    button->setChecked(id == 0);
    filterGroup_->addButton(button, id);
    top->addWidget(button);
  }
  // idClicked comes from a click and not from setChecked(), so code that checks a button itself
  // must also set filterId_ and apply the filter.
  connect(filterGroup_, &QButtonGroup::idClicked, this, [this](int id) {
    filterId_ = id;
    applyHistoryFilter();
  });

  waveformFilter_ = new QComboBox(this);
  waveformFilter_->setObjectName(QStringLiteral("channelWaveformFilter"));
  waveformFilter_->setAccessibleName(tr("Channel waveform filter"));
  // The waveform names stay untranslated because the current text is compared with them and passed
  // on as the waveform to clear. Their order counts too: updateScopedClearButton() takes index 0
  // as no choice and index 1 as FSQ.
  waveformFilter_->addItems({tr("All waveforms"), QStringLiteral("FSQ"), QStringLiteral("HX48"), QStringLiteral("AX1200")});
  waveformFilter_->setToolTip(tr("Show history from all waveforms or one receiver."));
  connect(waveformFilter_, &QComboBox::currentIndexChanged, this, [this] {
    updateScopedClearButton();
    applyHistoryFilter();
  });
  top->addWidget(waveformFilter_);

  showDamaged_ = new QCheckBox(tr("Show damaged"), this);
  showDamaged_->setObjectName(QStringLiteral("channelShowDamaged"));
  showDamaged_->setToolTip(tr("Show receptions that were heard but could not be read: usually one decoder trying the "
                              "wrong speed. They are always recorded; this only hides them here."));
  // The key is picked when the box is toggled, so the choice is saved for the mode on screen at
  // that moment.
  connect(showDamaged_, &QCheckBox::toggled, this, [this](bool on) {
    AppSettings().setValue(showDamagedKey(advancedMode()), on);
    applyHistoryFilter();
  });
  top->addWidget(showDamaged_);
  top->addStretch(1);

  // The menu has to exist before the button below can take it.
  buildMoreMenu();
  moreButton_ = new QToolButton(this);
  moreButton_->setObjectName(QStringLiteral("channelMoreButton"));
  moreButton_->setText(QStringLiteral("\u00b7\u00b7\u00b7"));
  moreButton_->setAccessibleName(tr("More Channel options"));
  moreButton_->setToolTip(tr("Monitor squelch, how long to keep history, the colour key, and Clear all."));
  moreButton_->setPopupMode(QToolButton::InstantPopup);
  moreButton_->setFocusPolicy(Qt::StrongFocus);
  moreButton_->setMenu(moreMenu_);
  top->addWidget(moreButton_);
  top->addWidget(advancedToggle_);
  page->addLayout(top);
}

void ChannelPage::buildMoreMenu() {
  moreMenu_ = new QMenu(this);
  moreMenu_->setObjectName(QStringLiteral("channelMoreMenu"));
  AppSettings settings;

  squelch_ = new QDoubleSpinBox;
  squelch_->setObjectName(QStringLiteral("channelMonitorSquelch"));
  squelch_->setAccessibleName(tr("Monitor squelch, in dB above the noise floor"));
  squelch_->setRange(0, 40);
  squelch_->setDecimals(0);
  squelch_->setSuffix(tr(" dB"));
  // The value is set before valueChanged is connected, so opening the page neither rewrites the
  // setting nor calls the engine.
  squelch_->setValue(settings.value(QStringLiteral("ui/monitor_squelch"), 0.0).toDouble());
  squelch_->setToolTip(tr("Only show Channel text at least this far above the noise floor."));
  auto* squelchEntry = new QWidgetAction(moreMenu_);
  squelchEntry->setDefaultWidget(menuRow(moreMenu_, tr("Monitor squelch"), squelch_));
  moreMenu_->addAction(squelchEntry);
  // Kept so that updateChannelFilterLabels() can hide the whole entry, caption included, when the
  // policy in use is not FSQ.
  squelchAction_ = squelchEntry;
  connect(squelch_, &QDoubleSpinBox::valueChanged, this, [this](double db) {
    AppSettings().setValue(QStringLiteral("ui/monitor_squelch"), db);
    if (engine_) engine_->setFsqMonitorSquelchDb(db);
  });

  keepHistory_ = new QSpinBox;
  keepHistory_->setObjectName(QStringLiteral("channelKeepHistory"));
  keepHistory_->setAccessibleName(tr("Keep channel history, in hours"));
  keepHistory_->setRange(0, 720);
  keepHistory_->setSuffix(tr(" h"));
  // A stored value outside the box's range is pulled into it, so 1000 becomes 720 and -5 becomes
  // 0. keptHours_ must match what the box shows, because keepHistoryEdited() compares the two to
  // tell a shorter period from a longer one.
  keptHours_ = std::clamp(settings.value(QStringLiteral("ui/channel_hours"), 24).toInt(), 0, 720);
  keepHistory_->setValue(keptHours_);
  keepHistory_->setToolTip(tr("How long the Channel keeps what it heard, in hours. Survives restarts. 0 keeps nothing "
                              "and clears the log now."));
  // Typed digits pass through shorter values on the way ("48" passes 4):
  // the value lands only when editing ends, so no keystroke erases history.
  keepHistory_->setKeyboardTracking(false);
  auto* keepEntry = new QWidgetAction(moreMenu_);
  keepEntry->setDefaultWidget(menuRow(moreMenu_, tr("Keep history"), keepHistory_));
  moreMenu_->addAction(keepEntry);
  connect(keepHistory_, &QSpinBox::valueChanged, this, [this] { keepHistoryEdited(); });

  colourKey_ = moreMenu_->addMenu(tr("Colour key"));
  colourKey_->setObjectName(QStringLiteral("channelColourKey"));
  // Filled again at each opening, since the theme or the mode may have changed since the last one.
  connect(colourKey_, &QMenu::aboutToShow, this, &ChannelPage::rebuildColourKey);
  rebuildColourKey();
  moreMenu_->addSeparator();
  clearAllAction_ = moreMenu_->addAction(tr("Clear all"));
  clearAllAction_->setToolTip(tr("Erase the stored history of every slot."));
  // A slot of -1 stands for every slot and an empty waveform for every waveform. clearHistory()
  // asks for confirmation before it erases.
  connect(clearAllAction_, &QAction::triggered, this, [this] { clearHistory(-1, QString()); });
}

void ChannelPage::buildBenchControls(QVBoxLayout* page) {
  benchControls_ = new QWidget(this);
  benchControls_->setObjectName(QStringLiteral("channelBenchControls"));
  auto* flow = new FlowLayout(benchControls_, 10, 4);
  flow->setContentsMargins(0, 0, 0, 0);
  decoderSlots_ = new QWidget(benchControls_);
  decoderSlots_->setObjectName(QStringLiteral("channelDecoderSlots"));
  auto* slots = new QHBoxLayout(decoderSlots_);
  slots->setContentsMargins(0, 0, 0, 0);
  slots->setSpacing(8);
  flow->addWidget(decoderSlots_);

  AppSettings settings;
  showUnparsed_ = new QCheckBox(tr("Show unparsed packets"), benchControls_);
  showUnparsed_->setToolTip(tr("Show raw decoded characters that never became a packet \u2014 junk, fragments and "
                               "wrong-speed copies. They are always recorded; this only hides them here."));
  showUnparsed_->setChecked(settings.value(QStringLiteral("ui/channel_show_unparsed"), true).toBool());
  connect(showUnparsed_, &QCheckBox::toggled, this, [this](bool on) {
    AppSettings().setValue(QStringLiteral("ui/channel_show_unparsed"), on);
    applyHistoryFilter();
  });
  flow->addWidget(showUnparsed_);

  recordDiagnostics_ = new QCheckBox(tr("Record diagnostics"), benchControls_);
  recordDiagnostics_->setToolTip(
      tr("Keep a rolling ten-minute recording of the receive audio, exactly as the modem hears it, plus the decode "
         "history. \u201cSave bundle\u2026\u201d writes one ZIP to email or copy to a jump drive when something needs "
         "reporting."));
  recordDiagnostics_->setChecked(settings.value(QStringLiteral("diag/record"), false).toBool());
  // Starts from the stored setting and turns true when recording is switched on. Switching it off
  // does not clear it here, so the page still knows that something was recorded.
  diagnosticsRecorded_ = recordDiagnostics_->isChecked();
  connect(recordDiagnostics_, &QCheckBox::toggled, this, [this](bool on) {
    AppSettings().setValue(QStringLiteral("diag/record"), on);
    if (engine_) engine_->setDiagnosticRecording(on);
    if (on) {
      diagnosticsRecorded_ = true;
      updateSaveBundleButton();
    }
  });
  flow->addWidget(recordDiagnostics_);

  saveBundleButton_ = new QPushButton(tr("Save bundle\u2026"), benchControls_);
  saveBundleButton_->setObjectName(QStringLiteral("saveBundleButton"));
  saveBundleButton_->setProperty("inboxAction", true);
  connect(saveBundleButton_, &QPushButton::clicked, this, &ChannelPage::saveDiagnosticBundleDialog);
  flow->addWidget(saveBundleButton_);
  updateSaveBundleButton();

  reportProblemButton_ = new QPushButton(tr("Report a problem\u2026"), benchControls_);
  reportProblemButton_->setObjectName(QStringLiteral("reportProblemButton"));
  reportProblemButton_->setProperty("inboxAction", true);
  connect(reportProblemButton_, &QPushButton::clicked, this, &ChannelPage::reportProblemRequested);
  flow->addWidget(reportProblemButton_);

  scopedClearButton_ = new QPushButton(tr("Clear selected slot"), benchControls_);
  scopedClearButton_->setObjectName(QStringLiteral("channelScopedClear"));
  scopedClearButton_->setToolTip(tr("Choose a waveform in Channel history to clear only that waveform's history."));
  // A single slot is cleared only for FSQ while FSQ is the running primary; otherwise the slot is
  // -1. With HX48 chosen, for example, the call is clearHistory(-1, "HX48"). The entry for all
  // waveforms cannot erase anything this way: the button is disabled for it, and clearHistory()
  // turns away names it does not know.
  connect(scopedClearButton_, &QPushButton::clicked, this, [this] {
    const QString waveform = waveformFilter_->currentText();
    const bool fsqSlot = waveform == QStringLiteral("FSQ") && engine_ && engine_->fsqPrimaryRunning();
    clearHistory(fsqSlot ? decoderSlot_ : -1, waveform);
  });
  flow->addWidget(scopedClearButton_);

  // Joining this list is what makes the row follow the mode, as applyChannelMode() shows or hides
  // each widget in it. The two lines below set the starting state to match the toggle.
  visibility_.widgets.push_back(benchControls_);
  benchControls_->setVisible(advancedToggle_->isChecked());
  visibility_.shown = advancedToggle_->isChecked();
  page->addWidget(benchControls_);
  // A negative stored slot becomes 0, so the caption "slot %1", which adds one, never falls below
  // 1.
  decoderSlot_ = std::max(0, settings.value(QStringLiteral("ui/channel_decoder_slot"), 0).toInt());
}

void ChannelPage::connectFeed() {
  connect(feed_, &ChannelFeedView::routeMinimumWidthChanged, this, [this] { applyFeedMinimum(); });
  connect(feed_, &ChannelFeedView::selectedIdChanged, this, &ChannelPage::onFeedSelection);
  connect(feed_, &ChannelFeedView::foldActivated, this, [this](const QString& id) {
    // QSet::remove() tells whether the id was present, so one activation opens a fold and the next
    // closes it.
    if (!expandedFolds_.remove(id)) expandedFolds_.insert(id);
    applyHistoryFilter();
  });
  connect(feed_, &ChannelFeedView::openChatRequested, this, &ChannelPage::openChatRequested);
  connect(feed_, &ChannelFeedView::diagnosticsRequested, this, [this] {
    // This only ever switches to advanced. The selection is kept, so applyChannelMode() can show
    // the same reception in the inspector.
    if (!advancedToggle_->isChecked()) advancedToggle_->setChecked(true);
  });
  connect(historySplitter_, &QSplitter::splitterMoved, this, [this] {
    if (inspectorPane_->isHidden()) return;
    const QList<int> sizes = historySplitter_->sizes();
    // A collapsed inspector is not saved: sizes such as {1040, 0} are dropped, and the next
    // restore brings back the last open width.
    if (sizes.size() == 2 && sizes[1] <= 0) return;
    QVariantList stored;
    for (int size : sizes) stored << size;
    AppSettings().setValue(QStringLiteral("ui/channel_splitter"), stored);
  });
}

QWidget* ChannelPage::inspectorPane() const { return inspectorPane_; }

bool ChannelPage::advancedMode() const { return advancedToggle_ && advancedToggle_->isChecked(); }

// The rack belongs to primary kinds 0 and 1 in advanced mode; a page without an engine counts as
// kind 0.
bool ChannelPage::decoderRackShown() const {
  if (!advancedMode()) return false;
  const int kind = engine_ ? engine_->primaryKind() : 0;
  return kind == 0 || kind == 1;
}

int ChannelPage::feedMinimumWidth() const { return feedPane_ ? feedPane_->minimumWidth() : 360; }

// Follows the width the feed asks for within limits: 300 gives 360, 450 stays 450 and 700 gives
// 600. The upper limit stops a long route from taking ever more room from the inspector.
void ChannelPage::applyFeedMinimum() {
  if (!feedPane_ || !feed_) return;
  const int width = std::clamp(feed_->routeMinimumWidth(), 360, 600);
  if (feedPane_->minimumWidth() != width) feedPane_->setMinimumWidth(width);
}

void ChannelPage::applyChannelMode() {
  if (!feed_ || !advancedToggle_) return;
  const bool advanced = advancedToggle_->isChecked();
  visibility_.shown = advanced;
  for (QWidget* w : visibility_.widgets) w->setVisible(advanced);
  feed_->setAdvanced(advanced);
  const int kind = engine_ ? engine_->primaryKind() : 0;
  runtimeDiagnosticsLabel_->setVisible(advanced && kind >= 2 && kind <= 4);
  {
    // Without the blocker, loading the other mode's value would run the toggled handler, which
    // would store a mere default as if the user had chosen it and rebuild the feed once more.
    const QSignalBlocker blocker(showDamaged_);
    showDamaged_->setChecked(
        AppSettings().value(showDamagedKey(advanced), showDamagedDefault(advanced)).toBool());
  }
  applyDecoderRackVisibility();
  updateChannelFilterLabels();
  applyHistoryFilter();
  // A selection survives the change of mode and is shown again where the new mode shows it: in the
  // inspector, or as details in the feed.
  if (selectedHistoryId_) {
    if (advanced) {
      showInspector(selectedHistoryId_->serialized());
    } else {
      showBasicDetails(*selectedHistoryId_, false);
    }
  } else {
    inspectorTitle_->setVisible(true);
    for (QWidget* w : std::initializer_list<QWidget*>{inspectorExplanation_, checklist_, evidence_, rawFrame_, copyRow_})
      w->setVisible(advanced);
    confidenceLabel_->hide();
    decoders_->hide();
  }
  applyInspectorVisibility();
}

void ChannelPage::updateChannelFilterLabels() {
  if (squelchAction_) squelchAction_->setVisible(policy_for(engine_).name == QStringLiteral("FSQ"));
  const bool advanced = advancedMode();
  for (int id : {4, 5})
    if (QAbstractButton* b = filterGroup_->button(id)) b->setVisible(advanced);
  // A filter whose button has just been hidden could not be switched off by the user. With Monitor
  // (5) chosen, going to basic mode therefore returns to All (0).
  if (!advanced && filterId_ > 2) {
    filterId_ = 0;
    filterGroup_->button(0)->setChecked(true);
    applyHistoryFilter();
  }
}

// Collects the current choices for the builder. An empty waveform means no restriction, and a
// checkbox that does not exist yet counts as checked. selectedId is filled in basic mode only,
// where the details open inside the feed; advanced mode uses the inspector.
ChannelFeedOptions ChannelPage::feedOptions() const {
  ChannelFeedOptions options;
  options.advanced = advancedMode();
  options.filter = filterId_;
  if (waveformFilter_ && waveformFilter_->currentIndex() > 0) options.waveform = waveformFilter_->currentText();
  options.decoderHead = decoderFilterHead_;
  options.showUnparsed = !showUnparsed_ || showUnparsed_->isChecked();
  options.showDamaged = !showDamaged_ || showDamaged_->isChecked();
  options.expandedFolds = expandedFolds_;
  if (!options.advanced && selectedHistoryId_) options.selectedId = selectedHistoryId_->serialized();
  return options;
}

// Rebuilds the whole feed from historyItems_. On a hidden page it only notes that this is due, so
// callers may use it freely at any time after construction.
void ChannelPage::applyHistoryFilter() {
  if (!feed_) return;
  if (!isVisible()) {
    filterPending_ = true;
    return;
  }
  filterPending_ = false;
  const ChannelLocalStation station = channel_local_station(engine_);
  // The selected item is given its detailed form before the rebuild, so that the builder words its
  // open row from the full record.
  if (!advancedMode() && selectedHistoryId_) {
    if (ChannelHistoryItem* item = findItem(*selectedHistoryId_)) ensureDetailed(*item);
  }
  const ChannelFeedOptions options = feedOptions();
  // The builder keeps the rows it handed out as they were; details put on a
  // row since, for a row no longer selected, go first.
  if (!detailsRowId_.isEmpty() && detailsRowId_ != options.selectedId) {
    feed_->feedModel()->setDetails(detailsRowId_, ChannelFeedDetails{});
  }
  ChannelFeedChange change = builder_.rebuild(channelHistoryPointers(historyItems_), options, station);
  // Read before the change is moved into the view below.
  hiddenDamagedCount_ = change.hiddenDamaged;
  updateShowDamagedText();
  feed_->applyFeedChange(std::move(change));
  // The selection is set again after the rows have changed; an empty id means that nothing is
  // selected.
  feed_->selectId(selectedHistoryId_ ? selectedHistoryId_->serialized() : QString());
  feed_->syncActions();
  detailsRowId_ = options.selectedId;
  applyInspectorVisibility();
}

// The count appears only while something is hidden: three damaged receptions with the box
// unchecked read "Show damaged (3 hidden)".
void ChannelPage::updateShowDamagedText() {
  if (!showDamaged_) return;
  showDamaged_->setText(showDamaged_->isChecked() || hiddenDamagedCount_ <= 0
                            ? tr("Show damaged")
                            : tr("Show damaged (%1 hidden)").arg(hiddenDamagedCount_));
}

// Without a stored value the panes get 620 and 420. A stored list that does not hold exactly two
// sizes is ignored. The feed's share is raised to its minimum, so {300, 500} with a minimum of 360
// becomes {360, 500}.
void ChannelPage::restoreHistorySplitter() {
  const QVariant stored = AppSettings().value(QStringLiteral("ui/channel_splitter"));
  if (!stored.isValid()) {
    historySplitter_->setSizes({620, 420});
    return;
  }
  const QVariantList sizes = stored.toList();
  if (sizes.size() != 2) return;
  historySplitter_->setSizes({std::max(sizes[0].toInt(), feedMinimumWidth()), sizes[1].toInt()});
}

// isHidden() is asked rather than isVisible() because it tells whether the pane itself was hidden,
// even while the page is not on screen. Widths are restored only when the pane comes back, so
// repeated calls leave the user's split alone.
void ChannelPage::applyInspectorVisibility() {
  if (!inspectorPane_ || !feed_ || !historySplitter_) return;
  if (advancedMode()) {
    if (inspectorPane_->isHidden()) {
      inspectorPane_->show();
      restoreHistorySplitter();
    }
  } else if (!inspectorPane_->isHidden()) {
    inspectorPane_->hide();
  }
}

void ChannelPage::rebuildColourKey() {
  // Clearing also deletes the entries this menu owns, so repeated openings do not pile them up.
  colourKey_->clear();
  const Theme theme = savedTheme();
  const bool advanced = advancedMode();
  const struct {
    const char* text;
    const char* role;
    bool advancedOnly;
  } rows[] = {{QT_TR_NOOP("Received, checked"), "good", false},
              {QT_TR_NOOP("Needs your eye"), "warn", false},
              {QT_TR_NOOP("Received, unverified"), "dim", true},
              {QT_TR_NOOP("Checked, not for this station"), "accent2", true},
              {QT_TR_NOOP("Sent by you"), "accent", false},
              {QT_TR_NOOP("Damaged"), "bad", false}};
  for (const auto& row : rows) {
    if (row.advancedOnly && !advanced) continue;
    QPixmap swatch(16, 16);
    swatch.fill(Qt::transparent);
    QPainter painter(&swatch);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(themeColor(theme, QString::fromLatin1(row.role))));
    painter.drawRoundedRect(QRectF(2, 2, 12, 12), 3, 3);
    // Painting must be finished before the pixmap is copied into the icon.
    painter.end();
    colourKey_->addAction(QIcon(swatch), tr(row.text));
  }
}

void ChannelPage::modeChanged() {
  selectedHistoryId_.reset();
  // Taken off here and not left to applyHistoryFilter(), which returns early on a hidden page and
  // would leave the old details on the row.
  if (!detailsRowId_.isEmpty()) {
    feed_->feedModel()->setDetails(detailsRowId_, ChannelFeedDetails{});
    detailsRowId_.clear();
  }
  feed_->clearSelectionQuietly();
  resetInspector();
  applyHistoryFilter();
  feed_->showNewest();
  feed_->syncActions();
}

// Aims one second past the moment the calendar stamps change, so the rebuild sees the new day. A
// change two hours away gives 7,200,000 + 1,000 = 7,201,000 ms. The lower limit keeps a zero or
// negative wait from firing in a tight loop; the upper one, 25 hours, fits an int and covers a day
// lengthened by a clock change.
void ChannelPage::startDayTimer() {
  const QDateTime now = QDateTime::currentDateTime();
  const qint64 wait = now.msecsTo(calendarStampChangesAt(now)) + 1000;
  dayTimer_->start(static_cast<int>(std::clamp<qint64>(wait, 1000, 90000000)));
}

void ChannelPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  reloadHistory();
  // reloadHistory() returns early when the log has not changed, so a filter change made while
  // hidden still needs its own rebuild. If the reload already ran a full one, the flag is clear
  // and nothing is built twice.
  if (filterPending_) applyHistoryFilter();
}

}  // namespace tandrel::desktop
