/*
 * Shows the ways to report a problem and builds the web address that carries the program's details
 * into the report form. The caller gathers the facts, usually through currentReportFacts(), and
 * the dialog keeps its own copy for the form button. Saving and recording go out as signals, and
 * the owner answers through setSaveBlocked() and setRecordingOn(). The three web buttons meet in
 * openUrl(), which writes the outcome into the status line.
 */
#include "desktop/app/report_problem_dialog.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QSysInfo>
#include <QVBoxLayout>

#include <utility>

#include "core/station/callsign.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {

namespace {

// The project's web addresses, fixed in the build.
constexpr char kReportSite[] = "https://keldrin.org";

// The path must begin with a slash, since the base address ends without one.
QUrl reportSiteUrl(const char* path) {
  QString address = QString::fromLatin1(kReportSite);
  address += QLatin1String(path);
  return QUrl(address);
}

// Free functions have no tr() of their own, so the context is spelled out. It has to equal the
// dialog's full class name for these texts to share a translation context with the dialog's tr()
// calls.
QString reportTr(const char* text) { return QCoreApplication::translate("tandrel::desktop::ReportProblemDialog", text); }

QLabel* reportLabel(const QString& text, QWidget* parent, const char* objectName = nullptr) {
  QLabel* label = plainLabel(text, parent);
  label->setWordWrap(true);
  if (objectName) label->setObjectName(QString::fromLatin1(objectName));
  return label;
}

}  // namespace

ReportFacts currentReportFacts(const QString& waveform) {
  const std::string_view version = tandrel::version_string();
  const std::string_view commit = tandrel::git_commit();
  // The views are converted with their sizes because a string_view need not end in a null
  // character.
  return {QString::fromUtf8(version.data(), static_cast<qsizetype>(version.size())),
          QString::fromUtf8(commit.data(), static_cast<qsizetype>(commit.size())), QSysInfo::prettyProductName(),
          waveform};
}

QUrl reportFormUrl(const ReportFacts& facts) {
  // Every value fully percent-encoded: a "+" in a version must not arrive as
  // a space, nor an "&" in a waveform text split the query.
  QByteArray query;
  // Skips empty values, and adds the separator only once something is there. Version "1.4+7" with
  // an empty build and system "X" gives version=1.4%2B7&os=X, with no stray "&" and no empty build
  // item.
  auto add = [&query](const char* key, const QString& value) {
    if (value.isEmpty()) return;
    if (!query.isEmpty()) query += '&';
    query += key;
    query += '=';
    query += QUrl::toPercentEncoding(value);
  };
  add("version", facts.version);
  add("build", facts.build);
  add("os", facts.os);
  add("waveform", facts.waveform);
  QUrl url = reportSiteUrl("/report/");
  // The query is already encoded and plain ASCII, so strict mode takes it without trying to repair
  // it. With no facts at all the address gets no query part.
  if (!query.isEmpty()) url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
  return url;
}

QString reportNothingRecordedReason() {
  return reportTr("Nothing is recorded yet. Turn on Record diagnostics, let the problem happen again, then save the bundle.");
}

QString reportRecordingNote(bool on) {
  if (on) return reportTr("Recording is on. The bundle will hold the last ten minutes of receive audio and the decode history.");
  return reportTr("Recording is off. Turn it on, let the problem happen again, then save the bundle.");
}

