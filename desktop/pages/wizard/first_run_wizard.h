/*
 * Ties five pages together through widgets and flags that the wizard keeps itself. The constructor
 * builds the pages, which fill in the widget pointers; entering and leaving pages then adds to
 * seenSections, and accept uses that set to decide which settings to touch. For a follow-up,
 * setFollowUp is called on the finished object and restarts it with fewer questions. Leaving
 * through reject writes no answers and puts back the look from before.
 */
#pragma once

// The first-run wizard: the station's callsign, how it reaches the radio,
// how it behaves on its own and the update question, with a listening
// check at the end. Finish is the only place it writes the profile.

#include <QRect>
#include <QSet>
#include <QSize>
#include <QVariant>
#include <QWizard>

#include <functional>
#include <memory>
#include <vector>

#include "core/audio/portaudio_device.h"
#include "core/rig/ptt_controller.h"
#include "desktop/profile/onboarding_plan.h"
#include "desktop/profile/ui_text_size.h"
#include "desktop/widgets/theme.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QRadioButton;

namespace tandrel::desktop {

class WizardView;
class StationPage;
class ConnectionPage;
class BehaviourPage;
class UpdatesPage;
class FinishPage;

// One entry for each group of settings that accept can write. A page may cover several: the
// connection page alone can add five of them.
enum SeenSection : int {
  SeenStation = 0,
  SeenConnection = 1,
  SeenSoundCard = 2,
  SeenKeying = 3,
  SeenBand = 4,
  SeenBehaviour = 5,
  SeenUpdate = 6,
  SeenTnc = 7,
};

using AudioScan = std::function<std::vector<platform::AudioDeviceInfo>()>;
using SerialPttFactory = std::function<std::unique_ptr<SerialPttController>(const SerialPttController::Options&)>;

class FirstRunWizard : public QWizard {
  Q_OBJECT
 public:
  // The numbers are also the path: by default QWizard goes to the next higher id. A new page needs
  // a number that fits its place.
  enum PageId { StationPageId = 0, ConnectionPageId = 1, BehaviourPageId = 2, UpdatesPageId = 3, FinishPageId = 4 };

  FirstRunWizard(WizardView* engine, QWidget* parent);
  ~FirstRunWizard() override;

  void setFollowUp(const QString& callsign, unsigned questions);
  bool advancedSetupChosen() const { return advancedChosen; }
  // Works on plain sizes without a window or screen, so it can be tried with any numbers.
  static QSize openingSize(QSize hint, QSize minimum, QRect available);

  void stopPreview();
  void stopPttTest();
  void noteSeenSections();

  const QSet<int>& seen() const { return seenSections; }

  // Test seams: what lists the sound devices and what opens a serial PTT.
  AudioScan audio_scan_;
  // Both are handed to the pages in the constructor.
  SerialPttFactory serial_ptt_;

  void setVisible(bool visible) override;
  void accept() override;
  void reject() override;
  bool validateCurrentPage() override;
  int nextId() const override;

 Q_SIGNALS:
  void advancedSetupRequested();

 protected:
  void initializePage(int id) override;

 private:
  void skipTheRest();
  // The operator typed into a box or went past the first page shown.
  bool answersGiven() const;
  void pageEntered(int id);
  WizardConnection currentConnection() const;
  void saveBehaviour(QSettings& settings);

  WizardView* engine_;
  Theme themeAtOpen;
  UiTextSize textSizeAtOpen;
  // Kept beside textSizeAtOpen because the raw value can also be "nothing stored", which a size
  // cannot express.
  QVariant storedTextSizeAtOpen;
  bool advancedChosen = false;
  // Read by nextId on every step and by accept, so it must be settled before the pages are walked.
  bool updatesPageInPath = false;
  // Set at the first show; from then on setVisible leaves size and position alone.
  bool placed = false;
  bool followUp = false;
  bool bandQuestionOnly = false;
  // True just inside skipTheRest. It keeps passed pages out of seenSections and turns off the TNC
  // check.
  bool skipping = false;
  QSet<int> seenSections;

  // These widgets are shared with the pages, which show them, while accept reads the answers
  // straight from here.
  QLineEdit* callsignBox = nullptr;
  QLineEdit* suffixBox = nullptr;
  QComboBox* ssidList = nullptr;
  QRadioButton* sameAsAx = nullptr;
  QLineEdit* locationBox = nullptr;
  QLineEdit* messageBox = nullptr;
  QComboBox* textSizeList = nullptr;
  QComboBox* connectionList = nullptr;
  QComboBox* inputList = nullptr;
  QComboBox* outputList = nullptr;
  QComboBox* pttModeList = nullptr;
  QComboBox* pttPortList = nullptr;
  QRadioButton* bandHf = nullptr;
  QRadioButton* bandFm = nullptr;
  QRadioButton* bandLater = nullptr;
  QRadioButton* updateYes = nullptr;
  QRadioButton* updateNo = nullptr;
  QCheckBox* answerBox = nullptr;
  QCheckBox* carryBox = nullptr;
  QCheckBox* repeatBox = nullptr;
  QCheckBox* filesBox = nullptr;
  QCheckBox* holdMailBox = nullptr;

  StationPage* stationPage = nullptr;
  ConnectionPage* connectionPage = nullptr;
  BehaviourPage* behaviourPage = nullptr;
  UpdatesPage* updatesPage = nullptr;
  FinishPage* finishPage = nullptr;
};

}  // namespace tandrel::desktop
