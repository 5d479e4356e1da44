/*
 * Keeps the process's metrics in one Prometheus registry, built on first use from a fixed table of
 * families. Recording looks the family up by name in the map of its kind, gets or creates the
 * series for the given labels, then updates it; a name not found there records nothing. CounterFor
 * does that lookup once and hands back a pointer for repeated use. Text and Registry read from the
 * same registry, so both see whatever has been recorded so far.
 */
#include "base/metrics.h"

#include <map>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace nolvo::base::metrics {
namespace {

// Decides which map a family lands in, and so which calls reach it: Add on "nolvo_viewers", a
// gauge, finds no counter of that name and does nothing.
enum class Kind { Counter, Gauge, Histogram };

struct Spec {
  const char* name;
  Kind kind;
  const char* help;
};

// Every family this program records. A name missing here is a programming error, caught by the tests.
constexpr Spec kFamilies[] = {
    {"nolvo_devices_served", Kind::Gauge, "Devices with a running agent, by kind (simulator, device)."},
    {"nolvo_viewers", Kind::Gauge, "Viewers of a device, by mode (active: watching and sending input; passive)."},
    {"nolvo_video_bytes_sent_total", Kind::Counter, "Encoded video bytes handed to the viewers of a device."},
    {"nolvo_video_frames_sent_total", Kind::Counter, "Encoded pictures handed to the viewers of a device."},
    {"nolvo_target_bitrate_bps", Kind::Gauge, "The bitrate the capture encoder of a device was last given."},
    {"nolvo_keyframes_requested_total", Kind::Counter, "Key frames asked of the capture encoder of a device."},
    {"nolvo_first_frame_seconds", Kind::Histogram, "From a viewer's admission to its first picture sent."},
    {"nolvo_runner_launches_total", Kind::Counter, "Launches of the WDA runner of a device."},
    {"nolvo_runner_health_failures_total", Kind::Counter, "Failed health checks of the WDA runner of a device."},
    {"nolvo_runner_backoffs_total", Kind::Counter, "Back-offs before relaunching the WDA runner of a device."},
    {"nolvo_gateway_connects_total", Kind::Counter, "Gateway connections joined by a device."},
    {"nolvo_gateway_disconnects_total", Kind::Counter, "Gateway connections of a device that ended."},
    {"nolvo_gateway_rejections_total", Kind::Counter, "Gateway connections of a device refused by the gateway."},
    {"nolvo_capture_helper_restarts_total", Kind::Counter, "Starts of the capture helper of a device after the first."},
};

// The maps are filled only in the constructor and just read afterwards, so lookups need no lock of
// their own. Their pointers refer to families owned by the registry. std::less<> lets a
// string_view be looked up without building a string.
struct Families {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  std::map<std::string, prometheus::Family<prometheus::Counter>*, std::less<>> counters;
  std::map<std::string, prometheus::Family<prometheus::Gauge>*, std::less<>> gauges;
  std::map<std::string, prometheus::Family<prometheus::Histogram>*, std::less<>> histograms;

  Families() {
    for (const auto& f : kFamilies) {
      switch (f.kind) {
        case Kind::Counter:
          counters[f.name] = &prometheus::BuildCounter().Name(f.name).Help(f.help).Register(*registry);
          break;
        case Kind::Gauge:
          gauges[f.name] = &prometheus::BuildGauge().Name(f.name).Help(f.help).Register(*registry);
          break;
        case Kind::Histogram:
          histograms[f.name] = &prometheus::BuildHistogram().Name(f.name).Help(f.help).Register(*registry);
          break;
      }
    }
  }
};

Families& families() {
  static Families* f = new Families();  // lives past static destruction: threads may still record at exit
  return *f;
}

// A repeated key keeps its last value, and the order of the labels does not matter: the same pairs
// in another order name the same series.
prometheus::Labels toMap(const Labels& labels) {
  prometheus::Labels m;
  for (const auto& [k, v] : labels) m[k] = v;
  return m;
}

template <class Map>
auto* find(Map& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

const prometheus::Histogram::BucketBoundaries& firstFrameBuckets() {
  static const prometheus::Histogram::BucketBoundaries b{0.05, 0.1, 0.15, 0.2, 0.3, 0.5, 0.75, 1, 2, 5};
  return b;
}

}  // namespace

Labels Device(std::string_view udid, std::string_view name) {
  return {{"udid", std::string(udid)}, {"name", std::string(name)}};
}

// Works on its own copy, so a caller can keep one base set and extend it per call. A key already
// present is appended again, and toMap then lets the new value win.
Labels With(Labels labels, std::string key, std::string value) {
  labels.emplace_back(std::move(key), std::move(value));
  return labels;
}

void Add(std::string_view family, const Labels& labels, double n) {
  auto& f = families();
  if (auto* c = find(f.counters, family)) {
    c->Add(toMap(labels)).Increment(n);
  }
}

// Creates the series at once, so it shows up with value 0 before the first Add.
CounterHandle CounterFor(std::string_view family, const Labels& labels) {
  auto* c = find(families().counters, family);
  return c ? CounterHandle(&c->Add(toMap(labels))) : CounterHandle();
}

void CounterHandle::Add(double n) const {
  if (c_) c_->Increment(n);
}

void Set(std::string_view family, const Labels& labels, double v) {
  auto& f = families();
  if (auto* g = find(f.gauges, family)) {
    g->Add(toMap(labels)).Set(v);
  }
}

// A series not seen before starts at 0, so a first delta of -1 leaves it at -1.
void Change(std::string_view family, const Labels& labels, double delta) {
  auto& f = families();
  if (auto* g = find(f.gauges, family)) {
    g->Add(toMap(labels)).Increment(delta);
  }
}

void Observe(std::string_view family, const Labels& labels, double seconds) {
  auto& f = families();
  if (auto* h = find(f.histograms, family)) {
    h->Add(toMap(labels), firstFrameBuckets()).Observe(seconds);
  }
}

std::shared_ptr<prometheus::Registry> Registry() { return families().registry; }

std::string Text() {
  prometheus::TextSerializer s;
  return s.Serialize(families().registry->Collect());
}

}  // namespace nolvo::base::metrics
