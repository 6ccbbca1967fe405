// Fault monitor stand-in for the tests of the control programs: waits until it is killed.
// It ignores the catchable termination signals, so that only signal 9 ends it and a stop
// that sends anything else shows up as a fault monitor that stays.
#include <signal.h>
#include <unistd.h>

#include <initializer_list>

int main() {
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE}) {
    signal(sig, SIG_IGN);
  }
  for (;;) pause();
}
