// The Mail & files section: Mail, Files and Shared files.

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "desktop/engine/services/mail_ask_interval.h"
#include "desktop/pages/common/settings_card.h"
#include "desktop/pages/settings/settings_page.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/size_text.h"
#include "desktop/widgets/wrapped_note.h"

namespace tandrel::desktop {

namespace {

// Builds the Mail, Files and Shared files cards and keeps their special rows current. Most
// controls are only created here and get their values in the page's loading pass, which matches
// combos by the number stored with each item. The mail ask interval is different: it is loaded
// while the card is built and saved as soon as it changes, with mailAskLoading set while its list
// is being refilled. The enabling of AX1200-only controls and the sharing summary are worked out
// from the stored settings on each call, so both follow what is saved rather than what is staged.
QComboBox* mailChoices(const QString& objectName, std::initializer_list<std::pair<QString, int>> items) {
  auto* combo = new QComboBox;
  if (!objectName.isEmpty()) combo->setObjectName(objectName);
  for (const auto& [text, value] : items) combo->addItem(text, value);
  return combo;
}

// Widens before multiplying, so the byte count is worked out in 64 bits: 10240 becomes 10485760.
// The argument must not be negative, since the conversion is to an unsigned type.
QString kibText(int kib) { return size_text(std::uint64_t(kib) * 1024u); }

// Kept as plain characters because tr() can only run later, when the cards are built. The label
// and its spin box share the text, so pointing at either shows the same tip.
constexpr char kOutgoingQuotaTip[] =
    "AX1200 only: the most all the files waiting to be sent may add up to at once, so no single file larger than "
    "this goes out on AX1200 either. FSQ and HX48 have no such limit. The shared folder's own limit, on every "
    "waveform, is Largest file to serve under Shared files.";
constexpr char kMaxOutgoingTip[] =
    "AX1200 only: how many files may wait to be sent at once. FSQ and HX48 send one transfer at a time per station "
    "and have no such limit.";

}  // namespace

// Builds the three cards in display order. makeSettingsCard points form at each new card in turn,
// so a card's rows have to be finished before the next card is made. A row meant for More options
// is first added to the form and then registered with that card's group.
void SettingsPage::buildMailCards(QVBoxLayout* section) {
  QFormLayout* form = nullptr;
  QFrame* mail = makeSettingsCard(tr("Mail"), form, QStringLiteral("settings-mail"));
  section->addWidget(mail);
  // The group is created ahead of the rows because each later addRow call names the group it
  // belongs to.
  MoreOptions::Group* mailMore = moreOptions.addGroup(mail, tr("Mail"), QStringLiteral("settings-mail"));
  mailboxCombo = makeBoolCombo(tr("From anyone"), tr("Nobody"));
  mailboxCombo->setToolTip(tr("Whether another station may leave a note or a letter for you in your mailbox while "
                              "you are away. Nobody: such messages are refused. This is not the Files card's Accept "
                              "files from other stations, which is about files."));
  form->addRow(tr("Accept messages left for you (mailbox)"), mailboxCombo);
  custodyCombo = makeBoolCombo(tr("Yes — act as a community mailbox"), tr("No — hold only my own letters"));
  custodyCombo->setToolTip(tr("Another station can leave a letter here for a third station; this station announces "
                              "and delivers it when the recipient is next heard. On by default: a store-and-forward "
                              "network needs stations willing to carry mail, and a quota bounds how much this one "
                              "holds. Turn it off to carry only your own letters."));
  form->addRow(tr("Hold letters for other stations"), custodyCombo);
  // The numbers are hours, the unit of mail/retention_hours: "7 days" is 7 * 24 = 168, which is
  // also the value loading falls back to.
  mailRetention = mailChoices(QStringLiteral("mailRetention"),
                              {{tr("12 hours"), 12}, {tr("1 day"), 24}, {tr("3 days"), 72}, {tr("7 days"), 168},
                               {tr("14 days"), 336}, {tr("30 days"), 720}});
  mailRetention->setToolTip(tr("An undelivered letter is given up on after this long and the sender is told it "
                               "expired. It applies to letters this station is HOLDING — your own outgoing mail and "
                               "anything left here for a third station. A letter that arrived with a shorter "
                               "deadline of its own keeps that one; this is a ceiling, not an extension."));
  form->addRow(tr("Give up on undelivered letters after"), mailRetention);
  moreOptions.addRow(mailMore, form, mailRetention);
  // The numbers are seconds, so "Every 15 minutes" is 900. A stored rate that is not listed gets
  // an item of its own on loading.
  mailAnnounce = mailChoices(QStringLiteral("mailAnnounceRate"),
                             {{tr("Every 30 seconds"), 30}, {tr("Every minute"), 60}, {tr("Every 2 minutes"), 120},
                              {tr("Every 5 minutes"), 300}, {tr("Every 15 minutes"), 900}});
  mailAnnounce->setToolTip(tr("At most one “I am holding mail for you” per recipient per this long. It is not how "
                              "often mail is delivered — a recipient that answers gets its letter at once. Shorter "
                              "reaches a station that is only briefly on the air; longer leaves more of the channel "
                              "to everyone else. Two minutes delivered 80.5% of mail inside a five-minute presence "
                              "window for under half a percent of idle channel time."));
  form->addRow(tr("Tell a station it has mail at most"), mailAnnounce);
  moreOptions.addRow(mailMore, form, mailAnnounce);
  // Created empty, unlike its neighbours, because its choices depend on the saved interval and are
  // rebuilt by loadMailAskIntervalRow.
  mailAskInterval = new QComboBox;
  mailAskInterval->setObjectName(QStringLiteral("mailAskInterval"));
  mailAskInterval->setAccessibleName(tr("Ask everyone or a group at most once per"));
  mailAskInterval->setToolTip(mailAskIntervalExplanation());
  form->addRow(tr("Ask everyone or a group at most once per"), mailAskInterval);
  // Filled before the handler is connected, so this first fill cannot reach the code that saves.
  loadMailAskIntervalRow(AppSettings());
  connect(mailAskInterval, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int index) {
    // An index below 0 means that nothing is selected, as after clear(), and there is no interval
    // to save then.
    if (mailAskLoading || index < 0) return;
    AppSettings settings;
    // Written straight to the settings, which is why the note under this row says no Save is
    // needed.
    saveMailAskInterval(settings, mailAskInterval->currentData().toInt());
  });
  form->addRow(QString(), makeCardNote(QStringLiteral("mailAskIntervalNote"),
                                   tr("Shared channel: every station hears the question, so the shortest is 30 "
                                      "seconds. Questions to one station are not limited. Applies at once; no Save "
                                      "needed.")));
  form->addRow(QString(), makeCardNote(QStringLiteral("cardNote"),
                                   tr("Letters you write with New mail… are always held and delivered by your own "
                                      "station; this setting is about carrying OTHER stations' letters. What you are "
                                      "holding right now is under Inbox → Holding.")));

