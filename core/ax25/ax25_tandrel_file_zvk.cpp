// Where a file for a station that offers the Zvk file service leaves the
// native transfer. The Zvk file carriage takes it here; until it does, the
// file goes the native way, which every such station also takes.

#include "core/ax25/ax25_tandrel.h"
#include "core/ax25/ax25_tandrel_impl.h"

namespace tandrel::transport::ax25 {

std::optional<TransportTransmitResult> Ax25TandrelEndpoint::Impl::submit_zvk_file_source(
    const std::string& /*destination*/, const std::shared_ptr<const IAx25FileSource>& /*source*/,
    Ax25OutboundMetadata& /*metadata*/, std::uint64_t /*sequence*/) {
  return std::nullopt;
}

}  // namespace tandrel::transport::ax25
