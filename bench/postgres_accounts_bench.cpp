// A BitlBee server with its accounts on one PostgreSQL database: one process per account, as BitlBee runs one per
// IRC user, on a private server with max_connections 100 and Debian's PgBouncer in front of it in transaction mode
// (pool of 20 server connections). Each account links its device (schema, device row, prekeys, identities and
// sessions of its contact's devices), then receives and sends a few messages with the store work that the receive
// and send paths do per message, timed in the account's process. Prints
//   - the peak number of server connections (PostgreSQL's client backends) while the accounts link and work,
//   - the connections held while all accounts are idle: at the server, and from the accounts to PgBouncer, right
//     after the work, after the spare connections' idle time and after the last one's,
//   - the store time per message through PgBouncer as a ratio to PostgreSQL directly, with the same number of
//     accounts working at once (20: directly, 20 accounts already need up to 80 of the 100 connections).
// The accounts also work flat out, without pauses, with the ratio printed for that as well: PgBouncer is one process
// on one core, and every statement crosses it.
// Aims: all N accounts link and work, idle server connections <= the pool of 20, the ratio <= 1.3.
// N is KESTREL_BENCH_ACCOUNTS (default 200).
#include <libpq-fe.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "account_process.h"
#include "pg_server.h"
#include "store/container.h"
#include "store/postgres_database.h"

namespace kestrel::store {
namespace {

using testing::AccountProcess;
using testing::LineChannel;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultAccounts = 200;
constexpr int kRatioAccounts = 20;
constexpr int kMessages = 10;  // received, and as many sent
// Messages arrive as people write them, not back to back: each account waits this long before each one (its first
// wait shortened by its place, so that the accounts' messages spread out).
constexpr auto kPause = std::chrono::milliseconds(200);
constexpr int kPoolSize = 20;
constexpr int kMaxConnections = 100;
// Whole accounts in host processes: each is a libpurple host and a simulated service, two processes.
constexpr int kDefaultHosts = 200;
constexpr int kRatioHosts = 10;
constexpr char kHostProgram[] = KESTREL_BENCH_POSTGRES_HOST;

int Accounts() {
  const char* env = std::getenv("KESTREL_BENCH_ACCOUNTS");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : kDefaultAccounts;
}

std::string OurJID(int account) { return std::to_string(15550000000LL + account) + ":7@s.whatsapp.net"; }

Bytes Filled(size_t n, int seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(seed * 31 + static_cast<int>(i));
  return out;
}

// The account's side. Commands: "link", "messages" (paced) and "burst" (back to back), "spare" and "idle" (close what
// the spare connections' and the last one's idle time would close), "quit". Answers "ok [VALUE]" or "error TEXT".
class Account {
 public:
  Account(std::string address, int index) : address_(std::move(address)), index_(index) {}

  int Run(LineChannel& channel) {
    while (true) {
      auto line = channel.Receive();
      if (!line) return 1;
      Status st = Ok();
      std::string value;
      if (*line == "link") {
        st = Link();
      } else if (*line == "messages" || *line == "burst") {
        auto ns = Messages(*line == "messages");
        if (ns) value.append(" ").append(std::to_string(*ns));
        st = ns ? Ok() : Fail(ns.error());
      } else if (*line == "spare" || *line == "idle") {
        PostgresPoolOptions defaults;
        const auto after = *line == "spare" ? defaults.spare_idle_time : defaults.last_idle_time;
        db_->CloseIdle(PostgresDatabase::Clock::now() + after + std::chrono::seconds(1));
      } else if (*line == "quit") {
        device_.reset();
        container_.reset();
        if (db_) (void)db_->Close();
        return channel.Send("ok") ? 0 : 1;
      }
      if (!channel.Send(st ? "ok" + value : "error " + st.error().Message())) return 1;
    }
  }

