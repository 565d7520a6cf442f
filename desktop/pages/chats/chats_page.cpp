/*
 * Builds the chat page, wires its signals and keeps the conversation list, thread, header and
 * compose bar in step with currentPeer, the lower-case key of the open conversation. refresh()
 * redraws these parts from one reading of the stored settings, and noteSnapshot() puts that off
 * while the page is out of sight, with refreshPending remembering the debt. Code that needs the
 * thread built anew clears threadRenderKey before it calls renderThread(). The scroll flags and
 * scrollGeneration tell the page's own scrolling from the user's, so that restoring a position
 * does not fight the reader.
 */
#include "desktop/links/bearer_selection.h"
#include "desktop/pages/chats/chats_page.h"
#include "desktop/pages/chats/chats_thread_view.h"

#include <QActionGroup>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScopeGuard>
#include <QScrollBar>
#include <QShortcut>
#include <QShowEvent>
#include <QSplitter>
#include <QVBoxLayout>

#include "desktop/engine/views/chats_view.h"
#include "desktop/links/radio_technology.h"
#include "desktop/pages/common/allcall_chat_projection.h"
#include "desktop/pages/common/waiting_traffic_dialog.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/settings_write_behind.h"
#include "desktop/profile/station_identity.h"
#include "desktop/profile/ui_text_size.h"
#include "desktop/stores/mail/mail_overview.h"
#include "desktop/widgets/appending_column_layout.h"
#include "desktop/widgets/glyph_stand_in.h"
#include "desktop/widgets/plain_text.h"
#include "desktop/widgets/widget_sight.h"

