// Starts and stops the PostgreSQL server that a test run shares:
//   kestrel_pg_server start DIR | stop DIR
#include <cstdio>
#include <string>

#include "pg_server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s start|stop DIR\n", argv[0]);
    return 2;
  }
  const std::string command = argv[1], dir = argv[2];
  using kestrel::testing::PgServer;
  if (command == "start") {
    auto server = PgServer::Start(dir);
    if (!server) {
      std::fprintf(stderr, "%s\n", server.error().Message().c_str());
      return 1;
    }
    (*server)->Detach();
    return 0;
  }
  if (command == "stop") {
    auto server = PgServer::Attach(dir);
    if (!server) return 0;  // nothing runs there
    auto st = (*server)->Stop();
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "unknown command %s\n", command.c_str());
  return 2;
}
