// A private PostgreSQL server for tests and benchmarks: a cluster made by
// initdb in a temporary folder, served by pg_ctl on a Unix socket in that
// folder and on no TCP port, with PgBouncer in transaction-pooling mode in
// front of it on a second socket there. Neither runs as root, so under
// root both run as the "postgres" user, which then owns the folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrel::testing {

struct PgServerOptions {
  int max_connections = 300;
  // PgBouncer's server connections per database and user, and its bound on clients.
  int bouncer_pool_size = 20;
  int bouncer_max_clients = 1000;
};

class PgServer {
 public:
  // Makes a new cluster and starts it and its PgBouncer: in dir (made afresh,
  // after stopping what a failed run left there) or, when dir is empty, in a
  // fresh folder under the system's temporary folder.
  static Result<std::unique_ptr<PgServer>> Start(const std::string& dir = "", const PgServerOptions& options = {});
  // The running server of a folder that another process started.
  static Result<std::unique_ptr<PgServer>> Attach(const std::string& dir);
  // A server this object started is stopped and its folder removed; an attached one is left running.
  ~PgServer();
  // Leaves the server running when this object goes (for the program that starts it for a test run).
  void Detach() { owned_ = false; }
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // Stops the server and removes the folder.
  Status Stop();
  // Ends the server at once, without a shutdown checkpoint, as a crash would.
  Status Kill();
  // Starts the server again on the same cluster (after Kill or Stop).
  Status Restart();

  const std::string& dir() const { return dir_; }
  // A libpq key=value address of a database on this server.
  std::string Address(const std::string& dbname) const;
  // The same database through PgBouncer.
  std::string BouncerAddress(const std::string& dbname) const;
  // PgBouncer's console ("SHOW POOLS" and the like; simple queries only).
  std::string BouncerConsoleAddress() const { return BouncerAddress("pgbouncer"); }
  // Creates a database with a name not used before in this run and returns its name.
  Result<std::string> CreateDatabase(const std::string& prefix);
  Status DropDatabase(const std::string& name);

 private:
  explicit PgServer(std::string dir, bool owned) : dir_(std::move(dir)), owned_(owned) {}
  Status Run(const std::vector<std::string>& args) const;
  Status PgCtlStart() const;
  Status StartBouncer(const PgServerOptions& options) const;
  Status StopBouncer() const;
  int max_connections_ = 300;

  std::string dir_;
  bool owned_;
  bool stopped_ = false;
};

// The server of the test run: the one the CTest fixture started (its folder
// in KESTREL_TEST_PG_DIR), or else one started for this process and stopped
// when the process exits.
PgServer& TestServer();

}  // namespace kestrel::testing
