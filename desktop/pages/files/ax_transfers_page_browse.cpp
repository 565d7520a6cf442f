// The Files page's browse card: another station's shared files and downloads.

#include <QComboBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QVBoxLayout>

#include "desktop/engine/views/files_view.h"
#include "desktop/engine/services/shared_files_settings.h"
#include "desktop/engine/words/library_labels.h"
#include "desktop/pages/common/settings_card.h"
#include "desktop/pages/files/ax_transfers_page.h"
#include "desktop/pages/files/transfer_progress.h"
#include "desktop/widgets/placeholder_width.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {

namespace {

// Keeps the file lists received from other stations and the downloads asked of them, and draws
// both in the browse table. Lists and notes are stored under the trimmed, lower-case station name,
// and requests under that name plus entry number and fingerprint; browsedStation says which
// station is on show. Requests go out through the engine, and the answer handlers change the
// stored state and then call renderListing, which matches requests with the arrivals in
// transferRows to word each row's state. It also rewrites the whole status line, so methods that
// add words to that line do so after calling it.
QString stationKey(const QString& station) { return station.trimmed().toLower(); }

// Gives the last part of a path in lower case, whichever slash the other station uses:
// "Forms\ICS213.TXT" becomes "ics213.txt". Without a slash both searches give -1 and the whole
// name is kept. A name ending in a slash gives an empty string, which arrivalMatches refuses.
QString baseName(const QString& name) {
  const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
  return name.mid(cut + 1).toLower();
}

// Passes the length along, so the name is read to its full size. Bytes that are not valid UTF-8
// come out as replacement characters.
QString listedName(const transport::FileLibraryListedEntry& e) {
  return QString::fromUtf8(e.name.data(), static_cast<qsizetype>(e.name.size()));
}

QDateTime arrivalOf(const AxTransferItem& item) {
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(item.at.time_since_epoch()).count());
}

// Tells whether a transfer could be the answer to a request, judged by sender and file name alone.
// The station and base passed in must already be lower case, since just the transfer's side is
// lowered here. Time is left to the callers.
bool arrivalMatches(const AxTransferItem& item, const QString& station, const QString& base) {
  if (base.isEmpty() || !item.incoming || item.peer.toLower() != station) return false;
  return baseName(item.fileName) == base || baseName(item.displayName) == base;
}

}  // namespace

// For station q9abc-7, entry 12 and fingerprint 0xbeef the key is "q9abc-7|12|beef". The station
// must already be in stationKey form. It comes first so that the requests of one station lie
// together in the sorted map, which renderListing relies on.
QString AxTransfersPage::downloadKey(const QString& key, quint16 entry, quint32 fingerprint) {
  return key + QLatin1Char('|') + QString::number(entry) + QLatin1Char('|') + QString::number(fingerprint, 16);
}

