#include "core/fsq/fsq_mode.h"

namespace tandrel {
namespace {
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}

std::optional<FsqMode> fsq_mode_from_label(std::string_view label) {
  for (const auto& spec : kSpecs) {
    if (spec.label.size() != label.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < label.size() && same; ++i) same = fold(spec.label[i]) == fold(label[i]);
    if (same) return spec.mode;
  }
  return std::nullopt;
}

}  // namespace tandrel
