/*
 * Forks a child that runs the caller's function and joins it to the parent by two pipes, one for
 * each direction, over which both exchange newline-ended text. The pipes are made before the fork
 * so that both processes inherit them; each side then closes the two ends it does not use. The
 * parent talks through the channel and collects the exit status with Wait, or leaves it to the
 * destructor to kill and reap the child.
 */
#include "account_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kestrel::testing {

LineChannel::~LineChannel() {
  ::close(in_);
  ::close(out_);
}

Status LineChannel::Send(const std::string& line) {
  // Receive splits on the newline, so a line that itself holds one arrives as two.
  const std::string text = line + "\n";
  size_t done = 0;
  // write may take only part of the text; done marks where the next call goes on.
  while (done < text.size()) {
    const ssize_t n = ::write(out_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error::New("the other end of the channel is gone"));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

Result<std::string> LineChannel::Receive(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The buffer is searched before the deadline is checked, so a line already read is returned
    // even when no time is left. One read can bring several lines: "a\nb\n" returns "a" and keeps
    // "b\n" for the next call.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(Error::New("no answer in time"));
    pollfd fd{in_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // After a timeout the loop comes round once more, and the spent deadline gives the error.
    if (ready <= 0) continue;
    char chunk[512];
    const ssize_t n = ::read(in_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error::New("the other end of the channel is gone"));
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

Result<std::unique_ptr<AccountProcess>> AccountProcess::Start(const Body& body) {
  int to_child[2], to_parent[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return Fail(Error::New("pipe failed"));
  if (::pipe2(to_parent, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return Fail(Error::New("pipe failed"));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
    return Fail(Error::New("fork failed"));
  }
  // The unused ends must go: a reader sees end of file only when every copy of the write end is
  // closed.
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(to_parent[0]);
    int status = 1;
    {
      LineChannel channel(to_child[0], to_parent[1]);
      status = body(channel);
    }
    // Not through the parent's exit handlers (the test framework's, the server's).
    ::_exit(status);
  }
  ::close(to_child[0]);
  ::close(to_parent[1]);
  return std::unique_ptr<AccountProcess>(
      new AccountProcess(pid, std::make_unique<LineChannel>(to_parent[0], to_child[1])));
}

Result<int> AccountProcess::Wait() {
  if (pid_ < 0) return Fail(Error::New("already waited for"));
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Error::New("waitpid failed"));
  }
  // Marks the child as reaped, so that the destructor does not signal a pid the system may have
  // given to another process.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

AccountProcess::~AccountProcess() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  (void)Wait();
}

}  // namespace kestrel::testing
