/*
 * Turns what the operator typed into a letter ready to be held, or into one sentence saying why it
 * cannot be. The checks run in a fixed order and stop at the first failure, so a letter with
 * several problems reports one at a time. A file's bytes get a separate check for whether they can
 * travel as letter text. Nothing is stored here: the caller receives the letter and supplies the
 * test for ids already in use.
 */
#include "desktop/stores/mail/mail_compose.h"

#include <QCoreApplication>
#include <QStringDecoder>

#include "core/services/zvk_mail_protocol.h"

namespace tandrel::desktop::mailcompose {
namespace {

QString compose_tr(const char* text) { return QCoreApplication::translate("QObject", text); }

// Hands back `nothing` as the caller's result, so that a refusal is a single return statement. The
// sentence is dropped when `refusal` is null, and a call that succeeds leaves `refusal` untouched.
template <typename T>
T compose_refuse(QString* refusal, const QString& text, T nothing) {
  if (refusal != nullptr) *refusal = text;
  return nothing;
}

}  // namespace

std::optional<MailMessage> make_parked_mail(const QString& ownCallsign, const QString& addressee, const QString& text,
                                            const QDateTime& now, const std::function<bool(const std::string&)>& idTaken,
                                            QString* refusal, const std::uint64_t& maxBodyBytes,
                                            const QString& waveformName) {
  const std::optional<MailMessage> none;
  const QString own = ownCallsign.trimmed().toLower();
  const QString to = addressee.trimmed().toLower();
  const std::string own_bytes = own.toStdString();
  if (own.isEmpty() || !transport::zvk_mail_callsign_valid(own_bytes)) {
    return compose_refuse(refusal, compose_tr("Set this station's callsign before holding mail."), none);
  }
  if (!transport::zvk_mail_callsign_valid(to.toStdString())) {
    return compose_refuse(
        refusal,
        compose_tr("\u201c%1\u201d is not a callsign mail can be held for. A letter is directed \u2014 one station, "
                   "not a group.")
            .arg(addressee.trimmed()),
        none);
  }
  // Both sides are already trimmed and lower-cased, so a difference in case alone still counts as
  // the same station.
  if (own == to) return compose_refuse(refusal, compose_tr("That is this station's own callsign."), none);
  // The cap counts UTF-8 bytes after trimming, not characters: "é" takes two. A body of exactly
  // `maxBodyBytes` passes.
  const QByteArray body = text.trimmed().toUtf8();
  if (body.isEmpty()) return compose_refuse(refusal, compose_tr("The letter is empty."), none);
  const auto length = static_cast<std::uint64_t>(body.size());
  if (length > maxBodyBytes) {
    const QString message =
        waveformName.isEmpty()
            ? compose_tr("The letter is %1 bytes; held mail is capped at %2 for now. Longer content travels better "
                         "as a file.")
                  .arg(length)
                  .arg(maxBodyBytes)
            : compose_tr("The letter is %1 bytes; %2 can carry %3 inline. Longer content travels better as a file.")
                  .arg(length)
                  .arg(waveformName)
                  .arg(maxBodyBytes);
    return compose_refuse(refusal, message, none);
  }
  // Whole minutes since the epoch: 1700000000 s gives 28333333. Letters of the same minute share
  // this number and are told apart by the sequence alone.
  const auto minute = static_cast<std::uint32_t>(now.toSecsSinceEpoch() / 60);
  std::string id;
  for (std::uint16_t sequence = 0; sequence < 1000; ++sequence) {
    const std::string candidate = transport::make_zvk_mail_message_id(own_bytes, minute, sequence);
    if (candidate.empty()) {
      return compose_refuse(refusal, compose_tr("Could not build a message id for this station."), none);
    }
    // Without an `idTaken` test the first candidate is used. With sequences 0 and 1 taken, the
    // letter gets 2; after 999 the search gives up and `id` stays empty.
    if (!idTaken || !idTaken(candidate)) {
      id = candidate;
      break;
    }
  }
  if (id.empty()) return compose_refuse(refusal, compose_tr("Too many letters in one minute."), none);

  MailMessage letter;
  letter.id = id;
  letter.origin = own;
  letter.custodian = own;
  letter.final_recipient = to;
  letter.body = QString::fromUtf8(body);
  letter.received_at = now;
  // 604800 seconds are seven days, after which MailStore::expireCustody may mark the letter
  // expired.
  letter.expires_at = now.addSecs(604800);
  return letter;
}

bool relayable_as_mail_body(const QByteArray& bytes, QString* refusal) {
  if (bytes.isEmpty()) return compose_refuse(refusal, compose_tr("That file is empty."), false);
  // A zero byte is valid UTF-8, so the decoder below would let it through.
  if (bytes.contains('\0')) {
    return compose_refuse(refusal, compose_tr("That file is not text \u2014 it contains binary data."), false);
  }
  QStringDecoder decoder(QStringDecoder::Utf8);
  const QString decoded = decoder.decode(bytes);
  if (decoder.hasError()) return compose_refuse(refusal, compose_tr("That file is not valid UTF-8 text."), false);
  // Decoding without an error is not enough, as the bytes must come back the same. A leading byte
  // order mark is dropped by the decoder: EF BB BF 41 decodes to "A" and returns as one byte
  // instead of four.
  if (decoded.toUtf8() != bytes) {
    return compose_refuse(refusal, compose_tr("That file would not survive being carried as text."), false);
  }
  return true;
}

}  // namespace tandrel::desktop::mailcompose
