#include "desktop/links/kiss_trace.h"

namespace tandrel::desktop {

const QLoggingCategory& kissLog() {
  static const QLoggingCategory category("keldrin.kiss", QtDebugMsg);
  return category;
}

QByteArray kissTraceHex(const QByteArray& bytes) { return bytes.toHex(' ').toUpper().left(288); }

void traceKissBytes(const char* label, const QByteArray& bytes) {
  if (bytes.isEmpty() || !kissLog().isDebugEnabled()) return;
  qCDebug(kissLog).noquote() << label << kissTraceHex(bytes);
}

}  // namespace tandrel::desktop
