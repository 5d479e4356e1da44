// The process's operational figures, for an operator's scraper: a fixed set of families (below), each series
// named by its labels. Recording is cheap and never fails; nothing is served unless the run asks for it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace prometheus {
class Counter;
class Registry;
}

namespace nolvo::base::metrics {

// A device's series carry its UDID and name; some families add one more (a device's kind, a viewer's mode).
using Labels = std::vector<std::pair<std::string, std::string>>;
Labels Device(std::string_view udid, std::string_view name);
Labels With(Labels labels, std::string key, std::string value);

// Counters: how often something happened, or how much went out.
void Add(std::string_view family, const Labels& labels, double n = 1);
// One counter series found once, for a hot path (every frame): adding to it looks nothing up. A handle of an
// unknown family adds nowhere.
class CounterHandle {
 public:
  CounterHandle() = default;
  void Add(double n = 1) const;

 private:
  friend CounterHandle CounterFor(std::string_view family, const Labels& labels);
  explicit CounterHandle(prometheus::Counter* c) : c_(c) {}
  prometheus::Counter* c_ = nullptr;  // owned by the registry, which lives as long as the process
};
CounterHandle CounterFor(std::string_view family, const Labels& labels);

// Gauges: how many there are now, or the current value.
void Set(std::string_view family, const Labels& labels, double v);
void Change(std::string_view family, const Labels& labels, double delta);
// Histograms: how long something took, in seconds.
void Observe(std::string_view family, const Labels& labels, double seconds);

// The registry that holds them, for the endpoint; and the text format of everything (tests, doctor).
std::shared_ptr<prometheus::Registry> Registry();
std::string Text();

}  // namespace nolvo::base::metrics