namespace tandrel::desktop {
namespace {

// Returns the button it was given, so a member can be created, given the hand cursor and assigned
// in one expression. There are two overloads because a shared one taking a base class would lose
// the concrete type the members need.
QToolButton* pointing(QToolButton* button) {
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

QPushButton* pointing(QPushButton* button) {
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

// Gives back two things: the row widget as the result and its layout through the reference
// argument, which the caller uses to add children. The row owns the layout. A null name leaves the
// object name unset.
QWidget* boxRow(QWidget* parent, const char* name, QBoxLayout*& layout, const QMargins& margins, int spacing) {
  auto* row = new QWidget(parent);
  if (name) row->setObjectName(QLatin1String(name));
  layout = new QHBoxLayout(row);
  layout->setContentsMargins(margins);
  layout->setSpacing(spacing);
  return row;
}

}  // namespace

namespace {
// A function-local static, created on first use, so the hook can be set before a page exists. One
// hook serves the whole process.
ChatsPage::TraceHook& traceHook() {
  static ChatsPage::TraceHook hook;
  return hook;
}
void trace(const char* step) {
  if (traceHook()) traceHook()(step);
}
}  // namespace

// Takes effect on pages already built as well, since trace() looks the hook up at each step.
// Passing an empty hook turns tracing off.
void ChatsPage::setTraceHook(TraceHook hook) { traceHook() = std::move(hook); }


ChatsPage::ChatsPage(ChatsView* engine_, QWidget* parent) : QWidget(parent), engine(engine_) {
  setObjectName(QStringLiteral("chatsPage"));
  // Seen again (its window restored or uncovered), a page that waited
  // catches up at once.
  new SightWatch(*this, [this] {
    if (refreshPending && widget_seen(*this)) refresh();
  });
  // The order matters: connectTree() dereferences widgets that buildTree() creates, and the
  // refresh at the end of the constructor should draw with the lists that loadSavedLists() has
  // read.
  buildTree();
  buildActionsMenu();
  connectTree();
  pageStartedAt = shownNow();
  // The timer is a member and a child of the page at once. Members are destroyed before the
  // QWidget base, and the timer then takes itself off the child list, so the base does not delete
  // it a second time.
  composeHistorySaveTimer.setParent(this);
  composeHistorySaveTimer.setObjectName(QStringLiteral("composeHistorySave"));
  // Calling start() on a running timer begins the three seconds anew, so several starts in quick
  // succession end in one save.
  composeHistorySaveTimer.setSingleShot(true);
  composeHistorySaveTimer.setInterval(3000);
  connect(&composeHistorySaveTimer, &QTimer::timeout, this, &ChatsPage::saveComposeHistory);
  // Covers a quit that comes before the timer has run out.
  connect(qApp, &QCoreApplication::aboutToQuit, this, &ChatsPage::saveComposeHistory);
  loadSavedLists();
  refresh();
}

ChatsPage::~ChatsPage() {
  // The window goes on a normal quit: the last lines sent reach the file
  // before the profile is let go.
  const bool unsaved = composeHistoryUnsaved;
  saveComposeHistory();
  // The flag was copied before the save, so a save that resets composeHistoryUnsaved cannot skip
  // this wait. With nothing unsaved, closing does not wait here.
  if (unsaved) settleSettingsWrites(composeHistoryFile);
}

// Lays out the list pane on the left and, on the right, a column of header, capability detail,
// earlier bar, thread and compose bar. Parts that depend on the state of a conversation start
// hidden and are left for the update methods to show.
void ChatsPage::buildTree() {
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  splitter = new QSplitter(Qt::Horizontal, this);
  outer->addWidget(splitter);

  threadsPane = new QWidget(splitter);
  threadsPane->setObjectName(QStringLiteral("threadsPane"));
  auto* pane = new QVBoxLayout(threadsPane);
  pane->setContentsMargins(0, 0, 0, 0);
  pane->setSpacing(0);
  QBoxLayout* headerRow = nullptr;
  paneHeaderRow = boxRow(threadsPane, "paneHeaderRow", headerRow, {0, 0, 8, 0}, 0);
  paneHeader = new QLabel(tr("CONVERSATIONS"), paneHeaderRow);
  paneHeader->setObjectName(QStringLiteral("paneHeader"));
  headerRow->addWidget(paneHeader, 1);
  newConvButton = pointing(new QToolButton(paneHeaderRow));
  newConvButton->setObjectName(QStringLiteral("newConvButton"));
  newConvButton->setText(QStringLiteral("＋"));
  newConvButton->setToolTip(tr("Start a conversation with a callsign you have not heard yet — FSQ lets you call a "
                               "station before it sounds."));
  keepGlyphReadable(newConvButton);
  headerRow->addWidget(newConvButton);
  pane->addWidget(paneHeaderRow);
  chatSearch = new QLineEdit(threadsPane);
  chatSearch->setObjectName(QStringLiteral("chatSearch"));
  chatSearch->setPlaceholderText(tr("Search chats  (Ctrl+F)"));
  chatSearch->setClearButtonEnabled(true);
  chatSearch->setAccessibleName(tr("Search chats"));
  pane->addWidget(chatSearch);
  sysLine = plainLabel(QString(), threadsPane);
  sysLine->setObjectName(QStringLiteral("sysLine"));
  sysLine->setWordWrap(true);
  sysLine->hide();
  pane->addWidget(sysLine);
  conversationList = new QListWidget(threadsPane);
  conversationList->setObjectName(QStringLiteral("conversationList"));
  conversationList->setMinimumWidth(230);
  conversationList->setFrameShape(QFrame::NoFrame);
  // With this policy a right click arrives as customContextMenuRequested, which connectTree() ties
  // to showConversationMenu().
  conversationList->setContextMenuPolicy(Qt::CustomContextMenu);
  conversationList->setAccessibleName(tr("Conversations"));
  // The view may now take one row's size for the others, so the delegate has to give rows the same
  // height. A row of a different height would be drawn and hit-tested in the wrong place.
  conversationList->setUniformItemSizes(true);
  conversationList->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  installListDelegate();
  pane->addWidget(conversationList, 1);

  auto* conversation = new QWidget(splitter);
  auto* right = new QVBoxLayout(conversation);
  right->setContentsMargins(0, 0, 0, 0);
  right->setSpacing(0);
  // Two rows: the name with the chips, and under them the line of what is
  // known of the station, which gets the whole width: beside the chips it was
  // cut to a few letters at the window's usual size.
  chatHead = new QWidget(conversation);
  chatHead->setObjectName(QStringLiteral("chatHead"));
  auto* headRows = new QVBoxLayout(chatHead);
  headRows->setContentsMargins(18, 10, 18, 10);
  headRows->setSpacing(2);
  // Both layouts are made without a parent; the addLayout() calls below make headRows their owner.
  auto* head = new QHBoxLayout;
  auto* metaRow = new QHBoxLayout;
  headRows->addLayout(head);
  headRows->addLayout(metaRow);
  peerHeader = plainLabel(tr("No conversation selected"), chatHead);
  peerHeader->setObjectName(QStringLiteral("peerHeader"));
  peerHeader->setToolTip(tr("Click for everything known about this station."));
  // A QLabel has no clicked signal, so eventFilter() watches for the mouse release on the name.
  peerHeader->installEventFilter(this);
  peerHeader->setAccessibleName(tr("Conversation partner"));
  head->addWidget(peerHeader);
  peerMeta = new HeaderMetaLabel(chatHead);
  peerMeta->setObjectName(QStringLiteral("peerMeta"));
  peerMeta->setTextFormat(Qt::PlainText);
  metaRow->addWidget(peerMeta);
  peerCapabilityInfo = pointing(new QToolButton(chatHead));
  peerCapabilityInfo->setObjectName(QStringLiteral("peerCapabilityInfo"));
  peerCapabilityInfo->setText(QStringLiteral("ⓘ"));
  peerCapabilityInfo->setCheckable(true);
  peerCapabilityInfo->setAutoRaise(true);
  peerCapabilityInfo->setAccessibleName(tr("What this station offers"));
  peerCapabilityInfo->setToolTip(tr("What this station offers on each waveform, and where each was learned."));
  peerCapabilityInfo->hide();
  keepGlyphReadable(peerCapabilityInfo);
  metaRow->addWidget(peerCapabilityInfo);
  peerLinkBadge = new QLabel(chatHead);
  peerLinkBadge->setObjectName(QStringLiteral("peerLinkBadge"));
  peerLinkBadge->setTextFormat(Qt::RichText);
  peerLinkBadge->hide();
  metaRow->addWidget(peerLinkBadge);
  metaRow->addStretch();
  // Takes up the spare width, so the name stays at the left and the chips added after it sit at
  // the right edge.
  head->addStretch();
  routeChip = new CompactTextButton(chatHead);
  routeChip->setObjectName(QStringLiteral("routeChip"));
  routeChip->setPopupMode(QToolButton::InstantPopup);
  routeMenu = new QMenu(this);
  routeMenu->setToolTipsVisible(true);
  routeChip->setMenu(routeMenu);
  // Built again as the menu opens, so what it lists is worked out at that moment.
  connect(routeMenu, &QMenu::aboutToShow, this, &ChatsPage::rebuildRouteMenu);
  head->addWidget(routeChip);
  localOnlyChip = new CompactTextButton(chatHead);
  localOnlyChip->setObjectName(QStringLiteral("localOnlyChip"));
  localOnlyChip->setPopupMode(QToolButton::InstantPopup);
  localOnlyMenu = new QMenu(this);
  localOnlyMenu->setToolTipsVisible(true);
  auto* localGroup = new QActionGroup(localOnlyMenu);
  localGroup->setExclusive(true);
  // The three choices are created without text, and updateLocalOnlyChip() runs as the menu is
  // about to show. The loop number is what chooseLocalOnly() receives, so the order of the actions
  // carries meaning.
  for (int choice = 0; choice < 3; ++choice) {
    QAction* action = localOnlyMenu->addAction(QString());
    action->setCheckable(true);
    localGroup->addAction(action);
    // triggered comes from activating the action and not from setChecked(), so code that ticks the
    // current choice does not choose it again. The number is captured by value because the loop
    // variable is gone by then.
    connect(action, &QAction::triggered, this, [this, choice] { chooseLocalOnly(choice); });
  }
  connect(localOnlyMenu, &QMenu::aboutToShow, this, &ChatsPage::updateLocalOnlyChip);
  localOnlyChip->setMenu(localOnlyMenu);
  head->addWidget(localOnlyChip);
  filesButton = new CompactTextButton(chatHead);
  filesButton->setObjectName(QStringLiteral("filesButton"));
  filesButton->setProperty("compactText", QStringLiteral("📎 ▾"));
  filesButton->setText(tr("📎 Files ▾"));
  filesButton->setPopupMode(QToolButton::InstantPopup);
  filesButton->setToolTip(tr("Send this station a file, or browse the files it shares."));
  filesMenu = new QMenu(this);
  filesButton->setMenu(filesMenu);
  head->addWidget(filesButton);
  actionsButton = new QToolButton(chatHead);
  actionsButton->setObjectName(QStringLiteral("actionsButton"));
  actionsButton->setText(tr("Actions ▾"));
  actionsButton->setPopupMode(QToolButton::InstantPopup);
  actionsButton->setToolTip(tr("Every FSQ command as a click: signal report, location, mailbox, relay…"));
  head->addWidget(actionsButton);
  deleteButton = pointing(new QToolButton(chatHead));
  // The dismiss button of the waveform bar has the same object name; the danger and
  // waveformDismiss properties tell the two apart.
  deleteButton->setObjectName(QStringLiteral("bubbleAction"));
  deleteButton->setProperty("danger", true);
  deleteButton->setText(QStringLiteral("🗑"));
  deleteButton->setToolTip(tr("Delete this whole conversation."));
  keepGlyphReadable(deleteButton);
  head->addWidget(deleteButton);
  right->addWidget(chatHead);

  peerCapabilityDetail = new QLabel(conversation);
  peerCapabilityDetail->setObjectName(QStringLiteral("peerCapabilityDetail"));
  peerCapabilityDetail->setTextFormat(Qt::PlainText);
  peerCapabilityDetail->setWordWrap(true);
  peerCapabilityDetail->setContentsMargins(18, 4, 18, 4);
  // As tall as its wrapped lines need: squeezed, the lines spill over the
  // header above and the thread below.
  peerCapabilityDetail->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  peerCapabilityDetail->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  peerCapabilityDetail->installEventFilter(this);
  peerCapabilityDetail->setAccessibleName(tr("What this station offers, by waveform"));
  peerCapabilityDetail->hide();
  right->addWidget(peerCapabilityDetail);
  // toggled, unlike clicked, also fires when code changes the check state, so the detail follows
  // the button either way.
  connect(peerCapabilityInfo, &QToolButton::toggled, this, &ChatsPage::updateCapabilityDetail);

  QBoxLayout* earlier = nullptr;
  earlierBar = boxRow(conversation, "earlierBar", earlier, {18, 6, 18, 0}, 8);
  earlierNote = new QLabel(earlierBar);
  earlierNote->setObjectName(QStringLiteral("earlierNote"));
  earlierNote->setWordWrap(true);
  earlier->addWidget(earlierNote, 1);
  earlierButton = pointing(new QPushButton(tr("Show earlier"), earlierBar));
  earlierButton->setObjectName(QStringLiteral("earlierButton"));
  earlier->addWidget(earlierButton);
  earlierBar->hide();
  right->addWidget(earlierBar);

  // One painted row a line: a new line is one row in, a search hides rows,
  // and neither lays out the lines drawn already.
  threadModel = new ChatsThreadModel(this);
  threadView = new ChatsThreadView(threadModel, threadLookFor(savedTheme(), savedTextSize()), conversation);
  threadView->setObjectName(QStringLiteral("threadScroll"));
  // Both pointers name one widget; the scrolling code further down goes through threadScroll.
  threadScroll = threadView;
  // The thread has the only stretch in this column, so it takes the spare height and gives it up
  // again when a bar above or below it appears.
  right->addWidget(threadScroll, 1);

  composeBar = new QWidget(conversation);
  composeBar->setObjectName(QStringLiteral("composeBar"));
  auto* bar = new QVBoxLayout(composeBar);
  bar->setContentsMargins(0, 0, 0, 0);
  bar->setSpacing(0);
  QBoxLayout* mismatch = nullptr;
  waveformMismatchBar = boxRow(composeBar, "waveformMismatchBar", mismatch, {18, 8, 16, 0}, 8);
  waveformMismatchNote = new QLabel(waveformMismatchBar);
  waveformMismatchNote->setObjectName(QStringLiteral("waveformMismatchNote"));
  waveformMismatchNote->setTextFormat(Qt::RichText);
  waveformMismatchNote->setWordWrap(true);
  mismatch->addWidget(waveformMismatchNote, 1);
  relayReplyButton = pointing(new QPushButton(waveformMismatchBar));
  relayReplyButton->setObjectName(QStringLiteral("relayReplyButton"));
  mismatch->addWidget(relayReplyButton);
  waveformSwitchButton = pointing(new QPushButton(waveformMismatchBar));
  waveformSwitchButton->setObjectName(QStringLiteral("waveformSwitchButton"));
  mismatch->addWidget(waveformSwitchButton);
  waveformDismissButton = pointing(new QToolButton(waveformMismatchBar));
  waveformDismissButton->setObjectName(QStringLiteral("bubbleAction"));
  waveformDismissButton->setProperty("waveformDismiss", true);
  waveformDismissButton->setText(QStringLiteral("×"));
  waveformDismissButton->setAccessibleName(tr("Dismiss the waveform warning"));
  mismatch->addWidget(waveformDismissButton);
  waveformMismatchBar->hide();
  bar->addWidget(waveformMismatchBar);
  modeAdvice = new QLabel(composeBar);
  modeAdvice->setObjectName(QStringLiteral("modeAdvice"));
  modeAdvice->setWordWrap(true);
  modeAdvice->setContentsMargins(18, 6, 16, 0);
  modeAdvice->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Has to come after setTextInteractionFlags(), which itself sets the focus policy to ClickFocus
  // for text selectable by keyboard. In the other order the Tab key would not reach the advice.
  modeAdvice->setFocusPolicy(Qt::TabFocus);
  modeAdvice->setAccessibleName(tr("HX48 mode advice"));
  modeAdvice->hide();
  bar->addWidget(modeAdvice);
  QBoxLayout* waiting = nullptr;
  waitingBar = boxRow(composeBar, "waitingBar", waiting, {18, 8, 16, 0}, 8);
  waitingBarNote = plainLabel(QString(), waitingBar);
  waitingBarNote->setObjectName(QStringLiteral("waitingBarNote"));
  waitingBarNote->setWordWrap(true);
  waiting->addWidget(waitingBarNote, 1);
  waitingBarCancel = pointing(new QPushButton(tr("Cancel"), waitingBar));
  waitingBarCancel->setObjectName(QStringLiteral("waitingBarCancel"));
  waiting->addWidget(waitingBarCancel);
  waitingBarDetails = pointing(new QPushButton(tr("Details"), waitingBar));
  waitingBarDetails->setObjectName(QStringLiteral("waitingBarDetails"));
  waitingBarDetails->setToolTip(tr("Everything waiting for this station, each with its own Cancel."));
  waiting->addWidget(waitingBarDetails);
  waitingBar->hide();
  bar->addWidget(waitingBar);
  auto* compose = new QHBoxLayout;
  compose->setContentsMargins(16, 10, 16, 6);
  compose->setSpacing(10);
  slotChip = new QToolButton(composeBar);
  slotChip->setObjectName(QStringLiteral("slotChip"));
  slotChip->setText(tr("Auto"));
  slotChip->setToolTip(
      tr("Transmit slot for this chat. Auto hops to a clear slot; pin only if you must stay on one slot."));
  compose->addWidget(slotChip);
  deliveryChip = new QToolButton(composeBar);
  deliveryChip->setObjectName(QStringLiteral("deliveryChip"));
  deliveryChip->setPopupMode(QToolButton::InstantPopup);
  compose->addWidget(deliveryChip);
  composeInput = new QLineEdit(composeBar);
  composeInput->setObjectName(QStringLiteral("composeInput"));
  // The limit counts UTF-16 code units, not letters or encoded bytes: an emoji outside the basic
  // plane takes two. Text set by code is cut to the same length.
  composeInput->setMaxLength(kComposeMaxLength);
  composeInput->setPlaceholderText(tr("Type a message… (#note leaves it in their mailbox)"));
  // Lets eventFilter() see the Up and Down keys before the line edit does, for recalling sent
  // lines.
  composeInput->installEventFilter(this);
  composeInput->setAccessibleName(tr("Message to send"));
  compose->addWidget(composeInput, 1);
  sendButton = new QPushButton(tr("Send"), composeBar);
  sendButton->setObjectName(QStringLiteral("sendButton"));
  sendButton->setDefault(true);
  sendButton->setAccessibleName(tr("Send message"));
  compose->addWidget(sendButton);
  bar->addLayout(compose);
  composeNote = plainLabel(
      tr("Messages wait for a clear channel before transmitting — you can cancel any time before the radio keys."),
      composeBar);
  composeNote->setObjectName(QStringLiteral("composeNote"));
  composeNote->setWordWrap(true);
  bar->addWidget(composeNote);
  routedRoom = new QLabel(composeBar);
  routedRoom->setObjectName(QStringLiteral("routedRoom"));
  routedRoom->setTextFormat(Qt::PlainText);
  routedRoom->setWordWrap(true);
  routedRoom->hide();
  bar->addWidget(routedRoom);
  right->addWidget(composeBar);

  // Both panes joined the splitter when they were created as its children. Adding them again moves
  // them to the end in turn, which fixes the list at index 0 and the conversation at index 1.
  splitter->addWidget(threadsPane);
  splitter->addWidget(conversation);
  // Index 1 is the conversation, so it takes the width gained when the window grows while the list
  // keeps its own.
  splitter->setStretchFactor(1, 1);
}

// Needs the finished tree from buildTree(). The engine may be null; the hub connections are then
// left out and the page's own controls are still wired.
void ChatsPage::connectTree() {
  if (engine) {
    connect(&engine->hubSignals(), &HubSignals::capabilityRecordChanged, this, [this](const QString& station, int) {
      // The station is compared as it arrives, so it has to be in lower case to match. A record
      // for another station needs no redraw here, as the header and thread show the open
      // conversation.
      if (station == currentPeer.toLower()) {
        updateHeaderMeta();
        renderThread();
      }
    });
  }
  connect(earlierButton, &QPushButton::clicked, this, &ChatsPage::showEarlierMessages);
  connect(relayReplyButton, &QPushButton::clicked, this, &ChatsPage::replyViaOfferedRelay);
  connect(waveformDismissButton, &QToolButton::clicked, this, &ChatsPage::dismissWaveformWarning);
  connect(waveformSwitchButton, &QPushButton::clicked, this, [this] {
    // The page does not switch the waveform itself but asks for it through the signal. The test
    // drops a click that arrives when the warning is no longer active.
    if (waveformWarningActive) Q_EMIT switchWaveformRequested(warnedWaveform);
  });
  connect(waitingBarCancel, &QPushButton::clicked, this, &ChatsPage::cancelFromWaitingBar);
  connect(waitingBarDetails, &QPushButton::clicked, this,
          [this] { showWaitingTraffic(this, engine, currentPeer); });
  connect(conversationList, &QListWidget::currentItemChanged, this,
          [this](QListWidgetItem* current, QListWidgetItem*) { selectRow(current); });
  connect(chatSearch, &QLineEdit::textChanged, this, [this](const QString& text) {
    // Searching draws every line of the thread and the filter hides the
    // ones without the text, so the thread is built again only when a
    // search starts or ends; a build runs the filter itself. Otherwise
    // one walk of the history per keystroke is enough.
    if (!text.trimmed().isEmpty() != threadBuiltSearching) threadRenderKey.clear();
    // Typing "c" into an empty box compares true with false and clears the key. Once that build
    // has recorded the search, "cq" compares true with true and the key is kept; if the build
    // count then stays the same, the filter has to be run here. Blanks alone count as no search.
    const std::uint64_t builds = threadBuildCount;
    renderThread();
    if (threadBuildCount == builds) applySearchFilter();
  });
  connect(conversationList, &QListWidget::customContextMenuRequested, this, &ChatsPage::showConversationMenu);
  connect(deleteButton, &QToolButton::clicked, this, [this] { deleteConversation(currentPeer); });
  connect(newConvButton, &QToolButton::clicked, this, &ChatsPage::newConversation);
  connect(sendButton, &QPushButton::clicked, this, &ChatsPage::sendCurrent);
  connect(composeInput, &QLineEdit::returnPressed, this, &ChatsPage::sendCurrent);
  connect(composeInput, &QLineEdit::textChanged, this, &ChatsPage::updateComposeHint);
  connect(slotChip, &QToolButton::clicked, this, &ChatsPage::showSlotMenu);
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  // The shortcut works while the focus is on the page or one of its children, so Escape elsewhere
  // in the window is left alone.
  escape->setContext(Qt::WidgetWithChildrenShortcut);
  connect(escape, &QShortcut::activated, this, [this] {
    // Escape does one thing at a time: in a filled search box it clears the text and leaves an
    // armed action as it is; pressed again, with the box empty, it clears the action.
    if (chatSearch->hasFocus() && !chatSearch->text().isEmpty()) {
      chatSearch->clear();
    } else {
      clearArmedAction();
    }
  });
  if (engine) {
    connect(&engine->hubSignals(), &HubSignals::started, this, &ChatsPage::updateComposeAvailability);
    connect(&engine->hubSignals(), &HubSignals::stopped, this, &ChatsPage::updateComposeAvailability);
    connect(&engine->hubSignals(), &HubSignals::started, this, &ChatsPage::updateActionState);
    connect(&engine->hubSignals(), &HubSignals::stopped, this, &ChatsPage::updateActionState);
    connect(&engine->hubSignals(), &HubSignals::started, this, &ChatsPage::updateWaveformMismatch);
    connect(&engine->hubSignals(), &HubSignals::stopped, this, &ChatsPage::updateWaveformMismatch);
  }
  ageTimer.setParent(this);
  // Ages on screen go stale without new traffic, so a tick once a minute words them again.
  ageTimer.setInterval(60000);
  connect(&ageTimer, &QTimer::timeout, this, &ChatsPage::reageTimeWords);
  ageTimer.start();
  QScrollBar* bar = threadScroll->verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this, [this](int value) {
    // While the page itself is scrolling, the value may be a halfway point of a restore. Storing
    // it would overwrite the position the reader left and could switch off following.
    if (scrollByProgram || currentPeer.isEmpty()) return;
    scrollPositions[currentPeer] = value;
    followNewest[currentPeer] = atThreadEnd();
    updateNewestButton();
  });
  connect(bar, &QScrollBar::rangeChanged, this, [this](int, int max) {
    updateNewestButton();
    QScrollBar* sb = threadScroll->verticalScrollBar();
    // The range changes as rows are laid out, lines arrive or the window is resized. A restore
    // still pending is tried again against the new range; otherwise a conversation that follows
    // the newest line is moved to the new end. A peer without an entry counts as following, so a
    // conversation first opened starts at its end.
    if (scrollPending) {
      applyPendingScroll();
    } else if (!currentPeer.isEmpty() && followNewest.value(currentPeer, true) && sb->value() != max) {
      sb->setValue(max);
    }
  });
  // Fires for clicks and drags on the bar but not for setValue(), so the page's own scrolling does
  // not count as the user's. Wheel turns over the thread come in through eventFilter().
  connect(bar, &QScrollBar::actionTriggered, this, [this](int) { userTookScrollbar(); });
  threadScroll->viewport()->installEventFilter(this);
  // A child of the scroll area and not of its viewport, so that scrolling the content does not
  // carry the button along.
  chatNewestButton = new QPushButton(tr("↓ Newest"), threadScroll);
  chatNewestButton->setObjectName(QStringLiteral("chatNewestButton"));
  chatNewestButton->setAccessibleName(tr("Jump to the newest message"));
  chatNewestButton->setToolTip(tr("Scroll to the newest message."));
  chatNewestButton->hide();
  connect(chatNewestButton, &QPushButton::clicked, this, [this] {
    QScrollBar* sb = threadScroll->verticalScrollBar();
    if (!currentPeer.isEmpty()) {
      // Stored here rather than left to the valueChanged handler, which does not run when the bar
      // already stands at its end and returns early while scrollByProgram is set.
      followNewest[currentPeer] = true;
      scrollPositions[currentPeer] = sb->maximum();
    }
    sb->setValue(sb->maximum());
    updateNewestButton();
    // The button hides itself once the end is reached, so the focus goes to the message box and
    // typing can go on.
    composeInput->setFocus(Qt::OtherFocusReason);
  });
}

bool ChatsPage::projectionSetting() const { return storedSettings().projection; }

// Inside refresh() the readers share the one reading that refreshSettings points to, so the parts
// drawn together agree with each other. Outside it, a call goes through storedSettings_.
const ChatsPage::StoredChatSettings& ChatsPage::storedSettings() const {
  if (refreshSettings) return *refreshSettings;
  const auto readStored = [](const QSettings& settings) {
    StoredChatSettings read;
    read.projection = allcallSenderProjectionEnabled(settings);
    // The defaults apply to absent keys. A stored value that is not a number comes out of toInt()
    // as 0, not as the default.
    read.activeMinutes = settings.value(QStringLiteral("station/active_min"), 120).toInt();
    read.technology = savedSelectionTechnology(settings);
    const StationIdentityProblem problem = validate_station_identity(load_station_identity(settings));
    read.stationIdentityValid = problem == StationIdentityProblem::None;
    // The description is filled in for an invalid identity alone; readers look at
    // stationIdentityValid first.
    if (!read.stationIdentityValid) read.stationIdentityProblem = describe_station_identity_problem(problem);
    read.aprsCoexistence = settings.value(QStringLiteral("ax1200/aprs_coexistence"), false).toBool();
    // A missing key leaves the field at the value StoredChatSettings starts it with, rather than
    // turning it into a stored false.
    if (settings.contains(QStringLiteral("chat/default_verified")))
      read.defaultVerified = settings.value(QStringLiteral("chat/default_verified")).toBool();
    read.defaultDelivery = settings.value(QStringLiteral("ax1200/default_delivery"), 1).toInt();
    read.allowRelay = settings.value(QStringLiteral("station/allow_relay"), true).toBool();
    read.hx48Mode = settings.value(QStringLiteral("hx48/mode"), 6).toInt();
    read.hx48Fec = settings.value(QStringLiteral("hx48/fec"), 0).toInt();
    return read;
  };
  // While the radio runs the pump's snapshots refresh the page at least every
  // second: waiting there for a settings write still with the writer (the
  // compose history just sent, the learned callsigns) held the window for
  // the write's rewrite and syncs. The refresh after the write lands reads
  // again.
  if (engine && engine->running()) return storedSettings_.getHeldWhileWriting(readStored);
  return storedSettings_.get(readStored);
}

void ChatsPage::loadSavedLists() {
  // The lists the page wrote behind it are read back once they are on disk.
  settleSettingsWrites(paths::configFile());
  // Opened after the settle above, so the reads below see what the page had queued for writing.
  // Turned round, a list changed a moment ago could come back in its old form.
  const AppSettings settings;
  loadManualPeers();
  loadDismissedPeers();
  composeHistory.load(settings.value(QStringLiteral("chats/compose_history")).toStringList());
  loadChatRoutes();
  loadChatLocalOnly();
}

void ChatsPage::refresh() {
  // Built inside an optional because the timer needs an engine. It lives to the end of the
  // function and so spans the whole refresh.
  std::optional<UiRefreshTimer> timer;
  if (engine) timer.emplace(*engine, "ChatsPage");
  ++refreshCount;
  // Cleared before the work starts, so a request that comes in during the refresh is not lost.
  refreshPending = false;
  readShownZone();
  // refreshSettings is still null when storedSettings() is called from outside a refresh, so this
  // makes the reading that the steps below then share.
  refreshSettings = &storedSettings();
  // Runs on every way out, an exception included, so the shared reading is not used after the
  // refresh it belongs to.
  const auto released = qScopeGuard([this] { refreshSettings = nullptr; });
  // The name goes out before its step runs, so the last one reported is the step in progress.
  trace("rebuildConversationList");
  rebuildConversationList();
  trace("refreshWaiting");
  refreshWaiting();
  trace("renderThread");
  renderThread();
  trace("updateSlotChip");
  updateSlotChip();
  trace("updateHeaderMeta");
  updateHeaderMeta();
  trace("updateActionState");
  updateActionState();
  trace("updateComposeAvailability");
  updateComposeAvailability();
  trace("updateWaveformMismatch");
  updateWaveformMismatch();
  trace("updateWaitingBar");
  updateWaitingBar();
  // A build of the thread runs the filter itself, but renderThread() may have kept the thread as
  // it was, and then this call applies the search.
  trace("applySearchFilter");
  applySearchFilter();
}

void ChatsPage::noteSnapshot() {
  if (widget_seen(*this)) {
    refresh();
    return;
  }
  // Unseen, the page only redraws once it is seen again; a page not shown
  // still counts its unread chats for its badge.
  refreshPending = true;
  // A page can be visible to Qt and still unseen, for example in a covered window. It then waits
  // without this count; the count is for a page that is not shown.
  if (!isVisible()) updateUnreadWhileHidden();
}

void ChatsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Both this and the sight callback from the constructor can fire when the page comes back.
  // Whichever runs first clears the flag, so the catch-up is done once.
  if (refreshPending) refresh();
}

// Redraws the parts that word times and leaves the chips and buttons alone. threadRenderKey is not
// cleared, so renderThread() decides for itself whether the thread has changed. Out of sight, the
// tick turns into one full refresh later, however many minutes pass.
void ChatsPage::reageTimeWords() {
  if (!widget_seen(*this)) {
    refreshPending = true;
    return;
  }
  rebuildConversationList();
  reagePresenceRows();
  renderThread();
  updateHeaderMeta();
}

void ChatsPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A resize can reach the page before buildTree() has made the list.
  if (!conversationList) return;
  const int width = conversationList->viewport()->width();
  // Small changes add up, because the stored width moves on a rebuild alone. From 230, a step to
  // 232 is ignored, and the next one to 234 differs by 4 and rebuilds. A change of height leaves
  // the width equal and costs nothing.
  if (std::abs(width - listViewportWidth) > 3) {
    listViewportWidth = width;
    rebuildConversationList();
  }
}

