#pragma once

#include <QDialog>
#include <QString>
#include <QUrl>

#include <functional>

class QLabel;
class QPushButton;

namespace tandrel::desktop {

// What the report form is filled in with.
struct ReportFacts {
  QString version;
  QString build;
  QString os;
  QString waveform;
};

ReportFacts currentReportFacts(const QString& waveform);
// The web report form with the facts that are not empty as query items, in
// the order version, build, os, waveform.
QUrl reportFormUrl(const ReportFacts& facts);
QString reportNothingRecordedReason();
QString reportRecordingNote(bool on);

// "Report a problem": save a diagnostics bundle, turn recording on, or open
// the report form, the forum or the contact page. It neither saves nor
// records itself: its owner does on the signals and tells it the outcome.
class ReportProblemDialog : public QDialog {
  Q_OBJECT

 public:
  using UrlOpener = std::function<bool(const QUrl&)>;

  ReportProblemDialog(QWidget* parent, const ReportFacts& facts, bool recordingOn, const QString& saveBlockedReason);

  void setRecordingOn(bool on);
  // Saving is possible only when the reason is empty.
  void setSaveBlocked(const QString& reason);
  // Replaces the desktop's URL handler.
  void setUrlOpener(UrlOpener opener);
  void openUrl(const QUrl& url);

 Q_SIGNALS:
  void saveBundleRequested();
  void recordingRequested();

 private:
  ReportFacts facts_;
  UrlOpener url_opener_;
  QPushButton* save_button_ = nullptr;
  QLabel* recording_note_ = nullptr;
  QPushButton* record_button_ = nullptr;
  QLabel* status_label_ = nullptr;
};

}  // namespace tandrel::desktop
