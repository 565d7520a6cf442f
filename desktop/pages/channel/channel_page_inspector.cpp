// The selected reception: its plain details in the feed (basic mode), the
// inspector pane (advanced mode), the copy row, the packet export and the
// diagnostic bundle.

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStandardPaths>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "desktop/engine/views/channel_view.h"
#include "desktop/pages/channel/ax25_frame_dump.h"
#include "desktop/pages/channel/channel_diagnostics_document.h"
#include "desktop/pages/channel/channel_evidence_labels.h"
#include "desktop/pages/channel/channel_feed_view.h"
#include "desktop/pages/channel/channel_history_summaries.h"
#include "desktop/pages/channel/channel_page.h"
#include "desktop/pages/channel/channel_page_packet.h"
#include "desktop/pages/channel/channel_row_words.h"
#include "desktop/profile/age_phrase.h"
#include "desktop/profile/save_file.h"
#include "desktop/widgets/plain_text.h"
#include "desktop/widgets/prompt_hook.h"

namespace tandrel::desktop {

namespace {

// Builds one of the pane's flat tables. The tree belongs to parent, which deletes it. Rows are
// added without children, so the root decoration is switched off to avoid an empty indent in front
// of them.
QTreeWidget* inspectorTree(const QString& name, const QString& accessible, const QStringList& headers, int minimum,
                           QWidget* parent) {
  auto* tree = new QTreeWidget(parent);
  tree->setObjectName(name);
  tree->setAccessibleName(accessible);
  tree->setHeaderLabels(headers);
  tree->setRootIsDecorated(false);
  tree->setMinimumHeight(minimum);
  return tree;
}

// Constructing the item with the tree as its parent appends it and hands it over to the tree, so
// no pointer is kept here. A later clear() on the tree deletes the row.
void addRow(QTreeWidget* tree, const QString& label, const QString& value) {
  new QTreeWidgetItem(tree, {label, value});
}

// Picks the parent for message and file dialogs. When a modal dialog is already open, a new one
// parented to the page could end up behind it, so the active modal widget takes precedence and the
// page is the fallback.
QWidget* dialogParent(QWidget* page) {
  QWidget* modal = QApplication::activeModalWidget();
  return modal ? modal : page;
}

}  // namespace

// Creates the widgets that resetInspector and showInspector later use without null checks, so it
// has to run before either of them. It only lays out the empty state; content arrives with a
// selection.
void ChannelPage::buildInspector() {
  inspectorPane_ = new QScrollArea(historySplitter_);
  inspectorPane_->setObjectName(QStringLiteral("channelInspector"));
  inspectorPane_->setWidgetResizable(true);
  inspectorPane_->setFrameShape(QFrame::NoFrame);
  auto* inner = new QWidget(inspectorPane_);
  auto* box = new QVBoxLayout(inner);
  box->setContentsMargins(10, 0, 0, 0);
  auto* titleRow = new QHBoxLayout;
  inspectorTitle_ = new QLabel(tr("Select a reception"), inner);
  inspectorTitle_->setObjectName(QStringLiteral("cardTitle"));
  inspectorTitle_->setTextFormat(Qt::PlainText);
  titleRow->addWidget(inspectorTitle_);
  titleRow->addStretch(1);
  box->addLayout(titleRow);
  inspectorExplanation_ = new QLabel(inner);
  inspectorExplanation_->setObjectName(QStringLiteral("inspectorExplanation"));
  // The explanation can include text derived from the reception. Plain text format keeps Qt from
  // detecting tags in it and rendering them as markup.
  inspectorExplanation_->setTextFormat(Qt::PlainText);
  inspectorExplanation_->setWordWrap(true);
  box->addWidget(inspectorExplanation_);
  checklist_ = inspectorTree(QStringLiteral("inspectorChecklist"), tr("Admission checks for the selected reception"),
                             {tr("Admission check"), tr("Result")}, 190, inner);
  checklist_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  checklist_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  // A stretched last section overrides that section's own resize mode, so it is turned off to let
  // the first column take the spare width and the result column keep to its contents.
  checklist_->header()->setStretchLastSection(false);
  box->addWidget(checklist_);
  evidence_ = inspectorTree(QStringLiteral("inspectorDetails"), tr("Evidence for the selected reception"),
                            {tr("Evidence"), tr("Result")}, 170, inner);
  evidence_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  evidence_->header()->setStretchLastSection(true);
  box->addWidget(evidence_);
  confidenceLabel_ = new QLabel(inner);
  confidenceLabel_->setObjectName(QStringLiteral("inspectorConfidence"));
  // This is the one label in the pane that takes rich text, because its content comes from
  // channelConfidenceMarkup as markup.
  confidenceLabel_->setTextFormat(Qt::RichText);
  confidenceLabel_->setWordWrap(true);
  confidenceLabel_->hide();
  box->addWidget(confidenceLabel_);
  decoders_ = inspectorTree(QStringLiteral("inspectorDecoders"), tr("What each decoder made of the selected reception"),
                            {tr("Decoder"), tr("Result"), tr("Min confidence"), tr("CRC-16"), tr("Role")}, 120, inner);
  // The overload without a column index sets the mode for all sections, so it must come before the
  // next line, which then makes an exception of the result column.
  decoders_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  decoders_->header()->setSectionResizeMode(1, QHeaderView::Stretch);
  decoders_->header()->setStretchLastSection(false);
  decoders_->hide();
  box->addWidget(decoders_);
  rawFrame_ = new QPlainTextEdit(inner);
  rawFrame_->setObjectName(QStringLiteral("inspectorRaw"));
  rawFrame_->setAccessibleName(tr("Raw frame of the selected reception"));
  rawFrame_->setReadOnly(true);
  rawFrame_->setMaximumHeight(100);
  box->addWidget(rawFrame_);
  copyRow_ = new QWidget(inner);
  copyRow_->setObjectName(QStringLiteral("inspectorCopyRow"));
  auto* grid = new QGridLayout(copyRow_);
  grid->setContentsMargins(0, 0, 0, 0);
  auto* copyRaw = new QPushButton(tr("Copy raw frame"), copyRow_);
  copyRaw->setObjectName(QStringLiteral("copyRawFrameButton"));
  auto* copyParsed = new QPushButton(tr("Copy parsed message"), copyRow_);
  copyParsed->setObjectName(QStringLiteral("copyParsedMessageButton"));
  auto* copyDiagnostics = new QPushButton(tr("Copy diagnostics"), copyRow_);
  copyDiagnostics->setObjectName(QStringLiteral("copyDiagnosticsButton"));
  exportButton_ = new QPushButton(tr("Export packet detail"), copyRow_);
  exportButton_->setObjectName(QStringLiteral("exportPacketDetailButton"));
  // Stays disabled until showInspector meets a selected copy that carries a packet, since the
  // export has nothing to write for other rows.
  exportButton_->setEnabled(false);
  grid->addWidget(copyRaw, 0, 0);
  grid->addWidget(copyParsed, 0, 1);
  grid->addWidget(copyDiagnostics, 1, 0);
  grid->addWidget(exportButton_, 1, 1);
  box->addWidget(copyRow_);
  box->addStretch(1);
  inspectorPane_->setWidget(inner);

  // Copies the text as the pane displays it, that is the formatted dump or the sanitized frame
  // text, and not the stored bytes.
  connect(copyRaw, &QPushButton::clicked, this,
          [this] { QApplication::clipboard()->setText(rawFrame_->toPlainText()); });
  connect(copyParsed, &QPushButton::clicked, this, &ChannelPage::copyParsedMessage);
  connect(copyDiagnostics, &QPushButton::clicked, this, [this] {
    // The connection captures only the page. The item is looked up by id at the moment of the
    // click, because it may have left historyItems_ since it was selected.
    if (!selectedHistoryId_ || !findItem(*selectedHistoryId_)) return;
    QApplication::clipboard()->setText(channelDiagnosticsMarkdown(*findItem(*selectedHistoryId_)));
  });
  connect(exportButton_, &QPushButton::clicked, this, &ChannelPage::exportPacketDetail);
}

// Linear search that returns the first match, or null when the id is no longer listed. The pointer
// refers into historyItems_ and is good only until that container changes, which is why the page
// remembers a selection by id and not by pointer.
ChannelHistoryItem* ChannelPage::findItem(const ChannelHistoryId& id) {
  for (ChannelHistoryItem& item : historyItems_)
    if (item.id == id) return &item;
  return nullptr;
}

// Puts the pane back to the state buildInspector left it in. It does not touch selectedHistoryId_,
// so a caller that also wants the selection dropped must clear that itself.
void ChannelPage::resetInspector() {
  inspectorTitle_->setText(tr("Select a reception"));
  inspectorExplanation_->clear();
  checklist_->clear();
  evidence_->clear();
  decoders_->clear();
  rawFrame_->clear();
  exportButton_->setEnabled(false);
  confidenceLabel_->hide();
  decoders_->hide();
}

// Reacts to the feed's selection. A row id opens that reception in the inspector or inline,
// depending on the mode; an empty id means that nothing is selected, which forgets the selection
// and, in basic mode, takes the inline details down.
void ChannelPage::onFeedSelection(const QString& rowId) {
  if (!rowId.isEmpty()) {
    if (advancedMode()) {
      showInspector(rowId);
    } else {
      for (const ChannelHistoryItem& item : historyItems_)
        if (item.id.serialized() == rowId) {
          // The id passed is a reference into the item itself, which ensureDetailed may overwrite
          // during the call. That works because showBasicDetails takes the serialized form first
          // and ensureDetailed puts the listed id back.
          showBasicDetails(item.id, true);
          break;
        }
    }
    return;
  }
  selectedHistoryId_.reset();
  if (advancedMode()) return;
  if (!detailsRowId_.isEmpty()) {
    // An empty details value removes the inline block. The id is cleared only afterwards because
    // it names the row to update.
    feed_->feedModel()->setDetails(detailsRowId_, ChannelFeedDetails{});
    detailsRowId_.clear();
  }
  feed_->syncActions();
}

// Replaces a listed item with its full record from the log. True means the item was replaced, so
// anything drawn from it is out of date; false means it already had an observation, has no copies,
// or could not be loaded, and in each of those cases it is left as it was.
bool ChannelPage::ensureDetailed(ChannelHistoryItem& item) {
  // The empty check has to come first, because selected() needs at least one copy to refer to.
  if (item.copies.empty() || item.selected().observation) return false;
  ChannelLog* log = engine_ ? engine_->channelLogStore() : nullptr;
  if (!log || !log->available()) return false;
  // The cache holds a single item. Besides the id, the latest time and the number of copies must
  // agree, so a reception that has grown is read again: an entry cached with 2 copies no longer
  // matches once the listed item has 3.
  if (detailCache_ && detailCache_->id == item.id && detailCache_->latestAtMs == item.latestAtMs &&
      detailCache_->copies.size() == item.copies.size()) {
    const std::int64_t latest = item.latestAtMs;
    item = *detailCache_;
    item.latestAtMs = latest;
    return true;
  }
  std::vector<ChannelLog::Entry> rows;
  // An id with a candidate can stand for several stored rows, which are loaded together as copies
  // of one reception. Without a candidate, the id names exactly one row.
  if (item.id.candidate) {
    rows = log->loadDetailedForCandidate(*item.id.candidate);
  } else if (auto row = log->loadDetailed(item.id.row)) {
    rows.push_back(std::move(*row));
  }
  if (rows.empty()) return false;
  // Detailed rows go through the grouping function to become a history item again. Only the first
  // group is used.
  std::vector<ChannelHistoryItem> grouped = groupChannelHistory(std::move(rows));
  if (grouped.empty()) return false;
  // Copied before the assignment below, which overwrites the whole item including its id.
  const ChannelHistoryId id = item.id;
  item = std::move(grouped.front());
  // The feed and the selection know the item by the id it was listed under.
  item.id = id;
  // Cached only after the listed id is restored; otherwise the id comparison at the top could miss
  // on the next call.
  detailCache_ = item;
  return true;
}

// Shows a reception's details inline in the feed, for basic mode. One row at a time is open,
// tracked by detailsRowId_, so a different open row is closed first. Showing the same row again
// leaves it open and refreshes it.
void ChannelPage::showBasicDetails(const ChannelHistoryId& id, bool scroll) {
  ChannelHistoryItem* item = findItem(id);
  if (!item) return;
  const QString rowId = id.serialized();
  if (!detailsRowId_.isEmpty() && detailsRowId_ != rowId)
    feed_->feedModel()->setDetails(detailsRowId_, ChannelFeedDetails{});
  const bool changed = ensureDetailed(*item);
  // Both members are set before the branch below, because applyHistoryFilter is not told which row
  // is open and can learn it only from the page's state.
  selectedHistoryId_ = item->id;
  detailsRowId_ = rowId;
  if (changed) {
    applyHistoryFilter();
  } else {
    // With the item unchanged, updating this one row is enough and the feed need not be filtered
    // again.
    feed_->feedModel()->setDetails(rowId, channelFeedDetails(*item, channel_local_station(engine_)));
    feed_->syncActions();
  }
  if (scroll) {
    // The row number is looked up after the refresh, since filtering may have moved the row. A
    // negative number means it is not in the feed, and then there is nothing to scroll to.
    const int row = feed_->feedModel()->indexOfId(rowId);
    if (row >= 0) feed_->scrollTo(feed_->feedModel()->index(row), QAbstractItemView::EnsureVisible);
  }
}

// What the inspector shows of one reception: its assurance, what the row is,
// the checks it passed and the frame as received.
void ChannelPage::showInspector(const QString& serializedId) {
  ChannelHistoryItem* item = nullptr;
  for (ChannelHistoryItem& candidate : historyItems_)
    if (candidate.id.serialized() == serializedId) {
      item = &candidate;
      break;
    }
  if (!item || item->copies.empty()) return;
  // Must run before the reference to the selected copy is taken, because loading replaces the item
  // and its copies and would leave that reference dangling. The result is ignored, as the pane is
  // redrawn in full either way.
  ensureDetailed(*item);
  selectedHistoryId_ = item->id;
  const ChannelLog::Entry& copy = item->selected();
  applyInspectorVisibility();
  inspectorTitle_->setText(channelAssuranceLabel(*item));
  exportButton_->setEnabled(copy.packet.has_value());
  // Separates a receive attempt from other packets. It has to be tested ahead of the general
  // packet branch, which would also match: bearer 1 with eventType 3 is shown as an attempt, while
  // bearer 1 with any other eventType gets the admission checklist.
  const bool hxAttempt = copy.packet && copy.packet->bearer == 1 && copy.packet->eventType == 3;
  // True when a row has nothing but decoded characters. A row with hasSummary set is excluded even
  // if its observation could not be loaded, so it is not described as one that no check ever ran
  // on.
  const bool unparsed = !copy.localNote && !copy.packet && !copy.observation && !copy.hasSummary &&
                        copy.kind != ChannelLog::kKindTransmitted && copy.kind != ChannelLog::kKindDivider;
  QString explanation;
  QString section;
  checklist_->clear();
  evidence_->clear();
  // The order of these branches decides what a row is called. A local note is tested first, so the
  // row is presented as the station's own note whatever else the entry holds.
  if (copy.localNote) {
    explanation = copy.localNote->held
                      ? tr("This station's own note, not a transmission: it heard this request and will answer it "
                           "shortly. Nothing was sent or received for this row.")
                      : tr("This station's own note, not a transmission: it heard this request and will not answer "
                           "it. Nothing was sent or received for this row.");
    section = channelLocalNoteName();
    addRow(checklist_, tr("Asked by"), copy.localNote->station.isEmpty() ? tr("Unavailable") : copy.localNote->station);
    addRow(checklist_, tr("Addressed to"),
           copy.localNote->destination.isEmpty() ? tr("Not recorded") : copy.localNote->destination);
    addRow(checklist_, tr("Request"), copy.localNote->request);
    addRow(checklist_, tr("Decision"), copy.localNote->held ? tr("Answering shortly") : tr("Not answered"));
    addRow(checklist_, tr("Reason"), copy.localNote->outcome);
  } else if (hxAttempt) {
    explanation = tr("The receiver heard this transmission and did not finish decoding it. The stages below are the "
                     "decoder's own account of how far it got \u2014 which is a different question from whether "
                     "anything was on the air, and the one a marginal path is diagnosed from.");
    section = tr("Receive attempt");
    fillChannelReceiveAttempt(checklist_, *copy.packet);
    // Added here because the general evidence block further down skips packets.
    addRow(evidence_, tr("Stable history ID"), item->id.serialized());
  } else if (copy.packet) {
    explanation = channelPacketExplanation(*item);
    section = tr("Admission check");
    fillChannelPacketChecklist(checklist_, *copy.packet);
    fillChannelPacketEvidence(evidence_, *item);
  } else if (copy.kind == ChannelLog::kKindTransmitted) {
    explanation = tr("This station transmitted this FSQ frame. It was never a candidate for admission, so there is "
                     "no admission record for it.");
    section = tr("Transmission");
    addRow(checklist_, tr("Sent by"), tr("This station"));
    addRow(checklist_, tr("Admission"), tr("Not applicable: this station sent it"));
  } else if (copy.kind == ChannelLog::kKindDivider) {
    explanation = tr("A session marker: the radio started here. Nothing was sent or received.");
    section = tr("Session");
    addRow(checklist_, tr("What happened"), tr("The radio started here."));
  } else if (copy.observation && channelIsServiceOnlyRejection(*copy.observation)) {
    explanation = tr("The frame checked out, but its destination was not this station.");
    section = tr("Admission check");
    // Without FSQ metadata there are no checks to list, so the explanation stands alone.
    if (copy.observation->fsq) fillChannelFsqChecklist(checklist_, *copy.observation);
  } else if (!unparsed) {
    // Zero stands for no recovery and is also the value when there is no FSQ record. The values 1
    // and 2 have their own explanations, which take precedence over the list of reasons.
    const int recovery = copy.observation && copy.observation->fsq ? copy.observation->fsq->admission_override : 0;
    const QStringList reasons = copy.observation ? channelReasonLabels(copy.observation->reasons) : QStringList();
    if (recovery == 1) {
      explanation = tr("The sender CRC-8 was invalid, but the logical CRC-16 validated over the received sender, "
                       "destination, trigger, and body. The bounded parse was unique.");
    } else if (recovery == 2) {
      explanation = tr("The received sender text exactly matched the trusted roster. Neither integrity check "
                       "validated; verify the message by radio before acting.");
    } else if (!reasons.isEmpty()) {
      // Reasons are joined into one sentence, so two labels A and B read as "Decision factors: A;
      // B."
      explanation = tr("Decision factors: %1.").arg(reasons.join(QStringLiteral("; ")));
    } else {
      explanation = tr("The transport accepted the recorded evidence without a failing policy test.");
    }
    section = tr("Admission check");
    if (copy.observation && copy.observation->fsq) {
      fillChannelFsqChecklist(checklist_, *copy.observation);
    } else {
      addRow(checklist_, tr("Structured snapshot"), tr("Unavailable for legacy row"));
    }
  } else {
    explanation = tr("These characters were decoded from the channel but never became a checked frame. No admission "
                     "check ran on them, so this row records no ruling.");
    section = tr("Reception");
    addRow(checklist_, tr("What happened"),
           tr("Characters decoded from the channel that never became a checked frame. No admission check ran on "
              "them."));
  }
  // Appended after the branches so that any kind of row can carry it, as a paragraph of its own.
  // An empty summary adds nothing.
  if (const QString operation = channelOperationSummary(*item); !operation.isEmpty())
    explanation += QStringLiteral("\n\n") + tr("Operation: %1").arg(operation);
  inspectorExplanation_->setText(explanation);
  // The first heading depends on the branch taken, for example "Session" for a divider, so the
  // labels are set again on each selection.
  checklist_->setHeaderLabels({section, tr("Result")});
  // Full FSQ evidence needs a complete reception; one marked partial_rx gets the general rows
  // instead. Packets match neither arm, because their branches above have already filled this
  // table.
  if (copy.observation && copy.observation->fsq && !copy.observation->partial_rx && !copy.localNote && !copy.packet) {
    fillChannelFsqEvidence(evidence_, *item);
  } else if (!copy.packet && !hxAttempt) {
    addRow(evidence_, tr("Stable history ID"), item->id.serialized());
    addRow(evidence_, tr("Heard by"), channelHeardByText(copy));
    if (const auto snr = channelRowSnrText(copy)) addRow(evidence_, tr("SNR"), *snr);
    addRow(evidence_, tr("Time"), fullTimestamp(QDateTime::fromMSecsSinceEpoch(item->latestAtMs)));
    addRow(evidence_, tr("Copies"), QString::number(item->copies.size()));
  }
  // Points into the selected copy and is null when it has no FSQ record. Both uses below, the raw
  // frame and the confidence markup, take it from here.
  const auto* metadata = copy.observation && copy.observation->fsq ? &*copy.observation->fsq : nullptr;
  // Falls back in three steps: the AX.25 dump for a packet, then the recorded raw frame if it is
  // not empty, then the row's text. The last two come from received characters and are sanitized
  // before display.
  rawFrame_->setPlainText(copy.packet ? formatAx25Frame(*copy.packet)
                          : metadata && !metadata->raw_frame.empty()
                              ? sanitizedFrameText(QString::fromStdString(metadata->raw_frame))
                                      : sanitizedFrameText(copy.text));

  // What every receive head made of an FSQ reception, one row per copy.
  const bool fsqRow = !copy.localNote && !copy.packet;
  // Cleared for every kind of row, so that decoder rows of the previous reception do not remain
  // when the new one is a packet or a local note.
  decoders_->clear();
  decoders_->setVisible(advancedMode() && fsqRow);
  confidenceLabel_->setVisible(advancedMode() && fsqRow);
  confidenceLabel_->setText(channelConfidenceMarkup(metadata));
  if (fsqRow) {
    for (std::size_t i = 0; i < item->copies.size(); ++i) {
      const ChannelLog::Entry& c = item->copies[i];
      const auto* m = c.observation && c.observation->fsq ? &*c.observation->fsq : nullptr;
      QString result = tr("Monitor text");
      if (c.observation) {
        const QStringList reasons = channelReasonLabels(c.observation->reasons);
        result = reasons.isEmpty() ? tr("No failing checks") : reasons.join(QStringLiteral(", "));
      }
      // The selected copy is named as such before its disposition is looked at. Of the others,
      // disposition 0 is a rejection, and the rest, including copies without an observation, are
      // shadows.
      const QString role = i == item->selectedIndex                            ? tr("Selected")
                           : c.observation && c.observation->disposition == 0 ? tr("Rejected")
                                                                               : tr("Shadow");
      // Heads are numbered from zero but shown from one, so head 0 without a speed name reads
      // "Head 1". A copy without FSQ metadata shows a dash for confidence and counts as
      // "Absent/failed" for the CRC.
      new QTreeWidgetItem(decoders_, {c.speed.isEmpty() ? tr("Head %1").arg(c.head + 1) : c.speed, result,
                                      m ? QString::number(m->minimum_confidence, 'f', 2) : QStringLiteral("\u2014"),
                                      m && m->crc16_verified ? tr("Valid") : tr("Absent/failed"), role});
    }
  }
  // The decoder table and the confidence label are left out of this list because their visibility
  // was settled above by mode and row kind.
  for (QWidget* w : std::initializer_list<QWidget*>{inspectorExplanation_, checklist_, evidence_, rawFrame_, copyRow_})
    w->show();
  updateScopedClearButton();
}

// Puts the time and the parsed fields of the selected copy on the clipboard. A row with neither a
// packet nor an observation has no parsed fields, and the clipboard then keeps its previous
// content.
void ChannelPage::copyParsedMessage() {
  if (!selectedHistoryId_) return;
  const ChannelHistoryItem* item = findItem(*selectedHistoryId_);
  if (!item || item->copies.empty()) return;
  const ChannelLog::Entry& copy = item->selected();
  QString message;
  if (copy.packet) {
    // All values go into a single arg() call, which substitutes them in one pass. With chained
    // calls, a body containing "%1" or similar could be taken for a placeholder.
    message = tr("Sender: %1\nDestination: %2\nBody: %3").arg(copy.packet->source, copy.packet->destination,
                                                               copy.packet->body);
  } else if (copy.observation) {
    const auto& o = *copy.observation;
    // A zero trigger means the message had none; it is replaced by words so that no NUL character
    // reaches the text.
    const bool trigger = o.fsq && o.fsq->trigger != 0;
    message = tr("Sender: %1\nDestination: %2\nTrigger: %3\nBody: %4")
                  .arg(QString::fromStdString(o.sender), QString::fromStdString(o.destination),
                       trigger ? QString(QLatin1Char(o.fsq->trigger)) : tr("Not applicable"),
                       QString::fromStdString(o.body));
  } else {
    return;
  }
  // The message is appended after arg() has run on the time line, so percent signs in received
  // text are not substituted.
  QApplication::clipboard()->setText(tr("Time: %1\n").arg(fullTimestamp(QDateTime::fromMSecsSinceEpoch(item->latestAtMs))) +
                                     message);
}

void ChannelPage::exportPacketDetail() {
  if (!selectedHistoryId_) return;
  const ChannelHistoryItem* item = findItem(*selectedHistoryId_);
  // Checked here as well as through the button's enabled state, because the selection may have
  // changed since the button was last updated.
  if (!item || item->copies.empty() || !item->selected().packet) return;
  const bool hx = item->selected().packet->bearer == 1;
  const std::optional<QString> path =
      promptSaveFile(this, hx ? tr("Export HX48 packet detail") : tr("Export AX.25 packet detail"),
                     hx ? QStringLiteral("keldrin-hx48-packet.md") : QStringLiteral("tandrel-ax25-packet.md"),
                     tr("Markdown files (*.md);;Text files (*.txt)"));
  // No path or an empty one counts as a cancelled dialog, so the method leaves without a message.
  if (!path || path->isEmpty()) return;
  const QString error = saveFileWhole(*path, channelDiagnosticsMarkdown(*item).toUtf8(), true);
  if (!error.isEmpty()) plainWarning(this, tr("Export packet detail"), error);
}

// An empty string means that saving is allowed; anything else is the text to show the user. A
// running save is reported ahead of missing recordings. The button and the dialog both rely on
// this one rule.
QString ChannelPage::saveBundleBlockedReason() const {
  if (bundleSaving_) return tr("A bundle is being saved. Wait for it to finish.");
  if (diagnosticsRecorded_) return QString();
  return tr("Nothing is recorded yet. Turn on Record diagnostics, let the problem happen again, then save the bundle.");
}

// Needs to be called whenever bundleSaving_ or diagnosticsRecorded_ changes. The signal goes out
// even if this page has no button, so other places that offer the save can follow.
void ChannelPage::updateSaveBundleButton() {
  if (saveBundleButton_) {
    const QString reason = saveBundleBlockedReason();
    saveBundleButton_->setEnabled(reason.isEmpty());
    saveBundleButton_->setToolTip(reason.isEmpty() ? tr("Write the last ten minutes of receive audio and the decode "
                                                        "history into one ZIP for reporting a problem.")
                                                   : reason);
  }
  Q_EMIT saveBundleAvailabilityChanged();
}

// Goes through the checkbox so that the same handlers run as for a user's click. setChecked
// signals only an actual change, so repeating the current state has no effect.
void ChannelPage::setRecordDiagnostics(bool on) {
  if (recordDiagnostics_) recordDiagnostics_->setChecked(on);
}

// Leads the user through consent, file choice and start of the save. The blocked reason is tested
// again because the call need not come from the page's own button.
void ChannelPage::saveDiagnosticBundleDialog() {
  if (!saveBundleBlockedReason().isEmpty()) return;
  QWidget* parent = dialogParent(this);
  // The bundle holds callsigns, texts and audio: say so before anything is written.
  if (engine_ && plainQuestion(parent, tr("Save diagnostic bundle"), engine_->diagnosticBundleContents(),
                               QMessageBox::Save | QMessageBox::Cancel, QMessageBox::Save) != QMessageBox::Save) {
    return;
  }
  // The time stamp has no colons, which Windows does not allow in file names, and it tells
  // successive bundles apart: 14:05:09 gives a name ending in "-140509.zip".
  const QString proposed =
      QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) +
      QStringLiteral("/keldrin-diagnostic-%1.zip").arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss")));
  const std::optional<QString> path =
      promptSaveFile(parent, tr("Save diagnostic bundle"), proposed, tr("ZIP archives (*.zip)"));
  if (!path || path->isEmpty()) return;
  // An empty error means only that the save has started. The outcome arrives later through
  // bundleSaved.
  const QString error = engine_ ? engine_->saveDiagnosticBundleInBackground(*path) : tr("The radio engine is not available.");
  if (error.isEmpty()) {
    // Blocks a second save until bundleSaved clears the flag. It is set only after a successful
    // start, since a refused one would leave nothing to clear it.
    bundleSaving_ = true;
    updateSaveBundleButton();
  } else {
    plainWarning(parent, tr("Diagnostic bundle"), error);
  }
}

// Ends what saveDiagnosticBundleDialog started and must be called for failure as well as success,
// or saving would stay blocked. The flag and button are updated before a message is shown, so they
// do not wait for the user to close it.
void ChannelPage::bundleSaved(const QString& path, const QString& error) {
  bundleSaving_ = false;
  updateSaveBundleButton();
  // Determined now and not carried over from the start of the save, because the dialog that was
  // open then may be gone by the time the background work ends.
  QWidget* parent = dialogParent(this);
  if (!error.isEmpty()) {
    plainWarning(parent, tr("Diagnostic bundle"), error);
    return;
  }
  plainInformation(parent, tr("Diagnostic bundle"),
                   tr("Saved %1.\n\nEmail it or copy it to a jump drive \u2014 it holds the last minutes of receive "
                      "audio, the decode history with offsets into the audio, and this station's configuration.")
                       .arg(QDir::toNativeSeparators(path)));
}

}  // namespace tandrel::desktop
