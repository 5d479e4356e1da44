// Finding the simulator capture helper program.
#pragma once

#include <string>

namespace nolvo::simvideo {

// A configured path is returned unchanged (even if nothing is there); otherwise "nolvo-sim-video" beside the
// executable when it is a regular file with an execute bit; otherwise empty.
std::string ResolveBinary(const std::string& configured, const std::string& executable);

}  // namespace nolvo::simvideo
