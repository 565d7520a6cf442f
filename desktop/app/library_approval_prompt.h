#pragma once

// The operator's question when another station asks for a shared file that
// waits for approval: yes sends it, any other answer refuses it, and the
// question closes by itself when the request expires.

#include <QObject>
#include <QPointer>

#include <map>

class QMessageBox;
class QWidget;

namespace tandrel::desktop {

class EngineController;

class LibraryApprovalPrompt : public QObject {
  Q_OBJECT

 public:
  LibraryApprovalPrompt(EngineController* engine, QWidget* window);
  std::size_t openQuestions() const { return boxes.size(); }

 private:
  void ask(const QString& station, const QString& file, quint64 size, quint64 id);
  void answer(quint64 id, bool yes);
  void close(quint64 id);

  EngineController* engine;
  QWidget* window;
  std::map<quint64, QPointer<QMessageBox>> boxes;
};

}  // namespace tandrel::desktop
