// Back and Recents as pointer gestures (the device has no such keys); shared by commands and the control channel.
#pragma once

#include <vector>

#include "wda/actions.h"

namespace nolvo::bridge {

// An edge swipe from the left border.
std::vector<wda::ActionItem> buildBackActions(int w, int h);
// An upward swipe from the bottom edge, held before lifting.
std::vector<wda::ActionItem> buildRecentsActions(int w, int h);

}  // namespace nolvo::bridge
