// The Settings page's staged rows, Save and loading, driven through its
// widgets.

#include <QCheckBox>
#include <QFile>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "desktop/engine/radio/radio_config.h"
#include "desktop/pages/radio/radio_page.h"
#include "tests/desktop/pages/settings/settings_page_support.h"

namespace {

using namespace keldrin::test;
using tandrel::desktop::SettingsPage;

// Finds the first button whose text matches exactly. It gives null if there is none, which click()
// reports as a failure.
QPushButton* buttonNamed(QWidget* page, const QString& text) {
  for (QPushButton* button : page->findChildren<QPushButton*>()) {
    if (button->text() == text) return button;
  }
  return nullptr;
}

// Gives null when no form row has this label, or when the row's field is not itself a combo box;
// controls inside a composite field are reached by object name instead.
QComboBox* comboAt(SettingsPage& page, const char* label) {
  return qobject_cast<QComboBox*>(settingsField(&page, QString::fromUtf8(label)));
}

// Answers every question the page asks with the first button, or the text.
QVariant settingsFirstAnswer(const SettingsPage::Prompt& prompt) {
  // The text is what the Add button for known callsigns receives. Questions and warnings get
  // button 0, and file or folder prompts get an empty answer, which means Cancel.
  if (prompt.kind == SettingsPage::Prompt::Text) return QStringLiteral("k1abc");
  if (prompt.kind == SettingsPage::Prompt::Question || prompt.kind == SettingsPage::Prompt::Warning) return 0;
  return QString();
}

// One row of the page followed through a whole edit: the id under which it is staged, the user
// action that changes it, what gets highlighted, and the key and text found in the file after
// Save.
struct StagedRowCase {
  const char* id;
  std::function<void(SettingsPage&)> edit;
  const char* highlighted;  // the row's label, or the control's name
  const char* key;
  // Compared as text, so booleans read "true" or "false". A null string means the stored form is
  // not compared exactly; the test then only looks for the callsign that was added.
  QString written;
};

// The small factories below each return an edit that runs later, against a page that does not
// exist yet, so they capture their arguments by value. The root is needed for the case that enters
// a folder path.
std::vector<StagedRowCase> stagedRowCases(const QString& root) {
  auto combo = [](const char* label, QVariant data) {
    // A failed ASSERT leaves only this lambda, not the test that calls it; the checks after the
    // edit still run and fail too.
    return [label, data](SettingsPage& page) { ASSERT_TRUE(chooseData(comboAt(page, label), data)) << label; };
  };
  auto named = [](const char* name, QVariant data) {
    return [name, data](SettingsPage& page) {
      ASSERT_TRUE(chooseData(settingsChild<QComboBox>(&page, name), data)) << name;
    };
  };
  // Typing adds to what the box already holds: "!" typed into the default presence status gives
  // "available!".
  auto typed = [](const char* label, const char* text) {
    return [label, text](SettingsPage& page) {
      typeInto(settingsField(&page, QString::fromUtf8(label)), QString::fromUtf8(text));
    };
  };
  // One step up from the default, so the expected texts are the default plus one: 30 becomes 31
  // seconds and 64 becomes 65 MiB.
  auto spin = [](const char* name) {
    return [name](SettingsPage& page) { stepSpin(settingsChild<QSpinBox>(&page, name), 1); };
  };
  // Every edit must move its row away from the value a fresh profile shows, or nothing would be
  // counted. The written text may differ from what was entered: "k1abc" is stored as "K1ABC", and
  // choosing true for the default delivery is stored as 2.
  return {
      {"identity.base", typed("Callsign", "k1abc"), "Callsign", "station/base", "K1ABC"},
      {"identity.suffix", [](SettingsPage& p) { typeInto(settingsChild<QLineEdit>(&p, "stationSuffix"), "p"); },
       "stationSuffix", "station/suffix", "P"},
      {"identity.ssid", named("axSsid", 7), "AX1200 SSID (optional)", "ax1200/ssid", "7"},
      {"identity.fsqUsesSsid", [](SettingsPage& p) { click(settingsChild<QRadioButton>(&p, "fsqNameSameAsAx")); },
       "fsqNameSameAsAx", "station/fsq_name_uses_ssid", "true"},
      {"qth", typed("Location (sent when asked)", "Anytown"), "Location (sent when asked)", "station/qth", "Anytown"},
      {"qtc", typed("Station message", "qrv"), "Station message", "station/qtc", "qrv"},
      {"presence_status", typed("Presence status", "!"), "Presence status", "station/presence_status", "available!"},
      {"autoreply", named("answerQueriesAutomatically", false), "Answer questions automatically (all waveforms)",
       "station/autoreply", "false"},
      {"group_signal_report", named("answerGroupSignalReports", false), "Answer group signal report requests",
       "station/answer_group_signal_reports", "false"},
      {"group_signal_report_limit", named("groupSignalReportLimit", 15),
       "Limit group signal report requests to one per group every", "station/group_signal_report_limit_minutes",
       "15"},
      {"heard_list", named("answerHeardList", false), "Answer \"who have you heard\"", "station/answer_heard_list",
       "false"},
      {"software_version", named("answerSoftwareVersion", false), "Answer \"what software\"",
       "station/answer_software_version", "false"},
      {"unasked_reports", named("unaskedSignalReports", false), "Unasked signal reports (AX1200 only)",
       "ax1200/automatic_signal_reports", "false"},
      {"unasked_interval", spin("unaskedSignalReportInterval"), "Unasked reports to one station at most every",
       "ax1200/signal_report_interval_seconds", "31"},
      {"files_receive", [](SettingsPage& p) { click(settingsChild<QCheckBox>(&p, "filesAcceptCheck")); },
       "Incoming files", "files/receive", "false"},
      {"files_incoming_quota", spin("filesIncomingQuotaSpin"), "File size limits", "files/incoming_quota_mib", "65"},
      {"files_outgoing_quota", spin("filesOutgoingQuotaSpin"), "File size limits", "ax1200/outgoing_quota_mib", "65"},
      {"files_max_incoming", spin("filesMaxIncomingSpin"), "Files at once", "files/max_incoming_transfers", "17"},
      {"files_max_per_sender", spin("filesMaxPerSenderSpin"), "Files at once", "files/max_incoming_per_sender", "5"},
      {"files_max_outgoing", spin("filesMaxOutgoingSpin"), "Files at once", "files/max_outgoing_files", "17"},
      {"default_delivery", named("defaultChatDelivery", true), "Default chat delivery", "ax1200/default_delivery",
       "2"},
      {"mailbox", combo("Accept messages left for you (mailbox)", false), "Accept messages left for you (mailbox)",
       "station/mailbox", "false"},
      {"accept_custody", combo("Hold letters for other stations", false), "Hold letters for other stations",
       "mail/accept_custody", "false"},
      {"mail_retention", named("mailRetention", 720), "Give up on undelivered letters after", "mail/retention_hours",
       "720"},
      {"mail_announce", named("mailAnnounceRate", 900), "Tell a station it has mail at most", "mail/announce_rate_s",
       "900"},
      {"library_subfolders", named("librarySubfolders", true), "Include subfolders", "library/subfolders", "true"},
      {"library_max", named("libraryMaxFile", 0), "Largest file to serve", "library/max_file_kb", "0"},
      {"library_budget", named("libraryBudget", 0), "Serve at most, per day", "library/files_per_day", "0"},
      {"library_rate", named("libraryRate", 0), "Each station may ask every", "library/min_interval_s", "0"},
      {"library_approval", named("libraryApprovalTimeout", 600), "Approval timeout", "library/approval_timeout_s",
       "600"},
      {"sounding", combo("Announce my presence", 30), "Announce my presence", "station/sounding_min", "30"},
      {"active", named("activeWindowCombo", 0), "Consider stations recent for", "station/active_min", "0"},
      {"forget", named("forgetHorizonCombo", 10080), "Remove stations from heard list after", "station/forget_min",
       "10080"},
      {"allcall_projection", named("allcallSenderProjection", true),
       "Also show incoming Allcall chats in the sender's conversation", "chats/show_allcall_in_sender_conversations",
       "true"},
      {"beep", combo("Sound when a message arrives", false), "Sound when a message arrives", "station/beep", "false"},
      {"alert_device", named("alertDeviceCombo", -2), "Play alert sounds through", "station/alert_device", "-2"},
      {"known_retention", combo("Keep unpinned learned callsigns", 30), "Keep unpinned learned callsigns",
       "station/learned_callsign_retention_days", "30"},
      {"files_dir",
       [root](SettingsPage& p) {
         // The folder row's field is a container with the line edit inside. The old path has to be
         // cleared first, since typing alone would only extend it.
         retype(settingsField(&p, "Folder for files")->findChild<QLineEdit*>(), root + "/elsewhere");
       },
       "Folder for files", "files/dir", root + "/elsewhere"},
      {"known_callsigns", [](SettingsPage& p) { click(buttonNamed(&p, "Add")); }, "knownCallsignsTree",
       "station/known_callsigns", QString()},
  };
}

// Holds only the scratch profile. Each test builds its own page after storing values, because the
// page reads the file when it is constructed.
class SettingsPageStaging : public ::testing::Test {
 protected:
  SettingsScratch scratch;
};

// Takes every case through the same cycle on a fresh profile and a new page: edit, one unsaved
// row, one highlight, Save, nothing unsaved, value in the file. Exact counts also catch an edit
// that disturbs a second row.
TEST_F(SettingsPageStaging, EveryStagedRowCountsHighlightsAndSaves) {
  keldrin::test::setSettingsPrompt(&settingsFirstAnswer);
  for (const StagedRowCase& c : stagedRowCases(scratch.root())) {
    SCOPED_TRACE(c.id);
    // Removes the file the previous case saved; otherwise its value would be loaded here and the
    // counts would no longer start from the defaults.
    scratch.reset();
    // Unasked reports on and the suffix in use, so their boxes can be edited.
    scratch.store({{"ax1200/automatic_signal_reports", true}, {"station/fsq_name_uses_ssid", false}});
    SettingsPage page;
    ASSERT_EQ(page.unsavedCount, 0);
    const QVariant before = page.stagedValues().value(c.id);
    c.edit(page);
    EXPECT_NE(page.stagedValues().value(c.id), before);
    EXPECT_EQ(page.unsavedCount, 1);
    EXPECT_TRUE(page.hasUnsavedChanges);
    // The whole list is compared, so a second highlighted row fails the case just as a missing one
    // does.
    EXPECT_EQ(page.highlightedRows(), QStringList{QString::fromUtf8(c.highlighted)});
    // The page is never shown in this test, so isVisible() would be false for everything;
    // isVisibleTo() asks whether the bar would appear if the page did.
    EXPECT_TRUE(settingsChild<QWidget>(&page, "dirtyBar")->isVisibleTo(&page));
    int applied = 0;
    QObject::connect(&page, &SettingsPage::applyRequested, [&applied] { ++applied; });
    click(settingsChild<QPushButton>(&page, "saveButton"));
    // One click on Save must announce the change exactly once, even though it writes all staged
    // keys.
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(page.unsavedCount, 0);
    EXPECT_TRUE(page.highlightedRows().isEmpty());
    // Read back through a settings object of its own, so this checks what was stored and not what
    // the page remembers.
    const QVariant stored = scratch.stored(QString::fromLatin1(c.key));
    if (c.written.isNull()) {
      EXPECT_TRUE(stored.toString().contains("k1abc")) << stored.toString().toStdString();
    } else {
      EXPECT_EQ(stored.toString(), c.written);
    }
  }
}

// Unsaved means different from the loaded value, not touched. Typing "x" and deleting it, or
// switching the sound off and on again, must bring the count back to zero and hide the bar.
TEST_F(SettingsPageStaging, AnEditTakenBackCountsNothing) {
  SettingsPage page;
  auto* qth = qobject_cast<QLineEdit*>(settingsField(&page, "Location (sent when asked)"));
  typeInto(qth, "x");
  EXPECT_EQ(page.unsavedCount, 1);
  pressKey(qth, Qt::Key_Backspace);
  EXPECT_EQ(page.unsavedCount, 0);
  EXPECT_TRUE(page.highlightedRows().isEmpty());
  QComboBox* beep = comboAt(page, "Sound when a message arrives");
  ASSERT_TRUE(chooseData(beep, false));
  ASSERT_TRUE(chooseData(beep, true));
  EXPECT_FALSE(page.hasUnsavedChanges);
  EXPECT_FALSE(settingsChild<QWidget>(&page, "dirtyBarHost")->isVisibleTo(&page));
}

// The three stored keys have no staged row here: one belongs to the radio, one is unknown to the
// program. Save must add to the file, not replace it with the page's own keys.
TEST_F(SettingsPageStaging, SaveKeepsWhatThePageDoesNotStage) {
  scratch.store({{"radio/rate", 44100}, {"zzz/unknown", "kept"}, {"ax1200/link_kind", 2}});
  SettingsPage page;
  typeInto(settingsField(&page, "Station message"), "qrv");
  page.save();
  EXPECT_EQ(scratch.stored("radio/rate").toString(), "44100");
  EXPECT_EQ(scratch.stored("zzz/unknown").toString(), "kept");
  EXPECT_EQ(scratch.stored("ax1200/link_kind").toString(), "2");
  // Every staged key is written, changed or not.
  EXPECT_EQ(scratch.stored("mail/announce_rate_s").toString(), "120");
  EXPECT_EQ(scratch.stored("files/max_incoming_transfers").toString(), "16");
}

// Two ways in which Save can stop short: the user cancels the restart question, or the callsign is
// not acceptable. In both the edits stay unsaved and the file keeps its old values.
TEST_F(SettingsPageStaging, RestartQuestionAndRefusedIdentity) {
  std::vector<QString> asked;
  // Captured by reference in the hook below, so setting it to 0 later makes the same hook confirm
  // the second Save.
  int answer = 1;  // Cancel
  keldrin::test::setSettingsPrompt([&](const SettingsPage::Prompt& prompt) -> QVariant {
    asked.push_back(prompt.title);
    return answer;
  });
  SettingsPage page;
  // The text returned here is what makes Save ask before restarting the radio.
  page.restartWarning = [] { return QStringLiteral("2 messages would not be sent."); };
  typeInto(settingsField(&page, "Station message"), "qrv");
  click(settingsChild<QPushButton>(&page, "saveButton"));
  EXPECT_EQ(asked, std::vector<QString>{"Save and restart the radio?"});
  EXPECT_EQ(page.unsavedCount, 1);
  // An invalid value means that the key is absent: Cancel came before anything was written.
  EXPECT_FALSE(scratch.stored("station/qtc").isValid());
  answer = 0;
  click(settingsChild<QPushButton>(&page, "saveButton"));
  EXPECT_EQ(scratch.stored("station/qtc").toString(), "qrv");

  auto* base = settingsChild<QLineEdit>(&page, "stationBase");
  typeInto(base, "abcdefg");  // seven characters: too long for AX1200
  // Moves to another section first, so that the check below can show the refused Save bringing the
  // user back to the section with the problem.
  page.selectSection(4);
  page.save();
  EXPECT_TRUE(page.hasUnsavedChanges);
  EXPECT_EQ(page.currentSectionId(), "station");
  // Letters are stored in upper case, so this is the form the refused callsign would have had in
  // the file.
  EXPECT_NE(scratch.stored("station/base").toString(), "ABCDEFG");
  EXPECT_TRUE(settingsChild<QLabel>(&page, "settingsCallsignProblem")->isVisibleTo(&page));
}

// A failed write must give exactly one warning, keep the edit and its bar, and not send
// applyRequested, as whoever listens would otherwise act on settings that were never stored.
TEST_F(SettingsPageStaging, AnUnwritableFileWarnsKeepsTheBarAndSignalsNothing) {
  std::vector<QString> warned;
  keldrin::test::setSettingsPrompt([&warned](const SettingsPage::Prompt& prompt) -> QVariant {
    if (prompt.kind == SettingsPage::Prompt::Warning) warned.push_back(prompt.title);
    return 0;
  });
  SettingsPage page;
  int signals = 0;
  QObject::connect(&page, &SettingsPage::applyRequested, [&signals] { ++signals; });
  typeInto(settingsField(&page, "Station message"), "qrv");
  // The file's place taken by a folder: nothing can write it, not even root.
  QFile::remove(scratch.iniPath());
  // Done after the page has loaded, so only the write fails and not the reading.
  ASSERT_TRUE(QDir().mkpath(scratch.iniPath()));
  page.save();
  EXPECT_EQ(warned, std::vector<QString>{"Settings not saved"});
  EXPECT_EQ(signals, 0);
  EXPECT_TRUE(page.hasUnsavedChanges);
  EXPECT_TRUE(settingsChild<QWidget>(&page, "dirtyBarHost")->isVisibleTo(&page));
  QDir(scratch.iniPath()).removeRecursively();
}

// The unclosed "[broken" header may be read past or reported as an error, and the test accepts
// either. What it does not accept is a silent loss: either the good values survive the Save, or
// the Save is refused with a warning and the broken text is still in the file.
TEST_F(SettingsPageStaging, AMalformedLineKeepsWhatQtReadOrRefusesTheSave) {
  QDir().mkpath(QFileInfo(scratch.iniPath()).absolutePath());
  QFile ini(scratch.iniPath());
  ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
  ini.write("[station]\nqtc=before\n[broken\nzzz=1\n[radio]\nrate=44100\n");
  ini.close();
  std::vector<QString> warned;
  keldrin::test::setSettingsPrompt([&warned](const SettingsPage::Prompt& prompt) -> QVariant {
    if (prompt.kind == SettingsPage::Prompt::Warning) warned.push_back(prompt.title);
    return 0;
  });
  SettingsPage page;
  // Appended to the loaded text, so "before!" in the file proves that the page had read the
  // station section before it saved.
  typeInto(settingsField(&page, "Station message"), "!");
  page.save();
  const tandrel::desktop::AppSettings after;
  if (warned.empty()) {
    EXPECT_EQ(after.value("station/qtc").toString(), "before!");
    EXPECT_EQ(after.value("radio/rate").toString(), "44100");
  } else {
    EXPECT_TRUE(page.hasUnsavedChanges);
    QFile again(scratch.iniPath());
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_TRUE(again.readAll().contains("[broken"));
  }
}

// A stored value that belongs to the Radio page is not a pending change: with nothing edited, the
// count stays at zero and the label does not mention that page.
TEST_F(SettingsPageStaging, PendingRadioPageRowsCountOnlyWhenTheyDiffer) {
  scratch.store({{"multi_receive/other_waveforms", "listen"}});
  SettingsPage page;
  EXPECT_EQ(page.unsavedCount, 0);
  EXPECT_EQ(settingsChild<QLabel>(&page, "dirtyLabel")->text().contains("On the Radio page"), false);
}

// What is stored before the page opens, and what the named control must then show. A combo box is
// compared by its item's data, a spin box by its number.
struct LoadCase {
  const char* name;
  std::map<QString, QVariant> stored;
  const char* control;
  QVariant shown;
};

TEST_F(SettingsPageStaging, LoadingCases) {
  // The cases cover four rules. Numbers outside a range go to its nearest end, so 2 seconds loads
  // as 5 and 7200 as 3600. Text that is no number gives the default. An older key is used only
  // while the newer one is absent. The HF rule must match exactly: capitals or added spaces give
  // "follow_us_97_221".
  const std::vector<LoadCase> cases = {
      {"limit 3 loads as 5", {{"station/group_signal_report_limit_minutes", 3}}, "groupSignalReportLimit", 5},
      {"limit text loads as 5", {{"station/group_signal_report_limit_minutes", "soon"}}, "groupSignalReportLimit", 5},
      {"interval 2 loads as 5", {{"ax1200/signal_report_interval_seconds", 2}}, "unaskedSignalReportInterval", 5},
      {"interval 7200 loads as 3600", {{"ax1200/signal_report_interval_seconds", 7200}},
       "unaskedSignalReportInterval", 3600},
      {"older delivery 2 is Verified", {{"ax1200/default_delivery", 2}}, "defaultChatDelivery", true},
      {"older delivery 1 is Live", {{"ax1200/default_delivery", 1}}, "defaultChatDelivery", false},
      {"newer delivery wins", {{"ax1200/default_delivery", 2}, {"chat/default_verified", false}},
       "defaultChatDelivery", false},
      {"HF rule in capitals", {{"relaying/hf_automatic_traffic", "NO_RESTRICTION"}}, "hfAutomaticTraffic",
       "follow_us_97_221"},
      {"HF rule with spaces", {{"relaying/hf_automatic_traffic", " no_restriction "}}, "hfAutomaticTraffic",
       "follow_us_97_221"},
      {"HF rule exact", {{"relaying/hf_automatic_traffic", "no_restriction"}}, "hfAutomaticTraffic",
       "no_restriction"},
      {"ask interval 450 added", {{"mail/ask_interval_s", 450}}, "mailAskInterval", 450},
      {"ask interval 10 reads 30", {{"mail/ask_interval_s", 10}}, "mailAskInterval", 30},
      {"retention 48 kept as its own item", {{"mail/retention_hours", 48}}, "mailRetention", 48},
      {"active 0 is Never", {{"station/active_min", 0}}, "activeWindowCombo", 0},
      {"active 45 kept", {{"station/active_min", 45}}, "activeWindowCombo", 45},
      {"active not a number reads 120", {{"station/active_min", "soon"}}, "activeWindowCombo", 120},
      {"per sender 0 reads 1", {{"files/max_incoming_per_sender", 0}}, "filesMaxPerSenderSpin", 1},
      {"older quota used", {{"ax1200/incoming_quota_mib", 200}}, "filesIncomingQuotaSpin", 200},
      {"quota 10000 reads 4096", {{"files/incoming_quota_mib", 10000}}, "filesIncomingQuotaSpin", 4096},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case without the keys of the one before; a leftover newer key would otherwise
    // override the older one being tested.
    scratch.reset();
    scratch.store(c.stored);
    SettingsPage page;
    QWidget* control = page.findChild<QWidget*>(QString::fromLatin1(c.control));
    ASSERT_NE(control, nullptr);
    if (auto* combo = qobject_cast<QComboBox*>(control)) {
      EXPECT_EQ(combo->currentData(), c.shown);
    } else {
      EXPECT_EQ(qobject_cast<QSpinBox*>(control)->value(), c.shown.toInt());
    }
    // Correcting a value on load is not an edit by the user: a stored limit of 3 shows as 5 and
    // the page still has nothing unsaved.
    EXPECT_FALSE(page.hasUnsavedChanges);
  }
}

// Neither 48 hours nor 45 minutes is among the fixed choices, so the page has to add an item for
// each. Without it the combo box would show some other choice, and Save, which writes every staged
// key, would replace the user's value.
TEST_F(SettingsPageStaging, AListValueNoItemCarriesSurvivesSave) {
  scratch.store({{"mail/retention_hours", 48}, {"station/active_min", 45}});
  SettingsPage page;
  EXPECT_EQ(settingsChild<QComboBox>(&page, "mailRetention")->currentText(), "48 hours");
  page.save();
  EXPECT_EQ(scratch.stored("mail/retention_hours").toString(), "48");
  EXPECT_EQ(scratch.stored("station/active_min").toString(), "45");
}

// A value of the wrong type must read as the same default on both pages, or the radio would run
// with something other than what the Settings page shows.
TEST_F(SettingsPageStaging, BadValuesByKeyTypeReadTheDefaultOnPageAndRadio) {
  struct BadCase {
    const char* key;
    QVariant stored;
    // Null where the control is not looked at; those cases rely on the note, the Radio page's
    // configuration or the saved text.
    const char* control;
    QVariant shown;
  };
  const std::vector<BadCase> cases = {
      {"station/active_min", "soon", "activeWindowCombo", 120},
      {"station/beep", "maybe", nullptr, true},
      {"station/autoreply", "yes please", "answerQueriesAutomatically", true},
      {"files/receive", "perhaps", nullptr, true},
      {"station/sounding_min", "often", nullptr, 0},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.key);
    scratch.reset();
    scratch.store({{c.key, c.stored}});
    SettingsPage page;
    auto* note = settingsChild<QLabel>(&page, "settingsFileNote");
    EXPECT_TRUE(note->isVisibleTo(&page));
    // The note quotes the key with the text found in the file, for example station/active_min:
    // “soon”, so the user can see which entry was ignored.
    EXPECT_TRUE(note->text().contains(QStringLiteral("%1: “%2”").arg(c.key, c.stored.toString()))) << note->text().toStdString();
    if (c.control) {
      EXPECT_EQ(settingsChild<QComboBox>(&page, c.control)->currentData(), c.shown);
    }
    // Read before the Save below, while the bad text is still in the file; afterwards the
    // configuration would only see the corrected value.
    const tandrel::desktop::AppSettings settings;
    const tandrel::desktop::RadioPage radio(nullptr);
    tandrel::desktop::RadioConfig config;
    radio.fillConfigFromPage(config, settings);
    // Each key has its own field in the configuration, so only the field belonging to the current
    // case is checked. The message sound is not compared here.
    if (QString(c.key) == "station/active_min") {
      EXPECT_EQ(config.activeMinutes, 120);
    }
    if (QString(c.key) == "station/autoreply") {
      EXPECT_TRUE(config.autoreply);
    }
    if (QString(c.key) == "files/receive") {
      EXPECT_TRUE(config.receiveFiles);
    }
    if (QString(c.key) == "station/sounding_min") {
      EXPECT_EQ(config.soundingMinutes, 0);
    }
    page.save();
    // Save replaces the bad text with the default that was shown, so "soon" becomes "120" and
    // "maybe" becomes "true". With nothing left to report, the note disappears.
    EXPECT_EQ(scratch.stored(c.key).toString(), c.shown.toString());
    EXPECT_FALSE(note->isVisibleTo(&page));
  }
}

}  // namespace
