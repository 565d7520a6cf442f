/*
 * Builds the network page from a top bar, a graph beside the heard table and a folding relay
 * table, and keeps them in step with the engine. noteSnapshot refreshes a visible page at once; on
 * a hidden one it sets a pending flag that showEvent settles. refresh renews the stations and
 * relay rows, folds messages into the map and hands the map to the graph when something it depends
 * on changed. The selected station lives in `highlight`, which graph and table both write, with
 * signals blocked where one would echo the other. resetMap and reloadForProfile clear this state
 * in a set order.
 */
#include "desktop/pages/map/map_page.h"

#include <QDateTime>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

#include "desktop/engine/views/map_view.h"
#include "desktop/engine/services/station_service.h"
#include "desktop/pages/map/map_heard_table.h"
#include "desktop/pages/map/network_graph_widget.h"
#include "desktop/pages/map/relay_activity.h"
#include "desktop/profile/age_phrase.h"
#include "desktop/widgets/fitted_columns.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {

namespace {

// One hook for the whole process, made on first use, so a hook that is set applies to every
// MapPage until it is replaced.
MapPage::MenuHook& menuHook() {
  static MapPage::MenuHook hook;
  return hook;
}

}  // namespace

void MapPage::setMenuHookForTest(MenuHook hook) { menuHook() = std::move(hook); }

// The build steps run in this order because buildMiddle lays out the graph that buildTopBar
// creates. The connections follow them since they need the finished widgets and the table's
// selection model.
MapPage::MapPage(MapView* engine_, QWidget* parent)
    : QWidget(parent), engine(engine_), relayLedger_(std::make_unique<RelayLedger>()) {
  setObjectName(QStringLiteral("networkPage"));
  auto* root = new QVBoxLayout(this);
  buildTopBar(root);
  buildMiddle(root);
  buildRelayArea(root);
  statusLabel = plainLabel(firstVisitText(), this);
  statusLabel->setWordWrap(true);
  statusLabel->setObjectName(QStringLiteral("hintLabel"));
  root->addWidget(statusLabel, 0);

  connect(mapButton, &QPushButton::clicked, this, [this] {
    // The button is checkable, so Qt has already flipped its checked state when this runs. Whether
    // a crawl is running is therefore read from `mapper`, not from the button.
    if (!mapper) {
      startCrawl();
    } else {
      stopCrawl(tr("stopped by you"));
    }
  });
  connect(resetButton, &QPushButton::clicked, this, &MapPage::resetMap);
  connect(graph, &NetworkGraphWidget::stationClicked, this, [this](const QString& s) { selectStation(s); });
  // A click on empty ground selects the empty name, which clears the highlight in the graph and
  // the row in the table.
  connect(graph, &NetworkGraphWidget::backgroundClicked, this, [this] { selectStation(QString()); });
  connect(graph, &NetworkGraphWidget::stationDoubleClicked, this, &MapPage::openChatRequested);
  // Carries a choice made in the table to the graph. It sets `highlight` directly, since
  // selectStation would write the selection back into the table it came from.
  connect(heardTable->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    highlight = selectedStation();
    graph->setHighlight(highlight);
  });
  connect(heardTable, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
    // The click may be in any column, but the call sits under UserRole in column 0.
    const QModelIndex first = heardModel->index(index.row(), 0);
    if (first.isValid()) Q_EMIT openChatRequested(first.data(Qt::UserRole).toString());
  });
  heardTable->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(heardTable, &QWidget::customContextMenuRequested, this, &MapPage::openHeardMenu);
  connect(heardFilterGroup, &QButtonGroup::idClicked, this, [this](int id) { setShowAllHeard(id == 1); });
  connect(heardHintLabel, &QLabel::linkActivated, this, [this] { setShowAllHeard(true); });

  // News the heard rows' marks read that neither the history nor the heard
  // list carries: the next refresh reads the marks again.
  const auto noteStationNews = [this] { ++stationNews; };
  HubSignals& hub = engine->hubSignals();
  // The signals just raise a counter, so a burst of them costs no redraw of its own.
  connect(&hub, &HubSignals::capabilityRecordChanged, this, noteStationNews);
  connect(&hub, &HubSignals::libraryListingReceived, this, noteStationNews);
  connect(&hub, &HubSignals::libraryAnswered, this, noteStationNews);

  loadHeardFilter();
  heardAgeTimer = new QTimer(this);
  heardAgeTimer->setObjectName(QStringLiteral("heardAgeTimer"));
  // Ages are worded against the time of the last table update, so "1 min ago" would stay on a
  // quiet page. Every 30 seconds the step renews them.
  heardAgeTimer->setInterval(30000);
  connect(heardAgeTimer, &QTimer::timeout, this, &MapPage::heardAgeStep);
  heardAgeTimer->start();
  // Sets the pace at one step a second, but does not start the timer: no crawl is running yet.
  crawlTimer.setInterval(1000);
  connect(&crawlTimer, &QTimer::timeout, this, &MapPage::stepCrawl);
}