// Opens a conversation by callsign from outside the list. The armed action is cleared before
// currentPeer moves, so it does not carry over to the new station. Unlike selectRow(), this
// rebuilds the list too, since the list did not start the change.
void ChatsPage::openChat(const QString& peer) {
  clearArmedAction();
  // Conversation keys are lower case, and the notes, scroll positions and follow flags are looked
  // up by this same string. Spaces are not trimmed here, so the caller passes a bare callsign.
  currentPeer = peer.toLower();
  threadRenderKey.clear();
  rebuildConversationList();
  refreshWaiting();
  renderThread();
  updateSlotChip();
  updateHeaderMeta();
  updateActionState();
  updateWaveformMismatch();
  updateWaitingBar();
}

void ChatsPage::selectRow(QListWidgetItem* current) {
  // The list reports a null row when it has no current one, as after being cleared. currentPeer is
  // kept, so the open conversation stays.
  if (!current) return;
  // Taken as stored, without lowering the case, so the code that fills the list has to put the
  // lower-case key in this role.
  currentPeer = current->data(Qt::UserRole).toString();
  threadRenderKey.clear();
  renderThread();
  updateSlotChip();
  updateHeaderMeta();
  updateActionState();
  updateComposeAvailability();
  updateWaveformMismatch();
  updateWaitingBar();
}

