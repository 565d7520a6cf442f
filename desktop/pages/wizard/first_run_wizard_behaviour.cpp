// The wizard's behaviour page: a station style, or the settings the station
// already has, and the five automatic services as boxes.

#include <QSettings>
#include <QVBoxLayout>

#include "desktop/links/bearer_registry.h"
#include "desktop/pages/wizard/first_run_wizard_pages.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/onboarding_plan.h"
#include "desktop/widgets/radio_group_focus.h"

namespace tandrel::desktop {

namespace {

// Builds the page that settles how the station acts unattended, and keeps its style buttons, five
// boxes and style label in step. The constructor loads the boxes from the settings, notes each
// loaded state on the box itself and connects the signals afterwards, so loading triggers no
// handler. From then on a style button goes through applyChoice, which rewrites the boxes, while a
// click on a box goes through updateStyleState, which compares the boxes with the chosen style.
// Settings are read here but not written; the caller receives the box pointers through the
// reference parameters.
constexpr int kKeepId = 100;
// Name of the dynamic property that holds a box's check state as loaded, stored as an int.
// applyChoice reads it back when the operator returns to the keep button.
constexpr char kShownState[] = "wizardShownState";

QLabel* explanation(const QString& text) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  label->setIndent(28);
  return label;
}

// Tristate is set both ways on purpose: setCheckState turns it on for a partial state but does not
// turn it off again, and a box left tristate would cycle through the partial state on later
// clicks.
void setBox(QCheckBox* box, Qt::CheckState state) {
  box->setTristate(state == Qt::PartiallyChecked);
  box->setCheckState(state);
}

}  // namespace

