#pragma once

#include <QString>

namespace tandrel::desktop {

class MainWindow;

// The "--test-chat PEER TEXT" run of the two-program test, done through the
// window's own widgets: presses Start radio; once the radio runs, opens
// PEER's conversation and, when TEXT is not empty, types it into the compose
// line and presses Send. Each step prints a line for the script that started
// the program: "test-chat started", "test-chat sent", or
// "test-chat FAILED: " and the reason.
void runScriptedChat(MainWindow& window, const QString& peer, const QString& text);

}  // namespace tandrel::desktop
