#pragma once

// Readable QStrings in test failures: one printer for every Qt test.

#include <QString>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
