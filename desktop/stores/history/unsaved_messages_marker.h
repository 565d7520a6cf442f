#pragma once

#include <QString>
#include <QStringList>

#include <cstddef>

namespace tandrel::desktop {

// A file beside the message history that says how many messages the
// running program holds and the history could not save, and which: made
// with room to spare when the history opens, before a disk can fill, then
// rewritten in place and never grown, so that a full disk still takes the
// count, and a run killed meanwhile leaves it for the next start to read.
// A run that ends with everything saved removes it. GUI thread only.
class UnsavedMessagesMarker {
 public:
  // The room made when the history opens, for the lines of many messages
  // in their whole words; lines that do not fit are left out, the count
  // stays whole.
  static constexpr qint64 kReservedBytes = 64 * 1024;

  struct Said {
    std::size_t count = 0;
    QStringList lines;  // one per message, as they were written
  };

  static QString pathBeside(const QString& historyFile);
  // What the marker at `path` says; nothing (count 0) when there is none or
  // it says nothing was lost.
  static Said read(const QString& path);

  UnsavedMessagesMarker() = default;
  // Makes the marker at `path`, saying nothing is unsaved, with its room.
  // False when it could not be made (the count is then not kept for the
  // next start).
  bool open(const QString& path);
  const QString& path() const { return path_; }
  bool isOpen() const { return !path_.isEmpty(); }
  // Writes the count and the lines in the room made; false when the write
  // failed. Nothing is written when they are what was written last.
  bool write(std::size_t count, const QStringList& lines);
  std::size_t written() const { return written_; }
  // Removed when nothing is unsaved; kept, saying what it says, otherwise.
  void close();

 private:
  QString path_;
  std::size_t written_ = 0;
  QStringList writtenLines_;
};

}  // namespace tandrel::desktop
