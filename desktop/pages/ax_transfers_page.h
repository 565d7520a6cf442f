#pragma once

#include <QString>
#include <QWidget>

namespace tandrel::desktop {

class EngineController;

// The files page (sending, transfers, other stations' shared files); a
// placeholder until the files page is built.
class AxTransfersPage : public QWidget {
  Q_OBJECT
 public:
  explicit AxTransfersPage(EngineController* engine, QWidget* parent = nullptr);

  int unreadFileCount() const { return unread_file_count_; }

 public Q_SLOTS:
  void showListing(const QString& station, const QString& listingPath);
  void focusBrowse();
  void focusSharing();
  void prepareFor(const QString& station);
  void browseFor(const QString& station);
  void handleLibraryUndelivered(const QString& station, bool relayed);
  void reloadForProfile();

 Q_SIGNALS:
  void unreadFileCountChanged(int count);

 private:
  EngineController* engine_;
  int unread_file_count_ = 0;
};

}  // namespace tandrel::desktop
