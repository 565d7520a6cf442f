// The Automatic traffic section: the staged Automatic replies card and the
// Relaying card, which applies at once (relaying, repeating, the airtime
// allowances and the HF rule).

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include "core/runtimes/bearer_ids.h"
#include "desktop/links/bearer_registry.h"
#include "desktop/links/radio_technology.h"
#include "desktop/pages/common/settings_card.h"
#include "desktop/pages/settings/settings_page.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/station_style.h"
#include "desktop/widgets/wrapped_note.h"

namespace tandrel::desktop {

namespace {

// Builds the widgets and moves their values between the controls, the saved settings and the
// change signals. Loading fills the live controls under a guard flag so that the connected apply
// methods stay quiet. A user edit then runs the apply method of its group, which reads the
// controls, saves them, emits a policy signal and moves the unsaved-change baseline. While
// styleStagedLiveRows is set those methods save and emit nothing; writeLiveRows later clears it
// and runs the ones whose rows differ. buildAutomaticCards has to run before any load or apply
// method, because they dereference the widget pointers it sets.
QLabel* indentedLabel(const QString& text, QWidget* buddy) {
  auto* label = new QLabel(text);
  label->setIndent(22);
  label->setBuddy(buddy);
  return label;
}

// Headings made here share one object name, so looking a label up by that name does not single one
// out.
QLabel* automaticSubheading(const QString& text) {
  auto* label = new QLabel(text);
  label->setObjectName(QStringLiteral("cardSubheading"));
  return label;
}

// Builds one "at most N min in any M min" line and hands its three inputs back through the
// reference parameters, so the caller's pointers are valid once this returns. The row has no
// parent yet: its layout makes the inputs children of the row, and the row itself gets an owner
// when the caller adds it to a form.
QWidget* airtimeRow(const QString& base, QSpinBox*& minutes, QSpinBox*& window, QCheckBox*& unlimited,
                    const QString& explanation) {
  auto* row = new QWidget;
  row->setObjectName(base + QStringLiteral("Row"));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new QLabel(QObject::tr("at most")));
  minutes = makeLimitSpin(base + QStringLiteral("Minutes"), QObject::tr("Minutes of airtime"), 1, 60,
                          QObject::tr(" min"));
  // With keyboard tracking off, valueChanged waits until typing is finished. Otherwise typing 15
  // would first report 1, and applyAirtimeCard would save and announce that passing value.
  minutes->setKeyboardTracking(false);
  layout->addWidget(minutes);
  layout->addWidget(new QLabel(QObject::tr("in any")));
  window = makeLimitSpin(base + QStringLiteral("Window"), QObject::tr("In any this many minutes"), 1, 60,
                         QObject::tr(" min"));
  window->setKeyboardTracking(false);
  layout->addWidget(window);
  unlimited = new QCheckBox(QObject::tr("Unlimited (I'm responsible)"));
  unlimited->setObjectName(base + QStringLiteral("Unlimited"));
  layout->addWidget(unlimited);
  layout->addStretch(1);
  const QString tip = explanation + QStringLiteral("\n\n") +
                      QObject::tr("A software safeguard, not a rule: you are responsible for your station, and the "
                                  "automatic-control rules of your licence (in the US, Part 97) apply whatever is "
                                  "set here.");
  for (QWidget* widget : std::initializer_list<QWidget*>{row, minutes, window, unlimited}) widget->setToolTip(tip);
  return row;
}

}  // namespace