  QFrame* files = makeSettingsCard(tr("Files"), form, QStringLiteral("settings-receive-files"));
  files->setObjectName(QStringLiteral("filesCard"));
  section->addWidget(files);
  MoreOptions::Group* filesMore = moreOptions.addGroup(files, tr("Files"), QStringLiteral("settings-receive-files"));
  filesAccept = new QCheckBox(tr("Accept files from other stations"));
  filesAccept->setObjectName(QStringLiteral("filesAcceptCheck"));
  filesAccept->setToolTip(tr("Let other stations send this station files, on FSQ, HX48 and AX1200. Off, an offer is "
                             "refused and your own sending is not affected. Received files land in the Incoming "
                             "folder (set under Files & configuration). AX1200's APRS profile carries no files."));
  form->addRow(tr("Incoming files"), filesAccept);
  // The space belongs to the suffix; without it the number and the unit would run together in the
  // spin box.
  const QString mb = QLatin1Char(' ') + size_unit_label(SizeUnit::megabytes);
  filesIncomingQuota = makeLimitSpin(QStringLiteral("filesIncomingQuotaSpin"),
                                     tr("Most space for all files being received, in MB"), 1, 4096, mb);
  filesIncomingQuota->setToolTip(tr("The most space all the files being received at once may reserve. On FSQ, HX48 "
                                    "and AX1200."));
  filesOutgoingQuota = makeLimitSpin(QStringLiteral("filesOutgoingQuotaSpin"),
                                     tr("Most all files waiting to be sent may add up to, in MB"), 1, 4096, mb);
  auto* outgoingLabel = new QLabel(tr("all outgoing (AX1200 only)"));
  outgoingLabel->setObjectName(QStringLiteral("filesOutgoingQuotaLabel"));
  outgoingLabel->setToolTip(tr(kOutgoingQuotaTip));
  filesOutgoingQuota->setToolTip(tr(kOutgoingQuotaTip));
  // Both limits sit in one widget, so they form a single row and More options shows or hides them
  // together.
  QWidget* sizes = flowRowOf({labelledBox(new QLabel(tr("all incoming")), filesIncomingQuota),
                              labelledBox(outgoingLabel, filesOutgoingQuota)});
  sizes->setObjectName(QStringLiteral("filesSizeLimitsRow"));
  form->addRow(tr("File size limits"), sizes);
  moreOptions.addRow(filesMore, form, sizes);
  // The three limits below count files, so they have no unit suffix.
  filesMaxIncoming = makeLimitSpin(QStringLiteral("filesMaxIncomingSpin"), tr("Files being received at once"), 1, 128,
                                   QString());
  filesMaxPerSender = makeLimitSpin(QStringLiteral("filesMaxPerSenderSpin"),
                                    tr("Files being received at once from one station"), 1, 32, QString());
  filesMaxOutgoing =
      makeLimitSpin(QStringLiteral("filesMaxOutgoingSpin"), tr("Files being sent at once"), 1, 128, QString());
  filesMaxOutgoing->setToolTip(tr(kMaxOutgoingTip));
  // Grouped into one widget for the same reason as the size limits: one form row and one More
  // options entry.
  QWidget* atOnce = flowRowOf({labelledBox(new QLabel(tr("receiving")), filesMaxIncoming),
                               labelledBox(new QLabel(tr("from one station")), filesMaxPerSender),
                               labelledBox(new QLabel(tr("sending (AX1200 only)")), filesMaxOutgoing)});
  atOnce->setObjectName(QStringLiteral("filesAtOnceRow"));
  form->addRow(tr("Files at once"), atOnce);
  moreOptions.addRow(filesMore, form, atOnce);
  auto* filesNote = new WrappedNote(tr("These apply to every waveform that carries files. The error correction and "
                                       "pacing of AX1200's own link are on the Radio page."));
  filesNote->setObjectName(QStringLiteral("cardNote"));
  form->addRow(QString(), filesNote);
  moreOptions.addRow(filesMore, form, filesNote, {}, false);

