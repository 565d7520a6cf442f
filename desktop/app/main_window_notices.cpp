/*
 * Tells the operator what the station is doing and what went wrong, through a pill, a notice bar,
 * the status bar, message boxes and alert tones. The pill shows a passing notice while noticeTimer
 * runs and then falls back to the standing notice, if one is set. Store-health notes may come from
 * other threads and are queued to the window's own before they are shown. At close, unsaved
 * messages and stores are tried again until they are saved, the user gives up or, during a
 * termination, time runs out. Arrival tones and summonses pass through pacers, which admit one at
 * once or leave it to a trailing call.
 */
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/audio/alert_tone.h"
#include "core/runtimes/radio_technology.h"
#include "desktop/app/main_window.h"
#include "desktop/app/main_window_widgets.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/links/bearer_selection.h"
#include "desktop/links/radio_technology.h"
#include "desktop/pages/channel/channel_state.h"
#include "desktop/pages/settings/settings_page.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/settings_readers.h"
#include "desktop/profile/settings_write_behind.h"
#include "desktop/rig/ptt_left_keyed.h"
#include "desktop/stores/history/unsaved_messages_marker.h"
#include "desktop/stores/store_health.h"
#include "desktop/widgets/notice_bar.h"
#include "desktop/widgets/pending_change_gate.h"
#include "desktop/widgets/plain_text.h"
#include "desktop/widgets/prompt_hook.h"