void AxTransfersPage::buildBrowseSection(QVBoxLayout* column) {
  browseSection = new QFrame(this);
  browseSection->setObjectName(QStringLiteral("browseSection"));
  auto* layout = new QVBoxLayout(browseSection);
  layout->setContentsMargins(0, 0, 0, 0);
  QFormLayout* form = nullptr;
  layout->addWidget(makeSettingsCard(tr("Browse a station"), form, QStringLiteral("files-browse")));
  auto* top = new QHBoxLayout;
  browseStationBox = new QComboBox(this);
  browseStationBox->setObjectName(QStringLiteral("browseStation"));
  browseStationBox->setEditable(true);
  browseStationBox->setInsertPolicy(QComboBox::NoInsert);
  browseStationBox->setAccessibleName(tr("Station to browse"));
  browseStationBox->lineEdit()->setPlaceholderText(tr("Choose a station you have heard"));
  browseStationBox->setMinimumWidth(150);
  browseStationBox->setMaximumWidth(220);
  keepPlaceholderWhole(browseStationBox);
  browseButton = new QPushButton(tr("Browse"), this);
  browseButton->setObjectName(QStringLiteral("browseButton"));
  browseButton->setToolTip(
      tr("Show this station's list if it was retrieved this session; otherwise ask for it over the radio."));
  browseRefreshButton = new QPushButton(tr("Refresh"), this);
  browseRefreshButton->setObjectName(QStringLiteral("browseRefreshButton"));
  browseRefreshButton->setToolTip(tr("Ask the station for its list again, over the radio."));
  top->addWidget(browseStationBox);
  top->addWidget(browseButton);
  top->addWidget(browseRefreshButton);
  top->addStretch();
  form->addRow(top);
  browseStatus = plainLabel(QString(), this);
  browseStatus->setObjectName(QStringLiteral("browseStatus"));
  browseStatus->setWordWrap(true);
  form->addRow(browseStatus);
  browseTable = new QTableWidget(0, 3, this);
  browseTable->setObjectName(QStringLiteral("browseTable"));
  browseTable->setAccessibleName(tr("Shared files"));
  browseTable->setHorizontalHeaderLabels({tr("File"), tr("Size"), tr("State")});
  browseTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  browseTable->horizontalHeader()->setStretchLastSection(true);
  browseTable->verticalHeader()->hide();
  browseTable->setSelectionBehavior(QAbstractItemView::SelectRows);
  browseTable->setSelectionMode(QAbstractItemView::SingleSelection);
  browseTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Lets Tab move on to the next control instead of stepping from cell to cell.
  browseTable->setTabKeyNavigation(false);
  browseTable->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  browseTable->setMinimumHeight(140);
  browseTable->setMaximumHeight(260);
  const QFontMetrics metrics(browseTable->font());
  // Measures sample texts in the table's own font and adds 28 pixels, so the columns fit typical
  // content, in the current language, before a list has arrived.
  auto widest = [&](const QStringList& samples) {
    int w = 0;
    for (const QString& s : samples) w = std::max(w, metrics.horizontalAdvance(s));
    return w + 28;
  };
  browseTable->setColumnWidth(0, widest({tr("File"), QStringLiteral("ics213_resource_request.txt")}));
  browseTable->setColumnWidth(1, widest({tr("Size"), sharedFilesSizeText(1048474)}));
  browseTable->setColumnWidth(
      2, widest({tr("State"), tr("Downloaded %1").arg(QStringLiteral("23:59")),
                 tr("Requested %1").arg(QStringLiteral("23:59"))}));
  form->addRow(browseTable);
  auto* bottom = new QHBoxLayout;
  browseDownloadButton = new QPushButton(tr("Download"), this);
  browseDownloadButton->setObjectName(QStringLiteral("browseDownloadButton"));
  browseDownloadButton->setEnabled(false);
  auto* note = plainLabel(tr("Downloads ask by number, so if their folder changes you may be asked to browse again."),
                          this);
  note->setObjectName(QStringLiteral("cardNote"));
  note->setWordWrap(true);
  bottom->addWidget(browseDownloadButton);
  bottom->addWidget(note, 1);
  form->addRow(bottom);
  column->addWidget(browseSection);

  connect(browseButton, &QPushButton::clicked, this, [this] { browseStation(); });
  connect(browseRefreshButton, &QPushButton::clicked, this, [this] { requestListing(true); });
  // This does not run for changes made inside renderListing, which blocks the table's signals and
  // sets the button itself.
  connect(browseTable, &QTableWidget::itemSelectionChanged, this,
          [this] { browseDownloadButton->setEnabled(!browseTable->selectedItems().isEmpty()); });
  connect(browseTable, &QTableWidget::cellDoubleClicked, this, [this] { downloadSelected(); });
  connect(browseDownloadButton, &QPushButton::clicked, this, [this] { downloadSelected(); });
  // Runs on each change of the text, typed letters included, and shows whatever is held for the
  // name so far. It sends nothing over the radio; that takes Browse or Refresh.
  connect(browseStationBox, &QComboBox::currentTextChanged, this, [this](const QString& text) {
    browsedStation = stationKey(text);
    renderListing();
  });
  // Comes last because it needs the status label, table and button made above. With no station
  // chosen it shows the "No listing yet" text.
  renderListing();
}

