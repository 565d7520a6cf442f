// Diagnostic reports of the running modems: the applied AX1200 and HX48
// configurations (JSON and text, for the problem report) and the AX1200
// summary and detail the Channel page shows.

#include <QJsonValue>

#include <algorithm>
#include <cmath>

#include "desktop/engine/hub/engine_controller.h"
#include "desktop/engine/hub/engine_controller_impl.h"
#include "desktop/engine/words/ax1200_diagnostics_words.h"
#include "desktop/links/radio_technology.h"

namespace tandrel::desktop {

namespace {

// Describes the modems as configured and as running. The two configuration builders set the user's
// settings (keys starting with ui_) beside the values in the runtime's ModemConfig, and reportText
// flattens the same objects into text, so both forms carry the same members. Each builder takes
// the selected runtime or, when another kind is primary, the receive companion. The AX1200 summary
// and detail ask the KISS link first and the sound-card runtime second, and return an empty string
// when neither exists.
QString rxEmphasisModeWord(const RadioConfig& c) {
  // Adaptive wins: when it is on, the manual switch is not looked at, so both being set still
  // reads "adaptive".
  if (c.adaptiveRxEmphasis) return QStringLiteral("adaptive");
  return c.rxPreemphasis ? QStringLiteral("manual") : QStringLiteral("off");
}

// Unlisted values share the default, so 2 reads "Balanced" and so does a number outside the range,
// such as 9. A new profile needs its own case or it will be reported as Balanced.
QString rxProfileWord(RxProfile profile) {
  switch (static_cast<int>(profile)) {
    case 0: return QStringLiteral("Maximum Reach");
    case 1: return QStringLiteral("Reach");
    case 3: return QStringLiteral("Clean");
    case 4: return QStringLiteral("Strict");
    default: return QStringLiteral("Balanced");
  }
}

// The enumerator's number is the label: a value of 2 gives "F2". Renumbering Hx48Fec would change
// the reports.
QString hxFecWord(Hx48Fec fec) { return QStringLiteral("F%1").arg(static_cast<int>(fec)); }

// One line per member, in the object's key order.
QString reportText(const QJsonObject& object) {
  QStringList lines;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const QJsonValue v = it.value();
    QString value;
    if (v.isBool()) {
      value = v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    } else if (v.isString()) {
      value = v.toString();
    } else {
      // Numbers are printed with six significant digits: 48000 stays 48000, while 1234567 becomes
      // 1.23457e+06. Null, arrays and nested objects would also land here and print as 0, so the
      // objects passed in have to stay flat.
      value = QString::number(v.toDouble(), 'g', 6);
    }
    // The two-argument form of arg() fills both places in one pass, so a percent sign inside a key
    // or value is not taken for a placeholder.
    lines << QStringLiteral("  %1: %2").arg(it.key(), value);
  }
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

// The ui_ members come from radioConfig and are present in each result. The rest is read from the
// runtime, so a setting that has not reached the modem shows up as a difference between the two.
QJsonObject EngineController::ax1200ConfigurationJson() const {
  QJsonObject o;
  o.insert(QStringLiteral("ui_rx_emphasis_mode"), rxEmphasisModeWord(radioConfig));
  o.insert(QStringLiteral("ui_rx_profile"), rxProfileWord(radioConfig.rxProfile));
  const bool selected = primaryKind() == 2;
  // When AX1200 is not the primary kind, the companion that may be listening beside it is
  // described instead; runtime_role records which of the two it was.
  const Ax1200RadioRuntime* runtime = selected ? axRuntime() : impl_->companionAx1200Runtime.get();
  if (!runtime) {
    // Without a runtime the object ends here with the ui_ members and this flag. Readers have to
    // check the flag before expecting the modem's keys.
    o.insert(QStringLiteral("modem_configuration_available"), false);
    return o;
  }
  const ModemConfig& m = runtime->modem_config();
  // The conditioned branch counts as active when it is enabled and the modem runs internally at
  // 48000 Hz. Enabled at another rate, conditioned_rx_branch is true but
  // conditioned_rx_branch_active is false. The normalized and tracking branches below depend on it
  // too, so their own flags are not enough to make them active.
  const bool conditioned = m.afsk_multi_branch_rx && m.internal_sample_rate == 48000;
  o.insert(QStringLiteral("baud"), static_cast<qint64>(m.afsk_baud));
  o.insert(QStringLiteral("conditioned_rx_branch"), m.afsk_multi_branch_rx);
  o.insert(QStringLiteral("conditioned_rx_branch_active"), conditioned);
  o.insert(QStringLiteral("dcd_attack_ms"), static_cast<qint64>(m.dcd_attack_ms));
  o.insert(QStringLiteral("dcd_hang_ms"), static_cast<qint64>(m.dcd_hang_ms));
  o.insert(QStringLiteral("dcd_open_margin_db"), m.dcd_open_margin_db);
  o.insert(QStringLiteral("dcd_tone_fraction_close"), static_cast<double>(m.dcd_close_threshold));
  o.insert(QStringLiteral("dcd_tone_fraction_open"), static_cast<double>(m.dcd_open_threshold));
  o.insert(QStringLiteral("device_sample_rate_hz"), static_cast<qint64>(runtime->device_sample_rate_hz()));
  o.insert(QStringLiteral("input_sample_rate_hz"), static_cast<qint64>(m.input_sample_rate));
  o.insert(QStringLiteral("internal_sample_rate_hz"), static_cast<qint64>(m.internal_sample_rate));
  o.insert(QStringLiteral("mark_frequency_hz"), m.afsk_mark_hz);
  o.insert(QStringLiteral("modem_configuration_available"), true);
  o.insert(QStringLiteral("modem_kind"), QStringLiteral("ax25_afsk1200"));
  o.insert(QStringLiteral("normalized_rx_branch"), m.afsk_phase_grid_branch);
  o.insert(QStringLiteral("normalized_rx_branch_active"), conditioned && m.afsk_phase_grid_branch);
  // Discontinuities are counted in two layers, the runtime's audio stream and the modem, and kept
  // under separate keys so that a difference between them stays visible.
  o.insert(QStringLiteral("receive_discontinuities_audio_stream"),
           static_cast<qint64>(runtime->runtime_stats().receive_discontinuities));
  o.insert(QStringLiteral("receive_discontinuities_modem"),
           static_cast<qint64>(runtime->modem_runtime_stats().receive_discontinuities));
  o.insert(QStringLiteral("receive_equalization"), m.afsk_rx_preemphasis);
  o.insert(QStringLiteral("receive_highpass_coefficient"), static_cast<double>(m.afsk_rx_preemphasis_coefficient));
  o.insert(QStringLiteral("runtime_role"), selected ? QStringLiteral("selected") : QStringLiteral("receive_companion"));
  o.insert(QStringLiteral("space_frequency_hz"), m.afsk_space_hz);
  o.insert(QStringLiteral("tracking_rx_branch"), m.afsk_tracking_branch);
  o.insert(QStringLiteral("tracking_rx_branch_active"), conditioned && m.afsk_tracking_branch);
  return o;
}

// Follows the same pattern as ax1200ConfigurationJson, with kind 4 as the selected case.
// hx48SummaryJson embeds the result as its "configuration" member.
QJsonObject EngineController::hx48ConfigurationJson() const {
  QJsonObject o;
  o.insert(QStringLiteral("ui_hx_fec"), hxFecWord(radioConfig.hx48Profile.fec));
  o.insert(QStringLiteral("ui_hx_mode"), hx48ModeName(radioConfig.hx48Profile.mode));
  o.insert(QStringLiteral("ui_rx_preemphasis_corner_hz"), static_cast<qint64>(radioConfig.rxPreemphasisCornerHz));
  const bool selected = primaryKind() == 4;
  const Hx48RadioRuntime* runtime = selected ? hxRuntime() : impl_->companionHx48Runtime.get();
  if (!runtime) {
    o.insert(QStringLiteral("modem_configuration_available"), false);
    return o;
  }
  const ModemConfig& m = runtime->modem_config();
  // Taken from the user's settings, unlike the AX1200 report, which asks the runtime for its
  // device rate.
  o.insert(QStringLiteral("device_sample_rate_hz"), static_cast<qint64>(radioConfig.sampleRate));
  // Acquisition value 1 reads "robust"; any other value reads "normal".
  o.insert(QStringLiteral("hx48_acquisition"),
           m.hx48_acquisition == 1 ? QStringLiteral("robust") : QStringLiteral("normal"));
  o.insert(QStringLiteral("hx48_adaptive_rx_equalization_enabled"), m.hx48_adaptive_rx_equalization);
  o.insert(QStringLiteral("hx48_dcd_open_margin_db"), m.hx48_dcd_open_margin_db);
  o.insert(QStringLiteral("hx48_fec"), hxFecWord(m.hx48_fec));
  o.insert(QStringLiteral("hx48_mode"), hx48ModeName(m.hx48_mode));
  o.insert(QStringLiteral("hx48_transmit_amplitude"), static_cast<double>(m.hx48_tx_amplitude));
  o.insert(QStringLiteral("input_sample_rate_hz"), static_cast<qint64>(m.input_sample_rate));
  o.insert(QStringLiteral("internal_sample_rate_hz"), static_cast<qint64>(m.internal_sample_rate));
  o.insert(QStringLiteral("modem_configuration_available"), true);
  o.insert(QStringLiteral("modem_kind"), QStringLiteral("hx48"));
  o.insert(QStringLiteral("runtime_role"), selected ? QStringLiteral("selected") : QStringLiteral("receive_companion"));
  // Compares the modem's flag with the user's setting. True also when both are off; false means
  // that the running modem and the settings disagree.
  o.insert(QStringLiteral("rx_emphasis_layers_agree"), m.hx48_adaptive_rx_equalization == radioConfig.adaptiveRxEmphasis);
  return o;
}

QString EngineController::ax1200ConfigurationText() const { return reportText(ax1200ConfigurationJson()); }

QString EngineController::hx48ConfigurationText() const { return reportText(hx48ConfigurationJson()); }

// A KISS link takes precedence over the sound-card runtime and has its own wording, because it
// offers frame counts but no channel state or levels.
QString EngineController::ax1200DiagnosticsSummary() const {
  if (const Ax25KissRuntime* kiss = kissRuntime()) {
    const Ax25KissRuntimeStats stats = kiss->runtime_stats();
    const auto& l = stats.link_stats;
    const bool connected = kiss->connection_state() == link::ax25::KissConnectionState::connected;
    return tr("TNC %1 · queued %2 · handed over %3 · failed %4 · heard %5")
        .arg(connected ? QStringLiteral("connected") : QStringLiteral("disconnected"))
        .arg(l.queued)
        .arg(l.handed_over)
        .arg(l.failed)
        .arg(l.received);
  }
  if (const Ax1200RadioRuntime* ax = axRuntime()) {
    return formatAx1200DiagnosticsSummary(ax->runtime_stats(), ax->endpoint_stats(), ax->channel_busy(),
                                          ax->packet_signal_active(), ax->transmit_phase());
  }
  return {};
}

QString EngineController::ax1200DiagnosticsDetail() const {
  if (const Ax25KissRuntime* kiss = kissRuntime()) {
    const auto& l = kiss->runtime_stats().link_stats;
    // Placeholders are filled by number, not by position: each arg() replaces the lowest one left.
    // %7 opens the text but is filled last, so the link label must stay at the end of the chain.
    return tr("%7.\nFrames queued for the device: %1\nHanded to the device: %2\nFailed before the device took "
              "them: %3\nFrames heard: %4\nMalformed KISS frames: %5\nNon-data KISS commands ignored: %6\n\n"
              "Channel state, signal-to-noise and audio levels are not available on this link: the radio's own "
              "TNC listens to the channel and keys the transmitter, and reports none of it back. \"Handed to the "
              "device\" means the radio accepted the bytes, not that they have been transmitted.")
        .arg(l.queued)
        .arg(l.handed_over)
        .arg(l.failed)
        .arg(l.received)
        .arg(l.malformed)
        .arg(l.nondata_ignored)
        .arg(ax25_link_kind_label(radioConfig.linkKind));
  }
  const Ax1200RadioRuntime* ax = axRuntime();
  if (!ax) return {};
  QString detail = formatAx1200DiagnosticsDetail(ax->runtime_stats(), ax->endpoint_stats(), ax->channel_busy(),
                                                 ax->packet_signal_active(), ax->transmit_phase());
  const double latencyMs = impl_->audioStream ? impl_->audioStream->output_latency_seconds() * 1000.0 : 0.0;
  // Written as a negated comparison so that zero, a negative latency and NaN all skip the advice.
  // A missing audio stream yields 0.0 above and ends here as well.
  if (!(latencyMs > 0)) return detail;
  // Limited to 0 to 5000 ms before it is compared and shown, so a configured 6000 appears as 5000.
  const int tailMs = std::clamp(radioConfig.pttTailMs, 0, 5000);
  const QString latency = QString::number(latencyMs, 'f', 0);
  // The comparison uses the unrounded latency and needs a strictly longer tail. A tail of 200 ms
  // against 120 ms passes; 180 ms against 180.4 ms gives the warning although both are shown as
  // 180.
  const QString advice =
      tailMs > latencyMs
          ? tr("The tail outlasts the latency, so the whole frame reaches the air before the transmitter drops.")
          : tr("THE TAIL IS SHORTER THAN THE LATENCY. The transmitter is being released while the end of the frame "
               "is still in the sound card, so the closing flag and checksum never go out and the far end rejects "
               "every frame with a perfect header. Raise the PTT tail above %1 ms.")
                .arg(latency);
  // The advice goes in last, with its own latency placeholder already filled, so no later arg()
  // can alter its text.
  detail += tr("\n\nOutput latency reported by the sound card: %1 ms\nPTT tail currently held after the last "
               "sample: %2 ms\n%3")
                .arg(latency)
                .arg(tailMs)
                .arg(advice);
  return detail;
}

}  // namespace tandrel::desktop
