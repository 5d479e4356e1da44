// Runs the built program as a child process and collects what it printed.
#pragma once

#include <map>
#include <string>
#include <vector>

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// env: the complete environment of the child (PATH is added when missing).
RunResult RunBinary(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& input = "");
// The built nolvo-ios.
std::string NolvoBinary();
