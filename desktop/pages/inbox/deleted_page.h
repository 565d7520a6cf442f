/*
 * A Qt page that holds one vector of rows shared by two kinds of deleted thing, with isFile saying
 * which kind a row is. Every child pointer except engine_ starts null. The selection and the list
 * state are held as text (currentKey_, listSignature_), not as pointers into the vector.
 */
#pragma once

// The Deleted page: deleted letters, chat messages and binned files in one
// list, newest deletion first, to read, put back or destroy.

#include <QDateTime>
#include <QString>
#include <QWidget>

#include <string>
#include <vector>

#include "desktop/engine/services/recycle_bin.h"

class QLabel;
class QListView;
class QModelIndex;
class QPlainTextEdit;
class QPushButton;

namespace tandrel::desktop {

class MailView;
class DeletedListModel;

class DeletedPage : public QWidget {
  Q_OBJECT
 public:
  // Carries both an id and a binned file; isFile is false unless set, so test it before relying on
  // either.
  struct Entry {
    bool isFile = false;
    std::string id;
    recycle::BinnedFile file;
    QString title;
    QString kind;
    QString preview;
    QString detail;
    QDateTime when;
    QString key() const;
  };

  explicit DeletedPage(MailView* engine, QWidget* parent = nullptr);

  // Returns the page's own vector by reference, so copy anything that must outlast the next change
  // to it.
  const std::vector<Entry>& items() const { return entries_; }

 public Q_SLOTS:
  void refresh();
  void noteSnapshot();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  const Entry* currentEntry() const;
  void showEntry(const QModelIndex& index);
  void restoreCurrent();
  void purgeCurrent();
  void emptyBin();
  void resetAfterChange();

  // Has no default value, so the constructor must set it.
  MailView* engine_;
  QListView* list_ = nullptr;
  DeletedListModel* model_ = nullptr;
  QLabel* header_ = nullptr;
  QLabel* hint_ = nullptr;
  QLabel* empty_ = nullptr;
  QPlainTextEdit* reader_ = nullptr;
  QPushButton* restoreButton_ = nullptr;
  QPushButton* purgeButton_ = nullptr;
  QPushButton* emptyButton_ = nullptr;
  std::vector<Entry> entries_;
  QString currentKey_;
  QString listSignature_;
  bool dirty_ = false;
};

}  // namespace tandrel::desktop
