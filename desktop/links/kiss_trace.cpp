#include "desktop/links/kiss_trace.h"

namespace tandrel::desktop {

const QLoggingCategory& kissLog() {
  // Off below info unless asked for ("keldrin.kiss.debug=true"): every
  // program and tool that links the KISS clients would print each frame.
  static const QLoggingCategory category("keldrin.kiss", QtInfoMsg);
  return category;
}

QByteArray kissTraceHex(const QByteArray& bytes) { return bytes.toHex(' ').toUpper().left(288); }

void traceKissBytes(const char* label, const QByteArray& bytes) {
  if (bytes.isEmpty() || !kissLog().isDebugEnabled()) return;
  qCDebug(kissLog).noquote() << label << kissTraceHex(bytes);
}

}  // namespace tandrel::desktop
