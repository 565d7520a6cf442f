/*
 * Gives pages a policy even without a view, and times refreshes by the view's own clock.
 */
#include "desktop/engine/views/hub_view.h"

namespace tandrel::desktop {

BearerPolicy policy_for(const HubView* view) { return view ? view->runningPolicy() : fsq_bearer_policy(); }

UiRefreshTimer::UiRefreshTimer(HubView& view, const char* name)
    : view_(view), name_(name), began_(view.uiRefreshClock()) {}

UiRefreshTimer::~UiRefreshTimer() {
  // Asked only at the end: a refresh during which the radio stopped goes unreported.
  if (!view_.running()) return;
  view_.noteUiRefresh(name_,
                      std::chrono::duration_cast<std::chrono::microseconds>(view_.uiRefreshClock() - began_).count());
}

}  // namespace tandrel::desktop
