/*
 * Builds press, timed move and lift sequences whose end points scale with the given width and
 * height.
 */
#include "bridge/gestures.h"

#include <cmath>

namespace nolvo::bridge {

using wda::ActionItem;

std::vector<ActionItem> buildBackActions(int w, int h) {
  return {ActionItem::PointerDown(1, h / 2), ActionItem::PointerMove(static_cast<int>(std::lround(w * 0.55)), h / 2, 250),
          ActionItem::PointerUp()};
}

std::vector<ActionItem> buildRecentsActions(int w, int h) {
  // With h = 800 the finger travels from y 799 up to 360.
  return {ActionItem::PointerDown(w / 2, h - 1), ActionItem::PointerMove(w / 2, static_cast<int>(std::lround(h * 0.45)), 600),
          ActionItem::Pause(800), ActionItem::PointerUp()};
}

}  // namespace nolvo::bridge
