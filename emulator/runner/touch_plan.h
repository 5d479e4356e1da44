// Turns a /nolvo/actions body into timed touch events, one running clock per pointer: pointerDown presses at
// the clock, pointerMove arrives at clock + duration, pause only waits, pointerUp lifts at the clock; every
// item then advances its pointer's clock by its duration.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace nolvo::emulator {

struct TouchEvent {
  int pointer = 1;
  std::string type;  // "down", "move", "up"
  int x = 0, y = 0;  // device pixels; for "up" the last known position
  long long at_ms = 0;
};

struct TouchPlan {
  std::vector<TouchEvent> events;  // ordered by time, then by item order
  long long duration_ms = 0;      // the latest pointer clock
};

// Errors (the runner answers them with HTTP 400): not an array, empty, an item that is not an object, no string
// type, an unknown type, pointerDown/pointerMove without integer x and y, a negative duration, pointerUp without
// a preceding press.
base::Result<TouchPlan> PlanTouches(const base::Json& body);

}  // namespace nolvo::emulator
