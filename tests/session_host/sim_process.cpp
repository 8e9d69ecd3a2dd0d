/*
 * Starts a helper program with pipes on its input and output and exchanges single lines with it.
 * Start waits for a "ready" line and may set environment variables from it; Command then writes a
 * line and takes the next line as its answer, matched by order alone. Reads run inside the
 * caller's pump, so its main loop goes on. Stop and Kill reap the process and reset the members,
 * after which Start may be called again.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace kestrel::testing {

namespace {

constexpr std::chrono::seconds kAnswerLimit{20};

// Takes the text up to the next blank: in "ready url=abc root_key=12", "url" starts at 10 and ends
// at 13, giving "abc". For the last field find returns npos, and substr stops at the end of the
// line.
std::string Field(const std::string& line, const std::string& key) {
  const std::string needle = key + "=";
  const size_t at = line.find(needle);
  if (at == std::string::npos) return {};
  const size_t start = at + needle.size();
  return line.substr(start, line.find(' ', start) - start);
}

}  // namespace

SimProcess::~SimProcess() { Stop(); }

bool SimProcess::Start(const char* program, const std::vector<std::string>& args, const std::string& tls_ca_file) {
  signal(SIGPIPE, SIG_IGN);  // a helper that died fails the caller, not the program
  std::vector<std::string> all = args;
  if (!tls_ca_file.empty()) {
    all.emplace_back("--tls");
    all.push_back(tls_ca_file);
  }
  // argv points into the strings of all, so all must be complete before this and outlive the
  // spawn.
  std::vector<char*> argv{const_cast<char*>(program)};
  for (const auto& arg : all) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  GError* error = nullptr;
  GPid pid = 0;
  // Without DO_NOT_REAP_CHILD GLib would detach the child, and waitpid in Stop and Kill could not
  // collect it.
  if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &in_, &out_,
                                nullptr, &error)) {
    error_ = std::string("cannot start ") + program + ": " + (error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    return false;
  }
  pid_ = pid;
  buffer_.clear();
  // ReadLine reads inside the pump's condition, where a blocking read would hold up the main loop.
  fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
  auto ready = ReadLine(kAnswerLimit);
  if (!ready || ready->rfind("ready ", 0) != 0) {
    // The process may still be running; pid_ and the pipes stay set, so Stop or Kill must come
    // before another Start.
    error_ = std::string(program) + " did not start: " + ready.value_or("");
    return false;
  }
  // A helper that names no service leaves the environment alone, here and in Stop.
  if (Field(*ready, "url").empty()) return true;
  owns_environment_ = true;
  setenv("KESTREL_TEST_WS_URL", Field(*ready, "url").c_str(), 1);
  setenv("KESTREL_TEST_ROOT_KEY", Field(*ready, "root_key").c_str(), 1);
  if (tls_ca_file.empty()) {
    unsetenv("KESTREL_TEST_CA_FILE");
  } else {
    setenv("KESTREL_TEST_CA_FILE", tls_ca_file.c_str(), 1);
  }
  unsetenv("KESTREL_TEST_ORIGIN");
  unsetenv("KESTREL_TEST_MEDIA_URL");
  return true;
}

void SimProcess::Stop() {
  if (in_ >= 0) {
    (void)!write(in_, "quit\n", 5);
    close(in_);
    in_ = -1;
  }
  if (pid_ > 0) {
    // It ends on "quit" or at the end of its input; a stuck one is stopped.
    int status = 0;
    pid_t done = 0;
    // Waits up to 200 times 10 ms, about 2 s, without running the pump. Zero means still running;
    // an error from waitpid also ends the loop, without a kill.
    for (int i = 0; i < 200 && (done = waitpid(pid_, &status, WNOHANG)) == 0; ++i) g_usleep(10000);
    if (done == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    g_spawn_close_pid(pid_);
    pid_ = -1;
  }
  if (out_ >= 0) close(out_);
  out_ = -1;
  if (owns_environment_) {
    unsetenv("KESTREL_TEST_WS_URL");
    unsetenv("KESTREL_TEST_ROOT_KEY");
    unsetenv("KESTREL_TEST_CA_FILE");
    owns_environment_ = false;
  }
}

void SimProcess::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    g_spawn_close_pid(pid_);
    pid_ = -1;
  }
  if (in_ >= 0) close(in_);
  in_ = -1;
  // With pid_ and in_ already reset, this only closes the output pipe and clears the environment.
  Stop();
}

std::optional<std::string> SimProcess::ReadLine(std::chrono::milliseconds limit) {
  std::optional<std::string> line;
  auto take = [&] {
    const size_t end = buffer_.find('\n');
    if (end == std::string::npos) return false;
    line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return true;
  };
  bool closed = false;
  // Buffered lines come first, and text after the newline stays for the next call. A read with no
  // data returns -1 and is tried again; at end of file the wait ends with nullopt, even if an
  // unfinished line is buffered.
  pump_(
      [&] {
        if (take() || closed) return true;
        char buf[4096];
        ssize_t n = read(out_, buf, sizeof buf);
        if (n > 0) buffer_.append(buf, static_cast<size_t>(n));
        if (n == 0) closed = true;
        return take();
      },
      limit);
  return line;
}

// The command must not contain a newline, or the helper would see two commands and answers would
// no longer match.
std::optional<std::string> SimProcess::Command(const std::string& command) {
  const std::string line = command + "\n";
  if (in_ < 0 || write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    error_ = "the simulator is not running";
    return std::nullopt;
  }
  auto answer = ReadLine(kAnswerLimit);
  if (!answer) {
    error_ = "no answer to " + command;
    return std::nullopt;
  }
  // "ok 42" gives "42" and a bare "ok" gives an empty string; other lines become the error text.
  if (answer->rfind("ok", 0) == 0) return answer->size() > 3 ? answer->substr(3) : std::string();
  error_ = *answer;
  return std::nullopt;
}

}  // namespace kestrel::testing
