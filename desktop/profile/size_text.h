#pragma once

#include <QString>

#include <cstdint>

namespace tandrel::desktop {

// A size unit as the settings offer it (powers of 1024); any other value is bytes.
enum class SizeUnit : int { bytes = 0, kilobytes = 1, megabytes = 2, gigabytes = 3 };

QString size_unit_label(SizeUnit unit);

// The one way a byte count is shown: "512 B", "1.5 KB", "10 MB", "1024 GB".
QString size_text(std::uint64_t bytes);

}  // namespace tandrel::desktop
