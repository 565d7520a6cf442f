#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "desktop/stores/mail/mail_store.h"

// Between what the operator wrote and the custody mail service.
namespace tandrel::desktop::mailcompose {

// Checks a composed letter and makes it a new held letter with a fresh id;
// the first problem found goes to `refusal` as a sentence for the operator.
std::optional<MailMessage> make_parked_mail(const QString& ownCallsign, const QString& addressee, const QString& text,
                                            const QDateTime& now, const std::function<bool(const std::string&)>& idTaken,
                                            QString* refusal, const std::uint64_t& maxBodyBytes,
                                            const QString& waveformName);

// Whether a file's bytes survive being carried as the text of a letter.
bool relayable_as_mail_body(const QByteArray& bytes, QString* refusal);

}  // namespace tandrel::desktop::mailcompose
