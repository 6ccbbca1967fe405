// The management agent's server loop and the status client.
#include "ma_agent.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <vector>

#include "knobs.h"
#include "nimbo_db.h"
#include "tb_util.h"

namespace tb {
namespace {

// Answers status requests over loopback TCP from a single poll loop, and holds the client that
// sends them. ma_main collects bytes per connection until a newline, prepares one reply, sends it
// when it is due and closes the connection. The knob file is read again for each request, so a
// running agent can be made silent or slow without a restart. On the other side, ma_status_main
// reads an optional password, lets query_agent exchange one line each way and turns the reply into
// an exit code. Both sides keep their time limits in the monotonic milliseconds of now_ms, which
// clock changes do not move.
long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Only an unreadable file gives false; an empty one succeeds with an empty line. The trailing CR
// is cut so that a file with CRLF line ends yields the same text as one with LF.
bool first_line(const std::string& path, std::string* out) {
  std::string text;
  if (!read_file(path, &text)) return false;
  std::vector<std::string> lines = split_lines(text);
  *out = lines.empty() ? "" : lines[0];
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return true;
}

// The loop does not stop at the first difference, so its length depends on a and not on how much
// of it matches. Unequal lengths start diff at 1, which no later OR can clear: "ab" against "abc"
// is false although both characters of a agree.
bool same_secret(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

void say(const std::string& text) {
  printf("%s ma[%ld]: %s\n", now_iso().c_str(), static_cast<long>(getpid()), text.c_str());
  fflush(stdout);
}

// send may take only part of the text, so the rest is sent from done on. With MSG_NOSIGNAL a
// closed peer gives an error and no SIGPIPE. It does not wait: a full buffer on a non-blocking
// socket gives false too.
bool send_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A connection is collecting its request, waiting to send its reply (answer_at not negative) or
// muted. In the last two states further bytes are received and thrown away, so a hangup is still
// noticed.
struct Conn {
  Fd fd;
  std::string in;
  long deadline = 0;    // closed at this time unless answered before
  long answer_at = -1;  // a reply waits until this time (sleep knob)
  std::string reply;
  bool muted = false;
};

}  // namespace

bool read_agent_config(const std::string& path, AgentConfig* config, std::string* error) {
  std::string text;
  if (!read_file(path, &text)) {
    *error = "Cannot read " + path + ": " + strerror(errno);
    return false;
  }
  *config = AgentConfig();
  for (const std::string& raw : split_lines(text)) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    // Only the first = splits the line, so a value may contain more of them. Unknown keys are
    // ignored, and of a repeated key the last one wins.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    long port;
    if (key == "ma.server.jmxmp.port") {
      if (!parse_int(value, 1, 65535, &port)) {
        *error = "Invalid port " + value + " in " + path;
        return false;
      }
      config->port = static_cast<int>(port);
    } else if (key == "ma.admin.passwordfile") {
      config->password_file = value;
    } else if (key == "ma.node") {
      config->node = value;
    }
  }
  return true;
}

int ma_main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "Error: usage: ma CFG\n");
    return 2;
  }
  std::string cfg_path = argv[1];
  std::string root = parent(parent(self_path()));
  AgentConfig cfg;
  std::string err;
  if (!read_agent_config(cfg_path, &cfg, &err)) {
    fprintf(stderr, "Error: %s\n", err.c_str());
    return 1;
  }
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGHUP);
  // The signals must be blocked before they are read from signalfd, or their default action would
  // end the process first.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);
  Fd sigfd(signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
  Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sigfd.ok() || !listener.ok()) {
    fprintf(stderr, "Error: cannot set up: %s\n", strerror(errno));
    return 1;
  }
  int one = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(cfg.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener.get(), 16) != 0) {
    fprintf(stderr, "Error: cannot listen on 127.0.0.1:%d: %s\n", cfg.port, strerror(errno));
    return 1;
  }
  say("listening on 127.0.0.1:" + std::to_string(cfg.port) + " with " + cfg_path);
  // A knob for "ma" applies to each agent of this root, one for "ma:5000" only to the agent on
  // port 5000.
  std::string port_key = "ma:" + std::to_string(cfg.port);
  std::list<Conn> conns;
  long next_check = now_ms() + 1000;
  for (;;) {
    // Rebuilt on each turn: slot 0 is the signals, slot 1 the listener, and the connections follow
    // from slot 2 in list order. The loop over conns below relies on that order.
    std::vector<struct pollfd> pfds = {{sigfd.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
    for (Conn& c : conns) pfds.push_back({c.fd.get(), POLLIN, 0});
    long now = now_ms();
    // poll sleeps until the earliest event: with the next check in 700 ms and a reply due in 250
    // ms, the timeout is 250.
    long wake = next_check;
    for (const Conn& c : conns) {
      wake = std::min(wake, c.deadline);
      if (c.answer_at >= 0) wake = std::min(wake, c.answer_at);
    }
    int timeout = static_cast<int>(std::max(0L, wake - now));
    int n = poll(pfds.data(), pfds.size(), timeout);
    if (n < 0 && errno != EINTR) return 1;
    if (pfds[0].revents & POLLIN) {
      struct signalfd_siginfo si;
      if (read(sigfd.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        say("stopping on signal " + std::to_string(si.ssi_signo));
        return 0;
      }
    }
    now = now_ms();
    if (now >= next_check) {
      // Leaked by a test that removed its directory: nothing is left to serve.
      if (!exists(cfg_path)) {
        say("configuration " + cfg_path + " is gone, stopping");
        return 0;
      }
      next_check = now + 1000;
    }
    // i moves on even when a connection is erased, because pfds still has the slot of the erased
    // one.
    size_t i = 2;
    for (auto it = conns.begin(); it != conns.end(); ++i) {
      Conn& c = *it;
      bool drop = false;
      if (i < pfds.size() && (pfds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[1024];
        ssize_t got = recv(c.fd.get(), buf, sizeof buf, 0);
        if (got <= 0) {
          drop = true;
        } else if (!c.muted && c.answer_at < 0) {
          c.in.append(buf, static_cast<size_t>(got));
          // Ends a connection that keeps sending without a newline, so its buffer cannot grow
          // without limit.
          if (c.in.size() > 4096) drop = true;
        }
      }
      size_t nl = c.in.find('\n');
      if (!drop && !c.muted && c.answer_at < 0 && nl != std::string::npos) {
        std::string request = c.in.substr(0, nl);
        if (!request.empty() && request.back() == '\r') request.pop_back();
        Knobs knobs = take_knobs(knobs_path(root), {"ma", port_key}, false, nullptr);
        if (knobs.has("mute")) {
          c.muted = true;
          // A muted connection stays open for a minute, far beyond the 2000 ms that ma_status_main
          // waits, so that client sees a timeout and not a close.
          c.deadline = now + 60000;
          say("status request left unanswered");
        } else {
          if (request == "STATUS" || request.rfind("STATUS ", 0) == 0) {
            std::string password;
            // A request longer than the 6 characters of STATUS has a blank at 6 and its password
            // from 7 on. "STATUS " thus counts as given, with an empty password.
            bool given = request.size() > 6;
            if (given) password = request.substr(7);
            // The password file is read for each request, so a changed password counts without a
            // restart. With no file configured, a password that was sent is not looked at.
            std::string secret;
            if (cfg.password_file.empty()) {
              c.reply = "OK running " + std::to_string(cfg.port) + "\n";
              say("status request answered");
            } else if (!first_line(cfg.password_file, &secret)) {
              c.reply = "ERROR cannot read the administrator password file\n";
              say("cannot read the administrator password file " + cfg.password_file);
            } else if (!given || !same_secret(password, secret)) {
              c.reply = "DENIED\n";
              say(given ? "status request denied: wrong administrator password"
                        : "status request denied: no administrator password");
            } else {
              c.reply = "OK running " + std::to_string(cfg.port) + "\n";
              say("status request answered");
            }
          } else {
            c.reply = "ERROR unknown request\n";
            say("unknown request");
          }
          double delay = knobs.has("sleep") ? atof(knobs.get("sleep").c_str()) : 0;
          // A sleep value of 1.5 makes the reply due in 1500 ms. Without a delay it is due now,
          // and the check below sends it in this same pass.
          c.answer_at = now + static_cast<long>(delay > 0 ? delay * 1000 : 0);
          // Moves the time limit behind the reply: a delay of 30 s would otherwise be cut off by
          // the 10 s given at accept.
          c.deadline = std::max(c.deadline, c.answer_at + 5000);
        }
      }
      if (!drop && c.answer_at >= 0 && now >= c.answer_at) {
        send_all(c.fd.get(), c.reply);
        drop = true;
      }
      if (!drop && now >= c.deadline) drop = true;
      if (drop)
        it = conns.erase(it);
      else
        ++it;
    }
    if (pfds[1].revents & POLLIN) {
      for (;;) {
        int fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        // Surplus clients are accepted and closed; left in the queue, they would keep the listener
        // readable and poll would return at once each time.
        if (conns.size() >= 64) {
          close(fd);
          continue;
        }
        Conn c;
        c.fd.reset(fd);
        c.deadline = now_ms() + 10000;
        conns.push_back(std::move(c));
      }
    }
  }
}

// Returns 0 with the answer line in reply, or 1 with the reason there. The one deadline covers
// connecting and waiting for the answer together.
int query_agent(int port, const std::string* password, int timeout_ms, std::string* reply) {
  long deadline = now_ms() + timeout_ms;
  Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.ok()) {
    *reply = strerror(errno);
    return 1;
  }
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      *reply = strerror(errno);
      return 1;
    }
    struct pollfd p = {fd.get(), POLLOUT, 0};
    int left = static_cast<int>(std::max(0L, deadline - now_ms()));
    if (poll(&p, 1, left) <= 0) {
      *reply = "no connection in time";
      return 1;
    }
    // A writable socket only means that the connection attempt is over; SO_ERROR tells whether it
    // succeeded or, for example, was refused.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      *reply = strerror(soerr);
      return 1;
    }
  }
  std::string request = password ? "STATUS " + *password + "\n" : "STATUS\n";
  if (!send_all(fd.get(), request)) {
    *reply = strerror(errno);
    return 1;
  }
  std::string in;
  for (;;) {
    size_t nl = in.find('\n');
    if (nl != std::string::npos) {
      *reply = in.substr(0, nl);
      return 0;
    }
    // Worked out again on each round, so an answer in small pieces gains no time: after 1500 of
    // 2000 ms, 500 are left.
    int left = static_cast<int>(deadline - now_ms());
    struct pollfd p = {fd.get(), POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) {
      *reply = "no answer in time";
      return 1;
    }
    char buf[512];
    ssize_t got = recv(fd.get(), buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      *reply = "connection closed without an answer";
      return 1;
    }
    in.append(buf, static_cast<size_t>(got));
    if (in.size() > 4096) {
      *reply = "answer too long";
      return 1;
    }
  }
}

