/*
 * Reduces what is known of the channel to one of four states and gives each state its word,
 * colour, chip and tooltip. channel_state picks the state; the functions that take a state pass it
 * through known before their switch. Nothing is kept between calls, and translated texts are
 * looked up at the time of the call under the "ChannelState" context.
 */
#include "desktop/pages/channel/channel_state.h"

#include <QCoreApplication>

#include <cmath>

#include "desktop/engine/words/message_footer.h"

namespace tandrel::desktop {

namespace {

QString stateTr(const char* text) { return QCoreApplication::translate("ChannelState", text); }

// The enum's underlying type is unsigned, so one upper bound is enough: 3 and a cast 7 both come
// out as Unknown.
ChannelState known(ChannelState state) {
  return static_cast<int>(state) <= 2 ? state : ChannelState::Unknown;
}

}  // namespace

// busy counts only once the reading is known: busy without a known reading gives Unknown, not
// Busy.
ChannelState channel_state(bool readingKnown, bool busy, bool transmitting) {
  if (transmitting) return ChannelState::Transmitting;
  if (!readingKnown) return ChannelState::Unknown;
  return busy ? ChannelState::Busy : ChannelState::Clear;
}

QString channel_state_word(ChannelState state) {
  switch (known(state)) {
    case ChannelState::Clear: return stateTr("clear");
    case ChannelState::Busy: return stateTr("busy");
    case ChannelState::Transmitting: return stateTr("transmitting");
    // There is no default label, so a compiler that checks enum switches can point out an
    // enumerator added later.
    case ChannelState::Unknown: break;
  }
  return stateTr("unknown");
}

QColor channel_state_colour(ChannelState state) {
  switch (known(state)) {
    case ChannelState::Clear: return QColor(0x3f, 0xb9, 0x6f);
    case ChannelState::Busy: return QColor(0xe0, 0xa2, 0x3c);
    case ChannelState::Transmitting: return QColor(0xe0, 0x5c, 0x5c);
    case ChannelState::Unknown: break;
  }
  return QColor(0x6b, 0x74, 0x80);
}

QString channel_state_source_note(bool measured) {
  return measured ? stateTr("Channel state measured by this station's receiver.")
                  : stateTr("Unknown \u2014 the TNC listens to the channel itself and does not report whether it is busy. "
                       "It decides when to transmit.");
}

QString channel_state_chip_text(const QString& label, ChannelState state) {
  switch (known(state)) {
    case ChannelState::Clear: return QStringLiteral("%1 \u25cf").arg(label);
    case ChannelState::Busy: return stateTr("%1 \u25cf busy").arg(label);
    case ChannelState::Transmitting: return stateTr("%1 \u25b2 TX").arg(label);
    case ChannelState::Unknown: break;
  }
  return stateTr("%1 \u25cf unknown").arg(label);
}

QString packet_channel_tooltip(const QString& label, ChannelState state) {
  switch (known(state)) {
    case ChannelState::Clear: return stateTr("%1 packet channel clear").arg(label);
    case ChannelState::Busy: return stateTr("%1 packet channel busy").arg(label);
    case ChannelState::Transmitting: return stateTr("%1 packet transmitter active").arg(label);
    case ChannelState::Unknown: break;
  }
  // Both arguments go in with one arg call, so a percent sign and digit inside the label is not
  // taken for a placeholder.
  return stateTr("%1 packet channel: %2").arg(label, channel_state_source_note(false));
}

// An inactive decoder shows the text for a missing SNR whatever snr holds, while its peak is still
// printed.
QString decoder_card_metrics_text(std::optional<double> snr, bool snrAboveRange, bool active, double peakOverNoise) {
  const QString snrText = active ? snr_value_text(snr, snrAboveRange) : snr_value_text(std::nullopt, false);
  long peak = 0;
  // lround has no defined result for NaN or infinity, so those print as 0; 12.6 prints as 13.
  if (std::isfinite(peakOverNoise)) peak = std::lround(peakOverNoise);
  return stateTr("SNR %1 dB \u00b7 peak %2 dB over noise").arg(snrText).arg(peak);
}

QString decoder_card_figures_explanation() {
  return stateTr("SNR: the signal-to-noise ratio of the reception this decoder is copying now, in whole dB; -- when it "
            "has none.\nPeak over noise: how far the strongest frequency in this decoder's band, at its latest "
            "look, stands above the noise floor it has learned (the band's median level, averaged slowly), in dB. "
            "A tone being sent reads high. It is not a signal-to-noise ratio, and the decoders do not act on it.");
}

}  // namespace tandrel::desktop
