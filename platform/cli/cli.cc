// The shared command-line pieces: option parser, messages, integers, the output check.
#include "cli.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kc::cli {

namespace {

// errno of the first write to standard output that failed, 0 while none did.
int g_output_errno = 0;

}  // namespace

// A flag is stored with an empty value, so with the default fallback only has() tells a given flag
// from an absent one. For an option given several times, find may return any of its values; use
// all() there.
std::string Parsed::get(const std::string &name, const std::string &fallback) const {
  auto it = opts.find(name);
  return it == opts.end() ? fallback : it->second;
}

// Equal keys of a multimap keep their insertion order, so the values come out as given on the
// command line. An option not given yields an empty list.
std::vector<std::string> Parsed::all(const std::string &name) const {
  std::vector<std::string> out;
  auto range = opts.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  return out;
}

// Walks the words once, adding to *out without clearing it, so pass an empty Parsed: leftovers
// would count in the "given twice" check. After a false return *out still holds the words read
// before the bad one.
bool parse_opts(const std::vector<std::string> &args, const std::vector<OptionDef> &defs,
                Parsed *out, std::string *error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    if (a == "--") {
      // The "--" itself is dropped and the rest is taken as it stands, even words that look like
      // options.
      out->positional.insert(out->positional.end(), args.begin() + static_cast<long>(i) + 1,
                             args.end());
      break;
    }
    // A negative number (a RESULT) is a value, not an option; "-" alone names standard input.
    if (a.size() < 2 || a[0] != '-' || isdigit(static_cast<unsigned char>(a[1]))) {
      out->positional.push_back(a);
      continue;
    }
    std::string name = a, value;
    bool glued = false;
    if (a[1] == '-') {
      // Only the first '=' splits, so "--x=a=b" has the value "a=b". "--count=" is a given but
      // empty value, not a missing one.
      const size_t eq = a.find('=');
      if (eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        glued = true;
      }
    } else if (a.size() > 2) {
      // A short name is always two characters and the rest is its value: "-pA=1" gives "-p" and
      // "A=1".
      name = a.substr(0, 2);
      value = a.substr(2);
      glued = true;
    }
    const OptionDef *item = nullptr;
    for (const OptionDef &d : defs) {
      if (name == d.name) item = &d;
    }
    if (item == nullptr) {
      *error = "unknown option " + name;
      return false;
    }
    if (item->takes_value && !glued) {
      if (i + 1 >= args.size()) {
        *error = "option " + name + " needs a value";
        return false;
      }
      // The next word is taken whatever it looks like, which is how "--count -1" gets a negative
      // value. Advancing i keeps it from being parsed again.
      value = args[++i];
    } else if (!item->takes_value && glued) {
      *error = "option " + name + " takes no value";
      return false;
    }
    // Flags are exempt: repeating one is harmless, as has() only asks whether it is there.
    if (item->takes_value && !item->repeatable && out->has(name)) {
      *error = name + " given twice";
      return false;
    }
    out->opts.emplace(name, value);
  }
  return true;
}

bool parse_opts(int argc, char **argv, int first, const std::vector<OptionDef> &defs, Parsed *out,
                std::string *error) {
  std::vector<std::string> args;
  for (int i = first; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_opts(args, defs, out, error);
}

// Needs no option definitions, so it can run before parse_opts, which reports "--help" as unknown
// unless it is defined.
bool wants_help(int argc, char **argv, int first) {
  for (int i = first; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) return false;
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

void report(const char *program, const std::string &verb, const std::string &message) {
  if (verb.empty())
    fprintf(stderr, "%s: %s\n", program, message.c_str());
  else
    fprintf(stderr, "%s: %s: %s\n", program, verb.c_str(), message.c_str());
}

int unknown_verb(const char *program, const std::string &verb) {
  report(program, "",
         "unknown verb \"" + verb + "\" (" + std::string(program) + " --help lists them)");
  return kExitUsage;
}

bool parse_int(const std::string &text, long long min, long long max, long long *out) {
  if (text.empty()) return false;
  const char *s = text.c_str();
  // strtoll would skip leading blanks by itself; demanding a digit or a sign first refuses " 4",
  // and the next check refuses "-" and "+-1".
  if (!isdigit(static_cast<unsigned char>(*s)) && *s != '-' && *s != '+') return false;
  if ((*s == '-' || *s == '+') && !isdigit(static_cast<unsigned char>(s[1]))) return false;
  errno = 0;
  char *end = nullptr;
  const long long v = strtoll(s, &end, 10);
  // Overflow shows only in errno, hence the reset above. *end catches trailing characters: "0x10"
  // stops at the x. *out is written on success only.
  if (errno != 0 || end == s || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

bool output_ok() {
  // A failure is final: once recorded, later calls keep answering false.
  if (g_output_errno != 0) return false;
  errno = 0;
  // ferror remembers an earlier failed write even when this flush succeeds.
  if (fflush(stdout) == 0 && !ferror(stdout)) return true;
  // A stream that failed before without a flush of ours tells no reason.
  g_output_errno = errno != 0 ? errno : EIO;
  return false;
}

void put(const std::string &text) {
  errno = 0;
  // Only the first failure is kept, so finish_output names the original reason.
  if (fputs(text.c_str(), stdout) < 0 && g_output_errno == 0) {
    g_output_errno = errno != 0 ? errno : EIO;
  }
}

int finish_output(const char *program, int rc, int failure) {
  if (output_ok()) return rc;
  report(program, "", std::string("cannot write the output: ") + strerror(g_output_errno));
  // An rc that already tells of a failure is kept: 2 stays 2, while 0 becomes failure.
  return rc == kExitOk ? failure : rc;
}

}  // namespace kc::cli
