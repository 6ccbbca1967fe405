// The simulated management agent `ma`: a status server on 127.0.0.1 at its configuration's
// port, checking the administrator password when its configuration names a password file,
// and the client side of its protocol that ma_status uses.
//
// Protocol, one request per connection: the client sends "STATUS" or "STATUS <password>"
// and a newline; the agent answers "OK running <port>", "DENIED" or "ERROR <reason>".
#ifndef TESTBED_MA_AGENT_H
#define TESTBED_MA_AGENT_H

#include <string>

namespace tb {

constexpr int kDefaultAgentPort = 1862;

struct AgentConfig {
  int port = kDefaultAgentPort;  // key ma.server.jmxmp.port
  std::string password_file;     // key ma.admin.passwordfile; empty: no password asked
  std::string node;              // key ma.node
};

bool read_agent_config(const std::string& path, AgentConfig* config, std::string* error);

// `ma CFG`: serves until SIGTERM, SIGINT or SIGHUP, or until its configuration file is gone.
int ma_main(int argc, char** argv);

// One status request with a deadline for connecting and answering together. Answers 0 with
// the agent's reply line, or 1 with a reason in *reply (refused, no answer in time, ...).
int query_agent(int port, const std::string* password, int timeout_ms, std::string* reply);

// `ma_status ROOT PORT [PWFILE]`: 0 when the agent answers "OK" within about 2 seconds.
int ma_status_main(int argc, char** argv);

}  // namespace tb

#endif  // TESTBED_MA_AGENT_H
