// pcmk_syslog_sink SOCKET FILE: a system log for the lab tests. Receives syslog(3) datagrams on
// the Unix socket SOCKET and appends each, as it came ("<PRI>TIMESTAMP IDENT[PID]: MESSAGE"), as
// one line to FILE, until SIGTERM or SIGINT; then removes SOCKET.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "pmf/pmf_fd.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

struct CloseFile {
  void operator()(FILE *f) const { fclose(f); }
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "%s", "usage: pcmk_syslog_sink SOCKET FILE\n");
    return 2;
  }
  const std::string path = argv[1];
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "pcmk_syslog_sink: socket path too long: %s\n", path.c_str());
    return 2;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  std::unique_ptr<FILE, CloseFile> out(fopen(argv[2], "a"));
  if (out == nullptr) {
    fprintf(stderr, "pcmk_syslog_sink: %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  kc::Fd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  unlink(path.c_str());
  if (!sock.valid() || bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    fprintf(stderr, "pcmk_syslog_sink: %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  struct sigaction sa = {};
  sa.sa_handler = on_stop;  // no SA_RESTART: the receive returns
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  char buf[8192];
  while (!g_stop) {
    ssize_t n = recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\0')) n--;
    fwrite(buf, 1, static_cast<size_t>(n), out.get());
    fputc('\n', out.get());
    fflush(out.get());
  }
  unlink(path.c_str());
  return 0;
}
