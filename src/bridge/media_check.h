// Whether this host has the GStreamer elements a viewer's connection is made of. A missing plugin would otherwise
// show only as every viewer failing, one at a time.
#pragma once

#include <string>
#include <vector>

namespace nolvo::bridge {

struct MissingElement {
  std::string Element;  // the element factory, e.g. "nicesrc"
  std::string Plugin;   // the GStreamer plugin that carries it, e.g. "nice"
  std::string Install;  // the command that adds the plugin on this kind of host
};

// The elements a viewer needs that the plugin registry lacks, in a fixed order; empty when all are there.
std::vector<MissingElement> MissingMediaElements();

// One line naming the missing elements, grouped by plugin, each with the command that adds it:
// "nicesrc, nicesink (plugin nice: brew install libnice-gstreamer)".
std::string DescribeMissing(const std::vector<MissingElement>& missing);

}  // namespace nolvo::bridge