namespace tandrel::desktop {

namespace {

QString noticesHistoryFile() { return QDir(paths::historyDir()).filePath(QStringLiteral("history.sqlite")); }

// How much of a message not kept the notice bar shows: its time, station
// and the words' start.
constexpr qsizetype kUnkeptExcerptChars = 90;

}  // namespace

// Uses mailPill unchecked, so it must exist. The short forms travel as a dynamic property, and
// changing one repaints nothing by itself, hence the explicit update().
void MainWindow::setNoticeText(const QString& text, const QStringList& shortForms) {
  mailPill->setProperty("shortForms", shortForms);
  mailPill->setText(text);
  mailPill->update();
  setPlainToolTip(mailPill, tr("%1\n\nThe mail service transmits and receives on its own schedule — announcing held "
                               "letters, fetching, delivering. This shows each movement as it happens; the full "
                               "record is in Mail.")
                                .arg(text));
}

// Takes the place of whatever the pill shows, a standing notice included; onNoticeTimeout puts
// that one back. Starting a running timer begins it anew, so in a run of notices the last gets its
// full time. The stop button and cancelTarget go, as they belonged to the text before.
void MainWindow::showNotice(const QString& text, const QStringList& shortForms) {
  if (!mailPill) return;
  setNoticeText(text, shortForms);
  mailPill->show();
  mailPillStopButton->hide();
  cancelTarget.clear();
  noticeTimer->start();
}

void MainWindow::showServiceNotice(const QString& text) { showNotice(text, {}); }

// Puts the mark before each short form and adds the bare mark at the end: "✉" with the forms "a b"
// and "a" gives "✉ a b", "✉ a", "✉". With no forms the list stays empty and does not hold the mark
// alone.
QStringList MainWindow::markedShortForms(const QString& mark, const ServiceNoticeBrief& brief) {
  QStringList forms;
  for (const QString& form : serviceNoticeShortForms(brief)) forms << mark + QLatin1Char(' ') + form;
  if (!forms.isEmpty()) forms << mark;
  return forms;
}

void MainWindow::showMailActivity(const QString& text, const ServiceNoticeBrief& brief) {
  const QString mark = QStringLiteral("✉");
  showNotice(mark + QLatin1Char(' ') + text, markedShortForms(mark, brief));
}

// The text is stored even if it cannot be shown now. While noticeTimer runs, the passing notice
// keeps the pill, and onNoticeTimeout shows this one afterwards.
void MainWindow::showStandingNotice(const QString& text, const QStringList& shortForms) {
  standingNoticeText = text;
  standingNoticeShortForms = shortForms;
  if (!mailPill || noticeTimer->isActive()) return;
  setNoticeText(text, shortForms);
  mailPill->show();
  mailPillStopButton->hide();
  cancelTarget.clear();
}

void MainWindow::clearStandingNotice() {
  const QString taken = standingNoticeText;
  standingNoticeText.clear();
  standingNoticeShortForms.clear();
  // The pill is hidden if it still shows the text being cleared. A passing notice in its place is
  // left to run out, after which onNoticeTimeout finds no standing text and hides the pill.
  if (!mailPill || taken.isEmpty() || mailPill->text() != taken) return;
  mailPill->hide();
  mailPillStopButton->hide();
  cancelTarget.clear();
}

void MainWindow::watchStoreHealth() {
  setSettingsWriteObserver([](const QString& file, bool written, const QString& cause) {
    if (written) {
      storehealth::noteWriteSucceeded(file);
    } else {
      storehealth::noteWriteFailed(file, cause);
    }
  });
  // Notes come from any thread; the window reads them in its own.
  storehealth::setListener([window = QPointer<MainWindow>(this)] {
    // The receiver is qApp, and the QPointer is tested when the queued call runs, so a note that
    // comes after the window is gone does nothing.
    QMetaObject::invokeMethod(
        qApp, [window] { if (window) window->showStoreHealth(); }, Qt::QueuedConnection);
  });
  // Waits for the event loop, because offerDamagedStores may put up a question that would
  // otherwise hold up the caller.
  QTimer::singleShot(0, this, [this] {
    showStoreHealth();
    offerDamagedStores();
  });
}

void MainWindow::showStoreHealth() {
  // One notice per store, until dismissed: the lines are counted over the
  // run, so a later load's lines add to the notice instead of a new one.
  for (storehealth::Problem p : storehealth::takeLinesKept()) {
    // The map keeps the running total for each set-aside file, and p.lines takes that total. With
    // 3 lines told before and 2 new ones, both become 5, and the notice speaks of 5.
    p.lines = keptLinesTold[p.keptIn] += p.lines;
    postNotice(QStringLiteral("lines-kept:") + p.keptIn, QStringLiteral("⚠ ") + storehealth::describe(p),
               tr("%1 could not read %n line(s) of %2.\n\nNothing was deleted: the line(s) are kept as they were "
                  "found in\n%3\nand are not read again. Open that file to see what was set aside.",
                  nullptr, p.lines)
                   .arg(storehealth::storeName(p.path), QDir::toNativeSeparators(p.path),
                        QDir::toNativeSeparators(p.keptIn)));
  }
  const std::vector<storehealth::Problem> problems = storehealth::problems();
  const QString text = storehealth::standingNotice(problems);
  // The same text as last time ends here, so repeated notes about an unchanged problem do not put
  // the notice up again.
  if (text == storeNoticeText) return;
  if (text.isEmpty()) {
    // Other callers can set the standing notice too, so it is cleared if it is still the one from
    // here. The comparison needs storeNoticeText, which is therefore emptied afterwards.
    if (standingNoticeText == storeNoticeText) clearStandingNotice();
    storeNoticeText.clear();
    return;
  }
  storeNoticeText = text;
  showStandingNotice(text, {storehealth::standingNoticeShort(problems)});
}

void MainWindow::offerDamagedStores() {
  for (const storehealth::Problem& p : storehealth::problems()) {
    if (p.kind != storehealth::Problem::Kind::unusable || !p.damaged || damagedStoresOffered.contains(p.path)) continue;
    // Recorded before the question, so a store the user declined is not offered again, nor is one
    // asked about twice if this runs again while the question is open.
    damagedStoresOffered << p.path;
    const QString question =
        tr("%1\n\nThe radio will not start until a new file is started, so that nothing it hears goes unkept. "
           "Set the damaged file aside (renamed beside it, nothing deleted) and start a new one?")
            .arg(storehealth::describe(p));
    const int chosen = promptChoice(this, QMessageBox::Warning, tr("A file of this station is damaged"), question,
                                    {tr("Set it aside and start a new one"), tr("Not now")});
    if (chosen != 0) continue;
    const QString aside = engine->setDamagedStoreAside(p.path);
    // An empty name means the file could not be set aside.
    if (aside.isEmpty()) {
      statusBar()->showMessage(tr("%1 could not be set aside; stop the radio and try again.").arg(p.path));
    } else {
      statusBar()->showMessage(tr("The damaged file was kept as %1; a new one was started.").arg(aside));
    }
  }
}

void MainWindow::postNotice(const QString& key, const QString& text, const QString& toolTip) {
  if (noticeBar) noticeBar->post(key, text, toolTip);
}

void MainWindow::postStartNotices() {
  if (const QString released = takePttLeftKeyedNotice(); !released.isEmpty()) {
    postNotice(QStringLiteral("ptt-left-keyed"), QStringLiteral("⚠ ") + released,
               tr("%1\n\nA marker this station makes before it keys was still there at this start: the last run "
                  "ended while the transmitter may have been keyed (killed, or a power cut). The release was "
                  "commanded before anything else.")
                   .arg(released));
  }
  // A waveform number no waveform has is named as the file has it, beside
  // the waveform every page shows in its place.
  {
    const AppSettings settings;
    const QString unknown = unknownRadioTechnologyValue(settings);
    if (unknown.isEmpty()) {
      // This runs again after a profile reload, so a notice raised by the settings of the profile
      // before has to be taken down when the present value is known.
      noticeBar->dismiss(QStringLiteral("radio-technology-unknown"));
    } else {
      const QString used = radioTechnologyLabel(savedSelectionTechnology(settings));
      postNotice(QStringLiteral("radio-technology-unknown"),
                 tr("⚠ tandrel.ini gives the waveform as \"%1\", which names none: %2 is used, as the Radio page "
                    "shows.")
                     .arg(unknown, used),
                 tr("The setting radio/technology is 0 for FSQ, 1 for AX1200 and 2 for HX48. Choose the waveform on "
                    "the Radio page to write it again."));
    }
  }
  // Each profile's own: another profile's goes when this one opens.
  const QString unkeptKey = QStringLiteral("last-run-unkept:") + paths::historyDir();
  for (const QString& key : noticeBar->keys()) {
    if (key.startsWith(QLatin1String("last-run-unkept:")) && key != unkeptKey) noticeBar->dismiss(key);
  }
  const UnsavedMessagesMarker::Said& unkept = engine->lastRunUnkept();
  // What follows is about unkept messages alone. A notice that does not depend on them has to be
  // posted above this return.
  if (unkept.count == 0) return;
  // The marker keeps as many lines as its room holds; the count is whole.
  // The bar shows the first few shortened, the tooltip each line whole.
  QStringList shown;
  for (const QString& line : unkept.lines.mid(0, 3)) {
    // A line of more than 90 characters is cut to 89 plus the ellipsis, 90 in all.
    shown << (line.size() > kUnkeptExcerptChars ? line.left(kUnkeptExcerptChars - 1) + QChar(0x2026) : line);
  }
  // Taken from the whole count and not from the lines the marker kept. With a count of 12 and 5
  // lines kept, the bar shows 3 and "and 9 more", and the tooltip lists 5 and "and 7 more".
  const int more = int(unkept.count) - int(shown.size());
  if (more > 0) shown << tr("and %n more", nullptr, more);
  QStringList listed = unkept.lines;
  if (unkept.count > std::size_t(listed.size())) listed << tr("and %n more", nullptr, int(unkept.count) - int(listed.size()));
  const QString file = QDir::toNativeSeparators(noticesHistoryFile());
  postNotice(unkeptKey,
             tr("⚠ The last run could not keep %n message(s): the message history could not save them before "
                "Keldrin ended, so they are not in your conversations. %1",
                nullptr, int(unkept.count))
                 .arg(shown.join(QStringLiteral("; "))),
             tr("Not kept:\n%1\n\nThe history file (%2) could not be written, usually because its disk was full. "
                "Free some space there so that it does not happen again.")
                 .arg(listed.join(QLatin1Char('\n')), file));
}

void MainWindow::closeForTermination() {
  // Has to be set before close(), as keepUnsavedMessagesAtClose reads it to choose between asking
  // the user and trying for a limited time on its own.
  terminating = true;
  close();
}

// Two results steer this: the number of messages left and the list of stores not saved. It is done
// when both are empty. Otherwise it asks until a retry succeeds or the user quits anyway, or, when
// terminating, goes on to the timed tries. Whatever is still left at the end is written to the log
// by notKept.
void MainWindow::keepUnsavedMessagesAtClose() {
  std::size_t left = engine->saveHistoryBeforeExit();
  QStringList stores = engine->saveStoresBeforeExit();
  const auto notKept = [&left, &stores] {
    if (left != 0) {
      qWarning("%s", qPrintable(tr("Keldrin: %n message(s) could not be saved to the message history and are not "
                                   "kept; the next start says which.",
                                   nullptr, int(left))));
    }
    if (!stores.isEmpty()) {
      qWarning("%s", qPrintable(tr("Keldrin: %n store(s) could not be saved and their latest changes are not kept: "
                                   "%1.",
                                   nullptr, int(stores.size()))
                                    .arg(stores.join(QStringLiteral("; ")))));
    }
  };
  const auto tryAgain = [this, &left, &stores] {
    left = engine->saveHistoryBeforeExit();
    stores = engine->saveStoresBeforeExit();
  };
  while ((left != 0 || !stores.isEmpty()) && !terminating) {
    QString text;
    if (left != 0) {
      QString cause;
      const QString file = noticesHistoryFile();
      for (const storehealth::Problem& p : storehealth::problems()) {
        // The cause comes from a problem noted under the history file's own path. If there is
        // none, the message leaves the bracket out.
        if (p.path == file && !p.cause.isEmpty()) cause = p.cause;
      }
      const QString why = cause.isEmpty() ? QString() : tr(" (%1)").arg(cause);
      text = tr("%n message(s) shown in this window could not be saved to the message history%1. If Keldrin quits "
                "now, they are lost.\n\nFree some space on the disk that holds %2, then choose Retry.",
                nullptr, int(left))
                 .arg(why, QDir::toNativeSeparators(file));
    } else {
      text = tr("Changes kept in this window could not be saved to disk: %1. If Keldrin quits now, they are lost."
                "\n\nFree some space on the disk that holds %2, then choose Retry.")
                 .arg(stores.join(QStringLiteral("; ")), QDir::toNativeSeparators(paths::historyDir()));
    }
    // Applies to the message about unsaved messages alone; the other text names the stores
    // already.
    if (left != 0 && !stores.isEmpty()) {
      text += tr("\n\nNot saved either: %1.").arg(stores.join(QStringLiteral("; ")));
    }
    const int chosen = promptChoice(this, QMessageBox::Warning,
                                    left != 0 ? tr("Messages not saved") : tr("Changes not saved"), text,
                                    {tr("Quit anyway"), tr("Retry")});
    // Ended by a termination while it asked: that path's tries follow.
    if (terminating) break;
    // Retry is index 1. Any other result is taken as leave to quit with the changes unsaved.
    if (chosen != 1) {
      notKept();
      return;
    }
    tryAgain();
  }
  if (left == 0 && stores.isEmpty()) return;
  // No one to ask: a few seconds of tries, for a disk being freed meanwhile.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kTerminationSaveSeconds);
  // Sleeps in the calling thread, so the window does not respond during these tries. The time is
  // checked before each try, so a slow save can run past the limit. The steady clock keeps a
  // change of the system time from shortening or stretching the wait.
  while ((left != 0 || !stores.isEmpty()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    tryAgain();
  }
  // If the last try saved everything, this logs nothing.
  notKept();
}

void MainWindow::onNoticeTimeout() {
  mailPillStopButton->hide();
  cancelTarget.clear();
  if (!standingNoticeText.isEmpty()) {
    setNoticeText(standingNoticeText, standingNoticeShortForms);
  } else {
    mailPill->hide();
  }
}

void MainWindow::onQueuedNotSent(int count) {
  notSentCount += count;
  // The count lasts until the event loop comes round. A restart that reaches onRadioStarted before
  // then can report the unsent messages in its own status text, which would otherwise replace this
  // one. After a plain stop the count is dropped, so a much later start does not mention them.
  QTimer::singleShot(0, this, [this] { notSentCount = 0; });
  statusBar()->showMessage(tr("%n message(s) waiting to go out were not sent because the radio stopped. They are "
                              "marked \"Not sent\" - send them again.",
                              nullptr, count));
}

void MainWindow::showTransmitWaiting() {
  if (!engine->running()) return;
  const MultiChannelSnapshot& snapshot = engine->channelSnapshot();
  const RadioConfig& config = engine->runningConfig();
  // A KISS TNC senses the channel itself; the station has no reading then.
  const bool known = ax25_link_requirements(config.technology, config.linkKind).channel_state;
  // The check for an empty list is needed because all_of is true for an empty range, and a
  // snapshot without slots would then read as wholly busy.
  const bool everySlotBusy =
      !snapshot.slot_busy.empty() && std::all_of(snapshot.slot_busy.begin(), snapshot.slot_busy.end(), [known](bool b) {
        return channel_state(known, b, false) == ChannelState::Busy;
      });
  QString message;
  // Both reasons need something in the queue. A relay hold is named first, even if the slots are
  // busy as well.
  if (snapshot.queued != 0 && snapshot.relay_hold) {
    message = tr("Transmit waiting for the relay to finish passing your message on.");
  } else if (snapshot.queued != 0 && everySlotBusy) {
    message = QStringLiteral(
        "Transmit waiting — every slot reads busy. If the channel is actually quiet, raise the FSQ busy margin a "
        "little (or set it to 0 to disable busy detection). See the Channel page for per-slot states.");
  }
  const QString current = statusBar()->currentMessage();
  if (!message.isEmpty()) {
    if (message != current) statusBar()->showMessage(message);
  } else if (current.startsWith(QLatin1String("Transmit waiting"))) {
    statusBar()->showMessage(tr("Radio running."));
  }
}

void MainWindow::onRadioStarted() {
  if (notSentCount > 0) {
    statusBar()->showMessage(tr("Radio running. %n message(s) waiting to go out were not sent because the radio "
                                "restarted. They are marked \"Not sent\" - send them again.",
                                nullptr, notSentCount));
    notSentCount = 0;
  } else {
    statusBar()->showMessage(tr("Radio running."));
  }
}

// Stays silent if beeps are off, if the alert device is -2, or if the tone would go to a sound
// card the radio uses. The kind is cast unchecked and must be a valid AlertToneKind; the callers
// here pass 0 for an arrival and 1 for a summons.
void MainWindow::soundAlert(int toneKind) {
  // A chime comes inside the turn that filed the message. A settings write of
  // this process still with the writer (a callsign the same frames taught,
  // waiting on a busy disk) is not waited for: the file as it stands gives
  // the chime's settings, at worst one write late. With no write pending it
  // is the file an AppSettings would read.
  const SettingsAsItStands settings(paths::configFile());
  if (!readSettingBool(settings, QStringLiteral("station/beep"), true)) return;
  const std::vector<platform::AudioDeviceInfo>& devices = audioDevices.devices();
  const AlertRouting routing = alertRoutingIn(settings, devices);
  if (routing.alertDevice == -2) return;
  const int conflict = platform::alert_device_conflict(routing.alertDevice, routing.radioInput,
                                                       routing.radioOutput, devices);
  if (conflict == 0) {
    platform::play_alert_tone(static_cast<platform::AlertToneKind>(toneKind), routing.alertDevice, devices);
    return;
  }
  // Told once while the flag stands. Otherwise each silenced alert would put the same text over
  // the status bar for another 30 seconds.
  if (alertConflictReported) return;
  alertConflictReported = true;
  statusBar()->showMessage(
      conflict == 1 ? tr("Alert sound silenced — it is set to the same sound card that carries your transmit audio. "
                         "Settings › Alerts › Play alert sounds through.")
                    : tr("Alert sound silenced — it is set to the sound card the modem is listening to. Settings › "
                         "Alerts › Play alert sounds through."),
      30000);
}

// An arrival the pacer does not admit starts the timer, unless it is running already. A burst of
// arrivals therefore shares one timer, and trailingArrival asks the pacer again before it sounds
// the tone.
void MainWindow::paceArrivalTone() {
  const auto now = pacer_now_();
  if (arrivalPacer.admit(now)) {
    soundAlert(0);
    return;
  }
  const auto delay = arrivalPacer.pendingIn(now);
  if (delay && !arrivalPacerTimer->isActive()) arrivalPacerTimer->start(int(*delay));
}

void MainWindow::trailingArrival() {
  if (arrivalPacer.firePending(pacer_now_())) soundAlert(0);
}

// The tone is asked for each time, but within 60 seconds of the last summons the window is merely
// flagged and not brought to the front. The time moves on in both cases: with summonses at 0, 50
// and 100 seconds, the first alone raises the window, as each later one comes 50 seconds after the
// one before.
void MainWindow::summonOperator() {
  soundAlert(1);
  const auto now = pacer_now_();
  if (lastSummonTime && now - *lastSummonTime < std::chrono::seconds(60)) {
    lastSummonTime = now;
    QApplication::alert(this, 0);
    return;
  }
  lastSummonTime = now;
  showNormal();
  raise();
  activateWindow();
}

void MainWindow::trailingSummon() {
  if (summonPacer.firePending(pacer_now_())) summonOperator();
}

// The summons and the status line come with every call, while the message box needs the alert
// flag. A box that is still visible takes in further alerts, so a busy channel does not pile up
// windows.
void MainWindow::onAttention(const QString& station, const QString& text, bool alert, bool relayed) {
  const auto now = pacer_now_();
  if (summonPacer.admit(now)) {
    summonOperator();
  } else if (const auto delay = summonPacer.pendingIn(now); delay && !summonPacerTimer->isActive()) {
    summonPacerTimer->start(int(*delay));
  }
  const QString name = visibleName(station.toUpper());
  const QString trimmed = text.trimmed();
  // Blank text gets a stock sentence that names the station already, which is why the status line
  // below adds the name for real text alone. Received text has its bidirectional controls made
  // visible, since they could otherwise reorder what is read.
  const QString line = trimmed.isEmpty() ? tr("%1 is calling for your attention.").arg(name)
                                         : visibleBidiControls(trimmed);
  QString status = trimmed.isEmpty() ? line : tr("%1: %2").arg(name, line);
  if (relayed) status += tr("  (relayed — the sender is an unverified claim)");
  statusBar()->showMessage(status, 30000);
  if (!alert) return;

  const QString time = QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss"));
  const QString entry = QStringLiteral("%1  %2: %3").arg(time, name, line);
  // An open box is found by its object name, and its history is kept in its dynamic properties, so
  // the window needs no member for it.
  for (QMessageBox* box : findChildren<QMessageBox*>(QStringLiteral("alertDialog"))) {
    if (!box->isVisible()) continue;
    const int count = box->property("alertCount").toInt() + 1;
    // Once one gathered alert was relayed, the warning stays for the life of the box.
    const bool anyRelayed = box->property("alertRelayed").toBool() || relayed;
    QStringList lines = box->property("alertLines").toStringList();
    // The box keeps the latest six entries while the count goes on. After eight alerts it shows
    // six lines and says there were eight, with the latest 6 shown.
    lines.append(entry);
    while (lines.size() > 6) lines.removeFirst();
    box->setProperty("alertCount", count);
    box->setProperty("alertRelayed", anyRelayed);
    box->setProperty("alertLines", lines);
    if (box->property("alertSender").toString() == name) {
      box->setWindowTitle(tr("%n alert(s) from %1", nullptr, count).arg(name));
    } else {
      // Once a second station has called, the sender is emptied and no longer matches a name. The
      // title then keeps to the bare count, even if the first station calls again.
      box->setProperty("alertSender", QString());
      box->setWindowTitle(tr("%n alert(s)", nullptr, count));
    }
    box->setText(lines.join(QLatin1Char('\n')));
    const QString first = box->property("alertFirst").toString();
    QString informative = lines.size() < count ? tr("%1 alerts since %2; the latest %3 are shown.")
                                                     .arg(count)
                                                     .arg(first)
                                                     .arg(lines.size())
                                               : tr("%1 alerts since %2.").arg(count).arg(first);
    if (anyRelayed) informative += tr(" Some were relayed — a relayed sender is an unverified claim.");
    setPlainInformativeText(box, informative);
    return;
  }
  QMessageBox* box = plainMessageBox(QMessageBox::Warning, tr("Alert from %1").arg(name), line, QMessageBox::Ok, this);
  box->setObjectName(QStringLiteral("alertDialog"));
  // These properties are what the loop above reads for the next alert, so the names must agree in
  // both places. The entry stored has the time and the sender, while the box shows the bare text
  // until a second alert arrives.
  box->setProperty("alertCount", 1);
  box->setProperty("alertFirst", time);
  box->setProperty("alertSender", name);
  box->setProperty("alertRelayed", relayed);
  box->setProperty("alertLines", QStringList{entry});
  QString informative = tr("Received %1.").arg(time);
  if (relayed) informative += tr(" Relayed — the sender's identity is an unverified claim.");
  setPlainInformativeText(box, informative);
  // Not modal and opened with show(), so the window stays usable and further alerts can reach the
  // box.
  box->setModal(false);
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Deletion on close is put off to the event loop, and findChildren could still find the box
  // until then. Taking its name away at once keeps a finished box from being picked up for a new
  // alert.
  connect(box, &QMessageBox::finished, box, [box] { box->setObjectName(QString()); });
  box->show();
  box->raise();
}

}  // namespace tandrel::desktop
