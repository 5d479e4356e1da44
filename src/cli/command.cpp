/*
 * Keeps a tree of commands, writes their help and runs the one that a command line names. Execute
 * works from the root whichever node it is called on: a Parser picks the command, binds its flags
 * to CLI11, parses, checks required flags and arguments, then calls the action. Flag values live
 * in one FlagValues object held by the root, which each run replaces and which the getters of
 * every command in the tree read. Actions must therefore read their flags during or after the run,
 * not before it.
 */
#include "cli/command.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/text.h"

namespace nolvo::cli {

using base::Error;
using base::Fail;
using base::Status;

// Reports just the first extra word, phrased as an unknown command. Run also uses this rule for
// commands that have no action of their own.
ArgRule NoArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> Status {
    if (!args.empty()) return Fail(base::Errorf("unknown command {} for {}", base::Quote(args[0]), base::Quote(cmd.CommandPath())));
    return {};
  };
}

ArgRule MaximumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    if (static_cast<int>(args.size()) > n)
      return Fail(base::Errorf("accepts at most {} arg(s), received {}", n, args.size()));
    return {};
  };
}

ArgRule ArbitraryArgs() {
  return [](const Command&, const std::vector<std::string>&) -> Status { return {}; };
}

// Takes ownership and returns a plain pointer that stays valid as more children are added, since
// the vector moves the owners and not the commands. The child keeps a pointer to this command,
// which must stay at its address.
Command* Command::AddCommand(std::unique_ptr<Command> c) {
  c->parent_ = this;
  children_.push_back(std::move(c));
  return children_.back().get();
}

Command* Command::Child(const std::string& name) const {
  for (const auto& c : children_)
    if (c->Name() == name) return c.get();
  return nullptr;
}

std::string Command::Name() const { return use.substr(0, use.find(' ')); }

std::string Command::CommandPath() const { return parent_ ? parent_->CommandPath() + " " + Name() : Name(); }

Command* Command::Root() { return parent_ ? parent_->Root() : this; }
const Command* Command::Root() const { return parent_ ? parent_->Root() : this; }

// The command's own flags come first, then the persistent ones of its ancestors, nearest first.
// The pointers lead into the flags vectors, so adding a flag to one of those can invalidate the
// result.
std::vector<const FlagSpec*> Command::VisibleFlags() const {
  std::vector<const FlagSpec*> out;
  for (const auto& f : flags) out.push_back(&f);
  for (const Command* p = parent_; p; p = p->parent_) {
    for (const auto& f : p->flags)
      if (f.persistent) out.push_back(&f);
  }
  return out;
}

// Values are looked up at the root, so any command in the tree can ask. Before the first run, or
// for a name that was not bound for the chosen command, the result is the empty value and not the
// flag's default.
std::string Command::GetString(const std::string& name) const {
  const auto& v = Root()->values_;
  if (!v) return "";
  auto it = v->strings.find(name);
  return it == v->strings.end() ? "" : it->second;
}

std::int64_t Command::GetInt(const std::string& name) const {
  const auto& v = Root()->values_;
  if (!v) return 0;
  auto it = v->ints.find(name);
  return it == v->ints.end() ? 0 : it->second;
}

bool Command::GetBool(const std::string& name) const {
  const auto& v = Root()->values_;
  if (!v) return false;
  auto it = v->bools.find(name);
  return it != v->bools.end() && it->second;
}

// True when the flag stood on the command line, even if the value given equals the default.
bool Command::Changed(const std::string& name) const {
  const auto& v = Root()->values_;
  return v && v->changed.count(name) > 0;
}

namespace {

std::string TypeWord(const FlagSpec& f) {
  switch (f.type) {
    case FlagType::String: return "string";
    case FlagType::Int: return "int";
    case FlagType::Bool: return "";
  }
  return "";
}

// Defaults that say nothing are left out: an empty string, 0 and false.
std::string DefaultNote(const FlagSpec& f) {
  switch (f.type) {
    case FlagType::String: return f.def.empty() ? "" : fmt::format(" (default {})", base::Quote(f.def));
    case FlagType::Int: return f.def.empty() || f.def == "0" ? "" : fmt::format(" (default {})", f.def);
    case FlagType::Bool: return f.def == "true" ? " (default true)" : "";
  }
  return "";
}

// Builds the left column first to learn its width, then pads. "  -k, --key string" is 18
// characters; beside it an 11-character entry gets 18 - 11 + 3 = 10 spaces.
std::string FlagBlock(const std::vector<FlagSpec>& fl) {
  std::vector<std::pair<std::string, std::string>> rows;
  std::vector<FlagSpec> sorted = fl;
  std::sort(sorted.begin(), sorted.end(), [](const FlagSpec& a, const FlagSpec& b) { return a.name < b.name; });
  std::size_t width = 0;
  for (const auto& f : sorted) {
    // Both prefixes are eight characters with a one-letter shorthand, so the long names line up.
    std::string left = f.shorthand.empty() ? "      --" + f.name : "  -" + f.shorthand + ", --" + f.name;
    if (auto t = TypeWord(f); !t.empty()) left += " " + t;
    width = std::max(width, left.size());
    rows.emplace_back(left, f.help + DefaultNote(f));
  }
  std::string out;
  for (auto& [l, r] : rows) out += l + std::string(width - l.size() + 3, ' ') + r + "\n";
  return out;
}

}  // namespace

