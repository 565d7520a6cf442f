#pragma once

// A station's link figure as the pages show it (the chats list and header,
// the station panel, the map's heard table): the live reading of the hub
// joined with the figure stored from earlier sessions, and its tip.

#include <QString>

#include <map>
#include <optional>
#include <string>

#include "core/station/wall_time.h"
#include "desktop/engine/radio/reception_evidence.h"

namespace tandrel::desktop {

class LinkFigureView;

// One figure of how well a station decodes here, as the page shows it.
struct LinkQualityDisplay {
  double percent = 0.0;
  bool stale = false;
  std::optional<double> lastSnrDb;
  int receptions = 0;
  WallTime lastAt{};
  int activeWindowMinutes = 0;
  QString toolTip;
};

std::optional<LinkQualityDisplay> shownLinkFigure(const LinkFigureView* engine,
                                                  const std::map<std::string, StoredLinkFigure>& stored,
                                                  const std::string& station, const QString& displayName,
                                                  WallTime now);
// The same with the recent window already read ("station/active_min").
std::optional<LinkQualityDisplay> shownLinkFigure(const LinkFigureView* engine,
                                                  const std::map<std::string, StoredLinkFigure>& stored,
                                                  const std::string& station, const QString& displayName,
                                                  WallTime now, int windowMinutes, bool withTip = true);
// The engine's live figure of a station, without a tip.
std::optional<LinkQualityDisplay> liveLinkFigure(const LinkFigureView* engine, const std::string& station,
                                                 WallTime now, int windowMinutes);
// The tip of a figure shownLinkFigure made without one.
QString shownLinkFigureTip(const LinkQualityDisplay& display, const StoredLinkFigure& figure,
                           const QString& displayName, WallTime now);
// The same when the figure may be the live one alone (no stored figure).
QString shownLinkFigureTip(const LinkQualityDisplay& display, const StoredLinkFigure* figure,
                           const QString& displayName, WallTime now);
QString linkQualityToolTip(const LinkQualityDisplay& display, WallTime now);
QString linkStaleSentence(const LinkQualityDisplay& display, WallTime now);
QString linkQualityBadgeHtml(const LinkQualityDisplay& display);

}  // namespace tandrel::desktop
