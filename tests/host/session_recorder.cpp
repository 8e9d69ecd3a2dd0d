/*
 * Stores session calls, scripted answers and pending downloads in one process-wide object, and
 * builds the records a test sends the other way. Entry points add calls and look up answers, while
 * tests read copies of the lists, so one mutex guards this state. Records travel through the
 * registered service pointers, which lie outside that mutex and must be set before the first send
 * or read. A record owns its heap memory until Take hands it over.
 */
#include "session_recorder.h"

#include <cstdlib>
#include <cstring>

namespace kestrel::testing {
namespace {

// Takes ownership of text: the result is copied and the malloc'd original freed, so callers of the
// readers below have nothing to release. Null becomes nullopt.
std::optional<std::string> TakeText(char* text) {
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  free(text);
  return copy;
}

char* Dup(const char* text) { return text == nullptr ? nullptr : strdup(text); }

}  // namespace

SessionRecorder& SessionRecorder::Instance() {
  static auto* recorder = new SessionRecorder();  // the host may call in during exit
  return *recorder;
}

void SessionRecorder::Record(SessionCall call) {
  std::function<void(const SessionCall&)> hook;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    // The hook is copied under the lock and called after it is released. It can therefore call
    // Calls, SetAnswer or Clear without deadlocking on the non-recursive mutex, and the copy keeps
    // it alive even if it replaces or clears itself.
    hook = hook_;
  }
  if (hook) hook(call);
}

std::vector<SessionCall> SessionRecorder::Calls(const std::string& entry) const {
  std::lock_guard lock(mutex_);
  // An empty name selects every call, in the order recorded.
  if (entry.empty()) return calls_;
  std::vector<SessionCall> out;
  for (const SessionCall& call : calls_) {
    if (call.entry == entry) out.push_back(call);
  }
  return out;
}

// The services stay registered, since the module hands them over just once while loading; dropping
// them here would leave Send with a null bridge.
void SessionRecorder::Clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  hook_ = nullptr;
  answers_.clear();
  downloads_.clear();
}

void SessionRecorder::AddDownload(DownloadRequest request) {
  std::lock_guard lock(mutex_);
  downloads_.push_back(std::move(request));
}

std::vector<DownloadRequest> SessionRecorder::Downloads() const {
  std::lock_guard lock(mutex_);
  return downloads_;
}

// The callback gets its own heap copy of the error, independent of the caller's string; null,
// meaning success, is passed on as null.
void DownloadRequest::Done(const char* error) const { done(user_data, error != nullptr ? strdup(error) : nullptr); }

void SessionRecorder::SetAnswer(const std::string& entry, SessionAnswer answer) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier answer for the entry. AnswerFor doesn't consume it, so it applies to each
  // later call until it is replaced or cleared.
  answers_[entry] = std::move(answer);
}

std::optional<SessionAnswer> SessionRecorder::AnswerFor(const std::string& entry) const {
  std::lock_guard lock(mutex_);
  auto found = answers_.find(entry);
  if (found == answers_.end()) return std::nullopt;
  return found->second;
}

