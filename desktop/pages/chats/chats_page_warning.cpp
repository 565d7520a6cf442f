// Above the compose line: a warning when what is typed goes out on another
// waveform than the open station works on, or when its newest message came
// through a relay; and the HX48 mode advice for that station.

#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "desktop/engine/views/chats_view.h"
#include "desktop/engine/radio/reception_evidence.h"
#include "desktop/engine/services/station_service.h"
#include "desktop/links/bearer_registry.h"
#include "desktop/links/radio_technology.h"
#include "desktop/pages/chats/chats_page.h"
#include "desktop/pages/chats/mode_advice.h"
#include "desktop/pages/common/allcall_chat_projection.h"
#include "desktop/profile/app_paths.h"
#include "desktop/profile/ui_text_size.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {
namespace {

// Decides what the strip above the compose line says about reaching the open station, and what its
// buttons offer. updateWaveformMismatch is the central pass: it refreshes the mode advice, works
// out a waveform part and a relay part independently, drops the parts already dismissed, and
// builds one bar from what remains. It also records what it warned about in waveformWarningActive,
// warnedWaveform and warnedRelay; dismissWaveformWarning turns that record into a stored dismissal
// and runs the pass again. Stations only: an empty peer, allcall and groups get neither warning
// nor advice.
QString providerOf(RadioTechnology waveform) {
  switch (waveform) {
    case RadioTechnology::Ax1200: return QStringLiteral("native.ax1200");
    case RadioTechnology::Hx48: return QStringLiteral("native.hx48");
    case RadioTechnology::Fsq: break;
  }
  return QStringLiteral("native.fsq");
}

// Drops anything finer than a millisecond, and yields a QDateTime in the local time zone.
QDateTime localTime(WallTime t) {
  return QDateTime::fromMSecsSinceEpoch(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

}  // namespace

// Has three outcomes: no value when there is nothing to warn about, a relay's name, or an empty
// string when a relay carried the message but its name is not known. Callers must test the
// optional and the string separately.
std::optional<QString> ChatsPage::relayReplyOffer() const {
  if (!engine || currentPeer.isEmpty() || currentPeer == QLatin1String("allcall") || engine->isGroupPeer(currentPeer))
    return std::nullopt;
  const QString peer = currentPeer.toLower();
  // The newest row heard from the station, of equal times the later one.
  const SlotMessage* newest = nullptr;
  // Returning true moves on to the next older row, false ends the walk. Missing rows, outgoing
  // rows and rows whose source is another station are passed over, so the first match is the
  // newest.
  index.visitStationRowsNewestFirst(peer, [&](const std::string& id) {
    const SlotMessage* row = engine->historyRow(id);
    if (!row || !row->message.incoming) return true;
    if (reception_source(row->message).trimmed().toLower() != peer) return true;
    newest = row;
    return false;
  });
  if (!newest) return std::nullopt;
  const std::optional<RelayedArrival> arrival = relayed_arrival(newest->message);
  if (!arrival) return std::nullopt;
  if (const std::optional<HeardStation> heard = heardStationFor(peer)) {
    // Hearing the station after the relayed message outdates the warning. With equal times this
    // test does not apply, and the recency check below decides.
    if (heard->last_heard > newest->message.timestamp) return std::nullopt;
    if (engine->heardRecently(*heard, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())))
      return std::nullopt;
  }
  return arrival->relay;
}

// The index is synced first because relayReplyOffer walks it. The warned state is cleared before
// any return, so a hidden bar leaves nothing behind for dismissWaveformWarning to store.
void ChatsPage::updateWaveformMismatch() {
  syncConversationIndex(projectionSetting());
  updateModeAdvice();
  waveformWarningActive = false;
  warnedRelay.reset();
  if (!waveformMismatchBar) return;
  const bool radioRunning = (engine && engine->running()) || assumeRadioRunning;
  const RadioTechnology selected = engine ? engine->runningConfig().technology : RadioTechnology::Fsq;
  const QString shown = callsign_display(currentPeer);
  if (currentPeer.isEmpty() || currentPeer == QLatin1String("allcall") || (engine && engine->isGroupPeer(currentPeer))) {
    sendNote.clear();
    applySendTooltip();
    relayWarningDismissals.remove(currentPeer);
    waveformMismatchBar->hide();
    return;
  }
  // The waveform part.
  std::optional<RadioTechnology> station;
  bool waveformPart = false;
  bool keepNote = false;
  if (radioRunning && engine) {
    station = peerWaveform();
    // A difference counts only if the station's waveform can be selected here, since the bar
    // offers a switch to it.
    if (station && *station != selected && provider_selectable(providerOf(*station))) {
      sendNote = (peerWaveformFromCapability ? tr("Goes out on %1. %2 works on %3.") : tr("Goes out on %1. %2 last reached you on %3."))
                     .arg(radioTechnologyLabel(selected), shown, radioTechnologyLabel(*station));
      // The send note stays even when the warning was dismissed: dismissal hides the bar, not the
      // fact on the send tooltip.
      keepNote = true;
      const auto dismissed = waveformWarningDismissals.constFind(currentPeer);
      // A dismissal covers one pair of station and selected waveform. Dismissed for HX48 against
      // FSQ, the warning returns if the station turns up on AX1200 or if the selection changes to
      // AX1200, because the stored pair no longer matches.
      waveformPart = dismissed == waveformWarningDismissals.cend() || *dismissed != std::pair(*station, selected);
    }
  }
  if (!keepNote) sendNote.clear();
  applySendTooltip();
  // The relay part.
  const std::optional<QString> offer = standingRoute(currentPeer).isEmpty() ? relayReplyOffer() : std::nullopt;
  bool relayPart = false;
  // No offer also results from a standing route, or from hearing the station directly. Forgetting
  // the dismissal here means that the same relay warns again the next time an offer arises.
  if (!offer) {
    relayWarningDismissals.remove(currentPeer);
  } else if (!(relayWarningDismissals.contains(currentPeer) && relayWarningDismissals.value(currentPeer) == *offer)) {
    // The test above needs contains() as well as value(): the offer may be an empty string, which
    // value() would also give for a peer without any dismissal.
    relayPart = true;
    warnedRelay = *offer;
  }
  if (waveformPart) {
    waveformWarningActive = true;
    // Kept for the dismiss button, which stores the waveform the bar named. station has a value
    // whenever waveformPart is true.
    warnedWaveform = *station;
  }
  if (!waveformPart && !relayPart) {
    waveformMismatchBar->hide();
    return;
  }
  const QString relayText = relayPart && !offer->isEmpty() ? *offer : tr("a relay");
  const QString stationLabel = station ? radioTechnologyLabel(*station) : QString();
  const QString selectedLabel = radioTechnologyLabel(selected);
  QString text;
  if (waveformPart && relayPart) {
    text = tr("⚠ %1 reached you through %2 on %3 — what you type here goes out on %4.")
               .arg(shown, relayText, stationLabel, selectedLabel);
  } else if (waveformPart) {
    text = (peerWaveformFromCapability ? tr("⚠ %1 works on %2 — what you type here goes out on %3.")
                                       : tr("⚠ %1 last reached you on %2 — what you type here goes out on %3."))
               .arg(shown, stationLabel, selectedLabel);
  } else {
    text = tr("⚠ %1 reached you through %2 — you may not hear each other directly.").arg(shown, relayText);
  }
  const UiTextSize size = savedTextSize();
  const int px = size == UiTextSize::Large ? 12 : size == UiTextSize::ExtraLarge ? 13 : 11;
  // The label gets rich text, so the message is escaped. It is also filled in last, so a percent
  // sequence inside it is not taken for a placeholder by a later arg().
  waveformMismatchNote->setText(QStringLiteral("<span style='color:%1;font-weight:600;font-size:%2px'>%3</span>")
                                    .arg(ink("warn").name())
                                    .arg(px)
                                    .arg(text.toHtmlEscaped()));
  QStringList tip;
  if (waveformPart) {
    tip << tr("Automatic answers to %1's requests already go back on the waveform each request came in on. What you "
              "type always goes out on the selected waveform, %2, which %1 may not be listening to.")
               .arg(shown, selectedLabel);
  }
  if (relayPart) {
    tip << tr("A relay carried %1's newest message, and this receiver has not heard %1 directly lately, so a message "
              "sent Direct may not reach them. The route chip chooses a relay.")
               .arg(shown);
  }
  setPlainToolTip(waveformMismatchNote, tip.join(u' '));
  // A reply button needs a named relay that is a valid hop on the selected waveform. Without one
  // the relay warning still shows, only without the button.
  const bool replyVia = relayPart && !offer->isEmpty() && route_hop_valid_on(*offer, selected);
  relayReplyButton->setVisible(replyVia);
  if (replyVia) {
    relayReplyButton->setText(tr("Reply via %1").arg(offer->toUpper()));
    setPlainToolTip(relayReplyButton, tr("Set this conversation's route to %1, so what you type goes through the relay "
                                         "that carried %2's message. You can change it on the route chip.")
                                          .arg(offer->toUpper(), shown));
  }
  waveformSwitchButton->setVisible(waveformPart);
  if (waveformPart) {
    waveformSwitchButton->setText(tr("Switch to %1").arg(stationLabel));
    waveformSwitchButton->setToolTip(tr("Restart the radio on %1, after the same confirmation the Radio page asks for. "
                                        "Nothing switches until you press this.")
                                         .arg(stationLabel));
  }
  if (waveformPart) {
    waveformDismissButton->setAccessibleName(relayPart ? tr("Dismiss the warning") : tr("Dismiss the waveform warning"));
    setPlainToolTip(waveformDismissButton, tr("Hide this warning for %1 until Keldrin restarts. It comes back if %1 is "
                                              "heard on another waveform or you select another one.")
                                               .arg(shown));
  } else {
    waveformDismissButton->setAccessibleName(tr("Dismiss the relay warning"));
    setPlainToolTip(waveformDismissButton, tr("Hide this warning for %1 until Keldrin restarts. It comes back if a "
                                              "different relay carries %1's next message.")
                                               .arg(shown));
  }
  waveformMismatchBar->show();
}

void ChatsPage::dismissWaveformWarning() {
  if (currentPeer.isEmpty()) return;
  // The waveform warning wins when the bar shows both; the relay one then
  // stays until it is dismissed on its own.
  if (waveformWarningActive) {
    // The selection is read again and stored as the second half of the pair that
    // updateWaveformMismatch compares.
    const RadioTechnology selected = engine ? engine->runningConfig().technology : RadioTechnology::Fsq;
    waveformWarningDismissals.insert(currentPeer, {warnedWaveform, selected});
  } else if (warnedRelay) {
    relayWarningDismissals.insert(currentPeer, *warnedRelay);
  } else {
    return;
  }
  // The new pass applies the dismissal just stored. If both parts were showing, the bar is rebuilt
  // with the relay text alone, and the next press reaches the relay branch.
  updateWaveformMismatch();
}

void ChatsPage::updateModeAdvice() {
  if (!modeAdvice) return;
  const bool station = !currentPeer.isEmpty() && currentPeer != QLatin1String("allcall") &&
                       !(engine && engine->isGroupPeer(currentPeer));
  // A running radio is judged by the configuration it runs on; a stopped one by the stored
  // settings it would be started from.
  const RadioTechnology waveform =
      engine && engine->running() ? engine->runningConfig().technology : storedSettings().technology;
  if (!station || waveform != RadioTechnology::Hx48 || !engine) {
    modeAdvice->hide();
    return;
  }
  // The hub's one figure of the station, the one the header and the list
  // show: the advice says no other reading. A relayed copy's figure is the
  // relay's and never the station's. Only an AX.25 or HX48 reception
  // speaks for an HX48 profile.
  const std::optional<StationFigure> figure = engine->stationFigure(currentPeer.toLower().toStdString());
  const bool kind = figure && (figure->waveform == transport::LinkTransportKind::ax25 ||
                               figure->waveform == transport::LinkTransportKind::hx48);
  std::optional<ModeAdviceReading> reading;
  // With the receive path's tilt: as the HX48 receiver last read it from a
  // frame's training sequence, else as this station learned it from its idle
  // audio (0 while it measures flat or has learned nothing). Speaker audio
  // costs every profile several dB.
  const double tilt = engine->receiveTiltDbPerOctave();
  // A figure above the measurable range may come without a number. It is passed on as 0.0 with the
  // flag set, so the flag has to be looked at before the number.
  if (kind && (figure->snr_db || figure->snr_above_range)) {
    reading = ModeAdviceReading{figure->snr_db.value_or(0.0), figure->snr_above_range, localTime(figure->at), tilt};
  }
  const auto mode = static_cast<Hx48Mode>(storedSettings().hx48Mode);
  const auto fec = static_cast<Hx48Fec>(storedSettings().hx48Fec);
  // Called even without a reading; an empty result is what hides the label.
  const QString advice = hx48ModeAdvice(callsign_display(currentPeer), reading, mode, fec, QDateTime::currentDateTime());
  if (advice.isEmpty()) {
    modeAdvice->hide();
    return;
  }
  // Text, accessible description and tooltip change together. The tooltip's only variable part is
  // a constant margin, so unchanged advice needs no update.
  if (advice != modeAdvice->text()) {
    modeAdvice->setText(advice);
    modeAdvice->setAccessibleDescription(advice);
    setPlainToolTip(modeAdvice, tr("Advice only: Keldrin never changes your mode by itself. It compares how strongly you "
                                   "hear this station with the signal each HX48 mode needed in testing (help section "
                                   "17), with %1 dB to spare. They may hear you differently.")
                                    .arg(QString::number(kHx48AdviceMarginDb, 'f', 0)));
  }
  modeAdvice->show();
}

}  // namespace tandrel::desktop