// Creates the controls of both cards, then wires the live ones. The order matters: adding the
// first item to an empty combo box already emits currentIndexChanged, so the handlers are
// connected only after the combos are filled, and building the page does not trigger a save.
// Values are not read from settings here; the load methods do that.
void SettingsPage::buildAutomaticCards(QVBoxLayout* section) {
  QFormLayout* form = nullptr;
  QFrame* replies = makeSettingsCard(tr("Automatic replies"), form, QStringLiteral("settings-replies"));
  section->addWidget(replies);
  MoreOptions::Group* repliesMore =
      moreOptions.addGroup(replies, tr("Automatic replies"), QStringLiteral("settings-replies"));
  autoreplyCombo = makeBoolCombo(tr("Automatically"), tr("Never"));
  autoreplyCombo->setObjectName(QStringLiteral("answerQueriesAutomatically"));
  autoreplyCombo->setToolTip(
      tr("On FSQ, HX48 and AX1200: when another station asks this one for a signal report, its location, its news, "
         "who it hears or what software it runs, answer without asking you. On FSQ this must also be on for your "
         "station to carry relayed traffic.\n\nNot \"Unasked signal reports\" below, which sends reports nobody "
         "asked for."));
  form->addRow(tr("%1 (all waveforms)").arg(tr("Answer questions automatically")), autoreplyCombo);
  groupReportCombo = makeBoolCombo(tr("Automatically"), tr("Never"));
  groupReportCombo->setObjectName(QStringLiteral("answerGroupSignalReports"));
  groupReportCombo->setToolTip(tr("When a station asks a group you have joined for a signal report, answer it. Each "
                                  "member answers once, after its own short delay so the answers do not collide, and "
                                  "only while Answer questions automatically, above, is on."));
  // The combo is created before its label because the label takes it as its buddy. The indent
  // marks the row as subordinate to the answer setting above it.
  form->addRow(indentedLabel(tr("Answer group signal report requests"), groupReportCombo), groupReportCombo);
  groupReportLimit = new QComboBox;
  groupReportLimit->setObjectName(QStringLiteral("groupSignalReportLimit"));
  // Each item carries its number of minutes as data, with 0 standing for no limit, so the stored
  // meaning does not depend on the translated text or on the position in the list. One minute has
  // its own string because "%1 minutes" would read wrongly for it.
  for (int minutes : {0, 1, 2, 5, 10, 15, 30}) {
    groupReportLimit->addItem(minutes == 0   ? tr("No limit")
                              : minutes == 1 ? tr("1 minute")
                                             : tr("%1 minutes").arg(minutes),
                              minutes);
  }
  groupReportLimit->setToolTip(
      tr("How often you may ask the same group for a signal report. Every member answers each request, so each one "
         "costs the channel an answer from every member. Applies as soon as you save. On FSQ, where a question "
         "carries no identity, a member treats the same question to the same group within 45 seconds as a repeat."));
  form->addRow(indentedLabel(tr("Limit group signal report requests to one per group every"), groupReportLimit),
               groupReportLimit);
  heardListCombo = makeBoolCombo(tr("Automatically"), tr("Never"));
  heardListCombo->setObjectName(QStringLiteral("answerHeardList"));
  heardListCombo->setToolTip(tr("On every waveform: when a station asks who you have heard, send the list of "
                                "callsigns with when and how well you heard them. On by default; Never keeps it "
                                "back, since the list tells anyone who asks who is on the air near you."));
  form->addRow(indentedLabel(tr("Answer \"who have you heard\""), heardListCombo), heardListCombo);
  softwareCombo = makeBoolCombo(tr("Automatically"), tr("Never"));
  softwareCombo->setObjectName(QStringLiteral("answerSoftwareVersion"));
  softwareCombo->setToolTip(tr("On every waveform: when a station asks what software you run, say Keldrin and its "
                               "version. On FSQ this answer is also how two Keldrin stations find each other's extra "
                               "speeds, so leave it on unless you have a reason."));
  form->addRow(indentedLabel(tr("Answer \"what software\""), softwareCombo), softwareCombo);
  unaskedReports = makeBoolCombo(tr("Send"), tr("Never"));
  unaskedReports->setObjectName(QStringLiteral("unaskedSignalReports"));
  unaskedReports->setToolTip(
      tr("AX1200 only. When a packet addressed to you arrives - chat or mail, not files, acknowledgements, "
         "capability traffic or station actions - your station sends that station a signal report of how it heard "
         "the packet, although nobody asked, at most once per station per interval. Never on the APRS profile, and "
         "never over a KISS TNC link, which has no receiver of its own to measure with.\n\nThis does not decide "
         "whether your station answers questions: that is Answer questions automatically, the first setting on this "
         "card, for all waveforms."));
  form->addRow(tr("Unasked signal reports (AX1200 only)"), unaskedReports);
  moreOptions.addRow(repliesMore, form, unaskedReports);
  unaskedInterval = makeLimitSpin(QStringLiteral("unaskedSignalReportInterval"),
                                  tr("Seconds between unasked signal reports to one station"), 5, 3600,
                                  tr(" s apart per station"));
  unaskedInterval->setToolTip(tr("AX1200 only: the least time between two unasked reports to the same station."));
  form->addRow(tr("Unasked reports to one station at most every"), unaskedInterval);
  moreOptions.addRow(repliesMore, form, unaskedInterval);
  form->addRow(QString(), makeCardNote(QStringLiteral("cardNote"),
                                       tr("Every automatic transmission appears in the conversation stream.")));
  connect(unaskedReports, qOverload<int>(&QComboBox::currentIndexChanged), this, &SettingsPage::updateAxOnlyControls);

  relayCard = makeSettingsCard(tr("Relaying"), relayForm, QStringLiteral("settings-relaying"));
  section->addWidget(relayCard);
  addAppliesAtOnceChip(relayCard);
  MoreOptions::Group* relayMore = moreOptions.addGroup(relayCard, tr("Relaying"), QStringLiteral("settings-relaying"));
  // The item data 0, 1 and 2 are codes that loadRelayCard and onRelayCarryChanged compare against,
  // so they have to change together. The choice itself has no field in RelaySettings: it is worked
  // out from the three forwarding ticks on load and turned back into ticks on change.
  relayCarry = new QComboBox;
  relayCarry->setObjectName(QStringLiteral("relayCarry"));
  relayCarry->addItem(tr("Off"), 0);
  relayCarry->addItem(tr("All waveforms"), 1);
  relayCarry->addItem(tr("Some waveforms"), 2);
  relayCarry->setToolTip(tr("Retransmit messages for stations that cannot hear each other, so the network reaches "
                            "past one hop. Every relayed message goes out under your callsign."));
  relayForm->addRow(tr("Carry messages for other stations"), relayCarry);
  // Shown only while "Some waveforms" is chosen. The ticks inside keep holding the real forwarding
  // state while the row is hidden, and relayCardSettings reads them in either case.
  relaySomeRow = new QWidget;
  relaySomeRow->setObjectName(QStringLiteral("relaySomeRow"));
  auto* ticks = new QHBoxLayout(relaySomeRow);
  ticks->setContentsMargins(0, 0, 0, 0);
  // This list sets the order on screen, while the slot in relayTicks comes from the enum value.
  // The rest of the file uses slot 0 for FSQ, 1 for AX1200 and 2 for HX48, so a change to the
  // enum's numbering would attach ticks to the wrong forwarding setting. Each slot has to be
  // filled here, since later loops dereference them all.
  for (RadioTechnology technology : {RadioTechnology::Fsq, RadioTechnology::Hx48, RadioTechnology::Ax1200}) {
    const QString label = radioTechnologyLabel(technology);
    auto* tick = new QCheckBox(label);
    tick->setObjectName(QStringLiteral("relayForward") + label);
    relayTicks[static_cast<int>(technology)] = tick;
    ticks->addWidget(tick);
  }
  ticks->addStretch(1);
  relayForm->addRow(QString(), relaySomeRow);
  relayHops = makeLimitSpin(QStringLiteral("relayAxHops"), tr("Relay hops"), 1, 8, tr(" hops"));
  relayHops->setToolTip(tr("AX1200 and HX48: a relayed message that has already passed through this many relays is "
                           "not passed on again. FSQ relays the chain its sender names, whatever its length."));
  relayForm->addRow(tr("Relay a message only if it has made at most"), relayHops);
  moreOptions.addRow(relayMore, relayForm, relayHops);
  relayAnswerRelayed = makeBoolCombo(tr("Yes"), tr("No"));
  relayAnswerRelayed->setObjectName(QStringLiteral("relayAnswerRelayed"));
  relayAnswerRelayed->setToolTip(tr("Answer a question (a signal report, your heard list, a mailbox note) that "
                                    "reached you through another station, on every waveform."));
  relayForm->addRow(tr("Answer questions that reach you through a relay"), relayAnswerRelayed);
  allowRelay = makeBoolCombo(tr("Yes"), tr("No"));
  allowRelay->setObjectName(QStringLiteral("allowRepeaters"));
  allowRelay->setToolTip(
      tr("Yes: a station that hears you may retransmit your traffic, which is how a station out of direct range "
         "hears you.\nNo: every message you start carries a \"do not relay\" mark. Stations that hear you directly "
         "still receive and answer you normally, and a message you send through a relay you chose always goes.\n"
         "Older stations that do not know the mark may still repeat you."));
  relayForm->addRow(tr("Let other stations relay my traffic"), allowRelay);
  relayForm->addRow(automaticSubheading(tr("Repeating")));
  echoFor = new QComboBox;
  echoFor->setObjectName(QStringLiteral("echoFor"));
  echoFor->addItem(tr("Nobody"), 0);
  echoFor->addItem(tr("These stations"), 1);
  echoFor->addItem(tr("Everyone"), 2);
  echoFor->setToolTip(tr("Another station can ask yours to repeat a message to everyone - for example a net check-in "
                         "carried by a hilltop station. Your station sends the text unchanged, as an Allcall under "
                         "your callsign, on the waveform it was asked on. fldigi stations ask with ! or ~ followed "
                         "by the text."));
  relayForm->addRow(tr("Repeat messages for"), echoFor);
  echoStations = new QLineEdit;
  echoStations->setObjectName(QStringLiteral("echoStations"));
  echoStations->setPlaceholderText(tr("Callsigns, separated by spaces or commas"));
  echoStations->setToolTip(tr("Only these stations may ask yours to repeat a message."));
  relayForm->addRow(tr("Stations that may ask"), echoStations);
  echoInterval = makeLimitSpin(QStringLiteral("echoStationInterval"), tr("Seconds between echoes for one station"),
                               0, 3600, tr(" s"));
  // Qt shows the special text when the spin box is at its minimum, here 0. value() still returns
  // 0, so the settings code needs no separate case for "Off".
  echoInterval->setSpecialValueText(tr("Off"));
  echoInterval->setToolTip(tr("A station asking again sooner is told \"busy\". 0 turns the spacing off."));
  relayForm->addRow(tr("One echo per station every"), echoInterval);
  moreOptions.addRow(relayMore, relayForm, echoInterval);
  echoDuplicate = makeLimitSpin(QStringLiteral("echoDuplicateWindow"),
                                tr("Minutes before the same text is repeated again"), 0, 120, tr(" min"));
  echoDuplicate->setSpecialValueText(tr("Off"));
  echoDuplicate->setToolTip(tr("The same text from the same station inside this window is answered \"already "
                               "repeated\" instead of going out again. 0: every request is repeated, retries "
                               "included."));
  relayForm->addRow(tr("Don't repeat the same text from the same station within"), echoDuplicate);
  moreOptions.addRow(relayMore, relayForm, echoDuplicate);
  echoLength = makeBoolCombo(tr("One FSQ transmission"), tr("No limit"));
  echoLength->setObjectName(QStringLiteral("echoLength"));
  echoLength->setToolTip(tr("One FSQ transmission: up to 256 characters; longer is answered \"too long\".\nNo limit: "
                            "anything up to the app's longest message, which may take several transmissions."));
  relayForm->addRow(tr("Longest message to repeat"), echoLength);
  moreOptions.addRow(relayMore, relayForm, echoLength);
  echoBudget = makeBoolCombo(tr("Yes"), tr("No"));
  echoBudget->setObjectName(QStringLiteral("echoCountBudget"));
  echoBudget->setToolTip(tr("Yes: echoes share the two-minute automatic airtime budget with every other automatic "
                            "transmission, and wait or are dropped when it is spent.\nNo: echoes are neither counted "
                            "nor held by it."));
  relayForm->addRow(tr("Count echoes against the automatic airtime budget"), echoBudget);
  moreOptions.addRow(relayMore, relayForm, echoBudget);

  relayForm->addRow(automaticSubheading(tr("Limits & safeguards")));
  // The three member pointers are set by this call, which is why the connections to them come
  // further down.
  QWidget* automaticRow = airtimeRow(
      QStringLiteral("automaticAirtime"), automaticMinutes, automaticWindow, automaticUnlimited,
      tr("Everything your station sends by itself because another station asked: answers to questions, refusals, "
         "capability answers, mail custody and receipts, and echoes when they count. When it is spent those wait or "
         "are dropped until it refills; what you send yourself is never held. One allowance per radio, shared by "
         "FSQ, AX1200 and HX48. Default: 2 minutes in any 10.") +
          QStringLiteral("\n"));
  relayForm->addRow(tr("Automatic airtime"), automaticRow);
  moreOptions.addRow(relayMore, relayForm, automaticRow);
  QWidget* forwardRow = airtimeRow(
      QStringLiteral("forwardAirtime"), forwardMinutes, forwardWindow, forwardUnlimited,
      tr("Messages your station carries for other stations, counted apart from the automatic airtime so relaying a "
         "busy line does not use up your own answers. When it is spent, a station that asks yours to carry a message "
         "is told \"relay busy\" instead of being ignored, until it refills. That answer is itself automatic: it "
         "counts against the automatic airtime and is not sent while that is used up too, or with Answer questions "
         "automatically set to Never. Default: 3 minutes in any 10.") +
          QStringLiteral("\n"));
  relayForm->addRow(tr("Relay forwarding"), forwardRow);
  moreOptions.addRow(relayMore, relayForm, forwardRow);
  // The item data are the same strings that are written to the settings, so loading can select an
  // item by the stored text and the visible wording can change freely.
  hfRule = new QComboBox;
  hfRule->setObjectName(QStringLiteral("hfAutomaticTraffic"));
  hfRule->addItem(tr("Follow US §97.221"), QStringLiteral("follow_us_97_221"));
  hfRule->addItem(tr("No restriction (I'm responsible for my station's rules)"), QStringLiteral("no_restriction"));
  hfRule->setToolTip(
      tr("What your station may send on its own when the radio is on HF (rig control reports an HF frequency or a "
         "non-FM mode, or Radio › Setup › My radio is tuned to says it is on an HF band).\n\nFollow US §97.221: "
         "inside one of the §97.221(b) automatic-control sub-bands, with rig control reporting the frequency, "
         "automatic FSQ answers, echoes and relaying go at any FSQ speed. Elsewhere on HF, or when the frequency is "
         "not known, automatic answers and echoes go only at the narrow FSQ speeds (500 Hz or less) and nobody "
         "else's traffic is relayed. AX1200 and HX48 send nothing automatically on HF.\n\nNo restriction: automatic "
         "traffic on HF behaves as on FM. For operators outside the US, or who know their own situation.\n\nEither "
         "way this is a software safeguard, not legal advice: you are responsible for your station. What you send "
         "yourself is never limited here."));
  relayForm->addRow(tr("Automatic traffic on HF"), hfRule);
  relayForm->addRow(QString(), makeCardNote(QStringLiteral("cardNote"),
                                            tr("A software safeguard, not legal advice: you are responsible for your "
                                               "station's rules.")));
  relayForm->addRow(automaticSubheading(tr("Right now")));
  auto* rightNow = new WrappedNote(QString());
  rightNow->setObjectName(QStringLiteral("relayRightNow"));
  // The status is several lines joined with newlines. Plain text keeps those breaks and stops Qt
  // from guessing that a line is rich text.
  rightNow->setTextFormat(Qt::PlainText);
  rightNow->setWordWrap(true);
  relayRightNow = rightNow;
  relayForm->addRow(relayRightNow);
  // Created empty and passed at once to showLiveNote. refreshRelayStatus calls it again whenever
  // it has a new reading of whether the radio is running.
  liveNote = makeCardNote(QStringLiteral("cardNote"), QString());
  showLiveNote();
  relayForm->addRow(QString(), liveNote);

  // Each input applies its whole group, not just itself, so one handler can serve several
  // controls. All of these handlers return early while a load is in progress.
  for (QSpinBox* spin : {automaticMinutes, automaticWindow, forwardMinutes, forwardWindow})
    connect(spin, qOverload<int>(&QSpinBox::valueChanged), this, &SettingsPage::applyAirtimeCard);
  for (QCheckBox* tick : {automaticUnlimited, forwardUnlimited})
    connect(tick, &QCheckBox::toggled, this, &SettingsPage::applyAirtimeCard);
  connect(hfRule, qOverload<int>(&QComboBox::currentIndexChanged), this, &SettingsPage::applyHfAutomaticRule);
  // Refreshes the status text every 5 seconds once running; it is configured here but not started.
  // The page is its parent and deletes it.
  relayStatusTimer = new QTimer(this);
  relayStatusTimer->setInterval(5000);
  connect(relayStatusTimer, &QTimer::timeout, this, &SettingsPage::refreshRelayStatus);

  // This combo has a handler of its own because its choice must first be translated into ticks.
  // Connecting it straight to applyRelayCard would save the old ticks.
  connect(relayCarry, qOverload<int>(&QComboBox::currentIndexChanged), this, &SettingsPage::onRelayCarryChanged);
  for (QCheckBox* tick : relayTicks) {
    // Remembers the new combination before applying it, so that switching to Off or All and back
    // to Some can restore it. Unticking the last box does not overwrite the memory: going from FSQ
    // alone to nothing leaves FSQ remembered, although the empty set is still applied.
    connect(tick, &QCheckBox::toggled, this, [this] {
      // Programmatic changes by loadRelayCard and onRelayCarryChanged also emit toggled. Without
      // this check, setting three ticks could overwrite the remembered set halfway through.
      if (liveCardsLoading) return;
      if (relayTicks[0]->isChecked() || relayTicks[1]->isChecked() || relayTicks[2]->isChecked()) {
        for (int i = 0; i < 3; ++i) relaySomeRemembered[i] = relayTicks[i]->isChecked();
        relaySomeValid = true;
      }
      applyRelayCard();
    });
  }
  connect(relayHops, qOverload<int>(&QSpinBox::valueChanged), this, &SettingsPage::applyRelayCard);
  connect(relayAnswerRelayed, qOverload<int>(&QComboBox::currentIndexChanged), this, &SettingsPage::applyRelayCard);
  connect(allowRelay, qOverload<int>(&QComboBox::currentIndexChanged), this, &SettingsPage::applyRelayCard);
  for (QComboBox* combo : {echoFor, echoLength, echoBudget})
    connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), this, &SettingsPage::applyEchoCard);
  for (QSpinBox* spin : {echoInterval, echoDuplicate})
    connect(spin, qOverload<int>(&QSpinBox::valueChanged), this, &SettingsPage::applyEchoCard);
  // editingFinished fires on Return or loss of focus, not on each keystroke, so half-typed
  // callsigns are not saved and announced.
  connect(echoStations, &QLineEdit::editingFinished, this, &SettingsPage::applyEchoCard);
}

