/*
 * Turns touch actions into the JSON array that Client::PerformActions posts, keeping the order of
 * the items and leaving out unset coordinates and durations instead of writing null.
 */
#include "wda/actions.h"

namespace nolvo::wda {

base::OrderedJson ToJson(const ActionItem& a) {
  base::OrderedJson j = base::OrderedJson::object();
  j["type"] = a.Type;
  if (a.X) j["x"] = *a.X;
  if (a.Y) j["y"] = *a.Y;
  if (a.Duration) j["duration"] = *a.Duration;
  j["pointerId"] = a.PointerID;
  return j;
}

base::OrderedJson ToJson(const std::vector<ActionItem>& items) {
  base::OrderedJson arr = base::OrderedJson::array();
  for (const auto& a : items) arr.push_back(ToJson(a));
  return arr;
}

}  // namespace nolvo::wda