// Drops what belongs to the old profile, then reads the lists of the new one and draws. A new
// member that holds data by peer has to be reset here too, or it would show up in the next
// profile.
void ChatsPage::reloadForProfile() {
  clearArmedAction();
  composeInput->clear();
  // With no peer set, a scroll restore still on its way for the old conversation fails the test in
  // restoreAfterBuild(), and the scroll bar handler stores no position.
  currentPeer.clear();
  threadRenderKey.clear();
  index.reset();
  conversationRows = {};
  threadNotes.clear();
  seenIncoming.clear();
  pageStartedAt = shownNow();
  scrollPositions.clear();
  followNewest.clear();
  waveformWarningDismissals.clear();
  relayWarningDismissals.clear();
  scrollByProgram = false;
  scrollPending = false;
  restoreFollows = true;
  restorePosition = 0;
  // Lies more than 3 away from a real width of 3 pixels or more, so the next resize rebuilds the
  // list.
  listViewportWidth = -1;
  // The caches from here on hold rows worked out for the old profile. Left in place, a station
  // known to both profiles could keep its old row.
  listSignature.clear();
  listRowKeys.clear();
  listLayoutKey.clear();
  rowCache.clear();
  rowDueCache.clear();
  rowCacheInputs.clear();
  listedCache.clear();
  orderedKeys.clear();
  orderCache.clear();
  listRows.clear();
  orderPosition.clear();
  drawnConversation.clear();
  // Has to run before loadSavedLists(), which loads the new profile's lines into the same
  // composeHistory object.
  saveComposeHistory();  // to the profile the lines were sent in
  loadSavedLists();
  refresh();
}