// Defined here, where RelayLedger is a complete type, which a unique_ptr needs to destroy what it
// holds.
MapPage::~MapPage() = default;

void MapPage::buildTopBar(QVBoxLayout* root) {
  auto* bar = new QHBoxLayout;
  auto* left = new QHBoxLayout;
  mapButton = new QPushButton(tr("Map network"), this);
  mapButton->setObjectName(QStringLiteral("mapNetworkButton"));
  mapButton->setCheckable(true);
  mapButton->setToolTip(tr("Ask the stations you hear who THEY hear ('$' queries, relayed beyond your horizon) and "
                           "draw the who-hears-whom graph. Click again to stop."));
  resetButton = new QPushButton(tr("Reset"), this);
  resetButton->setObjectName(QStringLiteral("mapResetButton"));
  resetButton->setToolTip(tr("Erase the map back to a blank state and clear Relay Activity. The picture rebuilds "
                             "from the next crawl and from overheard traffic. The heard list is not affected, and "
                             "nothing is deleted: relayed traffic stays in history."));
  resetButton->setAccessibleName(tr("Reset the network map"));
  left->addWidget(mapButton);
  left->addWidget(resetButton);
  left->addStretch();
  auto* centre = new QHBoxLayout;
  recentButton = new QPushButton(tr("Recent"), this);
  recentButton->setObjectName(QStringLiteral("heardFilterRecentButton"));
  recentButton->setCheckable(true);
  recentButton->setToolTip(tr("Only stations heard within the \"Consider stations recent for\" window (Settings › "
                              "Presence), in the list and on the map."));
  allHeardButton = new QPushButton(tr("All heard"), this);
  allHeardButton->setObjectName(QStringLiteral("heardFilterAllButton"));
  allHeardButton->setCheckable(true);
  allHeardButton->setToolTip(tr("Every station still remembered, including those heard earlier, in the list and on "
                                "the map. Those read Inactive and are dimmed."));
  heardFilterGroup = new QButtonGroup(this);
  // Exclusive, so checking one filter unchecks the other. The ids 0 and 1 are read by the
  // constructor's idClicked handler, where 1 means all heard; change them together.
  heardFilterGroup->setExclusive(true);
  heardFilterGroup->addButton(recentButton, 0);
  heardFilterGroup->addButton(allHeardButton, 1);
  centre->addWidget(recentButton);
  centre->addWidget(allHeardButton);
  auto* right = new QHBoxLayout;
  right->addStretch();
  // Each call appends its button to the right-hand layout, so the order of the calls is the order
  // on screen.
  const auto tool = [this, right](const QString& text, const char* name) {
    auto* b = new QToolButton(this);
    b->setText(text);
    b->setObjectName(QLatin1String(name));
    right->addWidget(b);
    return b;
  };
  QToolButton* plus = tool(QStringLiteral("+"), "mapZoomInButton");
  QToolButton* minus = tool(QStringLiteral("\u2212"), "mapZoomOutButton");
  QToolButton* fit = tool(tr("fit"), "mapFitButton");
  // Equal stretch on both sides keeps the filter buttons in the middle while there is room,
  // although the sides hold different buttons.
  bar->addLayout(left, 1);
  bar->addLayout(centre, 0);
  bar->addLayout(right, 1);
  root->addLayout(bar, 0);
  // Made here because the zoom buttons connect to it. It has no place in a layout until
  // buildMiddle adds it.
  graph = new NetworkGraphWidget(this);
  graph->setObjectName(QStringLiteral("networkGraph"));
  connect(plus, &QToolButton::clicked, graph, &NetworkGraphWidget::zoomIn);
  connect(minus, &QToolButton::clicked, graph, &NetworkGraphWidget::zoomOut);
  connect(fit, &QToolButton::clicked, graph, &NetworkGraphWidget::resetView);
}

