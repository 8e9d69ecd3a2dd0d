#include "pg_server.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "store/postgres_database.h"

namespace kestrel::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUser = "postgres";

// The newest installed server's program folder (Debian keeps one per major version).
std::string BinDir() {
  std::string best;
  int best_version = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const int version = std::atoi(entry.path().filename().c_str());
    if (version > best_version && fs::exists(entry.path() / "bin" / "pg_ctl")) {
      best_version = version;
      best = (entry.path() / "bin").string();
    }
  }
  return best;
}

bool RunningAsRoot() { return ::geteuid() == 0; }

Status GiveToServerUser(const std::string& dir) {
  if (!RunningAsRoot()) return Ok();
  const passwd* pw = ::getpwnam(kUser);
  if (pw == nullptr) return Fail(Error::New("running as root, and there is no \"postgres\" user to run the server"));
  if (::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) return Fail(Error::New("cannot chown " + dir));
  return Ok();
}

}  // namespace

Status PgServer::Run(const std::vector<std::string>& args) const {
  std::vector<std::string> full;
  if (RunningAsRoot()) full = {"/usr/sbin/runuser", "-u", kUser, "--"};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = dir_ + "/commands.log";
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(Error::New("fork failed"));
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(Error::New(args.front() + " failed (exit " + std::to_string(WEXITSTATUS(status)) + "), see " + log));
  }
  return Ok();
}

Status PgServer::PgCtlStart() const {
  const std::string options = "-k " + dir_ +
                              " -c listen_addresses='' -c fsync=off -c full_page_writes=off"
                              " -c max_connections=300 -c unix_socket_permissions=0777";
  return Run({BinDir() + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "60", "-o", options,
              "start"});
}

Result<std::unique_ptr<PgServer>> PgServer::Start(const std::string& wanted) {
  if (BinDir().empty()) return Fail(Error::New("no PostgreSQL server installed (Debian package \"postgresql\")"));
  std::string dir = wanted;
  if (dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "kestrel-pg-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::New("cannot make a temporary folder"));
    dir = tmpl;
  } else {
    if (fs::exists(dir + "/data/postmaster.pid")) {
      PgServer stale(dir, false);
      (void)stale.Run({BinDir() + "/pg_ctl", "-D", dir + "/data", "-m", "immediate", "-w", "stop"});
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!fs::create_directories(dir, ec)) return Fail(Error::New("cannot make " + dir));
  }
  ::chmod(dir.c_str(), 0700);
  if (auto st = GiveToServerUser(dir); !st) return Fail(st.error());
  std::unique_ptr<PgServer> server(new PgServer(dir, true));
  if (auto st = server->Run({BinDir() + "/initdb", "-D", dir + "/data", "-A", "trust", "-U", kUser, "-E", "UTF8",
                             "--locale=C", "--no-sync"});
      !st) {
    return Fail(st.error());
  }
  if (auto st = server->PgCtlStart(); !st) return Fail(st.error());
  return server;
}

Result<std::unique_ptr<PgServer>> PgServer::Attach(const std::string& dir) {
  if (!fs::exists(dir + "/data/postmaster.pid")) return Fail(Error::New("no PostgreSQL server runs in " + dir));
  return std::unique_ptr<PgServer>(new PgServer(dir, false));
}

PgServer::~PgServer() {
  if (owned_ && !stopped_) (void)Stop();
}

Status PgServer::Stop() {
  stopped_ = true;
  Status st = Ok();
  if (fs::exists(dir_ + "/data/postmaster.pid")) {
    st = Run({BinDir() + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "stop"});
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
  return st;
}

Status PgServer::Kill() { return Run({BinDir() + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"}); }

Status PgServer::Restart() { return PgCtlStart(); }

std::string PgServer::Address(const std::string& dbname) const {
  return "host=" + dir_ + " user=" + kUser + " dbname=" + dbname;
}

Result<std::string> PgServer::CreateDatabase(const std::string& prefix) {
  static std::atomic<int> counter{0};
  const std::string name = prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  auto admin = store::PostgresDatabase::Open(Address("postgres"), 1);
  if (!admin) return Fail(admin.error());
  if (auto st = (*admin)->ExecScript(Context(), "CREATE DATABASE " + name); !st) return Fail(st.error());
  return name;
}

Status PgServer::DropDatabase(const std::string& name) {
  auto admin = store::PostgresDatabase::Open(Address("postgres"), 1);
  if (!admin) return Fail(admin.error());
  return (*admin)->ExecScript(Context(), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
}

PgServer& TestServer() {
  static std::unique_ptr<PgServer> server = [] {
    const char* dir = std::getenv("KESTREL_TEST_PG_DIR");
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