// Adds a dated line about mail to a station's thread, unless one of its inbox letters already
// gives the same notice. The callsign may come in either case and with spaces around it; an empty
// callsign or text is ignored.
void ChatsPage::noteMailActivity(const QString& peer, const QString& text) {
  const QString key = peer.trimmed().toLower();
  if (key.isEmpty() || text.isEmpty()) return;
  if (engine) {
    bool noticed = false;
    // Only the station's own letters can carry its notice.
    engine->forEachInboxLetterFrom(key, [&](const MailMessage& letter) {
      // Once a match is found the comparison is skipped for the remaining letters, though the walk
      // itself goes on.
      noticed = noticed || mail_arrival_notice(letter.origin, letter.via) == text;
    });
    // The letter already speaks for this event, so a note beside it would say the same thing
    // twice. The open thread is just built again to take the letter in.
    if (noticed) {
      if (key == currentPeer) {
        threadRenderKey.clear();
        renderThread();
      }
      return;
    }
  }
  auto& notes = threadNotes[key];
  // Drops a repeat straight after itself: A, A keeps one note with the first time, while A, B, A
  // keeps three.
  if (!notes.isEmpty() && notes.last().second == text) return;
  notes.append({QDateTime::currentDateTime(), text});
  if (key == currentPeer) {
    threadRenderKey.clear();
    renderThread();
  }
}

