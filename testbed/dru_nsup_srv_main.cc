// A database node of the simulated installation (dru_nsup_srv -d DB -n NODE ...), or with -L
// the installation's node supervisor that starts nodes on request (-L HOST: the supervisor of
// one host, which starts only that host's nodes). Either ends by itself once its installation
// has been removed, so no test can leak it for long.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "nimbo_db.h"
#include "tb_util.h"

int main(int argc, char** argv) {
  if ((argc == 2 || argc == 3) && strcmp(argv[1], "-L") == 0)
    return tb::nsup_main(tb::parent(tb::parent(tb::parent(tb::self_path()))),
                         argc == 3 ? argv[2] : "");
  std::string db, node;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "-d") == 0) db = argv[i + 1];
    if (strcmp(argv[i], "-n") == 0) node = argv[i + 1];
  }
  if (db.empty() || node.empty()) {
    fprintf(stderr, "Error: usage: dru_nsup_srv -d DB -n NODE [-p PORT] [-h HOST] | -L [HOST]\n");
    return 2;
  }
  std::string home = tb::parent(tb::parent(tb::parent(tb::self_path()))) + "/var/" + db;
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGHUP);
  sigprocmask(SIG_BLOCK, &wanted, nullptr);
  printf("%s node %s of database %s running, pid %ld\n", tb::now_iso().c_str(), node.c_str(),
         db.c_str(), static_cast<long>(getpid()));
  fflush(stdout);
  for (;;) {
    struct timespec second = {1, 0};
    int sig = sigtimedwait(&wanted, nullptr, &second);
    if (sig > 0) {
      printf("%s node %s of database %s stopping on signal %d\n", tb::now_iso().c_str(),
             node.c_str(), db.c_str(), sig);
      return 0;
    }
    if (!tb::is_dir(home)) return 0;
  }
}