// Reads the ticks, not the carry combo, so the ticks must already match the combo when this is
// called. The permission for others to relay this station's traffic is not part of the result;
// applyRelayCard reads and stores it separately.
RelaySettings SettingsPage::relayCardSettings() const {
  RelaySettings relay;
  relay.forwardFsq = relayTicks[0]->isChecked();
  relay.forwardAx1200 = relayTicks[1]->isChecked();
  relay.forwardHx48 = relayTicks[2]->isChecked();
  relay.answerRelayed = relayAnswerRelayed->currentData().toBool();
  relay.maximumRelayHops = relayHops->value();
  return relay;
}

// Turns the station field into a list of lower-case callsigns without duplicates, in the order
// typed. Whitespace, commas and semicolons all separate: "AB1, ab1;CD2" gives ab1 and cd2, and an
// empty field gives an empty list. The list is returned whichever "Repeat messages for" choice is
// set, so choosing Everyone does not empty it.
EchoSettings SettingsPage::echoCardSettings() const {
  // Static so that the pattern is built once and not on each edit.
  static const QRegularExpression separators(QStringLiteral("[\\s,;]+"));
  EchoSettings echo;
  echo.echoFor = static_cast<EchoFor>(echoFor->currentData().toInt());
  for (const QString& part : echoStations->text().split(separators, Qt::SkipEmptyParts)) {
    const QString station = part.toLower();
    if (!echo.stations.contains(station)) echo.stations.append(station);
  }
  echo.stationIntervalSeconds = echoInterval->value();
  echo.duplicateMinutes = echoDuplicate->value();
  echo.oneTransmission = echoLength->currentData().toBool();
  echo.countBudget = echoBudget->currentData().toBool();
  return echo;
}

