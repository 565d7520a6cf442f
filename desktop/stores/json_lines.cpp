#include "desktop/stores/json_lines.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

#include <cmath>

namespace tandrel::desktop::jsonlines {

std::optional<std::vector<QJsonObject>> read(const QString& path) {
  std::vector<QJsonObject> objects;
  if (!forEachObject(path, [&objects](const QJsonObject& object, const QByteArray&) { objects.push_back(object); })) {
    return std::nullopt;
  }
  return objects;
}

bool forEachObject(const QString& path, const std::function<void(const QJsonObject&, const QByteArray&)>& visit) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
  while (!file.atEnd()) {
    const QByteArray line = file.readLine().trimmed();
    if (line.isEmpty()) continue;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) continue;
    visit(doc.object(), line);
  }
  return true;
}

bool write(const QString& path, const std::vector<QJsonObject>& objects, bool failCommit) {
  std::vector<QByteArray> lines;
  lines.reserve(objects.size());
  for (const QJsonObject& object : objects) lines.push_back(compact(object));
  return writeLines(path, lines, failCommit);
}

bool writeLines(const QString& path, const std::vector<QByteArray>& lines, bool failCommit) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return false;
  for (const QByteArray& line : lines) {
    if (file.write(line) != line.size() || file.write("\n", 1) != 1) {
      file.cancelWriting();
      break;
    }
  }
  if (failCommit) file.cancelWriting();
  return file.commit();
}

QByteArray compact(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

std::int64_t truncated(const QJsonValue& value, std::int64_t fallback) {
  if (!value.isDouble()) return fallback;
  const double number = std::trunc(value.toDouble());
  // 2^63 is exact as a double; anything at or above it does not fit.
  if (!std::isfinite(number) || number >= 9223372036854775808.0 || number < -9223372036854775808.0) {
    return fallback;
  }
  return static_cast<std::int64_t>(number);
}

std::optional<std::int32_t> wholeInt32(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  if (!std::isfinite(number) || std::trunc(number) != number || number < -2147483648.0 || number > 2147483647.0) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(number);
}

QString text(const QJsonValue& value) { return value.isString() ? value.toString() : QString(); }

std::int64_t msOrZero(const QDateTime& time) { return time.isValid() ? time.toMSecsSinceEpoch() : 0; }

}  // namespace tandrel::desktop::jsonlines