void MapPage::buildMiddle(QVBoxLayout* root) {
  auto* middle = new QHBoxLayout;
  auto* graphSide = new QVBoxLayout;
  graphSide->addWidget(graph, 1);
  auto* legend = new QLabel(this);
  legend->setObjectName(QStringLiteral("mapLegend"));
  legend->setTextFormat(Qt::RichText);
  legend->setWordWrap(true);
  // Each entry holds together with non-breaking spaces, so a narrow legend
  // wraps between entries and never leaves half of one on the next line.
  // The station dot is the graph's light name on its dark circle: the chip
  // keeps it visible on a light page as on a dark one.
  legend->setText(
      tr("<span style='color:#4da3ff'>◉</span>&nbsp;you &nbsp;&nbsp; <span "
         "style='color:#e8edf2;background-color:#2a3440'>●</span>&nbsp;station "
         "&nbsp;&nbsp; <span style='color:#4da3ff'>⟶</span>&nbsp;heard&nbsp;first-hand &nbsp;&nbsp; <span "
         "style='color:#3fb96f'>⌒</span>&nbsp;reported&nbsp;by&nbsp;another&nbsp;station &nbsp;&nbsp; <span "
         "style='color:#4da3ff'>%1</span>&nbsp;signal &nbsp;&nbsp; <span style='color:#8a97a5'>◌</span>&nbsp;hops "
         "&nbsp;&nbsp; <span style='color:#3fb96f'>○</span>&nbsp;reported,&nbsp;not&nbsp;heard&nbsp;here &nbsp;&nbsp; "
         "<span style='color:#787878'>●</span>&nbsp;history,&nbsp;not&nbsp;recent &nbsp;&nbsp; <span "
         "style='color:#8a97a5'>(hover&nbsp;for&nbsp;the&nbsp;full&nbsp;key)</span>")
          .arg(QString(mapSignalLabel(12.0, false)).replace(u' ', QStringLiteral("&nbsp;"))));
  legend->setToolTip(tr(
      "<b>Arrows point at the station doing the HEARING</b> — A ⟶ B means B hears A.<br><b>Blue, straight:</b> heard "
      "by your own receiver.<br><b>Blue, pointing away from you:</b> that station hears YOU. With a number, in its "
      "own words — from a signal report you asked for, or from its heard list. With \"--\" and no number, its own "
      "traffic proves it decoded you — it acknowledged your message, replied to your file transfer, answered your "
      "request or relayed your message on — and hovering the leg says which.<br><b>Green, curved:</b> reported by "
      "another station's heard list, not heard here.<br><b>Numbers:</b> signal in dB above the noise floor on that "
      "path; hover one on the graph to see when the reading was taken.<br><b>Grey:</b> no evidence within the "
      "\"Consider stations recent for\" window (Settings › Presence). Grey stations and links stay on the map as "
      "history, and each link greys by the age of its own reading. With Never, nothing greys.<br><b>Dashed green "
      "ring:</b> a station kept coloured only by another station's recent report — not heard by your receiver "
      "within that window. Hover a station to see when it was heard here and when it was last "
      "reported.<br><b>Rings:</b> hops away from you.<br>Two arrows between one pair means the path works both "
      "ways; they bow to opposite sides so each signal number stays readable.<br><b>Mode badges:</b> last waveform "
      "heard by your receiver; hover for the received profile and time. Unknown means no local mode was "
      "recorded.<br>Click a station to select it, double-click to open its chat."));
  graphSide->addWidget(legend);
  auto* pane = new QVBoxLayout;
  auto* header = new QHBoxLayout;
  auto* paneHeader = new QLabel(tr("STATIONS HEARD"), this);
  paneHeader->setObjectName(QStringLiteral("paneHeader"));
  header->addWidget(paneHeader);
  header->addStretch();
  pane->addLayout(header);
  heardModel = new HeardStationsModel(this);
  heardTable = new QTableView(this);
  heardTable->setObjectName(QStringLiteral("nearbyTable"));
  heardTable->setAccessibleName(tr("Stations heard"));
  heardTable->setTabKeyNavigation(false);
  // The selection model comes with setModel, and the constructor connects to it later. Setting
  // another model afterwards would bring a new selection model and leave that connection behind.
  heardTable->setModel(heardModel);
  // Each column gets the room its texts take (measured in the table's
  // font), the last one what is left; short of room the station names give
  // way first. Equal shares cut "1 min ago" in a table at its least width.
  QHeaderView* heardHeader = heardTable->horizontalHeader();
  // This form sets every section, so it must come before the setting for the waveform column,
  // which it would otherwise overwrite.
  heardHeader->setSectionResizeMode(QHeaderView::Interactive);
  heardHeader->setSectionResizeMode(HeardStationsModel::LastRx, QHeaderView::ResizeToContents);
  heardHeader->setStretchLastSection(true);
  {
    const QFontMetrics metrics(heardTable->font());
    // Gives the widest sample plus 18 pixels: samples of 40 and 62 pixels give 80. The header's
    // own text is among the samples, so a short value cannot cut the title.
    const auto room = [&metrics](std::initializer_list<QString> samples) {
      int widest = 0;
      for (const QString& sample : samples) widest = std::max(widest, metrics.horizontalAdvance(sample));
      return widest + 18;
    };
    const int station = room({tr("Station"), QStringLiteral("Q9ABC-10")});
    const int signal = room({tr("Signal"), mapSignalLabel(40.0, true)});
    const int link = room({tr("Link"), QStringLiteral("100%")});
    // The sample is an age of 59 minutes, built from two fixed times so that the width does not
    // depend on the clock.
    const int heard = room({tr("Heard"), elapsedPhrase(QDateTime::fromSecsSinceEpoch(0),
                                                       QDateTime::fromSecsSinceEpoch(59 * 60))});
    // Entries follow the column order. Station alone has a second width below its first, that of
    // its title. The waveform column has zeros because the header sizes it to its contents.
    new FittedColumns(
        heardHeader,
        {{station, room({tr("Station")}), 1}, {0, 0, 0}, {signal, signal, 0}, {link, link, 0}, {heard, heard, 0}});
  }
  heardTable->verticalHeader()->hide();
  heardTable->setSelectionBehavior(QAbstractItemView::SelectRows);
  heardTable->setSelectionMode(QAbstractItemView::SingleSelection);
  heardTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  heardTable->setMinimumWidth(400);
  pane->addWidget(heardTable, 1);
  heardHintLabel = new QLabel(this);
  heardHintLabel->setObjectName(QStringLiteral("hintLabel"));
  heardHintLabel->setAccessibleName(tr("Stations heard earlier"));
  heardHintLabel->setTextFormat(Qt::RichText);
  // Without link interaction the label would not emit linkActivated, which the constructor uses to
  // switch to all heard stations. The keyboard flag makes the link reachable without a mouse.
  heardHintLabel->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  heardHintLabel->hide();
  pane->addWidget(heardHintLabel);
  // The graph side gets three parts to the table's one, but the table's least width of 400 comes
  // first. Leaving spacing aside, a quarter of 1200 pixels is 300, so there the table still takes
  // 400.
  middle->addLayout(graphSide, 3);
  middle->addLayout(pane, 1);
  root->addLayout(middle, 1);
}

