#pragma once

// How an AX1200 delivery stands and why one failed, in the operator's words:
// apart from the runtime's wording, so a page that shows a chat's delivery
// needs no runtime's header.

#include <QDateTime>
#include <QString>

#include "core/ax25/ax25_delivery.h"
#include "core/station/conversation.h"

namespace tandrel::desktop {

QString ax1200FailureText(transport::ax25::Ax25FailureReason reason);
bool ax1200RouteFailureWorded(transport::ax25::Ax25FailureReason reason);
QString ax1200RouteFailureText(transport::ax25::Ax25FailureReason reason, const QString& relay, const QDateTime& now);
// "%1/%2 packets", with the retries; empty when nothing is counted.
QString ax1200DeliveryProgressText(const ConversationMessage& message);

}  // namespace tandrel::desktop