// The values are matched to the AirtimeSettings fields by position. Minutes and window are both
// integers, so swapping them, here or in the struct, would still compile and silently exchange
// allowance and window.
AirtimeSettings SettingsPage::airtimeCardSettings() const {
  return AirtimeSettings{automaticMinutes->value(),    automaticWindow->value(), automaticUnlimited->isChecked(),
                         forwardMinutes->value(),      forwardWindow->value(),   forwardUnlimited->isChecked()};
}

// Fills the relaying, repeating and airtime controls from the given settings without saving or
// emitting anything. The HF rule on the same card is loaded separately by loadHfAutomaticRule,
// under its own flag.
void SettingsPage::loadRelayCard(const QSettings& settings) {
  const RelaySettings relay = loadRelaySettings(settings);
  // Nearly every setter below emits a change signal. With the flag set, the apply methods return
  // at once; without it, the first change would save a card that is still half old and half new.
  liveCardsLoading = true;
  relayTicks[0]->setChecked(relay.forwardFsq);
  relayTicks[1]->setChecked(relay.forwardAx1200);
  relayTicks[2]->setChecked(relay.forwardHx48);
  // The HX48 tick is hidden when that waveform cannot be selected, but it still holds the loaded
  // value, so a later save carries it along. The same answer goes into relayCarryOf, which derives
  // the combo's choice.
  const bool hx48 = hx48_selectable();
  relayTicks[2]->setVisible(hx48);
  const int carry = relayCarryOf(relay, hx48);
  relayCarry->setCurrentIndex(relayCarry->findData(carry));
  relayForm->setRowVisible(relaySomeRow, carry == 2);
  // Forgets the combination from an earlier load, then keeps the loaded one only if it is a real
  // subset. With FSQ alone saved, the memory becomes FSQ only: choosing All ticks everything, and
  // going back to Some leaves FSQ alone again.
  relaySomeValid = false;
  rememberRelaySome(true);
  relayHops->setValue(relay.maximumRelayHops);
  selectData(relayAnswerRelayed, relay.answerRelayed);
  selectData(allowRelay, readSettingBool(settings, QStringLiteral("station/allow_relay"), true, &valueNotes));
  const EchoSettings echo = loadEchoSettings(settings);
  selectData(echoFor, static_cast<int>(echo.echoFor));
  // Callsigns are shown in upper case separated by spaces. echoCardSettings lowers and splits them
  // again, so the display form does not reach the saved list.
  echoStations->setText(echo.stations.join(QLatin1Char(' ')).toUpper());
  const bool listed = echo.echoFor == EchoFor::Listed;
  // applyEchoCard normally keeps this field in step with the combo, but it is held off during
  // loading, so the same two steps are done here. The airtime inputs further down are enabled by
  // hand for the same reason.
  echoStations->setEnabled(listed);
  relayForm->setRowVisible(echoStations, listed);
  echoInterval->setValue(echo.stationIntervalSeconds);
  echoDuplicate->setValue(echo.duplicateMinutes);
  selectData(echoLength, echo.oneTransmission);
  selectData(echoBudget, echo.countBudget);
  const AirtimeSettings airtime = loadAirtimeSettings(settings);
  automaticWindow->setValue(airtime.automaticWindowMinutes);
  automaticMinutes->setValue(airtime.automaticMinutes);
  automaticUnlimited->setChecked(airtime.automaticUnlimited);
  forwardWindow->setValue(airtime.forwardWindowMinutes);
  forwardMinutes->setValue(airtime.forwardMinutes);
  forwardUnlimited->setChecked(airtime.forwardUnlimited);
  automaticMinutes->setEnabled(!airtime.automaticUnlimited);
  automaticWindow->setEnabled(!airtime.automaticUnlimited);
  forwardMinutes->setEnabled(!airtime.forwardUnlimited);
  forwardWindow->setEnabled(!airtime.forwardUnlimited);
  liveCardsLoading = false;
  // Runs after the flag is cleared and all controls hold their new values, because the status may
  // be computed from the card itself.
  refreshRelayStatus();
}

