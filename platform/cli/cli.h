// The command line as every program of ours reads it: one option parser with one set of messages
// and exit codes, integers read strictly, and the check that standard output was written.
//
// Exit codes shared by the programs: 0 done, 1 the operation failed, 2 bad input (usage, unknown
// name, malformed value); a bad input changes nothing.
#ifndef KC_PLATFORM_CLI_CLI_H
#define KC_PLATFORM_CLI_CLI_H

#include <map>
#include <string>
#include <vector>

namespace kc::cli {

constexpr int kExitOk = 0;
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;

// Options of one verb. Long options take "--name value" or "--name=value", short ones "-n value"
// or "-nvalue". An option with a value may be given once unless it is repeatable; "--" ends the
// options, and a word that starts with "-" and a digit (a negative number) is an argument.
struct OptionDef {
  const char *name;  // "--nodes", "-p"
  bool takes_value;
  bool repeatable = false;
};
struct Parsed {
  std::multimap<std::string, std::string> opts;  // name -> value ("" for flags), in order
  std::vector<std::string> positional;
  bool has(const std::string &name) const { return opts.count(name) != 0; }
  std::string get(const std::string &name, const std::string &fallback = "") const;
  std::vector<std::string> all(const std::string &name) const;
};
// Parses argv[first..argc); false with *error set on an unknown option, a missing value, a value
// given to a flag or a single-valued option given twice.
bool parse_opts(int argc, char **argv, int first, const std::vector<OptionDef> &defs, Parsed *out,
                std::string *error);
// The same over words.
bool parse_opts(const std::vector<std::string> &args, const std::vector<OptionDef> &defs,
                Parsed *out, std::string *error);
// True when argv[first..] asks for help ("--help" or "-h" before any "--").
bool wants_help(int argc, char **argv, int first);

// "PROGRAM: VERB: message" (without VERB: "PROGRAM: message") on standard error.
void report(const char *program, const std::string &verb, const std::string &message);
// The message for a verb the program does not know, and its exit code (2).
int unknown_verb(const char *program, const std::string &verb);

// A decimal integer in [min, max], the whole text: no blanks, no other characters.
bool parse_int(const std::string &text, long long min, long long max, long long *out);

// Flushes standard output; when what the program printed could not all be written (a full disk,
// a closed pipe, /dev/full), says so and answers `failure` in place of a zero rc. Every program
// ends through it: a check that prints nothing must not pass.
int finish_output(const char *program, int rc, int failure = kExitFail);
// True while standard output takes what is printed (for programs that print until stopped).
bool output_ok();
// Prints text to standard output. A text longer than the stream's buffer is written while it
// is printed: a failure then is kept with its reason for finish_output.
void put(const std::string &text);

}  // namespace kc::cli

#endif  // KC_PLATFORM_CLI_CLI_H