void ChatsPage::noteSlotHop(const QString& peer, int slot, double centerHz) {
  const QString key = peer.trimmed().toLower();
  if (key.isEmpty()) return;
  // The slot counts from 0 and is shown from 1, so slot 0 reads "Slot 1"; a centre of 1502.6 reads
  // "1503". Repeats are kept, unlike in noteMailActivity(), because two moves to one slot are two
  // events.
  threadNotes[key].append(
      {QDateTime::currentDateTime(),
       tr("Moved to Slot %1 (%2 Hz) automatically — the other station hears every slot, so nothing is missed.")
           .arg(slot + 1)
           .arg(QString::number(centerHz, 'f', 0))});
  // A conversation not shown finds the notice when it is opened.
  if (key != currentPeer) return;
  threadRenderKey.clear();
  renderThread();
}

void ChatsPage::focusSearch() {
  chatSearch->setFocus(Qt::ShortcutFocusReason);
  // Selects the old search, so typing replaces it.
  chatSearch->selectAll();
}

// Raises the label's minimum height to what its wrapped text needs at the present width.
// heightForWidth() gives -1 when there is no such height, which the first test drops. Setting the
// minimum can resize the label and bring the event filter back here; the second test ends that
// round, as 54 against 54 changes nothing.
void ChatsPage::fitCapabilityDetail() {
  const int height = peerCapabilityDetail->heightForWidth(peerCapabilityDetail->width());
  if (height > 0 && height != peerCapabilityDetail->minimumHeight()) peerCapabilityDetail->setMinimumHeight(height);
}

