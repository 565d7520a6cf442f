#pragma once

// The transfer table's progress and rate wording, and the row keeping the
// Files page's tables share.

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

class QTableWidget;
class QTableWidgetItem;

namespace tandrel::desktop {

QString transfer_progress_text(std::uint32_t confirmed, std::uint32_t total, std::uint32_t sent, bool incoming);
QString transfer_progress_tip(std::uint32_t confirmed, std::uint32_t total, std::uint32_t sent, std::uint64_t resent,
                              bool incoming, const QString& station);
QString transfer_rate_text(std::optional<double> rate);
QString transfer_rate_tip(bool incoming, const QString& station);
QString transfer_rate_header_tip();

// The key a table row carries on its first item.
inline constexpr int kRowKeyRole = 0x0100 + 3;  // Qt::UserRole + 3

// Brings the table's rows to the keys in order: rows are matched by key and
// moved by exchanging items, never rebuilt, so ticks and data stay.
void reconcileRows(QTableWidget* table, const QList<QString>& keys);
// The cell's item with its text set in place (made when missing).
QTableWidgetItem* textCell(QTableWidget* table, int row, int column, const QString& text);

}  // namespace tandrel::desktop
