#pragma once

// The pages of the first-run wizard and the pieces they are built from;
// private to the wizard and its tests.

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSettings>
#include <QSet>
#include <QTimer>
#include <QToolButton>
#include <QWizardPage>

#include <functional>
#include <memory>
#include <optional>

#include "desktop/pages/common/band_claim.h"
#include "desktop/pages/wizard/first_run_wizard.h"
#include "desktop/profile/station_style.h"
#include "desktop/rig/direct_ptt_test.h"
#include "desktop/rig/ptt_safety_timer.h"
#include "desktop/rig/transmit_test.h"

namespace tandrel::desktop {

QString wizardText(const char* text);

// The scrolling body every page fills; never asks for more than 409 px of
// height so a tall page scrolls instead of pushing the dialog off the screen.
class PageScroll : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;
  ~PageScroll() override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void showEvent(QShowEvent* event) override;
};

QWidget* pageBody(QWizardPage* page);
QLabel* sectionHeading(const QString& text);
QToolButton* disclosureButton(const QString& text, const QString& objectName, std::function<void(bool)> handler);

// The listening check's bar position and verdict for a level in dBFS.
int listenLevelBar(double dbfs);
QString listenVerdict(double dbfs);
// Whether a device name looks like a radio interface.
bool looksLikeRadioInterface(const QString& name);

class StationPage : public QWizardPage {
 public:
  StationPage(QLineEdit*& callsign, QLineEdit*& suffix, QComboBox*& ssid, QRadioButton*& sameAsAx,
              QLineEdit*& location, QLineEdit*& message, QComboBox*& textSize);
  bool isComplete() const override;
  int nextId() const override { return FirstRunWizard::ConnectionPageId; }
  // Return on the page while Next is off: the problem line says why.
  void explainWhyNotComplete();

 private:
  QLineEdit* callsign_;
  QLineEdit* suffix_;
  QComboBox* ssid_;
  QRadioButton* sameAsAx_;
  QRadioButton* withSuffix_;
  QLabel* problem_;
  QLabel* preview_;
  QComboBox* textSize_;
  bool askedWhy_ = false;
};

class BandSection : public QWidget {
 public:
  BandSection(QRadioButton*& hf, QRadioButton*& fm, QRadioButton*& later);
  void setClaim(BandClaim claim);

 private:
  void updateNote();

  QLabel* note_;
  QRadioButton* hf_;
  QRadioButton* fm_;
  QRadioButton* later_;
};

class AudioSection : public QWidget {
 public:
  AudioSection(QComboBox*& input, QComboBox*& output, const AudioScan& scan);
  void fill();

 private:
  QComboBox* input_;
  QComboBox* output_;
  QLabel* guess_;
  const AudioScan& scan_;
};

class KeyingSection : public QWidget {
 public:
  KeyingSection(WizardView* engine, QComboBox*& mode, QComboBox*& port, QComboBox* const& output,
                const SerialPttFactory& factory, std::function<QString()> callsign);
  ~KeyingSection() override;
  void fill();
  void startTest();
  void abortTest();
  void showResult(TransmitTestOutcome outcome, const QString& detail);
  void showTestAvailability();
  bool testRunning() const { return test_.phase() != 0 || direct_->running(); }
  int mode() const;

 private:
  void tick();
  void hint(const QString& text, const char* colour);
  void dropPtt(UnkeyReason reason);
  // VOX and CAT: the tone or the rig, opened off the window's thread.
  void startDirectTest(int mode);

  WizardView* engine_;
  QComboBox* mode_;
  QComboBox* port_;
  QComboBox* const& output_;
  const SerialPttFactory& factory_;
  std::function<QString()> callsign_;
  QPushButton* button_;
  QLabel* result_;
  QTimer timer_;
  // The wizard's own line, watched so a stalled window never holds it keyed.
  std::unique_ptr<PttSafetyTimer> ptt_;
  TransmitTestSequence test_;
  DirectPttTest* direct_;
};