  QFrame* shared = makeSettingsCard(tr("Shared files"), form, QStringLiteral("settings-shared"));
  section->addWidget(shared);
  MoreOptions::Group* sharedMore = moreOptions.addGroup(shared, tr("Shared files"), QStringLiteral("settings-shared"));
  auto* summaryRow = new QWidget;
  auto* summaryLayout = new QHBoxLayout(summaryRow);
  summaryLayout->setContentsMargins(0, 0, 0, 0);
  // Starts empty. refreshSharingSummary writes the sentence, and the loading pass calls it.
  sharingSummary = makeCardNote(QStringLiteral("sharingSummary"), QString());
  sharingSummary->setObjectName(QStringLiteral("sharingSummary"));
  // The stretch gives spare width to the summary, so the button beside it keeps its natural size.
  summaryLayout->addWidget(sharingSummary, 1);
  auto* manage = new QPushButton(tr("Manage in Files"));
  manage->setObjectName(QStringLiteral("sharingManageButton"));
  summaryLayout->addWidget(manage);
  // Added without a label, so the row spans both columns of the form.
  form->addRow(summaryRow);
  // One signal is connected straight to another: the page only passes the request on, and whoever
  // listens opens the Files page.
  connect(manage, &QPushButton::clicked, this, &SettingsPage::manageSharedFilesRequested);
  librarySubfolders = makeBoolCombo(tr("Yes"), tr("No"));
  librarySubfolders->setObjectName(QStringLiteral("librarySubfolders"));
  form->addRow(tr("Include subfolders"), librarySubfolders);
  moreOptions.addRow(sharedMore, form, librarySubfolders);
  // The item data is in KiB, as in library/max_file_kb, with 0 for no limit. Because 0 is not a
  // size, selectOrAddData leaves that item at the end when it slots in a stored value that is not
  // listed.
  libraryMaxFile = mailChoices(QStringLiteral("libraryMaxFile"), {{kibText(64), 64},
                                                                  {kibText(256), 256},
                                                                  {kibText(1024), 1024},
                                                                  {kibText(10240), 10240},
                                                                  {tr("Unlimited"), 0}});
  libraryMaxFile->setToolTip(tr("Shared folder, on every waveform: the largest file this station will send when "
                                "another station asks to download it. A larger file in the folder is refused. Files "
                                "you send yourself are not held to this. Unlimited is a real choice — your licence, "
                                "your airtime — but a 10 MB file is hours of channel time."));
  form->addRow(tr("Largest file to serve"), libraryMaxFile);
  moreOptions.addRow(sharedMore, form, libraryMaxFile);
  // The two numbers in an item use different units: the text is made from KiB and the stored value
  // is in MiB, so 5 * 1024 KiB is saved as 5. A new choice has to change both.
  libraryBudget = mailChoices(QStringLiteral("libraryBudget"), {{tr("Unlimited"), 0},
                                                                {kibText(1024), 1},
                                                                {kibText(5 * 1024), 5},
                                                                {kibText(20 * 1024), 20}});
  // The file count is filled in after translation, so changing the number does not call for new
  // translations.
  libraryBudget->setToolTip(tr("The most your shared folder sends in a day: this much, and at most %1 files. "
                               "Unlimited lifts both.")
                                .arg(20));
  form->addRow(tr("Serve at most, per day"), libraryBudget);
  moreOptions.addRow(sharedMore, form, libraryBudget);
  // The values are seconds between requests. The 0 item removes the limit; it does not mean a very
  // short wait.
  libraryRate = mailChoices(QStringLiteral("libraryRate"), {{tr("10 seconds"), 10},
                                                            {tr("30 seconds"), 30},
                                                            {tr("60 seconds"), 60},
                                                            {tr("No limit"), 0}});
  libraryRate->setToolTip(tr("The one limit here that protects EVERYONE on frequency, not just you: it bounds how "
                             "often each station may ask, and the airtime an answer spends is shared. Removing it is "
                             "a courtesy decision, not only a personal one."));
  form->addRow(tr("Each station may ask every"), libraryRate);
  moreOptions.addRow(sharedMore, form, libraryRate);
  // Also in seconds, with 0 for Off, so "10 minutes" is 600.
  libraryApproval = mailChoices(QStringLiteral("libraryApprovalTimeout"), {{tr("1 minute"), 60},
                                                                           {tr("2 minutes"), 120},
                                                                           {tr("5 minutes"), 300},
                                                                           {tr("10 minutes"), 600},
                                                                           {tr("Off"), 0}});
  libraryApproval->setToolTip(tr("How long an Ask-me-first question waits for you before the station is refused. The "
                                 "asker was told busy meanwhile; a refusal after the wait is the honest answer of a "
                                 "station whose operator was not there."));
  form->addRow(tr("Approval timeout"), libraryApproval);
  moreOptions.addRow(sharedMore, form, libraryApproval);
  form->addRow(QString(), makeCardNote(QStringLiteral("cardNote"),
                                   tr("Stations download by NUMBER from the listing, never by name — a request "
                                      "cannot reach outside the folder. Every ask and every answer is recorded on the "
                                      "Files page under Sharing activity.")));
}

