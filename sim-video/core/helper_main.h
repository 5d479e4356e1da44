// The helper's start-up: command line, developer directory, simulator frameworks, the booted simulator and its
// display, then serving until a stop signal or the parent's end.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "platform.h"

namespace nolvo::simhelper {

// Blocks SIGTERM and SIGINT in the calling thread, so every thread started after it (the frameworks' too) has them
// blocked and a stop is taken only where the helper serves it. main calls it first; returns the set.
sigset_t BlockStopSignals();

// The program's whole run; returns only with the exit status of a start-up failure (serving ends the process).
int RunHelper(const std::vector<std::string>& args, Platform& platform);

// DEVELOPER_DIR when set and non-empty; else what `xcode-select -p` prints; else Xcode's default location.
std::string DeveloperDir();

// The first conforming display descriptor of the device (null when none), logging the choice.
DisplayDescriptorPtr ChooseDisplay(SimDevice& device);

// The scaling diagnostic of start-up; only logs.
void ScaleProbe(DisplayDescriptor& display, int maxW, int maxH);

}  // namespace nolvo::simhelper