// Shows a held list without using the radio and asks the station when there is none. A held list
// is shown whatever its age; its time stands in the status line, and Refresh fetches a new one.
void AxTransfersPage::browseStation() {
  const QString key = stationKey(browseStationBox->currentText());
  if (key.isEmpty()) {
    browseStatus->setText(tr("Choose a station first."));
    return;
  }
  browsedStation = key;
  if (cachedListings.count(key) != 0) {
    renderListing();
    browseStatus->setText(browseStatus->text() + QStringLiteral(" · ") +
                          tr("showing the list already held — nothing was asked of %1; press Refresh to ask again")
                              .arg(visibleName(key.toUpper())));
    return;
  }
  requestListing(false);
}

// Asks over the radio even when a list is already held. That list stays on show until showListing
// replaces it, so a failed request costs the operator nothing.
void AxTransfersPage::requestListing(bool) {
  const QString key = stationKey(browseStationBox->currentText());
  if (key.isEmpty()) {
    browseStatus->setText(tr("Choose a station first."));
    return;
  }
  const QString warning = engine->axTransmitAddressWarning(key);
  if (!warning.isEmpty()) {
    plainWarning(this, tr("AX1200 address cannot be sent"), warning);
    return;
  }
  browsedStation = key;
  // A note from an earlier attempt would otherwise stand next to the words about this one.
  listingNotes.erase(key);
  QString error;
  const bool asked = engine->requestLibraryListing(key, {}, &error);
  renderListing();
  // Appended after renderListing because that sets the whole line. For the same reason these words
  // last until it next runs.
  browseStatus->setText(browseStatus->text() + QStringLiteral(" — ") +
                        (asked ? tr("Waiting for %1's shared-file list.").arg(visibleName(key.toUpper()))
                               : (error.isEmpty() ? tr("The request could not be sent.") : error)));
}

// Takes in a list that has arrived, stores it with the time of receipt and brings its station on
// show, even if another was being looked at. Text that is too long or cannot be decoded changes
// the status line alone: a list already held for that station stays.
void AxTransfersPage::showListing(const QString& station, const QString& listingText) {
  const QString key = stationKey(station);
  if (key.isEmpty()) return;
  // A list is at most 512 KiB on the air; anything longer is not a list.
  const QByteArray bytes = listingText.toUtf8();
  // Stays unset both when the text is over the limit and when decoding fails, so the two cases
  // share one message. The limit is checked first and counts UTF-8 bytes, not characters.
  std::optional<std::vector<transport::FileLibraryListedEntry>> decoded;
  if (bytes.size() <= 524288) decoded = transport::decode_library_listing(std::string_view(bytes.data(), bytes.size()));
  if (!decoded) {
    browseStatus->setText(tr("%1 sent a listing this build could not read.").arg(visibleName(key.toUpper())));
    return;
  }
  // A newer list replaces the one held and gets a fresh time, so it does not raise the count. With
  // 32 lists held, one from a new station makes 33 and the loop below drops the one received
  // longest ago.
  cachedListings[key] = CachedListing{std::move(*decoded), clock()};
  // Lists of at most 32 stations are kept: the oldest goes first.
  while (cachedListings.size() > static_cast<std::size_t>(kCachedListingLimit)) {
    auto oldest = cachedListings.begin();
    for (auto it = cachedListings.begin(); it != cachedListings.end(); ++it) {
      if (it->second.receivedAt < oldest->second.receivedAt) oldest = it;
    }
    cachedListings.erase(oldest);
  }
  listingNotes.erase(key);
  // Compared in key form, so a box that already names this station in another case is left as
  // typed. Signals are blocked because the handler for text changes would render a second time.
  if (stationKey(browseStationBox->currentText()) != key) {
    const bool blocked = browseStationBox->blockSignals(true);
    browseStationBox->setCurrentText(key.toUpper());
    browseStationBox->blockSignals(blocked);
  }
  browsedStation = key;
  renderListing();
}