ReportProblemDialog::ReportProblemDialog(QWidget* parent, const ReportFacts& facts, bool recordingOn,
                                         const QString& saveBlockedReason)
    : QDialog(parent), facts_(facts) {
  setObjectName(QStringLiteral("reportProblemDialog"));
  setWindowTitle(tr("Report a problem"));
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(reportLabel(
      tr("To report a problem, send the project the bundle and a few words about what happened. The form needs no sign-in."),
      this));

  save_button_ = new QPushButton(tr("Save diagnostics bundle…"), this);
  save_button_->setObjectName(QStringLiteral("reportSaveBundleButton"));
  save_button_->setAccessibleName(tr("Save diagnostics bundle"));
  save_button_->setToolTip(tr("Write the receive audio and the decode history into one ZIP."));
  // A signal joined to a signal: the click only passes the request on, and the button's state
  // stays as it is until the owner calls back.
  connect(save_button_, &QPushButton::clicked, this, &ReportProblemDialog::saveBundleRequested);
  layout->addWidget(save_button_);

  recording_note_ = reportLabel(QString(), this, "reportRecordingNote");
  layout->addWidget(recording_note_);

  record_button_ = new QPushButton(tr("Turn recording on"), this);
  record_button_->setObjectName(QStringLiteral("reportTurnOnRecordingButton"));
  record_button_->setAccessibleName(tr("Turn diagnostic recording on"));
  connect(record_button_, &QPushButton::clicked, this, &ReportProblemDialog::recordingRequested);
  layout->addWidget(record_button_);

  // These two fill in the note and set the state of both buttons, so all three widgets must exist
  // by now. Later changes go through the same setters.
  setRecordingOn(recordingOn);
  setSaveBlocked(saveBlockedReason);

  auto* form = new QPushButton(tr("Open the bug report form"), this);
  form->setObjectName(QStringLiteral("reportFormButton"));
  form->setAccessibleName(tr("Open the bug report form in your web browser"));
  form->setToolTip(
      tr("Opens your web browser. Only the version, build, operating system and waveform are filled in for you."));
  connect(form, &QPushButton::clicked, this, [this] { openUrl(reportFormUrl(facts_)); });
  layout->addWidget(form);

  layout->addWidget(reportLabel(tr("Or talk to people instead:"), this));

  auto* forum = new QPushButton(tr("Ask on the forum"), this);
  forum->setObjectName(QStringLiteral("reportForumButton"));
  forum->setAccessibleName(tr("Ask on the forum, in your web browser"));
  connect(forum, &QPushButton::clicked, this, [this] { openUrl(reportSiteUrl("/forum/")); });
  layout->addWidget(forum);

  auto* contact = new QPushButton(tr("Contact page"), this);
  contact->setObjectName(QStringLiteral("reportContactButton"));
  contact->setAccessibleName(tr("Contact page, in your web browser"));
  connect(contact, &QPushButton::clicked, this, [this] { openUrl(reportSiteUrl("/contact/")); });
  layout->addWidget(contact);

  status_label_ = reportLabel(QString(), this, "reportStatus");
  // Selectable text lets the operator copy the address when no browser could be opened.
  status_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(status_label_);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  // Close has the reject role in a button box, so its click arrives as rejected, not accepted.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // The box has to exist before the loop that follows: findChildren sees only present children,
  // and it searches deep enough to reach the box's own Close button.
  layout->addWidget(buttons);

  // The theme styles these as the inbox's action buttons.
  for (QPushButton* button : findChildren<QPushButton*>()) button->setProperty("inboxAction", true);
}

// The button only turns recording on, so it disappears once recording runs. The owner calls this
// after acting on recordingRequested; the click itself changes no text.
void ReportProblemDialog::setRecordingOn(bool on) {
  recording_note_->setText(reportRecordingNote(on));
  record_button_->setVisible(!on);
}

// The reason doubles as the tooltip, which Qt shows on a disabled button too. An empty reason
// enables the button and puts the ordinary tooltip back.
void ReportProblemDialog::setSaveBlocked(const QString& reason) {
  save_button_->setEnabled(reason.isEmpty());
  save_button_->setToolTip(reason.isEmpty() ? tr("Write the receive audio and the decode history into one ZIP.")
                                            : reason);
}

// An empty function brings back the desktop's handler, since openUrl() tests it before the call.
void ReportProblemDialog::setUrlOpener(UrlOpener opener) { url_opener_ = std::move(opener); }

void ReportProblemDialog::openUrl(const QUrl& url) {
  const bool opened = url_opener_ ? url_opener_(url) : QDesktopServices::openUrl(url);
  if (opened) {
    status_label_->setText(tr("Opened in your web browser."));
  } else {
    // The fully encoded form keeps escapes such as %2B, so a copied address carries the same
    // values as the one that was tried.
    status_label_->setText(
        tr("No browser would open it. The address is %1").arg(url.toString(QUrl::FullyEncoded)));
  }
}

}  // namespace tandrel::desktop
