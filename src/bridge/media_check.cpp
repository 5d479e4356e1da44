#include "bridge/media_check.h"

#include <gst/gst.h>

#include <mutex>

namespace nolvo::bridge {
namespace {

struct Needed {
  const char* element;
  const char* plugin;
  const char* brew;  // Homebrew's gstreamer formula carries base, good and bad; libnice's plugin is its own formula
  const char* apt;
};

constexpr Needed kNeeded[] = {
    {"webrtcbin", "webrtc", "gstreamer", "gstreamer1.0-plugins-bad"},
    {"dtlsenc", "dtls", "gstreamer", "gstreamer1.0-plugins-bad"},
    {"dtlsdec", "dtls", "gstreamer", "gstreamer1.0-plugins-bad"},
    {"srtpenc", "srtp", "gstreamer", "gstreamer1.0-plugins-bad"},
    {"srtpdec", "srtp", "gstreamer", "gstreamer1.0-plugins-bad"},
    {"sctpenc", "sctp", "gstreamer", "gstreamer1.0-plugins-bad"},
    {"sctpdec", "sctp", "gstreamer", "gstreamer1.0-plugins-bad"},
    {"nicesrc", "nice", "libnice-gstreamer", "gstreamer1.0-nice"},
    {"nicesink", "nice", "libnice-gstreamer", "gstreamer1.0-nice"},
    {"rtpbin", "rtpmanager", "gstreamer", "gstreamer1.0-plugins-good"},
    {"rtprtxsend", "rtpmanager", "gstreamer", "gstreamer1.0-plugins-good"},
    {"rtph264pay", "rtp", "gstreamer", "gstreamer1.0-plugins-good"},
    {"rtph265pay", "rtp", "gstreamer", "gstreamer1.0-plugins-good"},
    {"appsrc", "app", "gstreamer", "gstreamer1.0-plugins-base"},
};

std::string installCommand(const Needed& n) {
#ifdef __APPLE__
  return std::string("brew install ") + n.brew;
#else
  return std::string("sudo apt-get install ") + n.apt;
#endif
}

}  // namespace

std::vector<MissingElement> MissingMediaElements() {
  static std::once_flag init;
  static bool ready = false;
  std::call_once(init, [] { ready = gst_init_check(nullptr, nullptr, nullptr); });
  std::vector<MissingElement> out;
  for (const auto& n : kNeeded) {
    GstElementFactory* f = ready ? gst_element_factory_find(n.element) : nullptr;
    if (f) {
      gst_object_unref(f);
      continue;
    }
    out.push_back({n.element, n.plugin, installCommand(n)});
  }
  return out;
}

std::string DescribeMissing(const std::vector<MissingElement>& missing) {
  std::string out;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const auto& m = missing[i];
    const bool first_of_plugin = i == 0 || missing[i - 1].Plugin != m.Plugin;
    const bool last_of_plugin = i + 1 == missing.size() || missing[i + 1].Plugin != m.Plugin;
    if (i > 0) out += first_of_plugin ? "; " : ", ";
    out += m.Element;
    if (last_of_plugin) out += " (plugin " + m.Plugin + ": " + m.Install + ")";
  }
  return out;
}

}  // namespace nolvo::bridge
