/*
 * Words a transfer's progress and rate for display, and brings keyed table rows to a wanted order
 * while keeping the items they hold. The text functions hold no state and return a dash or an
 * empty string where there is nothing to show. For a table, reconcileRows runs first and settles
 * which key belongs on which row, then textCell fills the cells. Rows that reconcileRows adds have
 * no items, so the caller must store the key on the first item under kRowKeyRole or the next pass
 * cannot match them.
 */
#include "desktop/pages/files/transfer_progress.h"

#include <QCoreApplication>
#include <QTableWidget>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tandrel::desktop {

namespace {

QString tt(const char* text) { return QCoreApplication::translate("transfer", text); }

QString otherStation(const QString& station) { return station.trimmed().toUpper(); }

QString rowKey(const QTableWidget* table, int row) {
  const QTableWidgetItem* item = table->item(row, 0);
  return item ? item->data(kRowKeyRole).toString() : QString();
}

}  // namespace

QString transfer_progress_text(std::uint32_t confirmed, std::uint32_t total, std::uint32_t sent, bool incoming) {
  if (total == 0) return QStringLiteral("-");
  // One count is enough when receiving or when nothing sent awaits confirmation. Otherwise 5 sent
  // and 3 confirmed of 10 reads "5 / 10 sent · 3 confirmed", with sent capped at the total.
  if (incoming || confirmed >= sent) return tt("%1 / %2").arg(confirmed).arg(total);
  return tt("%1 / %2 sent · %3 confirmed").arg(std::min(sent, total)).arg(total).arg(confirmed);
}

QString transfer_progress_tip(std::uint32_t confirmed, std::uint32_t total, std::uint32_t sent, std::uint64_t resent,
                              bool incoming, const QString& station) {
  if (incoming || total == 0) return {};
  QString receiver = otherStation(station);
  if (receiver.isEmpty()) receiver = tt("the receiving station");
  QString text = confirmed < sent
                     ? tt("%2 of %3 blocks acknowledged by %1; %4 transmitted by this station.")
                           .arg(receiver)
                           .arg(confirmed)
                           .arg(total)
                           .arg(sent)
                     : tt("%2 of %3 blocks acknowledged by %1.").arg(receiver).arg(confirmed).arg(total);
  text += tt("\n%1 acknowledges the blocks it holds after each burst, so this count can trail the count on %1's own "
             "screen.")
              .arg(receiver);
  if (resent > 0) text += tt("\n%1 frame(s) sent more than once.").arg(resent);
  return text;
}

QString transfer_rate_text(std::optional<double> rate) {
  if (!rate || !std::isfinite(*rate) || *rate < 0) return QStringLiteral("-");
  // A slow waveform moves well under a byte a second: rounded to whole
  // bytes, 0.49 B/s read as 1 B/s. Below one byte the figure keeps the
  // decimals that make it nonzero.
  int decimals = 0;
  // From 0.95 up, whole bytes already round to 1. Below it decimals grow until a digit shows: 0.04
  // gives 0 at one decimal and 4 at two, so it prints 0.04, while 0.0004 is still 0 at three and
  // becomes "under 0.001". Exactly 0 skips this and prints 0.
  if (*rate > 0 && *rate < 0.95) {
    decimals = 1;
    while (decimals < 3 && std::round(*rate * std::pow(10.0, decimals)) == 0) ++decimals;
    if (std::round(*rate * std::pow(10.0, decimals)) == 0) return tt("under %1 B/s").arg(0.001, 0, 'f', 3);
  }
  return tt("%1 B/s").arg(*rate, 0, 'f', decimals);
}

QString transfer_rate_tip(bool incoming, const QString& station) {
  QString other = otherStation(station);
  if (other.isEmpty()) other = incoming ? tt("The sending station") : tt("The receiving station");
  return tt("Measured by this station, on its own clock, from when it %1 this transfer's frames.\n%2 times the same "
            "transfer at its own end, when those frames %3 it, so its figure for this file can differ slightly from "
            "this one.")
      .arg(incoming ? tt("received") : tt("sent"), other, incoming ? tt("leave") : tt("reach"));
}

QString transfer_rate_header_tip() {
  return tt("Bytes per second, measured by each station on its own clock from when it sent or received the "
            "transfer's frames. The two stations time the same transfer at their own ends, so their figures for one "
            "file can differ slightly.");
}

void reconcileRows(QTableWidget* table, const QList<QString>& keys) {
  const int want = static_cast<int>(keys.size());
  if (table->rowCount() == want) {
    bool same = true;
    for (int r = 0; r < want && same; ++r) same = rowKey(table, r) == keys[r];
    if (same) return;
  }
  // Spans belong to positions, not keys, so they are dropped before rows move and the caller must
  // set them again. An unchanged table has returned by now and keeps its spans.
  table->clearSpans();
  if (table->rowCount() == 0) {
    table->setRowCount(want);
    return;
  }
  const QSet<QString> wanted(keys.begin(), keys.end());
  std::vector<int> unwanted;
  // Collected from the bottom up, so removing one row does not shift the indexes still to be
  // removed.
  for (int r = table->rowCount() - 1; r >= 0; --r) {
    if (!wanted.contains(rowKey(table, r))) unwanted.push_back(r);
  }
  if (static_cast<int>(unwanted.size()) == table->rowCount()) {
    // No row stays (another list on show): emptied at once, not row by row.
    table->setRowCount(0);
    table->setRowCount(want);
    return;
  }
  for (int r : unwanted) table->removeRow(r);
  const int columns = table->columnCount();
  // Rows above w already match their keys. With rows A B C and keys C A B, w=0 exchanges A and C
  // to give C B A, w=1 exchanges B and A, and w=2 matches.
  for (int w = 0; w < want; ++w) {
    if (w < table->rowCount() && rowKey(table, w) == keys[w]) continue;
    int found = -1;
    for (int j = w + 1; j < table->rowCount(); ++j) {
      if (rowKey(table, j) == keys[w]) {
        found = j;
        break;
      }
    }
    if (found < 0 || w >= table->rowCount()) {
      table->insertRow(w);
      continue;
    }
    for (int c = 0; c < columns; ++c) {
      // Both items are taken out before either is set, because setItem deletes whatever item the
      // cell still holds. Cell widgets are not exchanged but removed from both rows, so the caller
      // has to create them again.
      QTableWidgetItem* a = table->takeItem(w, c);
      QTableWidgetItem* b = table->takeItem(found, c);
      table->removeCellWidget(w, c);
      table->removeCellWidget(found, c);
      if (b) table->setItem(w, c, b);
      if (a) table->setItem(found, c, a);
    }
  }
  // Surplus rows come from repeated keys: two rows keyed A against a single wanted A leave the
  // second one at the end.
  if (table->rowCount() > want) table->setRowCount(want);
}

QTableWidgetItem* textCell(QTableWidget* table, int row, int column, const QString& text) {
  QTableWidgetItem* item = table->item(row, column);
  if (item) {
    // Equal text is not set again, which spares the table a change signal and a repaint.
    if (item->text() != text) item->setText(text);
    return item;
  }
  item = new QTableWidgetItem(text);
  table->setItem(row, column, item);
  return item;
}

}  // namespace tandrel::desktop