// Where the wizard's KISS TNC path finds the TNC: a host and TCP port, or a
// serial port and its speed, with the keys the Radio page keeps them under.
class TncSection : public QWidget {
 public:
  TncSection();
  // Takes the saved answers on the first entry only, so typed ones survive
  // a step back.
  void fill();
  // 3 over TCP, 2 over a serial port (the link kinds' setting values).
  int linkKind() const;
  // Why the answers cannot be saved, empty when they can; shown in red.
  QString problem() const;
  bool showProblem();
  void save(QSettings& settings) const;

 private:
  void showLink();

  QFormLayout* form_;
  QComboBox* link_;
  QLineEdit* host_;
  QLineEdit* port_;
  QComboBox* serialPort_;
  QComboBox* baud_;
  QLabel* problem_;
  bool filled_ = false;
};

class ConnectionPage : public QWizardPage {
 public:
  ConnectionPage(WizardView* engine, QComboBox*& connection, QComboBox*& input, QComboBox*& output,
                 QComboBox*& pttMode, QComboBox*& pttPort, QRadioButton*& hf, QRadioButton*& fm,
                 QRadioButton*& later, const AudioScan& scan, const SerialPttFactory& factory);
  void initializePage() override;
  void cleanupPage() override;
  int nextId() const override;
  void showSections();
  void setBandQuestionOnly(bool behaviourFollows);
  KeyingSection* keying() const { return keying_; }
  TncSection* tnc() const { return tnc_; }
  bool bandQuestionOnly() const { return bandQuestionOnly_; }

 private:
  QComboBox* connection_;
  QComboBox* output_ = nullptr;
  AudioSection* audio_;
  KeyingSection* keying_;
  TncSection* tnc_;
  BandSection* band_;
  QToolButton* about_;
  QLabel* note_;
  bool bandQuestionOnly_ = false;
  bool behaviourFollows_ = false;
};

class BehaviourPage : public QWizardPage {
 public:
  BehaviourPage(QCheckBox*& answer, QCheckBox*& carry, QCheckBox*& repeat, QCheckBox*& files, QCheckBox*& holdMail);
  void updateStyleState();
  void prepareKeep();
  int nextId() const override { return FirstRunWizard::FinishPageId; }
  // The checked style, or nullopt for the keep choice.
  std::optional<StationStyle> chosenStyle() const;

 private:
  void applyChoice(int id);

  QButtonGroup* group_;
  QRadioButton* keep_;
  QLabel* keepNote_;
  QLabel* state_;
  QCheckBox* answer_;
  QCheckBox* carry_;
  QCheckBox* repeat_;
  QCheckBox* files_;
  QCheckBox* holdMail_;
  bool applying_ = false;
  bool built_ = false;
};

class UpdatesPage : public QWizardPage {
 public:
  UpdatesPage(QRadioButton*& yes, QRadioButton*& no);
  void initializePage() override;
  int nextId() const override { return FirstRunWizard::FinishPageId; }

 private:
  QRadioButton* yes_;
  QRadioButton* no_;
  bool entered_ = false;
};

class FinishPage : public QWizardPage {
 public:
  struct Boxes {
    QCheckBox* const& answer;
    QCheckBox* const& carry;
    QCheckBox* const& repeat;
    QCheckBox* const& files;
    QCheckBox* const& holdMail;
  };
  FinishPage(WizardView* engine, QComboBox* const& connection, QComboBox* const& input, const AudioScan& scan,
             Boxes boxes, const QSet<int>& seen, QRadioButton* const& hf, QRadioButton* const& fm);
  void initializePage() override;
  void cleanupPage() override;
  int nextId() const override { return -1; }
  void summarize(ConnectionChoice choice);
  void startListening();
  void stopListening();
  void levelTick();

 private:
  void quietTimeout();
  void engineError(const QString& text);

  WizardView* engine_;
  QComboBox* const& connection_;
  QComboBox* const& input_;
  const AudioScan& scan_;
  Boxes boxes_;
  const QSet<int>& seen_;
  QRadioButton* const& hf_;
  QRadioButton* const& fm_;
  QPushButton* start_;
  QProgressBar* bar_;
  QLabel* status_;
  QLabel* review_;
  QTimer levelTimer_;
  QTimer quietTimer_;
  bool listening_ = false;
  bool startedHere_ = false;
  bool levelMoved_ = false;
  bool focusToRestore_ = false;
};

}  // namespace tandrel::desktop
