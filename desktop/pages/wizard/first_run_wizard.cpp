// The first-run wizard's frame: its pages and their order, what the operator
// went through, first-show sizing, Cancel, and Finish (the only writer).

#include "desktop/pages/wizard/first_run_wizard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>

#include <algorithm>

#include "desktop/diagnostics/update_check.h"
#include "desktop/engine/views/wizard_view.h"
#include "desktop/links/bearer_registry.h"
#include "desktop/links/bearer_selection.h"
#include "desktop/pages/common/audio_device_pickers.h"
#include "desktop/pages/common/audio_device_scan_scope.h"
#include "desktop/pages/wizard/first_run_wizard_pages.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/station_identity.h"
#include "desktop/widgets/prompt_hook.h"

namespace tandrel::desktop {

namespace {

// Return on a page whose Next is off would do nothing and say nothing: the
// page says what it still needs instead.
class ReturnOnUnfinishedPage : public QObject {
 public:
  // The wizard is both the watched object and the parent, so it deletes the filter along with its
  // other children.
  ReturnOnUnfinishedPage(QWizard* wizard, std::function<void(QWizardPage*)> explain)
      : QObject(wizard), wizard_(wizard), explain_(std::move(explain)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    // Returning false lets the event go on to the wizard as usual; only the Return that gets
    // explained is swallowed.
    if (watched != wizard_ || event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<const QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    // Enter on the number pad carries KeypadModifier and still counts as plain. With Shift, Ctrl
    // or Alt the key is left alone.
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    QWizardPage* page = wizard_->currentPage();
    if (!page || page->isComplete()) return false;
    explain_(page);
    return true;
  }

 private:
  QWizard* wizard_;
  std::function<void(QWizardPage*)> explain_;
};

}  // namespace

// The theme and text size are taken before the pages exist, because the first page lets the
// operator try another text size. reject compares with these values and puts them back.
FirstRunWizard::FirstRunWizard(WizardView* engine, QWidget* parent)
    : QWizard(parent),
      audio_scan_([] { return AudioDeviceScanScope::devices(); }),
      serial_ptt_([](const SerialPttController::Options& options) {
        return std::make_unique<SerialPttController>(options);
      }),
      engine_(engine),
      themeAtOpen(savedTheme()),
      textSizeAtOpen(savedTextSize()),
      storedTextSizeAtOpen(storedTextSizeValue()) {
  setWindowTitle(wizardText("Welcome to Keldrin"));
  setWizardStyle(QWizard::ModernStyle);
  setOption(QWizard::HaveCustomButton1, true);
  setButtonText(QWizard::CustomButton1, wizardText("Skip the rest"));
  setButtonLayout({QWizard::CancelButton, QWizard::Stretch, QWizard::CustomButton1, QWizard::BackButton,
                   QWizard::NextButton, QWizard::FinishButton});
  setButtonText(QWizard::CancelButton, wizardText("Cancel setup"));
  if (QAbstractButton* cancel = button(QWizard::CancelButton)) {
    cancel->setObjectName(QStringLiteral("wizardCancelSetup"));
    cancel->setToolTip(wizardText("Nothing is saved; the look you tried goes back"));
  }
  // The page constructors fill in the widget pointers they are handed, which are null until then.
  // The order matters: FinishPage comes last because it gets lists and boxes that belong to the
  // connection and behaviour pages.
  stationPage = new StationPage(callsignBox, suffixBox, ssidList, sameAsAx, locationBox, messageBox, textSizeList);
  setPage(StationPageId, stationPage);
  connectionPage = new ConnectionPage(engine_, connectionList, inputList, outputList, pttModeList, pttPortList,
                                      bandHf, bandFm, bandLater, audio_scan_, serial_ptt_);
  setPage(ConnectionPageId, connectionPage);
  behaviourPage = new BehaviourPage(answerBox, carryBox, repeatBox, filesBox, holdMailBox);
  setPage(BehaviourPageId, behaviourPage);
  updatesPage = new UpdatesPage(updateYes, updateNo);
  setPage(UpdatesPageId, updatesPage);
  // A first run asks the update question; setFollowUp may take the page out again.
  updatesPageInPath = true;
  finishPage = new FinishPage(engine_, connectionList, inputList, audio_scan_,
                              {answerBox, carryBox, repeatBox, filesBox, holdMailBox}, seenSections, bandHf, bandFm);
  setPage(FinishPageId, finishPage);
  setStartId(StationPageId);
  // The station message box leads to the text size list. Set here, with the
  // pages in the wizard: on the page alone only its scroll area, no Tab stop,
  // lies between the two, and Qt takes that order as already met.
  setTabOrder(messageBox, textSizeList);
  // Return always moves forward (Next, or Finish on the last page), even
  // with the keyboard focus on a button that goes elsewhere; Space still
  // presses the focused button.
  for (const QWizard::WizardButton which : {QWizard::BackButton, QWizard::CancelButton, QWizard::CustomButton1}) {
    if (auto* push = qobject_cast<QPushButton*>(button(which))) push->setAutoDefault(false);
  }
  connect(this, &QWizard::customButtonClicked, this, [this](int which) {
    if (which == QWizard::CustomButton1) skipTheRest();
  });
  connect(this, &QWizard::currentIdChanged, this, [this](int id) { pageEntered(id); });
  installEventFilter(new ReturnOnUnfinishedPage(this, [this](QWizardPage* unfinished) {
    if (unfinished == stationPage) stationPage->explainWhyNotComplete();
  }));
  // The station section counts as seen from the start, so a first run writes the identity.
  // setFollowUp removes it.
  seenSections.insert(SeenStation);
}

// Covers a wizard that is deleted without accept or reject. The pages are still alive here, since
// the base class deletes the children later.
FirstRunWizard::~FirstRunWizard() { stopPreview(); }

void FirstRunWizard::noteSeenSections() {
  switch (currentId()) {
    case StationPageId: seenSections.insert(SeenStation); break;
    case ConnectionPageId:
      // With just the band question on the page, the connection was not asked for, so accept must
      // leave the saved provider alone.
      if (!bandQuestionOnly) seenSections.insert(SeenConnection);
      break;
    case BehaviourPageId: seenSections.insert(SeenBehaviour); break;
    default: break;
  }
}

void FirstRunWizard::pageEntered(int id) {
  // Pages passed by skipTheRest are not counted as seen, so accept does not write answers the
  // operator never looked at.
  if (!skipping) noteSeenSections();
  // The callsign is the one answer the first page needs: typing goes there.
  if (id == StationPageId && callsignBox) callsignBox->setFocus(Qt::OtherFocusReason);
  if (QAbstractButton* skip = button(QWizard::CustomButton1)) {
    skip->setVisible(id == ConnectionPageId || id == BehaviourPageId || id == UpdatesPageId);
  }
}

// Walks the normal path with next(), so each page is still initialised and validated. Pressed on
// the behaviour page with the update question due, it goes 2, 3, 4: behaviour was noted on entry
// and is saved, the update answer is not.
void FirstRunWizard::skipTheRest() {
  skipping = true;
  while (currentId() != FinishPageId) {
    // Without a next page, next() would not move and the loop would not end.
    if (nextId() == -1) break;
    next();
  }
  skipping = false;
}

// Puts the update page before the finish page whichever page leads there. The check on currentId
// lets the update page itself go on to Finish instead of pointing back at itself.
int FirstRunWizard::nextId() const {
  const int next = QWizard::nextId();
  if (updatesPageInPath && next == FinishPageId && currentId() != UpdatesPageId) return UpdatesPageId;
  return next;
}

WizardConnection FirstRunWizard::currentConnection() const {
  return connection_for(static_cast<ConnectionChoice>(connectionList ? connectionList->currentData().toInt() : 0));
}

// The sections of the connection page are noted on leaving it, not on entering, because the chosen
// connection decides which of them apply. A running PTT test ends first, even if the page then
// refuses to be left.
bool FirstRunWizard::validateCurrentPage() {
  if (currentId() == ConnectionPageId) {
    stopPttTest();
    // While skipping, the TNC check must not hold the page: currentId would stay the same and the
    // loop in skipTheRest would never end.
    if (!skipping) {
      // Answers that could not reach the TNC are not carried to Finish.
      TncSection* tnc = connectionPage->tnc();
      // isHidden() asks whether the section itself was hidden, which stays meaningful even when
      // the whole window is not on screen.
      if (!bandQuestionOnly && !tnc->isHidden() && !tnc->showProblem()) return false;
      const WizardConnection c = currentConnection();
      if (!bandQuestionOnly && !tnc->isHidden()) seenSections.insert(SeenTnc);
      if (c.needsAudio && !bandQuestionOnly) seenSections.insert(SeenSoundCard);
      if (c.needsKeying && !bandQuestionOnly) seenSections.insert(SeenKeying);
      if (c.needsBand) seenSections.insert(SeenBand);
    }
  }
  if (currentId() == UpdatesPageId && !skipping) seenSections.insert(SeenUpdate);
  return QWizard::validateCurrentPage();
}

void FirstRunWizard::initializePage(int id) {
  QWizard::initializePage(id);
  QWizardPage* p = page(id);
  if (!p) return;
  // Combo boxes take the size the style sheet gives them only after a style
  // change reaches them; the scroll areas then ask for their new size.
  for (QComboBox* combo : p->findChildren<QComboBox*>()) {
    QEvent change(QEvent::StyleChange);
    QCoreApplication::sendEvent(combo, &change);
  }
  for (QScrollArea* scroll : p->findChildren<QScrollArea*>()) scroll->updateGeometry();
  p->updateGeometry();
}

// Narrows the wizard to the questions in the bit mask. Behaviour with band starts on the
// connection page, behaviour alone on the behaviour page, band without behaviour on the connection
// page, update alone on the update page. An empty mask starts on the behaviour page.
void FirstRunWizard::setFollowUp(const QString& callsign, unsigned questions) {
  setWindowTitle(wizardText("A few new questions"));
  callsignBox->setText(callsign);
  followUp = true;
  updatesPageInPath = (questions & UpdateQuestion) != 0 && updatesPage != nullptr;
  bandQuestionOnly = (questions & BandQuestion) != 0;
  int start = BehaviourPageId;
  if (questions & BehaviourQuestion) {
    behaviourPage->prepareKeep();
    if (bandQuestionOnly) {
      // The argument is true when behaviour questions were asked for as well, and false when the
      // band question comes without them.
      connectionPage->setBandQuestionOnly(true);
      start = ConnectionPageId;
    }
  } else if (bandQuestionOnly) {
    connectionPage->setBandQuestionOnly(false);
    start = ConnectionPageId;
  } else if (questions & UpdateQuestion) {
    start = UpdatesPageId;
  } else {
    behaviourPage->prepareKeep();
  }
  setStartId(start);
  // setStartId alone does not move the wizard; restart goes to the new start page. The flags above
  // must be set by then, because pageEntered and nextId read them.
  restart();
  // The station page is not asked in a follow-up. If the section stayed, accept would write the
  // identity from boxes of which just the callsign was filled in here.
  seenSections.remove(SeenStation);
}

// Opens 18 percent larger than the hint, but leaves 48 pixels of the screen free. For a hint of
// 800 and a minimum of 600: 1000 available gives 944, 900 gives 852, and 600 gives 600, since the
// minimum wins over the free room.
QSize FirstRunWizard::openingSize(QSize hint, QSize minimum, QRect available) {
  const auto one = [](int hintExtent, int least, int availableExtent) {
    const int room = std::max(0, availableExtent - 48);
    const int grown = hintExtent * 118 / 100;
    return std::max({least, std::min(hintExtent, room), std::min(grown, room)});
  };
  return {one(hint.width(), minimum.width(), available.width()),
          one(hint.height(), minimum.height(), available.height())};
}

// Sizes and centres the wizard on its first show only, so later shows keep the place the operator
// gave it.
void FirstRunWizard::setVisible(bool visible) {
  if (!visible || placed) {
    QWizard::setVisible(visible);
    return;
  }
  placed = true;
  // Set once somebody has resized the window explicitly; that size is kept.
  if (testAttribute(Qt::WA_Resized)) {
    QWizard::setVisible(visible);
    return;
  }
  // QWizard enters its first page when it is shown. Entering it now lets adjustSize measure real
  // content.
  if (currentId() == -1) restart();
  adjustSize();
  const QSize hint = size();
  // The parent's screen comes first, so that the wizard opens on the monitor where the operator is
  // working.
  QScreen* screen = parentWidget() ? parentWidget()->screen() : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) {
    QWizard::setVisible(visible);
    return;
  }
  const QRect area = screen->availableGeometry();
  const QSize least = minimumSize().expandedTo(minimumSizeHint());
  resize(openingSize(hint, least, area));
  // Creates the native window, so that the frame geometry read next can include a frame the
  // platform already knows. Centring then uses the outer size: 1000 wide on a 1920 wide area
  // leaves 460 on each side.
  winId();
  const QRect frame = frameGeometry();
  move(area.left() + (area.width() - frame.width()) / 2, area.top() + (area.height() - frame.height()) / 2);
  QWizard::setVisible(visible);
}

void FirstRunWizard::stopPreview() {
  if (finishPage) finishPage->stopListening();
}

void FirstRunWizard::stopPttTest() {
  if (connectionPage) connectionPage->keying()->abortTest();
}

bool FirstRunWizard::answersGiven() const {
  if (visitedIds().size() > 1) return true;
  for (const QLineEdit* box : {callsignBox, suffixBox, locationBox, messageBox}) {
    // isModified() is set by typing and cleared by setText, so the callsign filled in by
    // setFollowUp does not count as an answer.
    if (box && box->isModified() && !box->text().trimmed().isEmpty()) return true;
  }
  return false;
}

void FirstRunWizard::reject() {
  // Never keyed while a question waits for the operator.
  stopPttTest();
  // Escape and the window's close button come here too, and are easily hit:
  // what the operator typed is not dropped without asking.
  if (isVisible() && answersGiven()) {
    const QStringList buttons{wizardText("Discard answers"), wizardText("Keep setting up")};
    const int chosen = promptChoice(this, QMessageBox::Question, wizardText("Cancel the setup?"),
                                    wizardText("Nothing you answered here is saved if the setup ends now, and it opens "
                                               "again at the next start."),
                                    buttons);
    // Only index 0, "Discard answers", goes on; any other result keeps the wizard open.
    if (chosen != 0) return;
  }
  stopPreview();
  // The raw stored value is compared too: the size in effect can be the same while what is stored
  // has changed.
  if (savedTextSize() != textSizeAtOpen || storedTextSizeValue() != storedTextSizeAtOpen) {
    restoreStoredTextSizeValue(storedTextSizeAtOpen);
    applyTheme(themeAtOpen, textSizeAtOpen);
  }
  QWizard::reject();
}

// With a style chosen, its keys are the base and the boxes override them. Without one, just the
// boxes that differ from how they were shown are written, which keeps settings the operator did
// not touch.
void FirstRunWizard::saveBehaviour(QSettings& settings) {
  if (const std::optional<StationStyle> style = behaviourPage ? behaviourPage->chosenStyle() : std::nullopt) {
    const bool hx48 = hx48_selectable();
    StationStyleKeys keys = stationStyleKeys(*style);
    keys.autoreply = answerBox->isChecked();
    // A half-ticked box is neither yes nor no, so carry is left without a value.
    if (carryBox->checkState() == Qt::PartiallyChecked) {
      keys.carry.reset();
    } else {
      keys.carry = carryBox->isChecked() ? 1 : 0;
    }
    // A tick keeps the audience the style chose and widens it just from Nobody to Everyone.
    if (repeatBox->isChecked()) {
      if (keys.echoFor == EchoFor::Nobody) keys.echoFor = EchoFor::Everyone;
    } else {
      keys.echoFor = EchoFor::Nobody;
    }
    keys.mailbox = filesBox->isChecked();
    keys.acceptCustody = holdMailBox->isChecked();
    if (followUp) keys = stationStyleChanges(loadStationStyleKeys(settings, hx48), keys);
    writeStationStyleKeys(settings, keys, hx48);
    return;
  }
  const auto changed = [](const QCheckBox* box) {
    // Check states compare as numbers: 0 unticked, 1 half-ticked, 2 ticked. A box shown at 1 and
    // now at 2 has changed; a missing property reads as 0.
    return box && static_cast<int>(box->checkState()) != box->property("wizardShownState").toInt();
  };
  if (changed(answerBox)) settings.setValue(QStringLiteral("station/autoreply"), answerBox->isChecked());
  if (changed(carryBox) && carryBox->checkState() != Qt::PartiallyChecked) {
    // One box stands for three relay switches. Loading the settings first keeps the other relay
    // fields as they were.
    RelaySettings relay = loadRelaySettings(settings);
    relay.forwardFsq = relay.forwardAx1200 = relay.forwardHx48 = carryBox->isChecked();
    saveRelaySettings(settings, relay);
  }
  if (changed(repeatBox)) {
    settings.setValue(QStringLiteral("relay/echo_for"),
                      repeatBox->isChecked() ? QStringLiteral("everyone") : QStringLiteral("none"));
  }
  if (changed(filesBox)) settings.setValue(QStringLiteral("station/mailbox"), filesBox->isChecked());
  if (changed(holdMailBox)) settings.setValue(QStringLiteral("mail/accept_custody"), holdMailBox->isChecked());
}

// Writes the sections in seenSections; location, message and the onboarding version do not depend
// on that set.
void FirstRunWizard::accept() {
  stopPttTest();
  {
    // The inner block ends the settings object before QWizard::accept runs, so its values are
    // written out before anything reacts to the wizard closing.
    AppSettings settings;
    if (seenSections.contains(SeenStation)) {
      StationIdentity identity;
      identity.base = callsignBox->text().trimmed().toUpper();
      identity.suffix = suffixBox ? suffixBox->text().trimmed() : QString();
      identity.axSsid = ssidList ? ssidList->currentData().toInt() : 0;
      identity.fsqNameUsesSsid = sameAsAx && sameAsAx->isChecked();
      save_station_identity(settings, identity);
    }
    // An empty box leaves the stored location as it was instead of clearing it; the message below
    // works the same way.
    if (locationBox && !locationBox->text().trimmed().isEmpty()) {
      settings.setValue(QStringLiteral("station/qth"), locationBox->text().trimmed());
    }
    if (messageBox && !messageBox->text().trimmed().isEmpty()) {
      settings.setValue(QStringLiteral("station/qtc"), messageBox->text().trimmed());
    }
    const auto choice = static_cast<ConnectionChoice>(connectionList ? connectionList->currentData().toInt() : 0);
    WizardConnection c = connection_for(choice);
    // The TNC's link chooses between the two KISS back-ends.
    if (choice == ConnectionChoice::Ax1200Kiss && connectionPage) {
      c.linkKind = static_cast<Ax25LinkKind>(connectionPage->tnc()->linkKind());
    }
    if (seenSections.contains(SeenConnection) && connectionList) {
      advancedChosen = c.advanced;
      const std::string_view id = provider_id_for(c.technology, c.linkKind);
      const QString provider = QString::fromLatin1(id.data(), static_cast<qsizetype>(id.size()));
      // Nothing is written for an advanced setup, for Keep, or when the provider is already the
      // saved one.
      if (!c.advanced && choice != ConnectionChoice::Keep && savedProviderSelection(settings).saved_id != provider) {
        saveProviderSelection(settings, provider);
      }
    }
    // Sections are added on each pass through the connection page and stay when the operator goes
    // back and picks another connection. The final choice is therefore asked again whether it
    // needs audio; keying and band do the same.
    if (seenSections.contains(SeenSoundCard) && c.needsAudio) {
      const auto device = [&settings](const QComboBox* list, const char* numberKey, const char* nameKey) {
        // An empty list or "not connected" leaves the saved device alone. Otherwise number and key
        // are saved together, so the device can be found again after the numbers move.
        if (!list || list->count() == 0 || list->currentData().toInt() == kAudioNotConnected) return;
        settings.setValue(QLatin1String(numberKey), list->currentData().toInt());
        settings.setValue(QLatin1String(nameKey), list->currentData(kAudioKeyRole).toString());
      };
      device(inputList, "radio/input", "radio/input_name");
      device(outputList, "radio/output", "radio/output_name");
    }
    if (seenSections.contains(SeenKeying) && c.needsKeying && pttModeList) {
      const int mode = pttModeList->currentData().toInt();
      settings.setValue(QStringLiteral("ptt/mode"), mode);
      // A port is stored for mode 1 alone, and an empty one does not replace the saved port.
      if (mode == 1 && pttPortList && !pttPortList->currentData().toString().isEmpty()) {
        settings.setValue(QStringLiteral("ptt/port"), pttPortList->currentData().toString());
      }
    }
    if (seenSections.contains(SeenTnc) && choice == ConnectionChoice::Ax1200Kiss && connectionPage) {
      connectionPage->tnc()->save(settings);
    }
    if (seenSections.contains(SeenBand) && c.needsBand && bandLater) {
      // With neither HF nor FM ticked, the claim is saved as not stated.
      saveBandClaim(settings, bandHf->isChecked()   ? BandClaim::HfBand
                              : bandFm->isChecked() ? BandClaim::FmChannel
                                                    : BandClaim::NotStated);
    }
    if (updatesPageInPath && seenSections.contains(SeenUpdate) && updateYes) {
      saveUpdateCheckEnabled(settings, updateYes->isChecked());
    }
    if (seenSections.contains(SeenBehaviour)) saveBehaviour(settings);
    // Stored however much was skipped, so a run ended through "Skip the rest" counts as done too.
    settings.setValue(onboarding_version_key(), kOnboardingVersion);
  }
  stopPreview();
  QWizard::accept();
  // Sent after the wizard has closed, so that whatever opens next does not appear beneath it.
  if (advancedChosen) Q_EMIT advancedSetupRequested();
}

}  // namespace tandrel::desktop
