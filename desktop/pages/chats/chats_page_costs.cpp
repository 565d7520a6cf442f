// What the compose text costs on the air, and the FSQ single-transmission
// limit checked before a text reaches the engine.

#include <QLineEdit>

#include <algorithm>
#include <chrono>

#include "core/fsq/fsq_mode.h"
#include "core/hx48/hx48_envelope.h"
#include "desktop/engine/views/chats_view.h"
#include "desktop/links/bearer_policy.h"
#include "desktop/pages/chats/chats_page.h"
#include "desktop/rig/ptt_safety.h"
#include "desktop/widgets/plain_text.h"

namespace tandrel::desktop {
namespace {

constexpr double kAx1200BytesPerSecond = 150.0;
// Charged once per packet in the airtime only; the byte count shown to the user leaves it out.
constexpr double kAx1200PacketOverhead = 32.0;
// Three packets still pass as Live; a fourth brings the warning in hx48ComposeCost.
constexpr std::size_t kHx48LivePacketLimit = 3;
constexpr double kAirtimeShownFrom = 10.0;

// Borrows the page's tr so these words share its translation context. The two single calls fill
// the numbers, then the two-string call fills the last two places together.
QString costLine(std::size_t bytes, std::size_t packets, bool verified) {
  return ChatsPage::tr("%1 bytes · %2 %3 · %4")
      .arg(bytes)
      .arg(packets)
      .arg(packets == 1 ? ChatsPage::tr("packet") : ChatsPage::tr("packets"),
           verified ? ChatsPage::tr("Verified") : ChatsPage::tr("Live"));
}

// Short times give an empty string, so callers can append the result without a test. 9.9 s shows
// nothing, while 12.4 s reads as about 12 s.
QString airtime(double seconds) {
  if (seconds < kAirtimeShownFrom) return {};
  return ChatsPage::tr(" · about %1 s on the air").arg(QString::number(seconds, 'f', 0));
}

}  // namespace

// An empty result means there is no cost to show: no engine, no fragment capacity from it, or
// nothing typed.
QString ChatsPage::ax1200ComposeCost() const {
  const std::optional<std::size_t> fragment = engine ? engine->ax1200ChatFragmentCapacity() : std::nullopt;
  if (!fragment) return {};
  // Counted in UTF-8 bytes, not characters, so an accented letter such as é counts as two.
  const std::size_t bytes = static_cast<std::size_t>(composeInput->text().toUtf8().size());
  const std::size_t capacity = *fragment;
  // A capacity of zero must stop here, because the next step divides by it.
  if (bytes == 0 || capacity == 0) return {};
  // Rounds up. With a capacity of 200, 450 bytes give 649 / 200 = 3 packets; the time is then (3 ×
  // 32 + 450) / 150 = 3.64 s, too short to be shown.
  const std::size_t packets = (bytes + capacity - 1) / capacity;
  const double seconds = (static_cast<double>(packets) * kAx1200PacketOverhead + static_cast<double>(bytes)) /
                         kAx1200BytesPerSecond;
  return costLine(bytes, packets, composeSendsVerified()) + airtime(seconds);
}

// Counts packets as ax1200ComposeCost does, but the capacity depends on packet type, source and
// destination, so those three are settled first. An empty peer or allcall leaves the destination
// empty and the message Live.
QString ChatsPage::hx48ComposeCost() const {
  if (!engine || engine->primaryKind() != 4) return {};
  const std::size_t bytes = static_cast<std::size_t>(composeInput->text().toUtf8().size());
  if (bytes == 0) return {};
  const QString peer = currentPeer.trimmed().toLower();
  std::string destination;
  bool verified = false;
  if (!peer.isEmpty() && peer != QLatin1String("allcall")) {
    destination = peer.toStdString();
    // Groups are always Live, and so is a relayed chat.
    verified = !transport::hx48::valid_hx48_group_name(destination) && composeSendsVerified();
  }
  const auto type = verified ? transport::hx48::Hx48PacketType::verified_chat : transport::hx48::Hx48PacketType::chat;
  const std::string source = engine->localEndpoint().toStdString();
  const std::size_t capacity = transport::hx48::hx48_payload_capacity(type, source, destination);
  if (capacity == 0) return {};
  const std::size_t packets = (bytes + capacity - 1) / capacity;
  const std::size_t overhead = transport::hx48::hx48_envelope_overhead(type, source.size(), destination.size());
  const int mode = static_cast<int>(engine->runningConfig().hx48Profile.mode);
  // Bytes per second: mode 0 gives 150, mode 3 gives 1800 / 8 = 225 and mode 6 gives 300. Modes
  // above 6 are reckoned at 150.
  const double rate = mode > 6 ? 150.0 : (1200.0 + 200.0 * mode) / 8.0;
  QString text = costLine(bytes, packets, verified);
  // The warning takes the place of the airtime. Verified messages are not held to this limit.
  if (!verified && packets > kHx48LivePacketLimit)
    return text + tr(" · too long to send Live — shorten it or switch to Verified");
  if (rate > 0.0) text += airtime((static_cast<double>(overhead * packets) + static_cast<double>(bytes)) / rate);
  return text;
}

// True means the text was refused and the user has been told, so the caller must stop before
// arming or sending it. False means it fits, or that the engine's primary kind is not 1 and the
// limit does not apply.
bool refuse_overlong_fsq_transmission(QWidget* parent, const ChatsView* engine, const QString& text) {
  if (!engine || engine->primaryKind() != 1) return false;
  const RadioConfig& config = engine->runningConfig();
  const std::string utf8 = text.toStdString();
  // Lead and tail count towards the transmission and are held to 0 to 5000 ms, so a stored 7000
  // counts as 5000. actionSendForm uses the same bounds for its budget.
  const std::chrono::milliseconds lead(std::clamp(config.pttLeadMs, 0, 5000));
  const std::chrono::milliseconds tail(std::clamp(config.pttTailMs, 0, 5000));
  if (fsq_fits_one_transmission(config.fsqMode, utf8, lead, tail)) return false;
  // Worked out only for the message; the fit test above has already decided. The seconds shown are
  // rounded down, so 125900 ms reads as 125.
  const std::chrono::milliseconds estimate = fsq_estimated_airtime(config.fsqMode, utf8, lead, tail);
  plainWarning(parent, QObject::tr("Too long for one transmission"),
               QObject::tr("At %1 this would be on the air for about %2 seconds, and one transmission may last at "
                           "most %3 seconds - the transmitter watchdog would cut it off part way through.\n\nShorten "
                           "it, send it as several shorter messages, or choose a faster FSQ speed. A long file can go "
                           "as a file transfer from the Files page, which sends it in short parts.")
                   .arg(QString::fromUtf8(fsq_mode_info(config.fsqMode).label.data(),
                                          static_cast<qsizetype>(fsq_mode_info(config.fsqMode).label.size())))
                   .arg(estimate.count() / 1000)
                   .arg(120));
  return true;
}

}  // namespace tandrel::desktop
