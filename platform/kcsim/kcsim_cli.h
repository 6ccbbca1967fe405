// Shared pieces of the kcsim command: exit codes, error reporting, option parsing and the verbs.
//
// Exit codes of kcsim's own verbs: 0 done, 1 the operation failed (store unreadable, program could
// not be run), 2 bad input (usage, unknown name, malformed value); a bad input changes nothing.
// `kcsim run` exits with the method program's exit code instead (see kcsim_run.cc).
#ifndef KC_PLATFORM_KCSIM_CLI_H
#define KC_PLATFORM_KCSIM_CLI_H

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "store/store.h"

namespace kcsim {

using kc::cli::kExitFail;
using kc::cli::kExitOk;
using kc::cli::kExitUsage;

// "kcsim: VERB: message" on standard error; the result is the exit code to use.
int usage_error(const std::string &verb, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
int runtime_error(const std::string &verb, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// The option parser every program of ours shares (cli/cli.h).
using kc::cli::OptionDef;
using kc::cli::parse_opts;
using kc::cli::Parsed;
using kc::cli::wants_help;

// What a verb does with the store: a verb that only reads it also works on a store that can no
// longer be written (a full disk, a read-only file system), from the file as it stands.
enum class StoreUse { kChange, kRead };
// Opens the cluster's store; reports itself what keeps it from being used (no cluster, a file
// that is no store, SQLite's own reason otherwise). 0, or an exit code.
int open_store(const std::string &verb, kc::Store *store, StoreUse use = StoreUse::kChange);

// Name of a store being built by `kcsim init` or `kcsim restore`: the store's path, this infix,
// the builder's pid.
inline constexpr char kStoreBuildInfix[] = ".new.";

// Removes what builds of the store by `kcsim init` that were killed left in the state directory
// (cluster.db.new.PID and SQLite's files beside it); builds that still run are left alone.
void remove_init_leftovers();

// Ends every process that the cluster's process monitor runs (what `kcsim down` does); 0 or a
// framework error number.
int stop_cluster_processes(kc::Store &store);

// Help text of a verb ("" for the overview); false when there is no such verb.
bool help_text(const std::string &verb, std::string *out);

// Text of a framework error number for messages.
std::string error_text(int rc);

// Writes a JSON document (one line) to standard output; text that is not UTF-8 is written with
// U+FFFD in place of each bad byte, so that every strict decoder reads it.
void print_json(const nlohmann::ordered_json &doc);
// The version of every JSON document kcsim writes (key "schema_version"; README.md).
constexpr int kJsonSchemaVersion = 1;

int verb_init(int argc, char **argv);
int verb_rt(int argc, char **argv);
int verb_rg(int argc, char **argv);
int verb_rs(int argc, char **argv);
int verb_state(int argc, char **argv);
int verb_node(int argc, char **argv);
int verb_run(int argc, char **argv);
int verb_status(int argc, char **argv);
int verb_health(int argc, char **argv);
int verb_backup(int argc, char **argv);
int verb_restore(int argc, char **argv);
int verb_log(int argc, char **argv);
// Parts of `kcsim log`: a --since TIME (now and *out in microseconds since the epoch) and a
// --level LEVEL (*out the least urgent syslog priority kept); false when the text is none, with
// *impossible set when it names a date or time that does not exist (February 30, 24:00).
bool parse_log_since(const std::string &text, int64_t now, int64_t *out,
                     bool *impossible = nullptr);
bool parse_log_level(const std::string &text, int *out);
int verb_fault(int argc, char **argv);

}  // namespace kcsim

#endif  // KC_PLATFORM_KCSIM_CLI_H