// Entry point for other parts of the program: moves the card to a station, scrolls to it and
// browses. This can send a request if no list is held. An empty name and "allcall" are ignored, so
// neither disturbs what is on show.
void AxTransfersPage::browseFor(const QString& station) {
  const QString key = stationKey(station);
  if (key.isEmpty() || key == QLatin1String("allcall")) return;
  const bool blocked = browseStationBox->blockSignals(true);
  browseStationBox->setCurrentText(key.toUpper());
  browseStationBox->blockSignals(blocked);
  browsedStation = key;
  filesScroll->ensureWidgetVisible(browseSection, 50, 50);
  browseStationBox->setFocus(Qt::OtherFocusReason);
  browseStation();
}

void AxTransfersPage::downloadSelected() {
  const QString warning = engine->axTransmitAddressWarning(browsedStation);
  if (!warning.isEmpty()) {
    plainWarning(this, tr("AX1200 address cannot be sent"), warning);
    return;
  }
  const auto listing = cachedListings.find(browsedStation);
  const QList<QTableWidgetItem*> selected = browseTable->selectedItems();
  if (listing == cachedListings.end() || selected.isEmpty()) return;
  // Rows are drawn in the order of the entries, so the row number is also the index into the list.
  // The range check covers a table and a list that do not match at that moment.
  const int row = selected.front()->row();
  if (row < 0 || static_cast<std::size_t>(row) >= listing->second.entries.size()) return;
  // Entry and station are copied, so the steps below do not depend on the stored list or
  // browsedStation staying as they are. The engine gets the listed name as decoded, while the
  // texts on screen use the visibleName form.
  const transport::FileLibraryListedEntry entry = listing->second.entries[static_cast<std::size_t>(row)];
  const QString name = visibleName(listedName(entry));
  QString error;
  const QString station = browsedStation;
  if (engine->requestLibraryFetch(station, entry.index, entry.fingerprint, &error, listedName(entry))) {
    // Recorded before the status text is set, since this call redraws and would overwrite it.
    noteDownloadRequested(station, entry.index, entry.fingerprint, name, clock());
    browseStatus->setText(
        tr("Asked %1 for %2 — it arrives in the transfers above.").arg(visibleName(station.toUpper()), name));
  } else {
    browseStatus->setText(error.isEmpty() ? tr("The download could not be requested.") : error);
  }
}

void AxTransfersPage::noteDownloadRequested(const QString& station, quint16 entry, quint32 fingerprint,
                                            const QString& fileName, const QDateTime& at) {
  // Starts from a blank record, so asking again for the same entry drops the old outcome, the
  // answered mark and the used-up retry. Without a valid time the request is dated by the page's
  // clock.
  DownloadRequest request;
  request.fileName = fileName;
  request.requestedAt = at.isValid() ? at.toLocalTime() : clock();
  downloadRequests[downloadKey(stationKey(station), entry, fingerprint)] = request;
  renderListing();
}

// Sorts an answer into one of three cases: the list is out of date, a known download was answered,
// or something else worth a note. A fetch answer for a request not on record falls through to the
// last case, where status 0 and 1 leave the notes alone.
void AxTransfersPage::handleLibraryAnswer(const QString& station, bool isFetch, int status, bool invalidatesListing,
                                          int waveform, quint16 entry, quint32 fingerprint) {
  const QString key = stationKey(station);
  const auto setNote = [&] { listingNotes[key] = libraryStatusLabel(static_cast<Tdn2ActionStatus>(status)); };
  const QString dkey = downloadKey(key, entry, fingerprint);
  // Entry numbers of an outdated list can no longer be relied on, so the whole list goes together
  // with the request. The note then takes its place in the status line and says why the table is
  // empty.
  if (invalidatesListing && isFetch) {
    if (entry != 0) downloadRequests.erase(dkey);
    cachedListings.erase(key);
    setNote();
  } else if (isFetch && entry != 0 && downloadRequests.count(dkey) != 0) {
    DownloadRequest& request = downloadRequests[dkey];
    request.answered = true;
    // One retry is allowed per request, and not for waveform 0. The first status 10 sets
    // busyRetried and starts retryingSince; a second one finds busyRetried set, so retry is false,
    // the time is cleared and the row gets its final wording.
    const bool retry = status == 10 && waveform != 0 && !request.busyRetried;
    if (retry) {
      request.busyRetried = true;
      request.retryingSince = clock();
    } else {
      request.retryingSince = QDateTime();
    }
    request.outcome = sharedFolderRowOutcome(static_cast<Tdn2ActionStatus>(status), retry);
    // These two statuses are shown for the station as well as in the row.
    if (status == 3 || status == 4) setNote();
  } else if (status > 1) {
    setNote();
  }
  renderListing();
}

