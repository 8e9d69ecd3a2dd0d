// A private PostgreSQL server for tests and benchmarks: a cluster made by
// initdb in a temporary folder, served by pg_ctl on a Unix socket in that
// folder and on no TCP port. The server refuses to run as root, so under
// root it runs as the "postgres" user, which then owns the folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrel::testing {

class PgServer {
 public:
  // Makes a new cluster and starts it: in dir (made afresh, after stopping a
  // server a failed run left there) or, when dir is empty, in a fresh folder
  // under the system's temporary folder.
  static Result<std::unique_ptr<PgServer>> Start(const std::string& dir = "");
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
  // Creates a database with a name not used before in this run and returns its name.
  Result<std::string> CreateDatabase(const std::string& prefix);
  Status DropDatabase(const std::string& name);

 private:
  explicit PgServer(std::string dir, bool owned) : dir_(std::move(dir)), owned_(owned) {}
  Status Run(const std::vector<std::string>& args) const;
  Status PgCtlStart() const;

  std::string dir_;
  bool owned_;
  bool stopped_ = false;
};

// The server of the test run: the one the CTest fixture started (its folder
// in KESTREL_TEST_PG_DIR), or else one started for this process and stopped
// when the process exits.
PgServer& TestServer();

}  // namespace kestrel::testing