 private:
  Status Link() {
    auto db = PostgresDatabase::Open(address_);
    if (!db) return Fail(db.error());
    db_ = *db;
    auto container = Container::NewWithDB(db_, "postgres", nullptr);
    if (!container) return Fail(container.error());
    container_ = *container;
    if (auto st = container_->Upgrade(ctx_); !st) return st;
    device_ = container_->NewDevice();
    device_->ID = *types::ParseJID(OurJID(index_));
    device_->Account.set_details("details");
    device_->Account.set_accountsignature(std::string(64, 'a'));
    device_->Account.set_accountsignaturekey(std::string(32, 'k'));
    device_->Account.set_devicesignature(std::string(64, 'd'));
    if (auto st = device_->Save(ctx_); !st) return st;
    auto prekeys = device_->PreKeys->GetOrGenPreKeys(ctx_, 30);
    if (!prekeys) return Fail(prekeys.error());
    if (auto st = device_->PreKeys->MarkPreKeysAsUploaded(ctx_, prekeys->back().KeyID); !st) return st;
    for (const auto& peer : peers_) {
      if (auto st = device_->Identities->PutIdentity(ctx_, peer, identity_); !st) return st;
      if (auto st = device_->Sessions->PutSession(ctx_, peer, Filled(600, index_)); !st) return st;
    }
    if (auto st = device_->Contacts->PutContactName(ctx_, chat_, "Alice", "Alice Bench"); !st) return st;
    PrivacyToken token{chat_, Filled(24, index_), std::chrono::system_clock::now(), {}};
    return device_->PrivacyTokens->PutPrivacyTokens(ctx_, {token});
  }

  // One message in: decrypted in the decryption transaction with its buffer entry. One message out: the sessions of
  // the recipient's devices read and written back, the privacy token read, the sent message kept for retries.
  Result<int64_t> Messages(bool paced) {
    int64_t ns = 0;
    if (paced) std::this_thread::sleep_for(kPause * (index_ % 10) / 10);
    for (int j = 0; j < kMessages; j++, received_++) {
      if (paced) std::this_thread::sleep_for(kPause);
      // Every message its own ciphertext.
      Hash32 hash{};
      for (size_t k = 0; k < 8; k++) hash[k] = static_cast<uint8_t>(static_cast<uint64_t>(received_) >> (8 * k));
      for (size_t k = 8; k < 16; k++) hash[k] = static_cast<uint8_t>(static_cast<uint64_t>(index_) >> (8 * (k - 8)));
      const Bytes plaintext = Filled(200, j);
      const auto start = Clock::now();
      auto st = device_->EventBuffer->DoDecryptionTxn(ctx_, [&](const Context& tx) -> Status {
        auto seen = device_->EventBuffer->GetBufferedEvent(tx, hash);
        if (!seen) return Fail(seen.error());
        auto trusted = device_->Identities->IsTrustedIdentity(tx, peers_[0], identity_);
        if (!trusted) return Fail(trusted.error());
        auto session = device_->Sessions->GetSession(tx, peers_[0]);
        if (!session) return Fail(session.error());
        if (auto s = device_->Sessions->PutSession(tx, peers_[0], Filled(600, j)); !s) return s;
        return device_->EventBuffer->PutBufferedEvent(tx, hash, plaintext, std::chrono::system_clock::now());
      });
      if (!st) return Fail(st.error());
      auto sessions = device_->Sessions->GetManySessions(ctx_, {peers_.begin(), peers_.end()});
      if (!sessions) return Fail(sessions.error());
      for (auto& [address, session] : *sessions) session = Filled(600, j + 1);
      if (auto s = device_->Sessions->PutManySessions(ctx_, *sessions); !s) return Fail(s.error());
      auto token = device_->PrivacyTokens->GetPrivacyToken(ctx_, chat_);
      if (!token) return Fail(token.error());
      if (auto s = device_->EventBuffer->AddOutgoingEvent(ctx_, chat_, "3EB0" + std::to_string(j), "proto", plaintext);
          !s) {
        return Fail(s.error());
      }
      ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    }
    return ns;
  }

  std::string address_;
  int index_;
  int64_t received_ = 0;
  Context ctx_;
  std::shared_ptr<PostgresDatabase> db_;
  std::shared_ptr<Container> container_;
  std::shared_ptr<Device> device_;
  const std::vector<std::string> peers_{"15559990000:0", "15559990000:3"};
  const types::JID chat_ = *types::ParseJID("15559990000@s.whatsapp.net");
  Key32 identity_ = [] {
    Key32 k;
    k.fill(0x42);
    return k;
  }();
};

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// A count from a simple query on a connection of its own (PgBouncer's console takes no other kind).
int64_t Count(PGconn* conn, const std::string& query, int column = 0) {
  ResultPtr r(PQexec(conn, query.c_str()));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) < 1) return -1;
  return std::atoll(PQgetvalue(r.get(), 0, column));
}

