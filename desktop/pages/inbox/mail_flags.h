#pragma once

// How many mailbox messages each station left for this station that are not
// handled yet: the Chats page flags those conversations.

#include <QString>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/station/conversation.h"
#include "desktop/engine/radio/reception_evidence.h"

namespace tandrel::desktop::mailflags {

// Per lower-case sender; keys ordered case-sensitively.
std::map<QString, int> compute(const std::vector<SlotMessage>& messages, const OwnNames& names,
                               const std::function<bool(const std::string& id)>& handled);
std::map<QString, int> compute(const std::vector<SlotMessage>& messages, const QString& own,
                               const std::function<bool(const std::string& id)>& handled);

}  // namespace tandrel::desktop::mailflags