bool ChatsPage::eventFilter(QObject* watched, QEvent* event) {
  // peerHeader gets this filter before threadScroll is set, so an early event may find the pointer
  // still null.
  if (threadScroll && watched == threadScroll->viewport()) {
    // The wheel event is not consumed: it calls off a pending restore and then goes on to scroll
    // the thread.
    if (event->type() == QEvent::Wheel) userTookScrollbar();
    if (event->type() == QEvent::Resize) placeNewestButton();
  } else if (watched == peerCapabilityDetail && event->type() == QEvent::Resize) {
    // The box layout gives a wrapped label one line; it asks for the
    // height its lines take at its new width.
    fitCapabilityDetail();
  } else if (watched == peerHeader && event->type() == QEvent::MouseButtonRelease) {
    // "allcall" is not a single station, so there is nothing to show about it. The release is
    // consumed in that case too.
    if (!currentPeer.isEmpty() && currentPeer != QStringLiteral("allcall")) Q_EMIT stationInfoRequested(currentPeer);
    return true;
  } else if (watched == actionsButton && event->type() == QEvent::MouseButtonPress) {
    // When the hook has dealt with the menu, the press stops here and the button does not open its
    // own; otherwise the press goes through as usual.
    if (popupMenuThroughHook(actionsButton)) return true;
  } else if (watched == composeInput && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // Arrow keys can carry the keypad modifier, so it is masked out. With Shift, Ctrl or Alt held
    // the key stays with the line edit.
    if ((key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier &&
        (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down)) {
      recallHistory(key->key() == Qt::Key_Up ? -1 : +1);
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// Scroll following.

bool ChatsPage::atThreadEnd() const {
  const QScrollBar* sb = threadScroll->verticalScrollBar();
  const UiTextSize size = savedTextSize();
  // The margin lets a thread a few pixels short of its end still count as there. With a maximum of
  // 500 and the default 8, a value of 492 is the end and 491 is not; at Large, 491 is as well. A
  // thread too short to scroll has maximum 0 and counts as at its end.
  const int margin = size == UiTextSize::Large ? 9 : size == UiTextSize::ExtraLarge ? 10 : 8;
  return sb->value() >= sb->maximum() - margin;
}

// The reader's hand on the thread ends a restore. The raised generation makes restoreAfterBuild()
// calls carrying the old number drop out, and clearing scrollByProgram lets the scroll bar handler
// store positions again.
void ChatsPage::userTookScrollbar() {
  ++scrollGeneration;
  scrollPending = false;
  scrollByProgram = false;
}

void ChatsPage::applyPendingScroll() {
  // Stays set after this returns, so that later range changes are still taken as the page's own.
  // The last restoreAfterBuild() pass or userTookScrollbar() clears it.
  scrollByProgram = true;
  QScrollBar* sb = threadScroll->verticalScrollBar();
  // restorePosition itself is left as it was, so a range that is still growing can be tried again:
  // a position of 900 with a maximum of 400 gives 400 now, and 900 once the maximum has passed it.
  sb->setValue(restoreFollows ? sb->maximum() : std::min(restorePosition, sb->maximum()));
}

void ChatsPage::updateNewestButton() {
  // The button is created at the end of connectTree(), after the scroll bar handlers that call
  // this are connected.
  if (!chatNewestButton) return;
  const QScrollBar* sb = threadScroll->verticalScrollBar();
  const bool wanted = !currentPeer.isEmpty() && sb->maximum() > 0 && !atThreadEnd();
  if (wanted != chatNewestButton->isVisible()) chatNewestButton->setVisible(wanted);
  if (wanted) {
    placeNewestButton();
    chatNewestButton->raise();
  }
}

void ChatsPage::placeNewestButton() {
  if (!chatNewestButton || !threadScroll) return;
  // The button is in no layout, so it has to be given its size before the position is worked out
  // from it.
  chatNewestButton->adjustSize();
  // The viewport's geometry is in the coordinates of threadScroll, which is also the button's
  // parent, so the numbers can be used as they are.
  const QRect view = threadScroll->viewport()->geometry();
  // QRect::right() is the last pixel inside, hence the + 1. For a viewport from 0 to 599 and a
  // button 90 wide, 600 - 90 - 12 puts it at 498, with 12 pixels free beside it.
  chatNewestButton->move(view.right() + 1 - chatNewestButton->width() - 12,
                         view.bottom() + 1 - chatNewestButton->height() - 12);
}

// Finishes a scroll restore after the thread is built. Passes before the last one just set the
// position again while the layout settles; the last one also ends the restore and records where it
// came to rest.
void ChatsPage::restoreAfterBuild(std::uint64_t generation, const QString& peer, bool last) {
  // The user scrolling raises the generation, and opening another chat changes currentPeer. Either
  // way this call is out of date and must not move the bar.
  if (generation != scrollGeneration || peer != currentPeer) return;
  if (!last) {
    if (scrollPending) applyPendingScroll();
    return;
  }
  if (scrollPending) applyPendingScroll();
  scrollPending = false;
  scrollByProgram = false;
  if (!currentPeer.isEmpty()) {
    // Written here because the scroll bar handler stored nothing while scrollByProgram was set.
    scrollPositions[currentPeer] = threadScroll->verticalScrollBar()->value();
    followNewest[currentPeer] = atThreadEnd();
  }
  updateNewestButton();
}

std::uint64_t ChatsPage::testRefreshes() const { return refreshCount; }

}  // namespace tandrel::desktop
