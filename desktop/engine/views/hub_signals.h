#pragma once

// What the hub tells the pages, apart from the hub itself: a page connects to
// these without compiling against the radio. The hub is one of these; each
// page's view hands it out.

#include <QObject>
#include <QString>

#include "desktop/engine/words/service_notice_brief.h"

namespace tandrel::desktop {

class HubSignals : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 Q_SIGNALS:
  void started();
  void stopped();
  void runtimeAboutToBeDestroyed();
  void startFailed(QString reason);
  void errorOccurred(QString text);
  void historySavedAgain();
  void noticeOccurred(QString text);
  // The stores' folder went while the program ran: what became of it, for
  // the window's notice bar (each text replaces the one before).
  void profileFolderNotice(QString text, QString toolTip);
  void snapshotUpdated();
  void incomingMessage();
  // At the end of each whole pump turn, after its emissions: a display fed by
  // what the turn brought (the receive audio) may refresh here, in the same
  // wake of the window's thread as the turn.
  void turnEnded();
  void transmitStateChanged(bool transmitting, int slot);
  void slotHopped(QString label, int slot, double hz);
  void pttStateChanged(bool keyed);
  void tuningChanged(bool tuning);
  void transmitAborted(QString reason);
  void transmitDisabled(QString title, QString detail);
  void transmitTestChanged();
  void queuedMessagesNotSent(int count);
  void waveformStatusChanged();
  void relayPolicyChanged();
  void netModeChanged(bool on);
  void hx48TransmitProfileChanged(bool landed);
  void fsqModeChanged(bool landed);
  void rigUpdated();
  void diagnosticRecordingChanged(bool on);
  void diagnosticBundleSaved(QString path, QString error);
  void capabilityRecordChanged(QString station, int waveform);
  void alertReceived(QString text);
  void stationAttention(QString station, QString text, bool alert, bool relayed);
  void inboxReadStateChanged();
  void mailDeliveryActivity(QString text);
  void mailActivity(QString station, QString text, tandrel::desktop::ServiceNoticeBrief brief);
  void libraryIndexChanged();
  void libraryListingReceived(QString station, QString listingText);
  void libraryListingWaitChanged(QString station, bool waiting);
  void libraryListingUndelivered(QString station, bool transferFailed);
  void libraryAnswered(QString station, bool fetch, int status, bool invalidates, int bearer, quint16 index,
                       quint32 fingerprint);
  void libraryRetryAbandoned(QString station, quint16 index, quint32 fingerprint);
  void libraryFetchReleased(QString station, quint16 index, quint32 fingerprint);
  void libraryApprovalRequested(QString station, QString file, quint64 size, quint64 id);
  void libraryApprovalExpired(quint64 id);
};

}  // namespace tandrel::desktop
