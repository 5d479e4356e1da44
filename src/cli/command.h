// The command tree: every command's usage, summary, help and flags live in one table each, from which both
// the parser (CLI11) and the help text are built.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace nolvo::cli {

enum class FlagType { String, Int, Bool };

struct FlagSpec {
  std::string name;       // long name without dashes
  std::string shorthand;  // one letter or ""
  FlagType type = FlagType::String;
  std::string def;        // default as text
  std::string help;
  bool persistent = false;  // accepted by every subcommand too
  bool required = false;
};

class Command;
using Action = std::function<base::Status(Command& cmd)>;
// Checks the positional arguments; returns an error to refuse them.
using ArgRule = std::function<base::Status(const Command& cmd, const std::vector<std::string>& args)>;

ArgRule NoArgs();
ArgRule MaximumNArgs(int n);
ArgRule ArbitraryArgs();

// The values given on one invocation, shared by the whole tree (persistent flags are one value everywhere).
struct FlagValues {
  std::map<std::string, std::string> strings;
  std::map<std::string, std::int64_t> ints;
  std::map<std::string, bool> bools;
  std::set<std::string> changed;
};

class Command {
 public:
  std::string use;      // usage line, first word is the name
  std::string summary;  // one line
  std::string long_help;
  std::vector<FlagSpec> flags;
  ArgRule args = NoArgs();
  Action action;  // empty for a group
  std::string version;  // root only: offers --version/-v

  Command* AddCommand(std::unique_ptr<Command> c);
  std::string Name() const;
  std::string CommandPath() const;
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  Command* Parent() const { return parent_; }
  // The direct sub-command named name, or null.
  Command* Child(const std::string& name) const;

  // Flag values of the current invocation; persistent flags of the root are visible everywhere.
  std::string GetString(const std::string& name) const;
  std::int64_t GetInt(const std::string& name) const;
  bool GetBool(const std::string& name) const;
  bool Changed(const std::string& name) const;
  const std::vector<std::string>& Args() const { return args_; }

  std::string Help() const;

  // Parses argv (without the program name) and runs the chosen command's action.
  base::Status Execute(const std::vector<std::string>& argv);

 private:
  friend class Parser;
  std::vector<const FlagSpec*> VisibleFlags() const;
  Command* Root();
  const Command* Root() const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::shared_ptr<FlagValues> values_;
  std::vector<std::string> args_;
};

}  // namespace nolvo::cli