// Turns a row that still promises a retry into the final wording for status 10. Without a running
// retry it does nothing, so an outcome set in the meantime is not overwritten.
void AxTransfersPage::handleLibraryRetryAbandoned(const QString& station, quint16 entry, quint32 fingerprint) {
  const auto it = downloadRequests.find(downloadKey(stationKey(station), entry, fingerprint));
  if (it == downloadRequests.end() || !it->second.retryingSince.isValid()) return;
  it->second.retryingSince = QDateTime();
  it->second.outcome = sharedFolderRowOutcome(static_cast<Tdn2ActionStatus>(10), false);
  renderListing();
}

// Starts the waiting time anew. A request made at 10:00 and released at 10:05 would otherwise be
// past the 179 seconds at once and be drawn as unanswered. An unanswered label already given is
// taken back, while other outcomes stay.
void AxTransfersPage::handleLibraryFetchReleased(const QString& station, quint16 entry, quint32 fingerprint) {
  const auto it = downloadRequests.find(downloadKey(stationKey(station), entry, fingerprint));
  if (it == downloadRequests.end()) return;
  it->second.requestedAt = clock();
  if (it->second.outcome == libraryUnansweredFetchLabel()) it->second.outcome.clear();
  renderListing();
}

void AxTransfersPage::handleLibraryUndelivered(const QString& station, bool failedInTransfer) {
  listingNotes[stationKey(station)] = libraryUndeliveredListingLabel(failedInTransfer);
  renderListing();
}