// Rebuilds the list from scratch, so an extra item made for an earlier saved value does not
// linger. It needs mailAskInterval to exist already, and it is called both while the card is built
// and on each load.
void SettingsPage::loadMailAskIntervalRow(const QSettings& settings) {
  const int saved = loadMailAskInterval(settings);
  std::vector<int> choices = {30, 60, 120, 300, 600, 900, 1800, 3600};
  // An interval outside the usual choices is added in its sorted place: a saved 45 gives 30, 45,
  // 60 and so on. Sorting is needed only in this case, as the fixed list is already in order.
  if (std::find(choices.begin(), choices.end(), saved) == choices.end()) {
    choices.push_back(saved);
    std::sort(choices.begin(), choices.end());
  }
  // Adding the first item to an empty combo makes it current and emits the change signal. Without
  // the flag, the handler would then save 30 seconds over the stored interval before the right
  // item is selected.
  mailAskLoading = true;
  mailAskInterval->clear();
  for (int seconds : choices) mailAskInterval->addItem(mailAskIntervalText(seconds), seconds);
  // The search cannot fail, because the saved value was added above if it was not in the list.
  mailAskInterval->setCurrentIndex(mailAskInterval->findData(saved));
  mailAskLoading = false;
}

// Turns the AX1200-only controls off while the APRS profile is stored as on, and explains why in
// their tooltips. It can be called repeatedly.
void SettingsPage::updateAxOnlyControls() {
  // The controls belong to different cards, so a call may come before both have been built; there
  // is nothing to update then.
  if (!unaskedReports || !filesOutgoingQuota) return;
  const AppSettings settings;
  const bool aprs = readSettingBool(settings, QStringLiteral("ax1200/aprs_coexistence"), false);
  const QString note = tr("Off while AX1200 is on the APRS profile (Radio page), which carries no files and sends no "
                          "unasked signal reports.");
  for (QWidget* control : std::initializer_list<QWidget*>{filesOutgoingQuota, filesMaxOutgoing, unaskedReports,
                                                          unaskedInterval}) {
    // The original tooltip is remembered the first time only. Reading it again on a later call
    // could pick up a text that already ends with the note, and the note would then pile up. It
    // also means a tooltip set elsewhere after the first call is replaced by the remembered one.
    if (!baseToolTips.contains(control)) baseToolTips.insert(control, control->toolTip());
    const QString base = baseToolTips.value(control);
    // With APRS off the original text returns unchanged. With APRS on the note follows it after a
    // blank line, or stands alone if there was no original text.
    control->setToolTip(!aprs ? base : base.isEmpty() ? note : base + QStringLiteral("\n\n") + note);
    control->setEnabled(!aprs);
  }
  // Has to come after the loop, which enables the interval by the APRS setting alone. With APRS
  // off and unasked reports set to off, the loop enables the box and this line disables it again.
  unaskedInterval->setEnabled(!aprs && unaskedReports->currentData().toBool());
}

