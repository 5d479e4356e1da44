/*
 * Checks a list of pointer items and lays them out on one time axis. Each pointer id has its own
 * clock starting at 0, so items of different pointers overlap while those of one pointer follow
 * each other. The first bad item ends the work with an error, and no partial plan is returned.
 * Events are gathered in item order and sorted by time at the end.
 */
#include "emulator/runner/touch_plan.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace nolvo::emulator {
namespace {

struct PointerState {
  long long clock = 0;
  bool down = false;
  int x = 0, y = 0;
};

// A float passes only without a fraction: 12.0 gives 12, while 12.5 leaves 12 in `out` and returns
// false, so `out` counts only on true.
bool IntMember(const base::Json& item, const char* key, long long& out) {
  const auto* v = base::JsonMember(item, key);
  if (!v || !v->is_number()) return false;
  if (v->is_number_float()) {
    double d = v->get<double>();
    out = static_cast<long long>(d);
    return d == static_cast<double>(out);
  }
  out = v->get<long long>();
  return true;
}

}  // namespace

base::Result<TouchPlan> PlanTouches(const base::Json& body) {
  if (!body.is_array()) return base::Fail(base::Error("actions must be a JSON array"));
  if (body.empty()) return base::Fail(base::Error("actions must not be empty"));
  std::map<long long, PointerState> pointers;
  TouchPlan plan;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto& item = body[i];
    if (!item.is_object()) return base::Fail(base::Errorf("action {} is not an object", i));
    const auto* type = base::JsonMember(item, "type");
    if (!type || !type->is_string()) return base::Fail(base::Errorf("action {} has no string type", i));
    const std::string t = type->get<std::string>();
    long long pid = 1, duration = 0, x = 0, y = 0;
    if (base::JsonMember(item, "pointerId") && !IntMember(item, "pointerId", pid)) {
      return base::Fail(base::Errorf("action {}: pointerId must be an integer", i));
    }
    // A null duration counts as absent and stays 0; a null pointerId, by contrast, is refused
    // above.
    if (base::JsonMember(item, "duration") && !base::JsonMember(item, "duration")->is_null() &&
        (!IntMember(item, "duration", duration) || duration < 0)) {
      return base::Fail(base::Errorf("action {}: duration must be a non-negative integer", i));
    }
    PointerState& p = pointers[pid];
    if (t == "pointerDown" || t == "pointerMove") {
      if (!IntMember(item, "x", x) || !IntMember(item, "y", y)) {
        return base::Fail(base::Errorf("action {} ({}) needs integer x and y", i, t));
      }
      p.x = static_cast<int>(x);
      p.y = static_cast<int>(y);
      if (t == "pointerDown") {
        p.down = true;
        plan.events.push_back({static_cast<int>(pid), "down", p.x, p.y, p.clock});
      } else {
        // Stamped with the end of the move: from clock 0 with duration 100 it lands at 100, and an
        // up after a pause of 50 comes at 150.
        plan.events.push_back({static_cast<int>(pid), "move", p.x, p.y, p.clock + duration});
      }
    } else if (t == "pointerUp") {
      if (!p.down) return base::Fail(base::Errorf("action {}: pointerUp without a preceding pointerDown", i));
      p.down = false;
      plan.events.push_back({static_cast<int>(pid), "up", p.x, p.y, p.clock});
    } else if (t != "pause") {
      return base::Fail(base::Errorf("action {}: unknown type {}", i, t));
    }
    p.clock += duration;
    plan.duration_ms = std::max(plan.duration_ms, p.clock);
  }
  // Must be stable: a tap without durations has its down and up at the same time, and only item
  // order keeps the press first.
  std::stable_sort(plan.events.begin(), plan.events.end(),
                   [](const TouchEvent& a, const TouchEvent& b) { return a.at_ms < b.at_ms; });
  return plan;
}

}  // namespace nolvo::emulator
