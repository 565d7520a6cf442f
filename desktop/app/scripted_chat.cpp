/*
 * Drives the window through its own widgets, looked up by type and object name, and reports
 * progress and failures as lines on stdout. The entry function only connects to the engine's
 * signals and queues a click on the power button; the rest runs later from the event loop. The
 * started signal opens the chat, then a timer polls the compose line until it is enabled, types
 * the text and sends it.
 */
#include "desktop/app/scripted_chat.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <cstdio>
#include <memory>

#include "desktop/app/main_window.h"
#include "desktop/engine/hub/engine_controller.h"
#include "desktop/pages/chats/chats_page.h"

namespace tandrel::desktop {

namespace {

// Stdout into a pipe is normally fully buffered; without the flush a waiting script would not see
// the line in time.
void scriptedChatSay(const QString& line) {
  std::fprintf(stdout, "test-chat %s\n", line.toLocal8Bit().constData());
  std::fflush(stdout);
}

// Key by key, as the keyboard would deliver it.
void scriptedChatType(QWidget* target, const QString& text) {
  // sendEvent delivers synchronously, so the target has handled the whole text on return. The key
  // code is 0: the character travels only in the event's text.
  for (const QChar ch : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(ch));
    QCoreApplication::sendEvent(target, &release);
  }
}

}  // namespace

void runScriptedChat(MainWindow& window, const QString& peer, const QString& text) {
  EngineController* engine = window.engineController();
  auto* power = window.findChild<QToolButton*>(QStringLiteral("powerButton"));
  auto* chats = window.findChild<ChatsPage*>();
  if (engine == nullptr || power == nullptr || chats == nullptr) {
    scriptedChatSay(QStringLiteral("FAILED: the window has no Start radio button or Chats page"));
    return;
  }
  // Both connections exist before the click is queued, so neither outcome can be missed. Each
  // fires once: a later restart of the radio does not send the text again.
  QObject::connect(
      engine, &EngineController::startFailed, &window,
      [](const QString& reason) { scriptedChatSay(QStringLiteral("FAILED: ") + reason); }, Qt::SingleShotConnection);
  QObject::connect(
      engine, &EngineController::started, chats,
      [chats, peer, text] {
        scriptedChatSay(QStringLiteral("started"));
        chats->openChat(peer);
        if (text.isEmpty()) return;
        auto* input = chats->findChild<QLineEdit*>(QStringLiteral("composeInput"));
        auto* send = chats->findChild<QPushButton*>(QStringLiteral("sendButton"));
        if (input == nullptr || send == nullptr) {
          scriptedChatSay(QStringLiteral("FAILED: the Chats page has no compose line"));
          return;
        }
        // The compose line opens once the page has seen the radio run; an
        // operator waits for that too (a minute at most).
        auto* wait = new QTimer(chats);
        // Shared, so the count outlives this handler and can change inside the timer's const
        // lambda. 300 ticks of 200 ms make the 60 seconds.
        auto waited = std::make_shared<int>(0);
        QObject::connect(wait, &QTimer::timeout, chats, [wait, waited, input, send, text] {
          if (!(input->isEnabled() && send->isEnabled())) {
            if (++*waited < 300) return;
            wait->deleteLater();
            scriptedChatSay(QStringLiteral("FAILED: the compose line stayed closed"));
            return;
          }
          wait->deleteLater();
          input->setFocus();
          scriptedChatType(input, text);
          // A validator or length limit could change what was typed; stopping here keeps a
          // different text from being sent.
          if (input->text() != text) {
            scriptedChatSay(QStringLiteral("FAILED: the compose line took \"%1\"").arg(input->text()));
            return;
          }
          send->click();
          // A sent line leaves the box empty; a refusal keeps it.
          if (input->text().isEmpty()) {
            scriptedChatSay(QStringLiteral("sent"));
          } else {
            scriptedChatSay(QStringLiteral("FAILED: the compose line kept \"%1\"").arg(input->text()));
          }
        });
        wait->start(200);
      },
      Qt::SingleShotConnection);
  QTimer::singleShot(0, power, &QToolButton::click);
}

}  // namespace tandrel::desktop