void MapPage::buildRelayArea(QVBoxLayout* root) {
  relayToggle = new QToolButton(this);
  relayToggle->setObjectName(QStringLiteral("relayActivityToggle"));
  relayToggle->setText(tr("RELAY ACTIVITY"));
  relayToggle->setCheckable(true);
  relayToggle->setAutoRaise(true);
  relayToggle->setArrowType(Qt::RightArrow);
  relayToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  relayToggle->setAccessibleName(tr("Relay activity"));
  root->addWidget(relayToggle, 0, Qt::AlignLeft);
  relayModel = new RelayActivityModel(this);
  relayTable = new QTableView(this);
  relayTable->setObjectName(QStringLiteral("relayActivityTable"));
  relayTable->setAccessibleName(tr("Relay activity"));
  relayTable->setTabKeyNavigation(false);
  relayTable->setModel(relayModel);
  relayTable->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  relayTable->verticalHeader()->hide();
  relayTable->setSelectionBehavior(QAbstractItemView::SelectRows);
  relayTable->setSelectionMode(QAbstractItemView::SingleSelection);
  relayTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Caps what an opened relay table takes from the graph above it; further rows scroll.
  relayTable->setMaximumHeight(160);
  relayTable->hide();
  root->addWidget(relayTable, 0);
  // Bound to toggled rather than clicked, so arrow and table also follow a change of the checked
  // state made in code.
  connect(relayToggle, &QToolButton::toggled, this, [this](bool open) {
    relayToggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    relayTable->setVisible(open);
  });
}

