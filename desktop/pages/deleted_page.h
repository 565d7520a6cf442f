#pragma once

#include <QWidget>

namespace tandrel::desktop {

class EngineController;

// The deleted-items bin; a placeholder until the mail pages are built.
class DeletedPage : public QWidget {
  Q_OBJECT
 public:
  explicit DeletedPage(EngineController* engine, QWidget* parent = nullptr);

 public Q_SLOTS:
  void noteSnapshot();
  void refresh();

 private:
  EngineController* engine_;
};

}  // namespace tandrel::desktop