// Only the exact stored text "no_restriction" selects that choice. A missing, empty or unknown
// value selects the US rule, so the unrestricted setting never arises by default.
void SettingsPage::loadHfAutomaticRule(const QSettings& settings) {
  hfRuleLoading = true;
  const bool none = settings.value(QStringLiteral("relaying/hf_automatic_traffic")).toString() ==
                    QLatin1String("no_restriction");
  selectData(hfRule, none ? QStringLiteral("no_restriction") : QStringLiteral("follow_us_97_221"));
  hfRuleLoading = false;
}

// Stores the current ticks as the combination that "Some waveforms" brings back. An empty set is
// never stored. With partialOnly, a full set is skipped too, since it belongs to "All waveforms".
void SettingsPage::rememberRelaySome(bool partialOnly) {
  const bool fsq = relayTicks[0]->isChecked();
  const bool ax = relayTicks[1]->isChecked();
  const bool hx = relayTicks[2]->isChecked();
  if (!fsq && !ax && !hx) return;
  // Full is judged by what can be selected. FSQ and AX1200 ticked without HX48 counts as full when
  // HX48 is not selectable, but as a subset worth remembering when it is.
  if (partialOnly && fsq && ax && (hx || !hx48_selectable())) return;
  relaySomeRemembered[0] = fsq;
  relaySomeRemembered[1] = ax;
  relaySomeRemembered[2] = hx;
  relaySomeValid = true;
}

