#pragma once

// Two stations on the loopback pair with the Chats page over station A's
// hub: dialogs answered through the prompt hook and written down, service
// notices collected.

#include <QObject>
#include <QStringList>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "desktop/pages/chats/chats_page.h"
#include "desktop/widgets/prompt_hook.h"
#include "tests/desktop/engine/engine_air_support.h"
#include "tests/desktop/pages/chats/chats_test_support.h"

namespace keldrin::test {

// Station A (AB1CD, the page's) and station B (Q2BBB) on the loopback pair.
struct ChatsSend : ChatsAppFirst, StationsOnAir {
  explicit ChatsSend(tandrel::desktop::RadioTechnology technology) : StationsOnAir(2) {
    qputenv("TZ", "UTC");
    tzset();
    tandrel::desktop::RadioConfig cb = fsqConfig(QStringLiteral("Q2BBB"));
    cb.technology = technology;
    cb.presenceEnabled = false;
    cb.fsqMode = tandrel::FsqMode::fsq6;
    tandrel::desktop::RadioConfig ca = cb;
    ca.callsign = ca.fsqIdentity = QStringLiteral("AB1CD");
    ca.axSource = QStringLiteral("AB1CD-7");
    StationsOnAir::start(1, cb);
    StationsOnAir::start(0, ca);  // A's profile stays the active one: its page reads it
    page = std::make_unique<tandrel::desktop::ChatsPage>(&hub(0));
    page->resize(900, 600);
    page->show();
    QObject::connect(page.get(), &tandrel::desktop::ChatsPage::serviceNoticeRequested, page.get(),
                     [this](const QString& text) { notices << text; });
    tandrel::desktop::setPromptHook([this](const tandrel::desktop::PromptRequest& r) {
      prompts << r.title + QStringLiteral(": ") + r.text;
      tandrel::desktop::PromptAnswer a;
      a.button = QMessageBox::Ok;
      return a;
    });
  }
  ~ChatsSend() {
    tandrel::desktop::setPromptHook(nullptr);
    page.reset();
  }
  std::set<std::string> rowIds() {
    std::set<std::string> ids;
    for (const auto& [id, row] : hub(0).history()) ids.insert(id);
    return ids;
  }
  // The outgoing rows of station A that are not among `before`.
  std::vector<std::string> newOutgoing(const std::set<std::string>& before) {
    std::vector<std::string> fresh;
    for (const auto& [id, row] : hub(0).history())
      if (!before.count(id) && !row.message.incoming) fresh.push_back(id);
    return fresh;
  }
  std::unique_ptr<tandrel::desktop::ChatsPage> page;
  QStringList prompts;
  QStringList notices;
};

}  // namespace keldrin::test
