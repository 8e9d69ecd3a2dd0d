// The entry points that send a file the host's transfer names. The file is opened on the main loop, before the
// transfer reports any progress (BitlBee removes its copy then); the upload and the send run on the upload lane.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "base/format.h"
#include "base/task_group.h"
#include "session/handler_registry.h"
#include "session/lark_session.h"
#include "session/parse_jid.h"
#include "session/purple_logger.h"
#include "session/record_senders.h"
#include "session/send_file.h"
#include "session/send_message.h"

namespace kestrel::session {
namespace {

// The send's own timeout decides when the server took too long; this bound only keeps a send that waits for the
// send lock from holding its caller for ever.
constexpr std::chrono::seconds kFileSendBound{90};

std::atomic<uint64_t> g_next_key{1};

LoggerPtr EntryLog() {
  static const LoggerPtr log = std::make_shared<purpleLogger>(nullptr, "Handler");
  return log;
}

// Closes the descriptor when the send is over.
struct OpenFile {
  int fd = -1;
  std::string name;
  explicit OpenFile(int f) : fd(f) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The file opened for reading, or the text that says why not.
Result<std::shared_ptr<OpenFile>> Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::New(Sprintf("Failed to open %s: %v", path, Error::New(std::strerror(errno)))));
  auto file = std::make_shared<OpenFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail(Error::New(Sprintf("Failed to open %s: %v", path, Error::New("not a regular file"))));
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxSendFileSize) {
    return Fail(
        Error::New(Sprintf("Failed to send %s: the file is larger than %d MiB.", path, kMaxSendFileSize >> 20)));
  }
  const size_t slash = path.rfind('/');
  file->name = slash == std::string::npos ? path : path.substr(slash + 1);
  return file;
}

std::string Text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

}  // namespace
}  // namespace kestrel::session

using kestrel::session::CopyText;
using kestrel::session::HandlerRegistry;

extern "C" {

char* lark_session_send_file(PurpleAccount* account, const char* who, const char* path) {
  std::string result = "Not connected.";
  const bool ok = kestrel::RunGuarded(kestrel::session::EntryLog(), "send file", [&] {
    auto h = HandlerRegistry::Get().Find(account);
    if (!h) return;
    auto jid = kestrel::session::parseJID(kestrel::session::Text(who));
    if (!jid) {
      result = kestrel::Sprintf("%#v", jid.error());
      return;
    }
    auto file = kestrel::session::Open(kestrel::session::Text(path));
    if (!file) {
      result = file.error().Message();
      return;
    }
    auto bounded = kestrel::WithTimeout(h->context(), kestrel::session::kFileSendBound);
    result = kestrel::session::send_file(*h, bounded.first, *jid, false, (*file)->fd, (*file)->name);
    bounded.second();
  });
  return CopyText(ok ? result : "Sending the file failed due to an internal error.");
}

char* lark_session_start_send_file(PurpleAccount* account, const char* who, const char* path, int is_group,
                                   lark_send_file_progress progress, lark_send_file_done done, void* user_data,
                                   uint64_t* key) {
  std::string error = "Not connected.";
  const bool ok = kestrel::RunGuarded(kestrel::session::EntryLog(), "start send file", [&] {
    auto h = HandlerRegistry::Get().Find(account);
    if (!h) return;
    auto jid = kestrel::session::parseJID(kestrel::session::Text(who));
    if (!jid) {
      error = kestrel::Sprintf("%#v", jid.error());
      return;
    }
    auto file = kestrel::session::Open(kestrel::session::Text(path));
    if (!file) {
      error = file.error().Message();
      return;
    }
    const uint64_t id = kestrel::session::g_next_key++;
    auto job = [file = *file, to = *jid, group = is_group != 0, progress, done, user_data](
                   kestrel::session::Handler& self, const kestrel::Context& ctx) {
      std::string failure = "Sending the file failed due to an internal error.";
      kestrel::RunGuarded(self.log, "send file", [&] {
        // A cancel stops the upload; the send after it is bounded by close and its own time only.
        auto bounded = kestrel::WithTimeout(self.context(), kestrel::session::kFileSendBound);
        failure = kestrel::session::send_file(
            self, ctx, to, group, file->fd, file->name,
            [&](uint64_t sent, uint64_t total) {
              if (progress != nullptr) progress(user_data, sent, total);
            },
            &bounded.first);
        bounded.second();
      });
      if (done != nullptr) done(user_data, failure.empty() ? nullptr : CopyText(failure));
    };
    // Known before the lane can report anything, so that a cancel from the first progress finds it.
    if (key != nullptr) *key = id;
    if (!h->uploadLane.Submit(*h, id, "send file", std::move(job))) {
      if (key != nullptr) *key = 0;
      error = h->closing() ? "Not connected." : "Too many files are waiting to be sent.";
      return;
    }
    error.clear();
  });
  if (!ok) return CopyText("Sending the file failed due to an internal error.");
  return error.empty() ? nullptr : CopyText(error);
}

void lark_session_cancel_send_file(PurpleAccount* account, uint64_t key) {
  kestrel::RunGuarded(kestrel::session::EntryLog(), "cancel send file", [&] {
    if (auto h = HandlerRegistry::Get().Find(account)) h->uploadLane.Cancel(key);
  });
}

}  // extern "C"