// Draws the status line and table for browsedStation from the stored lists, notes and requests. It
// also moves requests on as time passes, ending stale retries and marking unanswered ones, so a
// row's outcome may change with no message from the station. An early return must restore the
// table's signals, as the one for a missing list does.
void AxTransfersPage::renderListing() {
  if (!browseTable) return;
  const bool blocked = browseTable->blockSignals(true);
  // The selection is remembered by row key and not by number, so it follows its entry if a new
  // list puts it in another row.
  QString selectedKey;
  if (const QList<QTableWidgetItem*> sel = browseTable->selectedItems(); !sel.isEmpty()) {
    if (const QTableWidgetItem* first = browseTable->item(sel.front()->row(), 0)) {
      selectedKey = first->data(kRowKeyRole).toString();
    }
  }
  QStringList parts;
  if (!browsedStation.isEmpty()) {
    const QString badge = sharedFilesBadgeText(engine->sharedFilesEvidence(browsedStation));
    if (!badge.isEmpty()) parts.push_back(badge);
  }
  const auto listing = cachedListings.find(browsedStation);
  const auto note = listingNotes.find(browsedStation);
  if (listing == cachedListings.end()) {
    browseTable->setRowCount(0);
    // Forgetting what was drawn makes the next list count as new and be drawn in full.
    drawnListing_.clear();
    drawnKeys_.clear();
    parts.push_back(note != listingNotes.end()
                        ? note->second
                        : tr("No listing yet. Browsing asks the station for its file list over the radio."));
    browseStatus->setText(parts.join(QStringLiteral(" · ")));
    browseDownloadButton->setEnabled(false);
    browseTable->blockSignals(blocked);
    return;
  }
  const CachedListing& list = listing->second;
  const QDateTime now = clock();
  parts.push_back(tr("Last listing %1 · %2")
                      .arg(sharedFilesCountText(static_cast<int>(list.entries.size())),
                           list.receivedAt.toString(QStringLiteral("hh:mm"))));
  if (note != listingNotes.end()) parts.push_back(note->second);
  // The first heard entry that matches by call or display name decides, and a station not among
  // them gets no remark. Hours are cut to whole numbers: 5 h 59 min counts as 5 and stays silent,
  // 6 h gives the remark.
  for (const HeardStation& h : engine->heardStations()) {
    if (QString::fromStdString(h.call).toLower() != browsedStation &&
        QString::fromStdString(h.display).toLower() != browsedStation) {
      continue;
    }
    const qint64 heardMs = std::chrono::duration_cast<std::chrono::milliseconds>(h.last_heard.time_since_epoch()).count();
    const qint64 hours = (now.toMSecsSinceEpoch() - heardMs) / 3'600'000;
    if (hours >= 6) {
      parts.push_back(tr("list may be old — %1 has not been heard for %2 h")
                          .arg(visibleName(browsedStation.toUpper()))
                          .arg(hours));
    }
    break;
  }
  browseStatus->setText(parts.join(QStringLiteral(" · ")));

  // The rows of a list already drawn stay: only the entries with a request
  // are redrawn (the refresh cycle calls here on every snapshot).
  const std::size_t count = list.entries.size();
  // The time of receipt is part of the mark, so a newer list from the same station is redrawn in
  // full even if it has as many entries. The count checks also catch a table whose rows no longer
  // fit the list.
  const QString drawn = browsedStation + QLatin1Char('|') + list.receivedAt.toString(Qt::ISODateWithMs);
  const bool full = drawnListing_ != drawn || browseTable->rowCount() != static_cast<int>(count) ||
                    drawnKeys_.size() != static_cast<qsizetype>(count);
  if (full) {
    // Row keys: a repeated line of one list stays a row of its own.
    drawnKeys_.clear();
    drawnKeys_.reserve(static_cast<qsizetype>(count));
    drawnDownloadKeys_.assign(count, QString());
    QHash<QString, int> repeats;
    for (std::size_t i = 0; i < count; ++i) {
      const auto& e = list.entries[i];
      drawnDownloadKeys_[i] = downloadKey(browsedStation, e.index, e.fingerprint);
      // Two identical lines give keys ending in "|0" and "|1", so each keeps its own row and
      // selection. They share one download key, though, and therefore one request.
      drawnKeys_.push_back(drawnDownloadKeys_[i] + QLatin1Char('|') + QString::number(repeats[drawnDownloadKeys_[i]]++));
    }
    // Another station's list shares no row with the one on show.
    if (!drawnListing_.startsWith(browsedStation + QLatin1Char('|'))) browseTable->setRowCount(0);
    reconcileRows(browseTable, drawnKeys_);
    // Set after the station check above, which needs the old value to tell a newer list of the
    // same station from a change of station.
    drawnListing_ = drawn;
  }
  const QList<QString>& keys = drawnKeys_;
  const std::vector<QString>& dkeys = drawnDownloadKeys_;

  // The map is sorted, so the first key not below "q9abc-7|" belongs to this station if it has a
  // request at all. The closing bar keeps the requests of q9abc-70 from passing for those of
  // q9abc-7.
  const auto firstRequest = downloadRequests.lower_bound(browsedStation + QLatin1Char('|'));
  const bool requests = firstRequest != downloadRequests.end() &&
                        firstRequest->first.startsWith(browsedStation + QLatin1Char('|'));
  // With nothing new to draw, the loops below make no pass over the entries. Selection, column
  // width and the button are still brought up to date.
  const std::size_t visit = full || requests ? count : 0;
  const std::vector<AxTransferItem>& transfers = transferRows();
  struct Pending {
    std::size_t position;
    QString base;
    QString visibleBase;
    QDateTime requestedAt;
  };
  std::vector<Pending> pending;
  for (std::size_t i = 0; i < visit; ++i) {
    const auto request = downloadRequests.find(dkeys[i]);
    if (request == downloadRequests.end()) continue;
    const QString name = listedName(list.entries[i]);
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    pending.push_back({i, baseName(name), visibleName(name.mid(cut + 1)), request->second.requestedAt});
  }
  // Several requested entries of one base name: which arrival is which may
  // not be known.
  std::map<std::size_t, QString> groupText;
  std::map<QString, std::vector<std::size_t>> groups;
  for (std::size_t p = 0; p < pending.size(); ++p) groups[pending[p].base].push_back(p);
  for (const auto& [base, members] : groups) {
    // A lone request needs no sorting out, and an empty base name matches no arrival.
    if (members.size() < 2 || base.isEmpty()) continue;
    std::set<std::size_t> resolved;
    int ambiguous = 0;
    QDateTime latest;
    for (const AxTransferItem& t : transfers) {
      if (!arrivalMatches(t, browsedStation, base)) continue;
      const QDateTime arrival = arrivalOf(t);
      std::vector<std::size_t> candidates;
      for (std::size_t p : members) {
        // A request can be answered by an arrival stamped after it, or up to two seconds before
        // it. Of two requests for report.txt made at 10:00 and 10:10, a file from 10:05 fits just
        // the first and settles it, while one from 10:15 fits both.
        if (pending[p].requestedAt.addSecs(-2) <= arrival) candidates.push_back(p);
      }
      if (candidates.size() == 1) {
        resolved.insert(candidates.front());
      } else if (candidates.size() >= 2 && !t.active && t.state == 8) {
        ++ambiguous;
        if (!latest.isValid() || arrival > latest) latest = arrival;
      }
    }
    // Continuing that example with both arrivals: one request is settled, one is open and one
    // arrival is ambiguous, so the open one reads as downloaded at 10:15. Had just the 10:15 file
    // arrived, two would be open for one arrival, and both rows would say that the entry is not
    // known.
    const int unresolved = static_cast<int>(members.size() - resolved.size());
    if (unresolved == 0 || ambiguous == 0) continue;
    for (std::size_t p : members) {
      if (resolved.count(p) != 0) continue;
      groupText[pending[p].position] =
          ambiguous < unresolved ? tr("%1 arrived %2 (which entry is not known)")
                                       .arg(pending[p].visibleBase, latest.toLocalTime().toString(QStringLiteral("hh:mm")))
                                 : tr("Downloaded %1").arg(latest.toLocalTime().toString(QStringLiteral("hh:mm")));
    }
  }

  for (std::size_t i = 0; i < visit; ++i) {
    const auto found = downloadRequests.find(dkeys[i]);
    // When the list itself has not changed, rows without a request keep their cells as they are.
    if (!full && found == downloadRequests.end()) continue;
    const auto& e = list.entries[i];
    const int row = static_cast<int>(i);
    QTableWidgetItem* first = textCell(browseTable, row, 0, visibleName(listedName(e)));
    first->setData(Qt::UserRole, row);
    first->setData(kRowKeyRole, keys[row]);
    QTableWidgetItem* size = textCell(browseTable, row, 1, sharedFilesSizeText(e.size));
    size->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QString state;
    if (found != downloadRequests.end()) {
      DownloadRequest& request = found->second;
      // A retry that has brought no answer for 60 seconds is given up here, with the same wording
      // as handleLibraryRetryAbandoned. The change is stored in the request, so it holds for later
      // passes.
      if (request.retryingSince.isValid() && request.retryingSince.secsTo(now) > 59) {
        request.retryingSince = QDateTime();
        request.outcome = sharedFolderRowOutcome(static_cast<Tdn2ActionStatus>(10), false);
      }
      const std::optional<QString> waiting = engine->libraryFetchWaitingFor(browsedStation, e.index, e.fingerprint);
      const auto group = groupText.find(i);
      // A group text means that a file of this name has come in, so "unanswered" would be wrong
      // and is taken back. Otherwise the label is set after more than 179 seconds, provided the
      // engine is not waiting on the request and no answer or outcome has been recorded.
      if (group != groupText.end()) {
        if (request.outcome == libraryUnansweredFetchLabel()) request.outcome.clear();
      } else if (!waiting && request.outcome.isEmpty() && !request.answered && request.requestedAt.secsTo(now) > 179) {
        request.outcome = libraryUnansweredFetchLabel();
      }
      // Worked out after the changes above, so a label just set or cleared counts. The group text
      // may replace the plain "Requested" wording but not a wait or an outcome.
      const bool plain = !waiting && request.outcome.isEmpty();
      state = waiting                      ? tr("Waiting for %1's answer…").arg(*waiting)
              : !request.outcome.isEmpty() ? request.outcome
                                           : tr("Requested %1").arg(request.requestedAt.toString(QStringLiteral("hh:mm")));
      const QString name = listedName(e);
      const QString base = baseName(name);
      const AxTransferItem* arrived = nullptr;
      for (const AxTransferItem& t : transfers) {
        if (!arrivalMatches(t, browsedStation, base)) continue;
        const QDateTime arrival = arrivalOf(t);
        if (arrival < request.requestedAt.addSecs(-2)) continue;
        int before = 0;
        for (const Pending& p : pending) {
          if (p.base == base && p.requestedAt.addSecs(-2) <= arrival) ++before;
        }
        // An arrival that two or more pending requests could claim is not pinned on this row; the
        // group text speaks for it instead. In the 10:00 and 10:10 example the 10:15 file is
        // skipped here for both rows, and the 10:05 file is taken for the first.
        if (before > 1) continue;
        arrived = &t;
        break;
      }
      // A matched transfer outranks the outcome and the waiting text, as it shows what really
      // happened to the file. In a state not named here the earlier text stays.
      if (arrived) {
        if (arrived->active) {
          state = tr("Downloading…");
        } else if (arrived->state == 8) {
          state = tr("Downloaded %1").arg(arrivalOf(*arrived).toLocalTime().toString(QStringLiteral("hh:mm")));
        } else if (arrived->state == 5 || arrived->state == 6) {
          state = tr("Failed");
        }
      } else if (plain && group != groupText.end()) {
        state = group->second;
      }
    }
    // Written for rows without a request too, so a full pass clears state text left over from an
    // earlier list.
    textCell(browseTable, row, 2, state);
  }
  // The earlier selection is put back by key, or cleared if its entry is gone. A selected row has
  // three items, one per column; when those are already in the right row, the selection is not
  // touched.
  const int selectAt = selectedKey.isEmpty() ? -1 : static_cast<int>(keys.indexOf(selectedKey));
  if (selectAt < 0) {
    browseTable->clearSelection();
  } else if (browseTable->selectedItems().size() != 3 || browseTable->selectedItems().front()->row() != selectAt) {
    browseTable->selectRow(selectAt);
  }
  const QString sized = browsedStation + QLatin1Char('|') + list.receivedAt.toString(Qt::ISODateWithMs);
  // The first column is fitted once per received list. Doing it on each pass would undo a width
  // the operator has dragged.
  if (sized != listingSizedFor) {
    listingSizedFor = sized;
    browseTable->resizeColumnToContents(0);
    const QFontMetrics metrics(browseTable->font());
    const int least = std::max(metrics.horizontalAdvance(tr("File")),
                               metrics.horizontalAdvance(QStringLiteral("ics213_resource_request.txt"))) +
                      28;
    if (browseTable->columnWidth(0) < least) browseTable->setColumnWidth(0, least);
  }
  // Set by hand because the table's signals are still blocked and the selection handler has not
  // run.
  browseDownloadButton->setEnabled(!browseTable->selectedItems().isEmpty());
  browseTable->blockSignals(blocked);
}

}  // namespace tandrel::desktop
