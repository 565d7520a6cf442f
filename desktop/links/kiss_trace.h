#pragma once

// KISS byte traces: debug messages of the logging category "keldrin.kiss",
// whose debug output is off unless the logging rules turn it on.

#include <QByteArray>
#include <QLoggingCategory>

namespace tandrel::desktop {

const QLoggingCategory& kissLog();

// The label and the bytes as upper-case hexadecimal pairs, cut to 288
// characters; nothing for no bytes or while the category's debug is off.
void traceKissBytes(const char* label, const QByteArray& bytes);

// The text traceKissBytes writes after its label.
QByteArray kissTraceHex(const QByteArray& bytes);

}  // namespace tandrel::desktop
