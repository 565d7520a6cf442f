#pragma once

#include <QString>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/station/conversation.h"
#include "desktop/engine/hub/message_list.h"

namespace tandrel::desktop {

// This station's own names: on FSQ (also HX48) and on AX.25.
struct OwnNames {
  QString fsq_name;
  QString ax25_address;

  // The name the row's bearer addresses this station by.
  const QString& forBearer(transport::LinkTransportKind bearer) const {
    return bearer == transport::LinkTransportKind::ax25 ? ax25_address : fsq_name;
  }
  // An own name that is set and equals the name, trimmed, ignoring case.
  static bool sameName(const QString& own, const QString& name) {
    return !own.isEmpty() && own.compare(name.trimmed(), Qt::CaseInsensitive) == 0;
  }
  bool isOwn(transport::LinkTransportKind bearer, const QString& name) const {
    return sameName(forBearer(bearer), name);
  }
  friend bool operator==(const OwnNames&, const OwnNames&) = default;
};

// How a received message came through a relay.
struct RelayedArrival {
  QString origin_key;  // trimmed, lower case
  QString relay;       // trimmed, upper case; may be empty
  WallTime arrived_at{};
};

struct StoredLinkFigure {
  double percent = 0.0;
  WallTime heard_at{};
};

QString reception_source(const ConversationMessage& row);
QString answering_station(const ConversationMessage& row);
QString carrying_relay(const ConversationMessage& row);
// The station this receiver heard on the air for a received row: the relay
// that put a relayed one on the air (empty when it is not known), else the
// source. Its signal and link figure are that station's, never the origin's.
QString heard_station(const ConversationMessage& row);
std::optional<RelayedArrival> relayed_arrival(const ConversationMessage& row);
QString action_route(const ConversationMessage& row);

QString route_evidence_text(const ConversationMessage& row);
QString route_evidence_tip(const ConversationMessage& row);
QString evidence_kind_words(RouteEvidenceKind kind);
QString evidence_clock(WallTime when);

QString reception_link_quality_html(const ConversationMessage& row);
QString realized_speed_html(const ConversationMessage& row);
QString request_air_time_text(const ConversationMessage& row);
QString low_margin_text(const ConversationMessage& row);
QString received_footer_tip(const ConversationMessage& row);

// The link figure one received row leaves for its station (lower case), if any.
std::optional<std::pair<std::string, StoredLinkFigure>> stored_link_figure_of(const ConversationMessage& row,
                                                                             const OwnNames& own);
std::map<std::string, StoredLinkFigure> newest_stored_link_figures(const SlotMessageRows& rows, const OwnNames& own);
std::map<std::string, StoredLinkFigure> newest_stored_link_figures(const SlotMessageRows& rows, const QString& own);
QString stored_link_figure_tip(const StoredLinkFigure& figure, const QString& station);

// The conversation a received row belongs to; empty when it was meant for another station.
QString incoming_conversation(const ConversationMessage& row, const OwnNames& own);
QString incoming_conversation(const ConversationMessage& row, const QString& own);

// Whether a row is a signal-report answer, and the offset it reports
// (service_traffic_label.cpp, with the rest of the answers).
bool carries_signal_report_answer(const ConversationMessage& row);
QString signal_report_offset_tip(const ConversationMessage& row);

}  // namespace tandrel::desktop