// Translates the carry choice into ticks, then applies the card once. Off clears all three ticks
// and All sets all three, including an HX48 tick that is hidden. Some restores the remembered set;
// if there is none, the ticks stay as they were, so coming from All they remain ticked.
void SettingsPage::onRelayCarryChanged() {
  if (liveCardsLoading) return;
  const int carry = relayCarry->currentData().toInt();
  // Keeps the tick handlers quiet, so that three changes do not cause three saves or replace the
  // remembered set. It must be cleared again before applyRelayCard, which would otherwise return
  // without doing anything.
  liveCardsLoading = true;
  if (carry == 0 || carry == 1) {
    for (QCheckBox* tick : relayTicks) tick->setChecked(carry == 1);
  } else if (relaySomeValid) {
    for (int i = 0; i < 3; ++i) relayTicks[i]->setChecked(relaySomeRemembered[i]);
  }
  liveCardsLoading = false;
  relayForm->setRowVisible(relaySomeRow, carry == 2);
  applyRelayCard();
}

// Saves and announces the relaying group, or in staged mode only updates the unsaved count. It has
// to tolerate being called on any change, so it re-reads every control of the group.
void SettingsPage::applyRelayCard() {
  if (liveCardsLoading) return;
  // In staged mode nothing is written or emitted; the edit stays in the controls until
  // writeLiveRows runs. The count is left alone while the page is loading.
  if (styleStagedLiveRows) {
    refreshRelayStatus();
    if (!loading) recountUnsaved();
    return;
  }
  const RelaySettings relay = relayCardSettings();
  const bool allow = allowRelay->currentData().toBool();
  {
    // The inner block ends the settings object's life before the signal is emitted, so a directly
    // connected slot runs after the write is done and not in the middle of it.
    AppSettings settings;
    saveRelaySettings(settings, relay);
    settings.setValue(QStringLiteral("station/allow_relay"), allow);
  }
  Q_EMIT relayPolicyChanged(relay, allow);
  refreshRelayStatus();
  // The values just saved become the new baseline, so the edit does not show up as an unsaved
  // change.
  rebaseLiveRows();
}