int ma_status_main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "Error: usage: ma_status ROOT PORT [PWFILE]\n");
    return 2;
  }
  std::string root = argv[1];
  long port;
  if (root.empty() || root[0] != '/' || !is_dir(root)) {
    fprintf(stderr, "Error: %s is not a NIMBO root directory.\n", root.c_str());
    return 2;
  }
  if (!parse_int(argv[2], 1, 65535, &port)) {
    fprintf(stderr, "Error: invalid port %s.\n", argv[2]);
    return 2;
  }
  std::string password;
  bool with_password = argc == 4;
  if (with_password && !first_line(argv[3], &password)) {
    fprintf(stderr, "Error: cannot read the password file %s: %s.\n", argv[3], strerror(errno));
    return 1;
  }
  std::string reply;
  // A null password sends a bare STATUS, while an empty one still sends the blank after it, which
  // the agent takes as a password given.
  if (query_agent(static_cast<int>(port), with_password ? &password : nullptr, 2000, &reply) != 0) {
    fprintf(stderr, "Error: ma at port %ld does not answer: %s.\n", port, reply.c_str());
    return 1;
  }
  // DENIED and ERROR replies end here with 1, the same code as for an agent that does not answer;
  // 2 is kept for wrong arguments.
  if (reply.rfind("OK", 0) != 0) {
    fprintf(stderr, "Error: ma at port %ld answered: %s.\n", port, reply.c_str());
    return 1;
  }
  printf("ma at port %ld is running.\n", port);
  return 0;
}

}  // namespace tb
