#pragma once

#include <QColor>
#include <QString>

#include <cstdint>
#include <optional>

namespace tandrel::desktop {

// What the channel is doing as the live channel widgets show it.
enum class ChannelState : std::uint8_t { Clear = 0, Busy = 1, Transmitting = 2, Unknown = 3 };

// Transmitting wins; a known reading is busy or clear; else unknown.
ChannelState channel_state(bool readingKnown, bool busy, bool transmitting);

// Words, colours and chips of a state; a value outside 0..2 reads as unknown.
QString channel_state_word(ChannelState state);
QColor channel_state_colour(ChannelState state);
QString channel_state_source_note(bool measured);
QString channel_state_chip_text(const QString& label, ChannelState state);
QString packet_channel_tooltip(const QString& label, ChannelState state);

// The figures line of a decoder card and the tooltip that explains it.
QString decoder_card_metrics_text(std::optional<double> snr, bool snrAboveRange, bool active, double peakOverNoise);
QString decoder_card_figures_explanation();

}  // namespace tandrel::desktop