// Follows the same course as applyRelayCard for the repeating group. It does not refresh the
// status text.
void SettingsPage::applyEchoCard() {
  if (liveCardsLoading) return;
  const EchoSettings echo = echoCardSettings();
  const bool listed = echo.echoFor == EchoFor::Listed;
  // Done before the staged check because the field has to follow the combo in both modes. A staged
  // choice of "These stations" must reveal the field so that callsigns can be entered before
  // saving.
  echoStations->setEnabled(listed);
  relayForm->setRowVisible(echoStations, listed);
  if (styleStagedLiveRows) {
    if (!loading) recountUnsaved();
    return;
  }
  {
    AppSettings settings;
    saveEchoSettings(settings, echo);
  }
  Q_EMIT echoPolicyChanged(echo);
  rebaseLiveRows();
}

// Saves the airtime allowances after passing them through clampAirtimeSettings. In staged mode the
// method returns before that step, so the raw numbers stay on the card until writeLiveRows applies
// them.
void SettingsPage::applyAirtimeCard() {
  if (liveCardsLoading) return;
  AirtimeSettings airtime = airtimeCardSettings();
  // Minutes and window have no say while Unlimited is ticked, so they are greyed out, but their
  // numbers are still read and saved and are there again when it is unticked.
  automaticMinutes->setEnabled(!airtime.automaticUnlimited);
  automaticWindow->setEnabled(!airtime.automaticUnlimited);
  forwardMinutes->setEnabled(!airtime.forwardUnlimited);
  forwardWindow->setEnabled(!airtime.forwardUnlimited);
  if (styleStagedLiveRows) {
    if (!loading) recountUnsaved();
    return;
  }
  // A copy from before the clamp, so the code can tell whether the card shows something other than
  // what was saved.
  const AirtimeSettings shown = airtime;
  clampAirtimeSettings(airtime);
  {
    AppSettings settings;
    saveAirtimeSettings(settings, airtime);
  }
  if (!(shown == airtime)) {
    // Writes the corrected minutes back so that the card matches the saved values. The flag stops
    // setValue from entering this method again and saving a second time. This has to happen before
    // the baseline is moved, which should record the corrected numbers.
    liveCardsLoading = true;
    automaticMinutes->setValue(airtime.automaticMinutes);
    forwardMinutes->setValue(airtime.forwardMinutes);
    liveCardsLoading = false;
  }
  Q_EMIT airtimePolicyChanged(airtime);
  refreshRelayStatus();
  rebaseLiveRows();
}