std::string Command::Help() const {
  std::string out = (long_help.empty() ? summary : long_help) + "\n\nUsage:\n";
  std::string prefix = parent_ ? parent_->CommandPath() + " " : "";
  if (action) out += "  " + prefix + use + "\n";
  if (!children_.empty()) out += "  " + CommandPath() + " [command]\n";
  if (!children_.empty()) {
    out += "\nAvailable Commands:\n";
    std::vector<const Command*> sorted;
    for (const auto& c : children_) sorted.push_back(c.get());
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->Name() < b->Name(); });
    // The name column is at least 11 wide: "login" is followed by 11 - 5 + 1 = 7 spaces.
    std::size_t width = 11;
    for (auto* c : sorted) width = std::max(width, c->Name().size());
    for (auto* c : sorted) out += "  " + c->Name() + std::string(width - c->Name().size() + 1, ' ') + c->summary + "\n";
  }
  std::vector<FlagSpec> local = flags;
  // Help and version are not in flags, because Bind registers them itself, so they are added here
  // for display.
  local.push_back({"help", "h", FlagType::Bool, "false", "help for " + Name()});
  if (!version.empty()) local.push_back({"version", "v", FlagType::Bool, "false", "version for " + Name()});
  out += "\nFlags:\n" + FlagBlock(local);
  std::vector<FlagSpec> global;
  for (const Command* p = parent_; p; p = p->parent_)
    for (const auto& f : p->flags)
      if (f.persistent) global.push_back(f);
  if (!global.empty()) out += "\nGlobal Flags:\n" + FlagBlock(global);
  if (!children_.empty())
    out += "\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.\n";
  return out;
}

// Finds the chosen command first, as the first word at each level names a child (a word that names none is a
// positional argument, and no later word picks a command), then parses every flag and positional word with one
// CLI11 app for that command alone; help, version, required flags and argument rules are ours so that their texts
// and their order stay the same as the rest of the program's.
class Parser {
 public:
  explicit Parser(Command& root) : root_(root) {}

  // The order decides which message the user sees: parse errors, then help, version, required
  // flags, argument rule, action. Help thus works without the required flags, but not beside an
  // unknown flag.
  Status Run(const std::vector<std::string>& argv) {
    // A fresh set for each run, so no value of an earlier run survives. It must exist before Bind,
    // which ties CLI11's options to its entries.
    root_.values_ = std::make_shared<FlagValues>();
    std::vector<std::string> rest;
    Command* chosen = Route(argv, rest);
    CLI::App app;
    bool help = false;
    Bind(app, *chosen, help);
    // CLI11's parse for a vector takes the words in reverse order.
    std::vector<std::string> rev(rest.rbegin(), rest.rend());
    try {
      app.parse(rev);
    } catch (const CLI::ParseError& e) {
      return Fail(Error(e.what()));
    }
    auto& v = *root_.values_;
    for (auto& [opt, name] : options_)
      if (opt->count() > 0) v.changed.insert(name);
    if (help) {
      std::fputs(chosen->Help().c_str(), stdout);
      return {};
    }
    if (!root_.version.empty() && v.bools["version"] && chosen == &root_) {
      std::printf("%s version %s\n", root_.Name().c_str(), root_.version.c_str());
      return {};
    }
    for (const FlagSpec* f : chosen->VisibleFlags()) {
      // Tests whether the flag was given, so a default does not satisfy a required flag.
      if (f->required && !v.changed.count(f->name))
        return Fail(base::Errorf("required flag(s) {} not set", base::Quote(f->name)));
    }
    chosen->args_ = positional_;
    // A command that only groups others: a leftover word is an unknown command, and no word at all
    // prints the help and succeeds.
    if (!chosen->action) {
      if (!chosen->args_.empty()) return NoArgs()(*chosen, chosen->args_);
      std::fputs(chosen->Help().c_str(), stdout);
      return {};
    }
    if (auto st = chosen->args(*chosen, chosen->args_); !st) return st;
    return chosen->action(*chosen);
  }