void SessionRecorder::SetHook(std::function<void(const SessionCall&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// Not covered by the mutex, so registration has to be complete before another thread calls Send or
// a reader.
void SessionRecorder::SetServices(const HostServices& services) { services_ = services; }

// The struct is passed by value but its pointers are shared, and nothing is freed here. Passing
// the result of Record::Take keeps the builder from freeing the same memory.
void SessionRecorder::Send(const lark_message& message) const { services_.bridge(message); }

std::optional<std::string> SessionRecorder::GetString(PurpleAccount* account, const char* key,
                                                      const char* fallback) const {
  return TakeText(services_.get_string(account, key, fallback));
}

std::optional<std::string> SessionRecorder::GetAlias(PurpleAccount* account, const char* who) const {
  return TakeText(services_.get_alias(account, who));
}

std::optional<std::string> SessionRecorder::BlistAlias(PurpleAccount* account, const char* who) const {
  return TakeText(services_.blist_get_alias(account, who));
}

std::optional<std::string> SessionRecorder::DeviceName(PurpleAccount* account) const {
  return TakeText(services_.get_device_name(account));
}

Record::Record(PurpleAccount* account, int8_t msgtype) {
  message_.account = account;
  message_.msgtype = msgtype;
}

// Frees whatever the builder still owns. Unset fields are null from the zeroed struct, and free
// accepts null; after Take there is nothing left to free.
Record::~Record() {
  for (char* text : {message_.remoteJid, message_.senderJid, message_.messageId, message_.text, message_.pairing_code,
                     message_.pairing_qrdata, message_.pairing_qrterminal, message_.name, message_.filename,
                     message_.extension, message_.mimetype, message_.hash_hex}) {
    free(text);
  }
  if (message_.participants != nullptr) {
    // Relies on the null terminator that Participants allocates, as no count is stored.
    for (char** it = message_.participants; *it != nullptr; ++it) free(*it);
    free(message_.participants);
  }
  free(message_.blob);
}

Record& Record::Remote(const char* jid) {
  // Releasing the old value first lets the setter be called again without leaking; passing null
  // clears the field.
  free(message_.remoteJid);
  message_.remoteJid = Dup(jid);
  return *this;
}
Record& Record::Sender(const char* jid) {
  free(message_.senderJid);
  message_.senderJid = Dup(jid);
  return *this;
}
Record& Record::Text(const char* text) {
  free(message_.text);
  message_.text = Dup(text);
  return *this;
}
Record& Record::Name(const char* name) {
  free(message_.name);
  message_.name = Dup(name);
  return *this;
}
Record& Record::Id(const char* id) {
  free(message_.messageId);
  message_.messageId = Dup(id);
  return *this;
}
Record& Record::Subtype(int8_t subtype) {
  message_.subtype = subtype;
  return *this;
}
Record& Record::Group(int8_t is_group) {
  message_.isGroup = is_group;
  return *this;
}
Record& Record::Outgoing(int8_t is_outgoing) {
  message_.isOutgoing = is_outgoing;
  return *this;
}
Record& Record::Timestamp(int64_t timestamp) {
  message_.timestamp = timestamp;
  return *this;
}
Record& Record::Pairing(const char* code, const char* qrdata, const char* qrterminal) {
  message_.pairing_code = Dup(code);
  message_.pairing_qrdata = Dup(qrdata);
  message_.pairing_qrterminal = Dup(qrterminal);
  return *this;
}
Record& Record::Blob(const std::vector<uint8_t>& bytes) {
  free(message_.blob);
  // Empty input gives a null blob with size 0, avoiding malloc(0), whose result may or may not be
  // null.
  message_.blob = bytes.empty() ? nullptr : malloc(bytes.size());
  if (!bytes.empty()) memcpy(message_.blob, bytes.data(), bytes.size());
  message_.blobsize = bytes.size();
  return *this;
}
Record& Record::DownloadHandle(uint64_t handle) {
  message_.download_handle = handle;
  return *this;
}
Record& Record::File(const char* filename, const char* extension, const char* mimetype, const char* hash_hex,
                     uint64_t filesize) {
  for (char* old : {message_.filename, message_.extension, message_.mimetype, message_.hash_hex}) free(old);
  message_.filename = Dup(filename);
  message_.extension = Dup(extension);
  message_.mimetype = Dup(mimetype);
  message_.hash_hex = Dup(hash_hex);
  message_.filesize = filesize;
  return *this;
}
Record& Record::Participants(const std::vector<std::string>& jids) {
  // One slot more than there are names, zeroed by calloc, so the list ends in null even when jids
  // is empty.
  auto** array = static_cast<char**>(calloc(jids.size() + 1, sizeof(char*)));
  for (size_t i = 0; i < jids.size(); ++i) array[i] = strdup(jids[i].c_str());
  message_.participants = array;
  return *this;
}

lark_message Record::Take() {
  lark_message out = message_;
  // Resetting the struct stops the destructor from freeing memory the caller now owns. Account and
  // type are cleared too, so a second Take returns an empty record.
  message_ = lark_message{};
  return out;
}

}  // namespace kestrel::testing
