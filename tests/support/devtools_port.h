// The DevTools port of a headless Chromium started with --remote-debugging-port=0.
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "child.h"

namespace nolvo::testing {

// Chromium picks its own DevTools port (a port chosen here and closed could be taken by any other test's
// connection before the browser binds it) and writes it as the first line of this file. 0 when it never does.
inline int DevToolsPort(const std::string& user_data_dir, Child& browser) {
  for (int i = 0; i < 600; ++i) {
    std::ifstream in(user_data_dir + "/DevToolsActivePort");
    int port = 0;
    if (in >> port && port > 0) return port;
    if (browser.Exited()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

}  // namespace nolvo::testing
