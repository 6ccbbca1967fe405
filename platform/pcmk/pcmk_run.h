// Runs one of Pacemaker's command-line tools without a shell and collects what it prints.
#ifndef KC_PLATFORM_PCMK_RUN_H
#define KC_PLATFORM_PCMK_RUN_H

#include <string>
#include <vector>

namespace kc::pcmk {

// Runs argv[0] (looked up in PATH) with argv, standard input from /dev/null, standard error
// discarded; *out gets standard output. The exit code, 128 + the signal that ended it, or -1
// when it could not be started.
int run_tool(const std::vector<std::string> &argv, std::string *out);

}  // namespace kc::pcmk

#endif  // KC_PLATFORM_PCMK_RUN_H