// Composes one sentence for the sharing state: off, on without a folder, or on with a folder and,
// if known, the number of files offered.
void SettingsPage::refreshSharingSummary() {
  if (!sharingSummary) return;
  const AppSettings settings;
  const bool on = readSettingBool(settings, QStringLiteral("library/enabled"), false);
  // Trimmed, so a folder setting made up of spaces counts as not chosen.
  const QString folder = settings.value(QStringLiteral("library/folder")).toString().trimmed();
  // Left empty when the count is unknown, which is different from zero: a count of 0 reads "0
  // files offered", while an unknown count leaves that part out.
  std::optional<int> count;
  // The callback is optional, and it is asked only when sharing is on and a folder is set, so no
  // count is made for a summary that would not show it.
  if (on && !folder.isEmpty() && offeredFileCount) count = offeredFileCount();
  // The sharing record's own summary sentence, from the same keys.
  QString text;
  if (!on) {
    text = tr("File sharing: Off");
  } else if (folder.isEmpty()) {
    text = tr("File sharing: On, but no folder is chosen — nothing is offered");
  } else {
    QString shown = QDir::toNativeSeparators(folder);
    // Keeps both ends of a long path, as the last folders usually tell the most. A path of 60
    // characters becomes 23 + 1 + 24 = 48, while one of exactly 48 is left whole.
    if (shown.size() > 48) shown = shown.left(23) + QStringLiteral("…") + shown.right(24);
    // Both values go into one arg() call, which replaces them in a single pass, so a folder name
    // that happens to contain "%1" or "%2" is not filled in by mistake.
    text = count ? tr("File sharing: On · %1 offered · folder %2")
                       .arg(*count == 1 ? tr("1 file") : tr("%1 files").arg(*count), shown)
                 : tr("File sharing: On · folder %1").arg(shown);
  }
  sharingSummary->setText(text);
  // The tooltip carries the full path, since the sentence may show a shortened one. It is cleared
  // in the other states, so an old folder does not stay behind.
  sharingSummary->setToolTip(on && !folder.isEmpty() ? QDir::toNativeSeparators(folder) : QString());
}

}  // namespace tandrel::desktop
