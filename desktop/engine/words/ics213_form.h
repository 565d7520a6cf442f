#pragma once

// The ICS-213 general message as labelled plain text, its mailbox file name
// and how many bytes one still fits in one message (the dialog that fills it
// in is desktop/pages/inbox/forms.h).

#include <QString>

#include <cstdint>

namespace tandrel::desktop {

// The largest form, in bytes.
inline constexpr std::uint64_t kFormLimitBytes = 65536;

struct Ics213 {
  QString to;
  QString from;
  QString subject;
  QString date;
  QString time;
  QString message;
  QString signature;

  QString serialize() const;
  static bool parse(const QString& text, Ics213& form);
  // The text, trimmed, begins with "ICS-213" in any case.
  static bool looksLikeForm(const QString& text);
  QString mailboxName() const;
};

enum class FormBearer : std::uint8_t { Fsq = 0, Ax1200 = 1, Hx48 = 2 };

QString ics213_reader_hint(FormBearer bearer);
std::uint64_t ics213_byte_budget(FormBearer bearer, const QString& own, const QString& recipient,
                                 const QString& mailboxName);
std::uint64_t ics213_group_byte_budget(FormBearer bearer, const QString& own, const QString& group);

}  // namespace tandrel::desktop