// Shows the stations of the last update again, so their ages move on without new data. A hidden
// page notes the need and showEvent does the work once, however many steps went by.
void MapPage::heardAgeStep() {
  if (isVisible()) {
    showHeardStations(lastHeard);
  } else {
    heardRefreshPending = true;
  }
}

void MapPage::refresh() {
  const NetworkWorkScope timing(workProfilingEnabled ? &workCounters : nullptr, NetworkWorkPhase::Refresh);
  const UiRefreshTimer uiTimer(*engine, "MapPage");
  const MessageList& rows = engine->messages();
  // A full refresh also covers the smaller job of renewing the ages, so both flags are settled
  // here.
  refreshPending = false;
  heardRefreshPending = false;
  refreshStations();
  refreshRelayActivity(rows);
  // The graph takes the map again only when it moved or the names that
  // stand for this station did.
  const bool moved = foldObservations(rows);
  // The fold above runs on its own line so that no other condition can skip it. `mapDirty` stands
  // for changes folded in while the page was hidden, which this fold need not report again.
  if (moved || mapDirty || graphOwn != engine->localEndpoint() || graphNames != ownNames()) handGraphData();
}

// Records the endpoint and names it hands over, which refresh compares next time. The note comes
// last because the graph can count the stations it left out only after it has the data.
void MapPage::handGraphData() {
  mapDirty = false;
  graphOwn = engine->localEndpoint();
  graphNames = ownNames();
  graph->setData(graphOwn, map, graphNames);
  updateOmittedNote();
}

void MapPage::updateOmittedNote() {
  const int omitted = graph->omittedStations();
  // A full heard list has turned stations away: the map cannot name them,
  // so the note says the list's bound rather than count only what it holds.
  const bool heardFull = engine->heardStations().size() >= StationService::kHeardLimit;
  // With nothing to report, the status line keeps its text, such as a message from a reset.
  if (omitted <= 0 && !heardFull) return;
  QString note;
  if (omitted > 0) {
    note = tr("The map names %1 more stations than it draws; it shows the %2 with the newest evidence.")
               .arg(omitted)
               .arg(NetworkGraphWidget::kMaxDrawnStations);
  }
  if (heardFull) {
    // The two remarks are independent: either can stand alone, and a space joins them when both
    // apply.
    if (!note.isEmpty()) note += QLatin1Char(' ');
    note += tr("The heard list keeps at most %1 stations; stations heard beyond them are not on the map.")
                .arg(StationService::kHeardLimit);
  }
  statusLabel->setText(note);
}

void MapPage::noteSnapshot() {
  if (isVisible()) {
    refresh();
    return;
  }
  refreshPending = true;
  // Messages are folded into the map even while hidden; just the drawing waits. A change is kept
  // in `mapDirty` because the next refresh may find nothing new to fold and would then leave the
  // graph as it was.
  if (engine->primaryKind() != 0 && foldObservations(engine->messages())) mapDirty = true;
}

void MapPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The full refresh is tested first, as it settles the ages too. The other branch does no more
  // than renew the table.
  if (refreshPending) {
    refresh();
  } else if (heardRefreshPending) {
    heardRefreshPending = false;
    showHeardStations(lastHeard);
  }
}

QString MapPage::firstVisitText() {
  return tr("Stations appear in the list as they are decoded. Click \"Map network\" to ask who THEY hear.");
}

// The order counts. resetMap sets `relaySince` to the present moment, and the lines after it put
// it back to null, so the new profile does not start with the time of the switch. The refresh
// comes last, when the old profile's state is gone.
void MapPage::reloadForProfile() {
  // The map of the profile before is gone: the status line says it was
  // cleared, as Reset does.
  resetMap();
  relaySince = QDateTime();
  relayValid_ = false;
  lastMarksKey.reset();
  loadHeardFilter();
  refresh();
}

void MapPage::resetMap() {
  // The timer stops before the crawl's state goes, so no further step is due for a crawl that has
  // ended.
  crawlTimer.stop();
  mapper.reset();
  awaitedStation.clear();
  map = NetworkMap();
  trafficFold.valid = false;
  ownFold.valid = false;
  syncButton();
  // Called directly instead of through refresh, so the graph is emptied at once, even on a hidden
  // page.
  handGraphData();
  // Set ahead of the relay refresh, which then works with the new start time. The engine's
  // messages are left alone.
  relaySince = QDateTime::currentDateTime();
  refreshRelayActivity(engine->messages());
  // Comes last because handGraphData may write its own note to the status line, and this message
  // has to replace it.
  statusLabel->setText(
      tr("Map cleared — press “Map network” for a fresh sweep, or let overheard traffic redraw it."));
}