// The server's client backends other than this program's own.
constexpr const char* kMonitorName = " application_name=kestrel_bench_monitor";
constexpr const char* kServerConnections =
    "SELECT count(*) FROM pg_stat_activity WHERE backend_type='client backend' "
    "AND application_name<>'kestrel_bench_monitor'";

// Counts the server's connections all the time the accounts work, and keeps the highest.
class PeakWatch {
 public:
  explicit PeakWatch(const std::string& address) : conn_(PQconnectdb(address.c_str())) {
    thread_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max<int64_t>(peak_, Count(conn_, kServerConnections));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~PeakWatch() {
    stop_ = true;
    thread_.join();
    PQfinish(conn_);
  }
  int64_t peak() const { return peak_; }

 private:
  PGconn* conn_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> peak_{0};
  std::thread thread_;
};

// SHOW POOLS: cl_active and cl_waiting (columns 2 and 3) of the database's pool, the clients' connections to it.
int64_t BouncerClients(PGconn* console, const std::string& dbname) {
  int64_t n = -1;
  ResultPtr r(PQexec(console, "SHOW POOLS"));
  for (int row = 0; PQresultStatus(r.get()) == PGRES_TUPLES_OK && row < PQntuples(r.get()); row++) {
    if (dbname == PQgetvalue(r.get(), row, 0)) {
      n = std::atoll(PQgetvalue(r.get(), row, 2)) + std::atoll(PQgetvalue(r.get(), row, 3));
    }
  }
  return n;
}

struct Run {
  int linked = 0;
  int worked = 0;
  std::string first_error;
  double store_us_per_message = 0;
  double burst_us_per_message = 0;
  int64_t peak_server = 0;
  // At the server / from the accounts to PgBouncer: after the work, after the spare time, after the last one's.
  int64_t idle_server[3] = {0, 0, 0};
  int64_t idle_clients[3] = {-1, -1, -1};
};

// Sends a command to every account and collects the answers; returns how many said "ok" and their values.
int Everyone(const std::vector<LineChannel*>& accounts, const std::string& command, std::vector<int64_t>* values,
             std::string& first_error) {
  for (auto* a : accounts) (void)a->Send(command);
  int ok = 0;
  for (auto* a : accounts) {
    auto line = a->Receive();
    if (line && line->starts_with("ok")) {
      ok++;
      if (values != nullptr && line->size() > 3) values->push_back(std::atoll(line->c_str() + 3));
    } else if (first_error.empty()) {
      first_error = line ? *line : line.error().Message();
    }
  }
  return ok;
}

Run RunAccounts(testing::PgServer& server, const std::string& dbname, bool through_bouncer, int count, int first) {
  Run run;
  const std::string address = through_bouncer ? server.BouncerAddress(dbname) : server.Address(dbname);
  std::vector<std::unique_ptr<AccountProcess>> accounts;
  // All processes are made before this one starts a thread.
  for (int i = 0; i < count; i++) {
    auto p = AccountProcess::Start([&address, index = first + i](LineChannel& channel) {
      Account account(address, index);
      return account.Run(channel);
    });
    if (!p) {
      run.first_error = p.error().Message();
      return run;
    }
    accounts.push_back(std::move(*p));
  }
  std::vector<LineChannel*> channels;
  for (auto& a : accounts) channels.push_back(&a->channel());
  PGconn* monitor = PQconnectdb((server.Address("postgres") + kMonitorName).c_str());
  PGconn* console = through_bouncer ? PQconnectdb(server.BouncerConsoleAddress().c_str()) : nullptr;
  {
    PeakWatch watch(server.Address("postgres") + kMonitorName);
    run.linked = Everyone(channels, "link", nullptr, run.first_error);
    auto per_message = [](const std::vector<int64_t>& ns) {
      int64_t total = 0;
      for (auto n : ns) total += n;
      return ns.empty() ? 0.0 : static_cast<double>(total) / 1e3 / (2.0 * kMessages * static_cast<double>(ns.size()));
    };
    std::vector<int64_t> paced, burst;
    run.worked = Everyone(channels, "messages", &paced, run.first_error);
    run.store_us_per_message = per_message(paced);
    (void)Everyone(channels, "burst", &burst, run.first_error);
    run.burst_us_per_message = per_message(burst);
    run.peak_server = watch.peak();
  }
  const char* steps[] = {nullptr, "spare", "idle"};
  for (int s = 0; s < 3; s++) {
    if (steps[s] != nullptr) (void)Everyone(channels, steps[s], nullptr, run.first_error);
    run.idle_server[s] = Count(monitor, kServerConnections);
    if (console != nullptr) run.idle_clients[s] = BouncerClients(console, dbname);
  }
  (void)Everyone(channels, "quit", nullptr, run.first_error);
  for (auto& a : accounts) (void)a->Wait();
  PQfinish(monitor);
  if (console != nullptr) PQfinish(console);
  return run;
}

void BM_PostgresAccounts(benchmark::State& state) {
  testing::PgServerOptions options;
  options.max_connections = kMaxConnections;
  options.bouncer_pool_size = kPoolSize;
  options.bouncer_max_clients = 4 * Accounts() + 50;
  auto server = testing::PgServer::Start("", options);
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  auto direct_db = (*server)->CreateDatabase("kestrel_direct");
  auto bouncer_db = (*server)->CreateDatabase("kestrel_bouncer");
  if (!direct_db || !bouncer_db) {
    state.SkipWithError("cannot create the databases");
    return;
  }
  const int n = Accounts();
  Run direct, pooled, scale;
  for (auto _ : state) {
    direct = RunAccounts(**server, *direct_db, false, kRatioAccounts, 0);
    pooled = RunAccounts(**server, *bouncer_db, true, kRatioAccounts, 0);
    scale = RunAccounts(**server, *bouncer_db, true, n, kRatioAccounts);
  }
  for (const Run* r : {&direct, &pooled, &scale}) {
    if (!r->first_error.empty()) std::printf("postgres_accounts: first failure: %s\n", r->first_error.c_str());
  }
  const double ratio = direct.store_us_per_message > 0 ? pooled.store_us_per_message / direct.store_us_per_message : 0;
  const double burst_ratio =
      direct.burst_us_per_message > 0 ? pooled.burst_us_per_message / direct.burst_us_per_message : 0;
  state.counters["accounts"] = n;
  state.counters["linked"] = scale.linked;
  state.counters["worked"] = scale.worked;
  state.counters["peak_server_conns"] = static_cast<double>(scale.peak_server);
  state.counters["idle_server_conns"] = static_cast<double>(scale.idle_server[0]);
  state.counters["idle_client_conns"] = static_cast<double>(scale.idle_clients[0]);
  state.counters["store_us_per_msg"] = scale.store_us_per_message;
  state.counters["aim_idle_server_conns"] = kPoolSize;
  state.counters["x_direct"] = ratio;
  state.counters["aim_x_direct"] = 1.3;
  state.counters["x_direct_burst"] = burst_ratio;
  std::printf(
      "postgres_accounts: %d accounts in processes of their own through PgBouncer (pool %d, max_connections %d): "
      "%d linked, %d worked; server connections: peak %lld, idle %lld (after the spare time %lld, after the last "
      "one's %lld; aim <= %d); the accounts' connections to PgBouncer while idle: %lld, after the spare time %lld, "
      "after the last one's %lld; store time per message %.1f us (%.1f us back to back)\n",
      n, kPoolSize, kMaxConnections, scale.linked, scale.worked, static_cast<long long>(scale.peak_server),
      static_cast<long long>(scale.idle_server[0]), static_cast<long long>(scale.idle_server[1]),
      static_cast<long long>(scale.idle_server[2]), kPoolSize, static_cast<long long>(scale.idle_clients[0]),
      static_cast<long long>(scale.idle_clients[1]), static_cast<long long>(scale.idle_clients[2]),
      scale.store_us_per_message, scale.burst_us_per_message);
  std::printf(
      "postgres_accounts: %d accounts at once: store time per message %.1f us directly (peak %lld server connections), "
      "%.1f us through PgBouncer (peak %lld): ratio %.2f (aim <= 1.3); back to back %.1f us and %.1f us: ratio %.2f\n",
      kRatioAccounts, direct.store_us_per_message, static_cast<long long>(direct.peak_server),
      pooled.store_us_per_message, static_cast<long long>(pooled.peak_server), ratio, direct.burst_us_per_message,
      pooled.burst_us_per_message, burst_ratio);
}

BENCHMARK(BM_PostgresAccounts)->Iterations(1)->Unit(benchmark::kSecond);

// The whole account, as BitlBee runs it: bench_postgres_host, the headless libpurple host with the plugin and a
// simulated service of its own, started with pipes for its command lines.
class HostProcess {
 public:
  static Result<std::unique_ptr<HostProcess>> Start(const std::string& address, int index) {
    const std::string number = std::to_string(index);
    const char* argv[] = {kHostProgram, address.c_str(), number.c_str(), nullptr};
    int to_child[2], to_parent[2];
    if (::pipe(to_child) != 0) return Fail(Error::New("pipe failed"));
    if (::pipe(to_parent) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return Fail(Error::New("pipe failed"));
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
      return Fail(Error::New("fork failed"));
    }
    if (pid == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(to_parent[1], 1);
      for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
      ::execv(kHostProgram, const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    return std::unique_ptr<HostProcess>(new HostProcess(pid, std::make_unique<LineChannel>(to_parent[0], to_child[1])));
  }
  ~HostProcess() {
    channel_.reset();
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, &status, 0);
    }
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  LineChannel& channel() { return *channel_; }
  // Waits at most the limit for the process to end by itself.
  bool Ended(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  HostProcess(pid_t pid, std::unique_ptr<LineChannel> channel) : pid_(pid), channel_(std::move(channel)) {}
  pid_t pid_;
  std::unique_ptr<LineChannel> channel_;
};

constexpr int kHostMessages = 5;  // received, and as many sent

struct HostRun {
  int started = 0;
  int linked = 0;
  int worked = 0;
  std::string first_error;
  double us_per_message = 0;
  int64_t peak_server = 0;
  // Right after the work, and after the spare connections' idle time.
  int64_t idle_server[2] = {0, 0};
  int64_t idle_clients[2] = {-1, -1};
};

HostRun RunHosts(testing::PgServer& server, const std::string& dbname, bool through_bouncer, int count, int first,
                 bool wait_spare_time) {
  HostRun run;
  const std::string address = through_bouncer ? server.BouncerAddress(dbname) : server.Address(dbname);
  std::vector<std::unique_ptr<HostProcess>> hosts;
  std::vector<LineChannel*> channels;
  for (int i = 0; i < count; i++) {
    auto p = HostProcess::Start(address, first + i);
    if (!p) {
      run.first_error = p.error().Message();
      break;
    }
    hosts.push_back(std::move(*p));
  }
  for (auto& h : hosts) {
    auto line = h->channel().Receive(std::chrono::seconds(60));
    if (line && *line == "ready") {
      run.started++;
      channels.push_back(&h->channel());
    } else if (run.first_error.empty()) {
      run.first_error = "a host did not start: " + (line ? *line : line.error().Message());
    }
  }
  PGconn* monitor = PQconnectdb((server.Address("postgres") + kMonitorName).c_str());
  PGconn* console = through_bouncer ? PQconnectdb(server.BouncerConsoleAddress().c_str()) : nullptr;
  {
    PeakWatch watch(server.Address("postgres") + kMonitorName);
    run.linked = Everyone(channels, "link", nullptr, run.first_error);
    std::vector<int64_t> ns;
    run.worked = Everyone(channels, "messages " + std::to_string(kHostMessages), &ns, run.first_error);
    int64_t total = 0;
    for (auto n : ns) total += n;
    if (!ns.empty()) run.us_per_message = static_cast<double>(total) / 1e3 / (2.0 * kHostMessages * ns.size());
    run.peak_server = watch.peak();
  }
  for (int s = 0; s < (wait_spare_time ? 2 : 1); s++) {
    // The plugin's pool closes its spare connections by itself after their idle time.
    if (s == 1) std::this_thread::sleep_for(PostgresPoolOptions().spare_idle_time + std::chrono::seconds(2));
    run.idle_server[s] = Count(monitor, kServerConnections);
    if (console != nullptr) run.idle_clients[s] = BouncerClients(console, dbname);
  }
  for (auto* c : channels) (void)c->Send("quit");
  for (auto& h : hosts) {
    (void)h->channel().Receive(std::chrono::seconds(20));
    (void)h->Ended(std::chrono::seconds(20));
  }
  PQfinish(monitor);
  if (console != nullptr) PQfinish(console);
  return run;
}

int HostAccounts() {
  const char* env = std::getenv("KESTREL_BENCH_HOSTS");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : kDefaultHosts;
}

void BM_PostgresHosts(benchmark::State& state) {
  testing::PgServerOptions options;
  options.max_connections = kMaxConnections;
  options.bouncer_pool_size = kPoolSize;
  options.bouncer_max_clients = 4 * HostAccounts() + 50;
  auto server = testing::PgServer::Start("", options);
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  auto direct_db = (*server)->CreateDatabase("kestrel_hosts_direct");
  auto bouncer_db = (*server)->CreateDatabase("kestrel_hosts_bouncer");
  if (!direct_db || !bouncer_db) {
    state.SkipWithError("cannot create the databases");
    return;
  }
  const int n = HostAccounts();
  const int ratio_hosts = std::min(n, kRatioHosts);
  HostRun direct, pooled, scale;
  for (auto _ : state) {
    direct = RunHosts(**server, *direct_db, false, ratio_hosts, 0, false);
    pooled = RunHosts(**server, *bouncer_db, true, ratio_hosts, 0, false);
    scale = RunHosts(**server, *bouncer_db, true, n, ratio_hosts, true);
  }
  for (const HostRun* r : {&direct, &pooled, &scale}) {
    if (!r->first_error.empty()) std::printf("postgres_accounts: hosts: first failure: %s\n", r->first_error.c_str());
  }
  const double ratio = direct.us_per_message > 0 ? pooled.us_per_message / direct.us_per_message : 0;
  state.counters["hosts"] = n;
  state.counters["hosts_started"] = scale.started;
  state.counters["hosts_linked"] = scale.linked;
  state.counters["hosts_worked"] = scale.worked;
  state.counters["peak_server_conns"] = static_cast<double>(scale.peak_server);
  state.counters["idle_server_conns"] = static_cast<double>(scale.idle_server[0]);
  state.counters["aim_idle_server_conns"] = kPoolSize;
  state.counters["idle_client_conns"] = static_cast<double>(scale.idle_clients[0]);
  state.counters["spare_idle_client_conns"] = static_cast<double>(scale.idle_clients[1]);
  state.counters["ms_per_msg"] = scale.us_per_message / 1e3;
  state.counters["x_direct"] = ratio;
  std::printf(
      "postgres_accounts: %d accounts in host processes of their own (the plugin in the headless libpurple host, each "
      "with a simulated service of its own) through PgBouncer (pool %d, max_connections %d): %d started, %d linked, "
      "%d worked; server connections: peak %lld, idle %lld, after the spare time %lld (aim <= %d); the accounts' "
      "connections to PgBouncer while idle %lld, after the spare time %lld; a message from the contact's write or "
      "the typing to the line shown: %.2f ms\n",
      n, kPoolSize, kMaxConnections, scale.started, scale.linked, scale.worked,
      static_cast<long long>(scale.peak_server), static_cast<long long>(scale.idle_server[0]),
      static_cast<long long>(scale.idle_server[1]), kPoolSize, static_cast<long long>(scale.idle_clients[0]),
      static_cast<long long>(scale.idle_clients[1]), scale.us_per_message / 1e3);
  std::printf(
      "postgres_accounts: %d host accounts at once: a message %.2f ms directly (peak %lld server connections), %.2f ms "
      "through PgBouncer (peak %lld): ratio %.2f\n",
      ratio_hosts, direct.us_per_message / 1e3, static_cast<long long>(direct.peak_server), pooled.us_per_message / 1e3,
      static_cast<long long>(pooled.peak_server), ratio);
}

BENCHMARK(BM_PostgresHosts)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kestrel::store

BENCHMARK_MAIN();
