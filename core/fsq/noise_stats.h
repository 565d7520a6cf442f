#pragma once

// Plain values, so that a window that shows them needs no receiver.

namespace tandrel {

// Noise figures of one receive head (or, in the engine, of one slot).
struct NoiseStats {
  double band = 0.0;
  double level_db = 0.0;
  double floor = 0.0;
  double floor_spread_db = 0.0;
  double margin_db = 0.0;
  double snr_db = 0.0;
  bool busy = false;
};

}  // namespace tandrel