// Lists the station's own names in a fixed order of sources, without empty ones or repeats that
// differ in case: "Q9ABC", "q9abc" and "Q9ABC-10" give two names. The fixed order matters because
// refresh compares the whole list with the one last handed to the graph.
QStringList MapPage::ownNames() const {
  QStringList names;
  for (const ReceiveSource source : {ReceiveSource::fsq, ReceiveSource::ax1200, ReceiveSource::hx48}) {
    const QString name = engine->endpointFor(source);
    if (!name.isEmpty() && !names.contains(name, Qt::CaseInsensitive)) names << name;
  }
  return names;
}

void MapPage::selectStation(const QString& station) {
  // Trimmed and lower-cased because rowOf compares exactly: " Q9ABC " becomes "q9abc".
  highlight = station.trimmed().toLower();
  graph->setHighlight(highlight);
  showSelectionInList();
}

void MapPage::showSelectionInList() {
  // Without the blockers, selecting the row would fire selectionChanged and run the constructor's
  // handler, which would set the highlight again from the table.
  const QSignalBlocker blockTable(heardTable);
  const QSignalBlocker blockSelection(heardTable->selectionModel());
  const int row = highlight.isEmpty() ? -1 : heardModel->rowOf(highlight);
  // A station on the graph but not in the list clears the row, while `highlight` keeps its name,
  // so a later call can select it once it is listed.
  if (row < 0) {
    heardTable->clearSelection();
  } else {
    heardTable->selectRow(row);
    heardTable->scrollTo(heardModel->index(row, 0));
  }
  // The view learns of selection changes through the signals blocked above, so it has to be told
  // to repaint.
  heardTable->viewport()->update();
}

// Gives the call as the model stores it, or an empty string without a selection. Single selection
// makes the front row the whole answer.
QString MapPage::selectedStation() const {
  const QModelIndexList rows = heardTable->selectionModel()->selectedRows();
  if (rows.isEmpty()) return {};
  return heardModel->index(rows.front().row(), 0).data(Qt::UserRole).toString();
}

void MapPage::openHeardMenu(const QPoint& pos) {
  // The position is in the viewport's coordinates, both here and where the menu is placed. A spot
  // below the last row has no index and opens no menu.
  const QModelIndex index = heardTable->indexAt(pos);
  if (!index.isValid()) return;
  const QString station = heardModel->index(index.row(), 0).data(Qt::UserRole).toString();
  if (station.isEmpty()) return;
  QMenu menu(this);
  menu.setObjectName(QStringLiteral("nearbyMenu"));
  // The actions hold the call by value, not the row, so they stay right if the table is rebuilt
  // while the menu is open.
  menu.addAction(tr("Open chat"), this, [this, station] { Q_EMIT openChatRequested(station); });
  menu.addAction(tr("Browse their files"), this, [this, station] { Q_EMIT browseFilesRequested(station); });
  menu.addAction(tr("Send %1 a file…").arg(station.toUpper()), this,
                 [this, station] { Q_EMIT fileTransferRequested(station); });
  // A hook takes the place of exec(), which would wait for a person. It returns the action to
  // trigger, or null for a menu closed without a choice.
  if (menuHook()) {
    if (QAction* chosen = menuHook()(menu)) chosen->trigger();
    return;
  }
  menu.exec(heardTable->viewport()->mapToGlobal(pos));
}

void MapPage::setWorkProfilingEnabled(bool on) {
  workProfilingEnabled = on;
  graph->workProfilingEnabled = on;
}

void MapPage::resetWorkProfile() {
  workCounters = {};
  graph->workProfile = {};
}

// Adds the graph's counters to the page's, phase by phase. Runs and totals are summed, but the
// longest is the larger of the two because it describes a single run: 400 and 900 give 900, not
// 1300.
NetworkWorkProfile MapPage::workProfile() const {
  NetworkWorkProfile out = workCounters;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].runs += graph->workProfile[i].runs;
    out[i].totalUs += graph->workProfile[i].totalUs;
    out[i].longestUs = std::max(out[i].longestUs, graph->workProfile[i].longestUs);
  }
  return out;
}

}  // namespace tandrel::desktop
