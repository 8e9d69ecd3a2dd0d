/*
 * Runs a private PostgreSQL server for tests, with PgBouncer in front of it and all data, sockets,
 * logs and pid files in one folder. Start prepares the folder, creates the cluster, then starts
 * the server and the pooler; Attach uses a server that already runs in a folder and leaves it
 * running. The external programs go through Run, which changes to the server's user when the tests
 * run as root. TestServer gives the whole process one shared server, in which CreateDatabase makes
 * separate databases.
 */
#include "pg_server.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "store/postgres_database.h"

namespace kestrel::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUser = "postgres";
constexpr const char* kBouncer = "/usr/sbin/pgbouncer";
constexpr int kBouncerPort = 6432;

// The newest installed server's program folder (Debian keeps one per major version).
std::string BinDir() {
  std::string best;
  int best_version = -1;
  std::error_code ec;
  // With the error code a missing folder gives an empty loop instead of an exception, and the
  // empty result tells Start that no server is installed.
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    // Compared as numbers, so 15 beats 9, which it would not as text.
    const int version = std::atoi(entry.path().filename().c_str());
    if (version > best_version && fs::exists(entry.path() / "bin" / "pg_ctl")) {
      best_version = version;
      best = (entry.path() / "bin").string();
    }
  }
  return best;
}

bool RunningAsRoot() { return ::geteuid() == 0; }