 private:
  // The command the words name; rest gets every other word, in order.
  Command* Route(const std::vector<std::string>& argv, std::vector<std::string>& rest) const {
    Command* cur = &root_;
    bool routing = true;
    for (std::size_t i = 0; i < argv.size(); ++i) {
      const std::string& a = argv[i];
      if (a == "--") {
        // The "--" itself goes along, so that CLI11 also treats what follows as positional.
        rest.insert(rest.end(), argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
        break;
      }
      // A lone "-" is an ordinary word, not a flag.
      if (a.size() > 1 && a[0] == '-') {
        rest.push_back(a);
        // The value is moved along with its flag so that it cannot be taken for a command. With a
        // string flag "key", the words "--key login login" give the value "login" and then the
        // command login.
        if (TakesNextWord(*cur, a) && i + 1 < argv.size()) rest.push_back(argv[++i]);
        continue;
      }
      if (routing) {
        if (Command* child = cur->Child(a)) {
          cur = child;
          continue;
        }
        // From here on words are positional: in "login foo login" both "foo" and the second
        // "login" end up in rest.
        routing = false;
      }
      rest.push_back(a);
    }
    return cur;
  }

  // The flag of that name the command accepts, else one of a command below it (a flag of a sub-command may stand
  // before the sub-command's name), else null.
  static const FlagSpec* FindFlag(const Command& cmd, const std::string& name, bool shorthand) {
    auto match = [&](const FlagSpec& f) { return shorthand ? f.shorthand == name : f.name == name; };
    // Flags the command accepts take precedence; only then are the children searched, depth first.
    for (const FlagSpec* f : cmd.VisibleFlags())
      if (match(*f)) return f;
    for (const auto& c : cmd.children_)
      if (const FlagSpec* f = FindFlag(*c, name, shorthand)) return f;
    return nullptr;
  }

  // Whether a flag word takes the word after it as its value: "--name" and "-x" of a non-boolean flag, or a run
  // of shorthands ("-df") whose last letter is one. An unknown flag is taken to have a value, so that routing
  // goes on past it; the parse then reports it.
  static bool TakesNextWord(const Command& cmd, const std::string& word) {
    if (word.rfind("--", 0) == 0) {
      if (word.find('=') != std::string::npos) return false;
      std::string name = word.substr(2);
      // Bind registers these two as booleans outside the flags vectors, so FindFlag would not know
      // them and they would swallow the next word.
      if (name == "help" || name == "version") return false;
      const FlagSpec* f = FindFlag(cmd, name, false);
      return !f || f->type != FlagType::Bool;
    }
    for (std::size_t k = 1; k < word.size(); ++k) {
      std::string letter = word.substr(k, 1);
      if (letter == "=") return false;
      if (letter == "h" || (letter == "v" && !cmd.Root()->version.empty() && &cmd == cmd.Root())) continue;
      const FlagSpec* f = FindFlag(cmd, letter, true);
      if (!f) return true;
      // Whatever follows the letter in the same word is its value. With a string flag f, "-df"
      // takes the next word, but "-fx" does not, as "x" is already the value.
      if (f->type != FlagType::Bool) return k + 1 == word.size();
    }
    return false;
  }

  void Bind(CLI::App& app, Command& cmd, bool& help) {
    // Removes CLI11's built-in help, which would end the parse with an exception; the flag below
    // merely sets a bool that Run looks at.
    app.set_help_flag();
    // Otherwise a word such as "/dir" could be read as an option on Windows.
    app.allow_windows_style_options(false);
    app.add_flag("-h,--help", help);
    if (!cmd.version.empty()) AddFlag(app, {"version", "v", FlagType::Bool, "false", ""});
    for (const FlagSpec* f : cmd.VisibleFlags()) AddFlag(app, *f);
    // Accepts any number of words, none included; the command's own rule judges the count
    // afterwards.
    app.add_option("args", positional_)->expected(0, -1);
  }

  // Stores the default first and then binds the option to that entry, so a flag that is not given
  // keeps its default and the getters find it.
  void AddFlag(CLI::App& app, const FlagSpec& f) {
    auto& v = *root_.values_;
    std::string names = f.shorthand.empty() ? "--" + f.name : "-" + f.shorthand + ",--" + f.name;
    CLI::Option* opt = nullptr;
    switch (f.type) {
      case FlagType::String:
        if (!v.strings.count(f.name)) v.strings[f.name] = f.def;
        opt = app.add_option(names, v.strings[f.name]);
        break;
      case FlagType::Int:
        // The default must be empty or an integer, since std::stoll throws on other text and Bind
        // runs outside Run's try block.
        if (!v.ints.count(f.name)) v.ints[f.name] = f.def.empty() ? 0 : std::stoll(f.def);
        opt = app.add_option(names, v.ints[f.name]);
        break;
      case FlagType::Bool:
        if (!v.bools.count(f.name)) v.bools[f.name] = f.def == "true";
        opt = app.add_flag(names, v.bools[f.name]);
        break;
    }
    // A repeated flag keeps its last value, as a later word overrides an earlier one.
    opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Run goes through these pairs after the parse to record which flags were given.
    options_.emplace_back(opt, f.name);
  }

  Command& root_;
  std::vector<std::string> positional_;
  // The options belong to the CLI::App local to Run, so the pointers are good only during that
  // call. Neither list is cleared, which is why Execute makes a new Parser each time.
  std::vector<std::pair<CLI::Option*, std::string>> options_;
};

Status Command::Execute(const std::vector<std::string>& argv) {
  Parser p(*Root());
  return p.Run(argv);
}

}  // namespace nolvo::cli
