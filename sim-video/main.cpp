/*
 * Runs the helper and exits with its result.
 */
#include <string>
#include <vector>

#include "helper_main.h"

int main(int argc, char** argv) {
  nolvo::simhelper::BlockStopSignals();
  auto platform = nolvo::simhelper::NewPlatform();
  // Arguments start after argv[0]; main keeps the platform alive throughout the call.
  return nolvo::simhelper::RunHelper(std::vector<std::string>(argv + 1, argv + argc), *platform);
}