BehaviourPage::BehaviourPage(QCheckBox*& answer, QCheckBox*& carry, QCheckBox*& repeat, QCheckBox*& files,
                             QCheckBox*& holdMail) {
  setTitle(wizardText("How should your station behave on its own?"));
  setSubTitle(wizardText("A store-and-forward network needs stations willing to carry traffic. Each of these is "
                         "yours to turn on or off, here or later in Settings."));
  auto* layout = new QVBoxLayout(pageBody(this));
  auto* styles = new QWidget;
  styles->setObjectName(QStringLiteral("wizardStationStyles"));
  auto* stylesLayout = new QVBoxLayout(styles);
  stylesLayout->setContentsMargins(0, 0, 0, 0);
  stylesLayout->addWidget(new QLabel(wizardText("<b>Station style</b>")));
  group_ = new QButtonGroup(this);
  keep_ = new QRadioButton(wizardText("Keep my current settings"));
  keep_->setObjectName(QStringLiteral("wizardStationStyle_keep"));
  keep_->setMinimumHeight(48);
  group_->addButton(keep_, kKeepId);
  stylesLayout->addWidget(keep_);
  keepNote_ = explanation(wizardText("Nothing on this page is changed unless you change it below."));
  stylesLayout->addWidget(keepNote_);
  const char* const names[] = {"careful", "community", "performance"};
  // The button id is the StationStyle value itself, so the names array has to follow the enum's
  // order, and kKeepId has to stay outside 0 to 2.
  for (int id = 0; id < 3; ++id) {
    const auto style = static_cast<StationStyle>(id);
    auto* button = new QRadioButton(stationStyleName(style));
    button->setObjectName(QStringLiteral("wizardStationStyle_%1").arg(QLatin1String(names[id])));
    button->setMinimumHeight(48);
    group_->addButton(button, id);
    stylesLayout->addWidget(button);
    stylesLayout->addWidget(explanation(stationStyleSummary(style)));
  }
  state_ = new QLabel;
  state_->setObjectName(QStringLiteral("wizardStationStyleState"));
  state_->setWordWrap(true);
  stylesLayout->addWidget(state_);
  layout->addWidget(styles);
  auto* customize = new QLabel(wizardText("<b>Customize</b> — each box is one of the style's own settings."));
  customize->setWordWrap(true);
  layout->addWidget(customize);

  auto* boxes = new QWidget;
  boxes->setObjectName(QStringLiteral("wizardServiceBoxes"));
  auto* boxesLayout = new QVBoxLayout(boxes);
  boxesLayout->setContentsMargins(0, 0, 0, 0);
  const auto box = [&](const QString& name, const QString& text, const QString& why) {
    auto* b = new QCheckBox(text);
    // The slash of a settings key is replaced for the object name: "station/autoreply" gives
    // "wizardService_station_autoreply".
    b->setObjectName(QStringLiteral("wizardService_") + QString(name).replace(QLatin1Char('/'), QLatin1Char('_')));
    b->setMinimumHeight(48);
    boxesLayout->addWidget(b);
    boxesLayout->addWidget(explanation(why));
    return b;
  };
  answer_ = box(QStringLiteral("station/autoreply"), wizardText("Answer questions about this station (all waveforms)"),
                wizardText("Other stations can ask for a signal report, where you are, what your status is and what "
                           "you have heard. Your radio replies without asking you."));
  carry_ = box(QStringLiteral("relay"), wizardText("Carry other stations' messages (all waveforms)"),
               wizardText("When two stations cannot hear each other, yours retransmits between them. This is what "
                          "makes the network reach past one hop. On by default, within an airtime budget and on HF "
                          "only where the rules allow; untick it to carry nothing, or use Settings › Relaying to "
                          "choose waveform by waveform."));
  repeat_ = box(QStringLiteral("echo"), wizardText("Repeat messages other stations ask you to repeat"),
                wizardText("For example, a net check-in through a hilltop station: a station that cannot reach "
                           "everyone asks yours to repeat its message, and yours sends it again, unchanged, to "
                           "everyone. Within the limits in Settings › Relaying; untick it to repeat nothing."));
  files_ = box(QStringLiteral("station/mailbox"), wizardText("Accept files and notes left for you"),
               wizardText("Someone can leave a file addressed to you; your station takes it and acknowledges."));
  holdMail_ = box(QStringLiteral("mail/accept_custody"), wizardText("Hold mail for stations that are not on air"),
                  wizardText("A letter for a third station waits here and goes out when that station is next heard. "
                             "There is a quota on how much you hold."));
  layout->addWidget(boxes);
  auto* responsible = new QLabel(wizardText(
      "<p>Every one of these transmits under your callsign, and you are responsible for what your station sends. "
      "<b>Net mode</b> in the top bar holds all of them at once for a directed net, without changing these "
      "answers.</p>"));
  responsible->setWordWrap(true);
  layout->addWidget(responsible);
  layout->addStretch(1);

  const AppSettings settings;
  answer_->setChecked(settings.value(QStringLiteral("station/autoreply"), true).toBool());
  const RelaySettings relay = loadRelaySettings(settings);
  // Counts how many of the three waveforms forward. With FSQ and HX48 on and AX1200 off the sum is
  // 2, so the box shows partially checked; 3 gives checked and 0 unchecked.
  const int forwarding = int(relay.forwardFsq) + int(relay.forwardAx1200) + int(relay.forwardHx48);
  setBox(carry_, forwarding == 3 ? Qt::Checked : forwarding == 0 ? Qt::Unchecked : Qt::PartiallyChecked);
  // A missing key reads as "everyone", so the box starts ticked; any stored value other than
  // "none" ticks it too.
  repeat_->setChecked(settings.value(QStringLiteral("relay/echo_for"), QStringLiteral("everyone")).toString() !=
                      QLatin1String("none"));
  files_->setChecked(settings.value(QStringLiteral("station/mailbox"), true).toBool());
  holdMail_->setChecked(settings.value(QStringLiteral("mail/accept_custody"), true).toBool());

  // A recorded onboarding version or a non-blank callsign means the profile has been set up
  // before, so the keep button is preselected and a style replaces nothing unless the operator
  // picks one. The group's signal is not connected yet, so checking a button here leaves the boxes
  // as loaded.
  if (settings.contains(onboarding_version_key()) ||
      !settings.value(QStringLiteral("station/mycall")).toString().trimmed().isEmpty()) {
    keep_->setChecked(true);
  } else if (matchStationStyle(loadStationStyleKeys(settings, hx48_selectable())).exact) {
    group_->button(static_cast<int>(StationStyle::Community))->setChecked(true);
    keep_->hide();
    keepNote_->hide();
  } else {
    keep_->setChecked(true);
  }
  for (QCheckBox* b : {answer_, carry_, repeat_, files_, holdMail_}) {
    // Has to run after the boxes are loaded and before the operator can touch them, because this
    // is the state the keep button restores.
    b->setProperty(kShownState, static_cast<int>(b->checkState()));
    connect(b, &QCheckBox::toggled, this, [this] { updateStyleState(); });
    // toggled alone is not enough: Qt counts a partially checked box as checked, so going from
    // partial to checked emits no toggled, and the style label would go stale.
    connect(b, &QCheckBox::clicked, this, [this] { updateStyleState(); });
  }
  // The partial state can be shown but not chosen. The first click moves the box from partial to
  // checked, and with tristate off later clicks alternate between checked and unchecked.
  connect(carry_, &QCheckBox::clicked, this, [this] { carry_->setTristate(false); });
  tabStopOnCheckedButton(group_);
  // One change of button emits this twice, off for the old id and on for the new one; acting on
  // the "on" signal applies the choice once.
  connect(group_, &QButtonGroup::idToggled, this, [this](int id, bool on) {
    if (on) applyChoice(id);
  });
  // Opens the guard in updateStyleState, now that the label, the group and all five boxes exist.
  built_ = true;
  updateStyleState();
  answer = answer_;
  carry = carry_;
  repeat = repeat_;
  files = files_;
  holdMail = holdMail_;
}

