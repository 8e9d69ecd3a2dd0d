/*
 * Keeps messages in a vector in order of addition, oldest in front, and stores them as JSON text.
 * Look-ups by id walk from the front, SettleSent and the chat searches from the back, and results
 * are copies made under mu_. Save builds the text under the lock but touches the disk after
 * releasing it; Load reads and parses first and locks only to put the new list in place.
 */
#include "session/message_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace kestrel::session {

namespace {

// The cache is meant to be small; a file far beyond any sensible size is not read into memory.
constexpr off_t kMaxCacheFileSize = off_t{256} << 20;

Error PathError(std::string_view op, const std::filesystem::path& path, int err) {
  return Errorf("%s %s: %s", op, path.string(), std::strerror(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // The close result matters for writes: a full disk may only show here.
  int Close() {
    const int rc = ::close(fd_);
    // Given up even when close failed, so that the destructor cannot close a number that may by
    // then belong to another open file.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Status WriteAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    // write may take fewer bytes than offered, so the accepted part is cut off the front and the
    // rest offered again. An interrupted call wrote nothing and is repeated.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<std::string> ReadAll(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("read", path, errno));
  // The limit is 256 << 20 = 268435456 bytes; a file of exactly that size is still read.
  if (st.st_size > kMaxCacheFileSize)
    return Fail(Errorf("read %s: file too large (%d bytes)", path.string(), st.st_size));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    // Checked again while reading, because the file can grow after fstat, and the reported size
    // need not match what read delivers.
    if (static_cast<off_t>(out.size()) + n > kMaxCacheFileSize) {
      return Fail(Errorf("read %s: file too large", path.string()));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool HasPoll(const WAWebProtobufsE2E::Message& content) { return PollOf(content) != nullptr; }

}  // namespace

// The result points into content, so it is valid only while content lives and its poll field is
// left alone.
const WAWebProtobufsE2E::PollCreationMessage* PollOf(const WAWebProtobufsE2E::Message& content) {
  if (content.has_pollcreationmessagev5()) return &content.pollcreationmessagev5();
  if (content.has_pollcreationmessagev3()) return &content.pollcreationmessagev3();
  if (content.has_pollcreationmessagev2()) return &content.pollcreationmessagev2();
  if (content.has_pollcreationmessage()) return &content.pollcreationmessage();
  return nullptr;
}

void MessageCache::Add(WAWebProtobufsE2E::Message& content, std::string_view id, const ZonedTime& timestamp,
                       const types::JID& chat, const types::JID& sender, const types::MessageSource& source,
                       int limit) {
  if (content.has_reactionmessage()) return;
  if (content.has_extendedtextmessage() && content.extendedtextmessage().has_contextinfo() &&
      content.extendedtextmessage().contextinfo().has_quotedmessage()) {
    content.mutable_extendedtextmessage()->mutable_contextinfo()->mutable_quotedmessage()->clear_messagecontextinfo();
  }
  // Built before the lock is taken, so that reducing the content does not hold up other threads.
  CachedMessage entry{std::string(id), chat, sender, source, timestamp, ReducedContent(content)};
  std::lock_guard lock(mu_);
  if (!list_) list_.emplace();
  list_->push_back(std::move(entry));
  // With limit 3 and three entries, the push makes four and the oldest goes. Both sides are
  // compared as signed numbers: a negative limit turned into size_t would be huge and nothing
  // would ever be dropped.
  if (static_cast<long long>(limit) < static_cast<long long>(list_->size())) list_->erase(list_->begin());
}

void MessageCache::SettleSent(std::string_view id, const SentAs& sent) {
  std::lock_guard lock(mu_);
  if (!list_) return;
  // Newest first: the entry was added at hand-off and little came after it.
  for (auto it = list_->rbegin(); it != list_->rend(); ++it) {
    // The IsFromMe test keeps a received message that happens to carry the same id from being
    // changed. If the entry has already been dropped, the loop ends without effect.
    if (it->ID != id || !it->Source.IsFromMe) continue;
    it->Timestamp = sent.Timestamp;
    it->Sender = sent.Sender;
    // The sender is held twice in an entry, and both copies must agree.
    it->Source.Sender = sent.Sender;
    return;
  }
}

std::optional<CachedMessage> MessageCache::FindByID(std::string_view id) const {
  std::lock_guard lock(mu_);
  if (!list_) return std::nullopt;
  for (const auto& m : *list_) {
    if (m.ID == id) return m;
  }
  return std::nullopt;
}

// match runs while mu_ is held, and the mutex is not recursive, so match must not call back into
// the cache.
std::optional<CachedMessage> MessageCache::FindNewestInChat(
    const types::JID& chat, const std::function<bool(const CachedMessage&)>& match) const {
  const types::JID want = chat.ToNonAD();
  std::lock_guard lock(mu_);
  if (!list_) return std::nullopt;
  for (auto it = list_->rbegin(); it != list_->rend(); ++it) {
    if (it->Chat.ToNonAD() == want && match(*it)) return *it;
  }
  return std::nullopt;
}

std::optional<CachedMessage> MessageCache::FindBySubstring(const types::JID& chat, std::string_view reference) const {
  return FindNewestInChat(chat, [&](const CachedMessage& m) {
    // Unset protobuf fields read as empty strings, so no has_ checks are needed. An empty
    // reference is found in every text and therefore gives the newest entry of the chat.
    return m.Message.conversation().find(reference) != std::string::npos ||
           m.Message.extendedtextmessage().text().find(reference) != std::string::npos;
  });
}

std::optional<CachedMessage> MessageCache::FindPoll(const types::JID& chat, std::string_view reference) const {
  {
    // This scope must end before FindNewestInChat is called, since that takes the same lock. The
    // pass by id does not look at chat, so a poll of another conversation is found too; only the
    // search by name is bound to chat.
    std::lock_guard lock(mu_);
    if (list_) {
      for (const auto& m : *list_) {
        if (m.ID == reference && HasPoll(m.Message)) return m;
      }
    }
  }
  return FindNewestInChat(chat, [&](const CachedMessage& m) {
    const auto* poll = PollOf(m.Message);
    return poll != nullptr && poll->name().find(reference) != std::string::npos;
  });
}

bool MessageCache::UpdateText(std::string_view id, std::string_view text) {
  std::lock_guard lock(mu_);
  if (!list_) return false;
  for (auto& m : *list_) {
    // Only the oldest entry with the id is changed, whereas Remove drops every entry that has it.
    if (m.ID != id) continue;
    if (m.Message.has_extendedtextmessage()) {
      m.Message.mutable_extendedtextmessage()->set_text(std::string(text));
    } else {
      m.Message.set_conversation(std::string(text));
    }
    return true;
  }
  return false;
}

bool MessageCache::Remove(std::string_view id) {
  std::lock_guard lock(mu_);
  if (!list_) return false;
  const auto before = list_->size();
  std::erase_if(*list_, [&](const CachedMessage& m) { return m.ID == id; });
  return list_->size() != before;
}

std::vector<CachedMessage> MessageCache::Entries() const {
  std::lock_guard lock(mu_);
  return list_ ? *list_ : std::vector<CachedMessage>();
}

size_t MessageCache::Size() const {
  std::lock_guard lock(mu_);
  return list_ ? list_->size() : 0;
}

void MessageCache::Save(const std::filesystem::path& path, Logger& log) const {
  // The lambda limits the lock to the marshalling; the slow file work below uses only the finished
  // text.
  Result<std::string> text = [&] {
    std::lock_guard lock(mu_);
    return MarshalCachedMessages(list_);
  }();
  if (!text) {
    log.Errorf("Failed to marshal cached messages to JSON: %v", text.error());
    return;
  }
  // A new file beside the old one, renamed over it once complete: a crash or a full disk keeps the old cache.
  // mkostemp creates it for the owner only (0600), as the cached messages require.
  std::string temp = path.string() + ".tmp-XXXXXX";
  // mkostemp overwrites the X characters in temp itself, so from here on temp is the real name
  // that the later steps need.
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    log.Errorf("Failed to create cached messages file: %v", PathError("open", path, errno));
    return;
  }
  // Each step runs only if those before it succeeded. The sync comes before the rename, so that
  // the final name does not come to stand for data that has not reached the disk.
  Status st = WriteAll(fd.get(), *text, temp);
  if (st && ::fsync(fd.get()) != 0) st = Fail(PathError("sync", temp, errno));
  if (st && fd.Close() != 0) st = Fail(PathError("close", temp, errno));
  if (st && ::rename(temp.c_str(), path.c_str()) != 0) st = Fail(PathError("rename", path, errno));
  if (!st) {
    ::unlink(temp.c_str());
    log.Errorf("Failed to write cached messages to file: %v", st.error());
  }
}

void MessageCache::Load(const std::filesystem::path& path, Logger& log) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    log.Errorf("Failed to open cached messages file: %v", PathError("open", path, errno));
    return;
  }
  auto text = ReadAll(fd.get(), path);
  if (!text) {
    log.Errorf("Failed to read cached messages file: %v", text.error());
    return;
  }
  auto list = UnmarshalCachedMessages(*text);
  if (!list) {
    log.Errorf("Failed to unmarshal cached messages: %v", list.error());
    return;
  }
  size_t count = 0;
  {
    std::lock_guard lock(mu_);
    // Everything that can fail is done by now. The loaded list replaces the current one; entries
    // added before the load are not merged in.
    list_ = std::move(*list);
    count = list_ ? list_->size() : 0;
  }
  log.Infof("Loaded %d cached messages.", count);
}

}  // namespace kestrel::session
