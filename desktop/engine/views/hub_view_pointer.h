#pragma once

// A page's view of the hub that reads as null once the hub is destroyed, as a
// QPointer to the hub itself would: the hub outlives its pages in the
// program, but a test may end it first.

#include <QPointer>

#include "desktop/engine/views/hub_signals.h"

namespace tandrel::desktop {

template <typename View>
class HubViewPointer {
 public:
  explicit HubViewPointer(View* view) : view_(view), hub_(view ? &view->hubSignals() : nullptr) {}

  View* data() const { return hub_ ? view_ : nullptr; }
  View* operator->() const { return data(); }
  // Tested and passed on as the view itself, as a QPointer is.
  operator View*() const { return data(); }

 private:
  View* view_;
  QPointer<HubSignals> hub_;
};

}  // namespace tandrel::desktop