// Brings back the keep button that the constructor may have hidden, and selects it. If it was not
// selected, the toggle runs applyChoice and restores the loaded box states; if it already was, no
// signal comes and edits to the boxes stay, hence the explicit update.
void BehaviourPage::prepareKeep() {
  keep_->show();
  keepNote_->show();
  keep_->setChecked(true);
  updateStyleState();
}

// Gives no style for the keep button (id 100) and for no selection, which QButtonGroup reports as
// -1.
std::optional<StationStyle> BehaviourPage::chosenStyle() const {
  const int id = group_->checkedId();
  if (id < 0 || id > 2) return std::nullopt;
  return static_cast<StationStyle>(id);
}

// Writes a choice into the boxes. While applying_ is set, the toggles this causes do not reach the
// label, which would otherwise be judged against half-applied boxes; one update follows at the
// end.
void BehaviourPage::applyChoice(int id) {
  applying_ = true;
  if (id == kKeepId) {
    for (QCheckBox* b : {answer_, carry_, repeat_, files_, holdMail_}) {
      setBox(b, static_cast<Qt::CheckState>(b->property(kShownState).toInt()));
    }
  } else if (id >= 0 && id <= 2) {
    const StationStyleKeys keys = stationStyleKeys(static_cast<StationStyle>(id));
    const auto two = [](QCheckBox* b, bool on) { setBox(b, on ? Qt::Checked : Qt::Unchecked); };
    // A key the style does not carry leaves its box as it was, so the result can depend on what
    // was shown before.
    if (keys.autoreply) two(answer_, *keys.autoreply);
    if (keys.mailbox) two(files_, *keys.mailbox);
    if (keys.acceptCustody) two(holdMail_, *keys.acceptCustody);
    // A carry value of 2 leaves the box alone; 1 ticks it and 0 clears it.
    if (keys.carry && *keys.carry != 2) two(carry_, *keys.carry == 1);
    if (keys.echoFor) two(repeat_, *keys.echoFor != EchoFor::Nobody);
  }
  applying_ = false;
  updateStyleState();
}

// Rewrites the label from the current boxes. With the keep button selected there is no style to
// compare with, so the label is emptied and hidden.
void BehaviourPage::updateStyleState() {
  if (applying_ || !built_) return;
  const std::optional<StationStyle> style = chosenStyle();
  if (!style) {
    state_->hide();
    state_->clear();
    return;
  }
  state_->show();
  const StationStyleKeys keys = stationStyleKeys(*style);
  // Starts true and can only be turned false: each key the style carries must agree with its box,
  // and absent keys have no say.
  bool exact = true;
  if (keys.autoreply) exact = exact && answer_->isChecked() == *keys.autoreply;
  if (keys.mailbox) exact = exact && files_->isChecked() == *keys.mailbox;
  if (keys.acceptCustody) exact = exact && holdMail_->isChecked() == *keys.acceptCustody;
  // A partially checked box has no plain yes or no to compare, so it is left out and does not make
  // the style inexact.
  if (keys.carry && carry_->checkState() != Qt::PartiallyChecked) {
    exact = exact && int(carry_->isChecked()) == *keys.carry;
  }
  // Compares through the enum's number: a ticked box counts as 2 and a clear one as 0, so this
  // line depends on the numeric values of EchoFor.
  if (keys.echoFor) exact = exact && 2 * int(repeat_->isChecked()) == static_cast<int>(*keys.echoFor);
  StationStyleMatch match;
  match.style = *style;
  match.exact = exact;
  state_->setText(wizardText("Station style: %1").arg(stationStyleSelectorText(match)));
}

}  // namespace tandrel::desktop
