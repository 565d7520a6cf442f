#pragma once

// Compact JSON written byte for byte as QJsonDocument::toJson(Compact)
// writes the same values: an object's members sorted by key, strings
// escaped as Qt escapes them (UTF-8 out, a lone surrogate as \uXXXX), and
// numbers in Qt's forms. It builds no QJsonObject, which costs more than
// the row it describes when a row is written once and read rarely.

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::desktop {

void compactJsonString(std::string& out, const QString& value);
// A text of UTF-8 bytes, read as QString::fromUtf8 reads it.
void compactJsonString(std::string& out, std::string_view utf8);
void compactJsonInteger(std::string& out, std::int64_t value);
// As QJsonValue(double) writes it: whole numbers Qt keeps as integers come
// out as integers, other finite numbers in the shortest form, the rest null.
void compactJsonReal(std::string& out, double value);

// One object. Keys are plain ASCII that needs no escaping, each used once.
// Members given in key order are written without sorting.
class CompactJsonObject {
 public:
  CompactJsonObject& boolean(std::string_view key, bool value);
  CompactJsonObject& integer(std::string_view key, std::int64_t value);
  CompactJsonObject& real(std::string_view key, double value);
  CompactJsonObject& string(std::string_view key, const QString& value);
  CompactJsonObject& string(std::string_view key, std::string_view utf8);
  // A value already written as compact JSON (an object or an array).
  CompactJsonObject& json(std::string_view key, std::string_view value);

  std::string text() const;
  QString qstring() const;

 private:
  struct Member {
    std::string_view key;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  CompactJsonObject& member(std::string_view key, std::size_t begin);

  std::string values_;
  std::vector<Member> members_;
  bool inOrder_ = true;
};

}  // namespace tandrel::desktop