// Has its own loading flag because the rule is loaded apart from the other live controls;
// liveCardsLoading has no effect on it. One comparison decides both the stored text and the
// emitted enum value, which keeps them in agreement.
void SettingsPage::applyHfAutomaticRule() {
  if (hfRuleLoading) return;
  if (styleStagedLiveRows) {
    if (!loading) recountUnsaved();
    return;
  }
  const bool none = hfRule->currentData().toString() == QLatin1String("no_restriction");
  {
    AppSettings settings;
    settings.setValue(QStringLiteral("relaying/hf_automatic_traffic"),
                      none ? QStringLiteral("no_restriction") : QStringLiteral("follow_us_97_221"));
  }
  Q_EMIT hfAutomaticRuleChanged(none ? HfAutomaticRule::noRestriction : HfAutomaticRule::followUs97221);
  refreshRelayStatus();
  rebaseLiveRows();
}

// Commits staged edits of the live rows by running the normal apply method of each group that has
// a changed row. Groups without changes are neither saved nor announced.
void SettingsPage::writeLiveRows() {
  // Cleared first, because the apply methods would otherwise take their staged branch and write
  // nothing.
  styleStagedLiveRows = false;
  bool relay = false, echo = false, airtime = false, hf = false;
  // All groups are checked before any is applied. Each apply method ends in rebaseLiveRows, which
  // moves the baseline of every live row; checking in between would make the remaining groups look
  // unchanged, and their edits would not be saved.
  for (const StagedEntry& entry : stagedEntries()) {
    if (!entry.live || entry.value == baseline.value(entry.id)) continue;
    // The prefix of an entry's id decides its group, so a new live row needs an id starting with
    // relay., echo. or airtime. to be picked up here. The HF rule is a single row and is matched
    // by its whole id.
    relay = relay || entry.id.startsWith(QLatin1String("relay."));
    echo = echo || entry.id.startsWith(QLatin1String("echo."));
    airtime = airtime || entry.id.startsWith(QLatin1String("airtime."));
    hf = hf || entry.id == QLatin1String("hf_rule");
  }
  if (relay) applyRelayCard();
  if (echo) applyEchoCard();
  if (airtime) applyAirtimeCard();
  if (hf) applyHfAutomaticRule();
}

// Takes the present value of every live row as saved, not only those of the group just applied.
// Rows that are not live keep their old baseline, so pending edits on them still count.
void SettingsPage::rebaseLiveRows() {
  for (const StagedEntry& entry : stagedEntries()) {
    if (entry.live) baseline.insert(entry.id, entry.value);
  }
  recountUnsaved();
}

// Recomputes the "Right now" text. It returns quietly if the label has not been built yet.
void SettingsPage::refreshRelayStatus() {
  if (!relayRightNow) return;
  RelayStatusInput input;
  // The callback is optional. Without one, the input keeps its defaults apart from the HX48
  // availability; the relay part is filled in below in either case.
  if (relayStatusSource) {
    input = relayStatusSource();
  } else {
    input.hx48Available = hx48_selectable();
  }
  // Staged edits are not in force yet, so the status is worked out from the saved settings.
  // Outside staged mode the card's controls are used.
  if (styleStagedLiveRows) {
    const AppSettings settings;
    input.relay = loadRelaySettings(settings);
  } else {
    input.relay = relayCardSettings();
  }
  const QString text = relayStatusLines(input).join(QLatin1Char('\n'));
  // The timer can call this every few seconds, so the label is touched only when the text differs,
  // which avoids needless layout and repainting.
  if (relayRightNow->text() != text) relayRightNow->setText(text);
  liveNoteRadioRunning = input.radioRunning;
  showLiveNote();
}

// Brings the relaying card into view and puts the keyboard focus on its first control. It does
// nothing before the card exists.
void SettingsPage::showRelayCard() {
  if (!relayCard) return;
  showSectionOf(relayCard);
  if (scrollArea) {
    // Switching sections can leave the layout pending. Activating it first gives the card its
    // current position; ensureWidgetVisible would otherwise scroll according to stale geometry.
    // The 24 is the vertical margin in pixels kept around the card.
    if (QWidget* content = scrollArea->widget(); content && content->layout()) content->layout()->activate();
    scrollArea->ensureWidgetVisible(relayCard, 0, 24);
  }
  relayCarry->setFocus(Qt::OtherFocusReason);
}

}  // namespace tandrel::desktop
