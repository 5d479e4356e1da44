// Environment overrides for one test, restored afterwards (the tests of one binary share the process's environment).
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace nolvo::testing {

// Any number of variables; each comes back to what it was before its first Set.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }
  // nullopt unsets the variable.
  void Set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// One variable for the lifetime of the object; nullopt unsets it.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, std::optional<std::string> value) { guard_.Set(name, std::move(value)); }

 private:
  EnvGuard guard_;
};

}  // namespace nolvo::testing
