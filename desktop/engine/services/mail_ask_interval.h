#pragma once

#include <QString>

#include <cstdint>
#include <optional>

class QSettings;

namespace tandrel::desktop {

// How often this station may ask everyone, or a group, whether mail waits
// ("mail/ask_interval_s"): 30 s to an hour, 600 s when unset or unusable;
// and every sentence that explains the limit.
struct MailAskLedger {
  static constexpr std::int64_t kMinimumInterval = 30;
  static constexpr std::int64_t kMaximumInterval = 3600;
};

int loadMailAskInterval(const QSettings& settings);
void saveMailAskInterval(QSettings& settings, int seconds);
QString mailAskIntervalText(std::int64_t seconds);
QString mailAskIntervalExplanation();
QString mailAskAgeText(std::int64_t seconds);
QString mailAskWaitText(std::int64_t seconds);
QString mailAskRefusalText(std::int64_t age, std::int64_t wait, std::int64_t interval);
QString mailAskLimitNote(std::int64_t age, std::optional<std::int64_t> wait, std::int64_t interval);

}  // namespace tandrel::desktop
