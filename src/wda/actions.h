// W3C-style pointer action items: the body of the runner's /nolvo/actions is a JSON array of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace nolvo::wda {

// One item. Keys are written in the order type, x, y, duration, pointerId; x and y only when set (pointerDown,
// pointerMove), duration only when set (pointerMove: time to reach the point; pause: the wait), in milliseconds.
struct ActionItem {
  std::string Type;  // "pointerDown", "pointerMove", "pointerUp" or "pause"
  std::optional<int> X;
  std::optional<int> Y;
  std::optional<int> Duration;
  int PointerID = 1;  // the finger; the agent always uses 1

  bool operator==(const ActionItem&) const = default;

  static ActionItem PointerDown(int x, int y, int pointer = 1) { return {"pointerDown", x, y, std::nullopt, pointer}; }
  static ActionItem PointerMove(int x, int y, int duration_ms, int pointer = 1) {
    return {"pointerMove", x, y, duration_ms, pointer};
  }
  static ActionItem Pause(int duration_ms, int pointer = 1) { return {"pause", std::nullopt, std::nullopt, duration_ms, pointer}; }
  static ActionItem PointerUp(int pointer = 1) { return {"pointerUp", std::nullopt, std::nullopt, std::nullopt, pointer}; }
};

base::OrderedJson ToJson(const ActionItem& a);
base::OrderedJson ToJson(const std::vector<ActionItem>& items);

}  // namespace nolvo::wda