// Waits for a process that was told to stop; false when it is still there after 30 seconds.
bool WaitGone(pid_t pid) {
  for (int i = 0; i < 3000; i++) {
    // Signal 0 only asks whether the process exists. PgBouncer runs as a daemon and is not a child
    // of this process, so waitpid cannot be used.
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

pid_t ReadPid(const std::string& file) {
  std::ifstream in(file);
  long pid = 0;
  // kill() takes 0 and negative numbers as process groups, and 1 is the init process, so such a
  // pid must not be passed on.
  if (!(in >> pid) || pid <= 1) return -1;
  return static_cast<pid_t>(pid);
}

Status GiveToServerUser(const std::string& dir) {
  // PostgreSQL refuses to run as root. The programs then run as the "postgres" user, who has to
  // own the folder to write in it.
  if (!RunningAsRoot()) return Ok();
  const passwd* pw = ::getpwnam(kUser);
  if (pw == nullptr) return Fail(Error::New("running as root, and there is no \"postgres\" user to run the server"));
  if (::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) return Fail(Error::New("cannot chown " + dir));
  return Ok();
}

}  // namespace

Status PgServer::Run(const std::vector<std::string>& args) const {
  std::vector<std::string> full;
  // The "--" ends runuser's own options, so the dashes in `args` reach the program.
  if (RunningAsRoot()) full = {"/usr/sbin/runuser", "-u", kUser, "--"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `full`, which must not change from here on.
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Built before the fork, so that the child only makes system calls that are allowed after a fork
  // in a process with threads.
  const std::string log = dir_ + "/commands.log";
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(Error::New("fork failed"));
  if (pid == 0) {
    // The commands append to one log. O_CLOEXEC closes this descriptor at exec, while its copies
    // on 1 and 2 stay open for the program.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait, so it is tried again.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A program that could not be executed ends up here as well, with exit code 127 from the child.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(Error::New(args.front() + " failed (exit " + std::to_string(WEXITSTATUS(status)) + "), see " + log));
  }
  return Ok();
}

Status PgServer::PgCtlStart() const {
  // An empty listen_addresses leaves only the Unix socket in `dir_`, so servers of parallel runs
  // do not compete for a TCP port. Turning off fsync and full_page_writes gains speed and risks
  // the data only when the whole machine crashes.
  const std::string options = "-k " + dir_ +
                              " -c listen_addresses='' -c fsync=off -c full_page_writes=off"
                              " -c max_connections=" + std::to_string(max_connections_) +
                              " -c unix_socket_permissions=0777";
  return Run({BinDir() + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "60", "-o", options,
              "start"});
}

// Transaction pooling, as a server operator would run it; every database of
// the server is reached under its own name.
Status PgServer::StartBouncer(const PgServerOptions& options) const {
  if (!fs::exists(kBouncer)) return Fail(Error::New("no PgBouncer installed (Debian package \"pgbouncer\")"));
  {
    // The enclosing block closes both files, and so flushes them, before PgBouncer reads them.
    std::ofstream users(dir_ + "/bouncer_users.txt");
    users << "\"" << kUser << "\" \"\"\n";
    std::ofstream ini(dir_ + "/bouncer.ini");
    ini << "[databases]\n"
        << "* = host=" << dir_ << " user=" << kUser << "\n"
        << "[pgbouncer]\n"
        << "unix_socket_dir = " << dir_ << "\n"
        << "listen_port = " << kBouncerPort << "\n"
        << "auth_type = trust\n"
        << "auth_file = " << dir_ << "/bouncer_users.txt\n"
        << "admin_users = " << kUser << "\n"
        << "pool_mode = transaction\n"
        << "default_pool_size = " << options.bouncer_pool_size << "\n"
        << "max_client_conn = " << options.bouncer_max_clients << "\n"
        << "logfile = " << dir_ << "/bouncer.log\n"
        << "pidfile = " << dir_ << "/bouncer.pid\n";
    if (!users || !ini) return Fail(Error::New("cannot write PgBouncer's configuration in " + dir_));
  }
  if (auto st = Run({kBouncer, "-d", "-q", dir_ + "/bouncer.ini"}); !st) return st;
  // The daemon may still be binding its socket when the starter returns.
  const std::string socket = dir_ + "/.s.PGSQL." + std::to_string(kBouncerPort);
  for (int i = 0; i < 3000 && !fs::exists(socket); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!fs::exists(socket)) return Fail(Error::New("PgBouncer did not start, see " + dir_ + "/bouncer.log"));
  return Ok();
}

Status PgServer::StopBouncer() const {
  const pid_t pid = ReadPid(dir_ + "/bouncer.pid");
  // No pid file, or no process to signal, counts as already stopped.
  if (pid < 0 || ::kill(pid, SIGTERM) != 0) return Ok();
  if (!WaitGone(pid)) return Fail(Error::New("PgBouncer did not stop"));
  return Ok();
}

Result<std::unique_ptr<PgServer>> PgServer::Start(const std::string& wanted, const PgServerOptions& options) {
  if (BinDir().empty()) return Fail(Error::New("no PostgreSQL server installed (Debian package \"postgresql\")"));
  std::string dir = wanted;
  if (dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "kestrel-pg-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::New("cannot make a temporary folder"));
    dir = tmpl;
  } else {
    // Pid files from an earlier run mean that its processes may still be alive, and they must end
    // before their folder is deleted. `stale` does not own the folder, so its destructor does
    // nothing, and failures are ignored because the process may be long gone.
    if (fs::exists(dir + "/data/postmaster.pid") || fs::exists(dir + "/bouncer.pid")) {
      PgServer stale(dir, false);
      (void)stale.StopBouncer();
      (void)stale.Run({BinDir() + "/pg_ctl", "-D", dir + "/data", "-m", "immediate", "-w", "stop"});
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!fs::create_directories(dir, ec)) return Fail(Error::New("cannot make " + dir));
  }
  ::chmod(dir.c_str(), 0700);
  if (auto st = GiveToServerUser(dir); !st) return Fail(st.error());
  // From here on the object owns the folder: when a later step fails, its destructor stops what
  // was started and removes the files.
  std::unique_ptr<PgServer> server(new PgServer(dir, true));
  server->max_connections_ = options.max_connections;
  // The C locale makes text sort by bytes, the same on every machine.
  if (auto st = server->Run({BinDir() + "/initdb", "-D", dir + "/data", "-A", "trust", "-U", kUser, "-E", "UTF8",
                             "--locale=C", "--no-sync"});
      !st) {
    return Fail(st.error());
  }
  if (auto st = server->PgCtlStart(); !st) return Fail(st.error());
  if (auto st = server->StartBouncer(options); !st) return Fail(st.error());
  return server;
}

Result<std::unique_ptr<PgServer>> PgServer::Attach(const std::string& dir) {
  if (!fs::exists(dir + "/data/postmaster.pid")) return Fail(Error::New("no PostgreSQL server runs in " + dir));
  return std::unique_ptr<PgServer>(new PgServer(dir, false));
}

PgServer::~PgServer() {
  // An attached server belongs to someone else and is left alone.
  if (owned_ && !stopped_) (void)Stop();
}

Status PgServer::Stop() {
  // Set first, so the destructor does not stop it a second time even if a step below fails.
  stopped_ = true;
  Status bouncer = StopBouncer();
  Status st = Ok();
  if (fs::exists(dir_ + "/data/postmaster.pid")) {
    // Fast mode ends open sessions instead of waiting for them. This runs even if PgBouncer did
    // not stop, whose error is then the one returned.
    st = Run({BinDir() + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "stop"});
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
  return bouncer ? st : bouncer;
}

// Immediate mode stops without a checkpoint, so the next start goes through crash recovery. The
// folder and PgBouncer stay, ready for Restart.
Status PgServer::Kill() { return Run({BinDir() + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"}); }

// Only starts the server, so it has to be down already, as after Kill.
Status PgServer::Restart() { return PgCtlStart(); }

std::string PgServer::Address(const std::string& dbname) const {
  // libpq takes a host that begins with a slash as the folder of a Unix socket.
  return "host=" + dir_ + " user=" + kUser + " dbname=" + dbname;
}

std::string PgServer::BouncerAddress(const std::string& dbname) const {
  return "host=" + dir_ + " port=" + std::to_string(kBouncerPort) + " user=" + kUser + " dbname=" + dbname;
}

Result<std::string> PgServer::CreateDatabase(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The process ID separates test programs that share one server, and the counter separates calls
  // within one, as in t_4242_1. The name goes into the SQL unquoted, so the prefix must be a plain
  // lower-case identifier.
  const std::string name = prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  auto admin = store::PostgresDatabase::Open(Address("postgres"), 1);
  if (!admin) return Fail(admin.error());
  if (auto st = (*admin)->ExecScript(Context(), "CREATE DATABASE " + name); !st) return Fail(st.error());
  return name;
}

Status PgServer::DropDatabase(const std::string& name) {
  auto admin = store::PostgresDatabase::Open(Address("postgres"), 1);
  if (!admin) return Fail(admin.error());
  // FORCE ends sessions that are still open, such as those PgBouncer keeps in its pool, which
  // would otherwise block the drop.
  return (*admin)->ExecScript(Context(), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
}

PgServer& TestServer() {
  // Made on the first call and kept until the process exits, when the destructor stops a server
  // that was started here.
  static std::unique_ptr<PgServer> server = [] {
    const char* dir = std::getenv("KESTREL_TEST_PG_DIR");
    // An unset or empty variable means that this process starts a server of its own.
    auto s = dir != nullptr && *dir != '\0' ? PgServer::Attach(dir) : PgServer::Start();
    if (!s) {
      std::fprintf(stderr, "kestrel tests: no PostgreSQL server: %s\n", s.error().Message().c_str());
      std::abort();
    }
    return std::move(*s);
  }();
  return *server;
}

}  // namespace kestrel::testing
