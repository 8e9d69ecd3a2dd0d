// Records the calls the host layer makes into the session entry points, and lets a test act as the session side:
// hand records to the bridge from any thread and call the host's account readers. Shared by the test programs and
// the test plugin module, so both see one instance.
#ifndef KESTREL_TESTS_HOST_SESSION_RECORDER_H
#define KESTREL_TESTS_HOST_SESSION_RECORDER_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/lark_session.h"

namespace kestrel::testing {

struct SessionCall {
  std::string entry;  // the entry point without its "lark_session_" prefix
  PurpleAccount* account = nullptr;
  std::vector<std::optional<std::string>> texts;
  int64_t number = 0;  // flag or handle argument, when there is one
};

// What a scripted entry point of the double returns instead of its "not connected" answer.
struct SessionAnswer {
  std::optional<int> number;                      // send_message
  std::optional<std::string> text;                // get_display_name
  std::optional<std::vector<std::string>> texts;  // query_group_participants

  static SessionAnswer Number(int value) {
    SessionAnswer answer;
    answer.number = value;
    return answer;
  }
  static SessionAnswer Text(std::string value) {
    SessionAnswer answer;
    answer.text = std::move(value);
    return answer;
  }
  static SessionAnswer Texts(std::vector<std::string> values) {
    SessionAnswer answer;
    answer.texts = std::move(values);
    return answer;
  }
};

// A download the host started; the test finishes it as the media lane would (any thread).
struct DownloadRequest {
  PurpleAccount* account = nullptr;
  std::string path;
  uint64_t handle = 0;
  lark_download_progress progress = nullptr;
  lark_download_done done = nullptr;
  void* user_data = nullptr;

  void Progress(uint64_t bytes) const {
    if (progress != nullptr) progress(user_data, bytes);
  }
  // error: null for success.
  void Done(const char* error) const;
};

// The host functions the session side may call, as the module registered them.
struct HostServices {
  void (*bridge)(lark_message) = nullptr;
  int (*account_exists)(PurpleAccount*) = nullptr;
  char* (*blist_get_alias)(PurpleAccount*, const char*) = nullptr;
  int (*get_int)(PurpleAccount*, const char*, int) = nullptr;
  int (*get_bool)(PurpleAccount*, const char*, int) = nullptr;
  char* (*get_string)(PurpleAccount*, const char*, const char*) = nullptr;
  char* (*get_alias)(PurpleAccount*, const char*) = nullptr;
  char* (*get_device_name)(PurpleAccount*) = nullptr;
  int (*log_enabled)(int) = nullptr;
};

class SessionRecorder {
 public:
  static SessionRecorder& Instance();

  void Record(SessionCall call);
  std::vector<SessionCall> Calls(const std::string& entry = {}) const;
  // Forgets the calls, the hook and the scripted answers.
  void Clear();

  // Scripts the answer of an entry point (named as in SessionCall::entry).
  void SetAnswer(const std::string& entry, SessionAnswer answer);
  std::optional<SessionAnswer> AnswerFor(const std::string& entry) const;

  // Runs inside every recorded entry point (on the main loop), after recording.
  void SetHook(std::function<void(const SessionCall&)> hook);

  // Downloads started through the double, in order (scripted "download_attachment" text answers refuse instead).
  void AddDownload(DownloadRequest request);
  std::vector<DownloadRequest> Downloads() const;

  void SetServices(const HostServices& services);
  const HostServices& Services() const { return services_; }

  // Hands a record to the bridge as a session thread would. Any thread.
  void Send(const lark_message& message) const;
  // Reader results copied and freed as the session side must.
  std::optional<std::string> GetString(PurpleAccount* account, const char* key, const char* fallback) const;
  std::optional<std::string> GetAlias(PurpleAccount* account, const char* who) const;
  std::optional<std::string> BlistAlias(PurpleAccount* account, const char* who) const;
  std::optional<std::string> DeviceName(PurpleAccount* account) const;

 private:
  mutable std::mutex mutex_;
  std::vector<SessionCall> calls_;
  std::function<void(const SessionCall&)> hook_;
  std::map<std::string, SessionAnswer> answers_;
  std::vector<DownloadRequest> downloads_;
  HostServices services_;
};

// Builds a record with malloc'd texts, as the session side does.
class Record {
 public:
  Record(PurpleAccount* account, int8_t msgtype);
  ~Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  Record& Remote(const char* jid);
  Record& Sender(const char* jid);
  Record& Text(const char* text);
  Record& Name(const char* name);
  Record& Id(const char* id);
  Record& Subtype(int8_t subtype);
  Record& Group(int8_t is_group);
  Record& Outgoing(int8_t is_outgoing);
  Record& Timestamp(int64_t timestamp);
  Record& Pairing(const char* code, const char* qrdata, const char* qrterminal);
  Record& Blob(const std::vector<uint8_t>& bytes);
  Record& DownloadHandle(uint64_t handle);
  // The file an "attachment" record describes.
  Record& File(const char* filename, const char* extension, const char* mimetype, const char* hash_hex,
               uint64_t filesize);
  Record& Participants(const std::vector<std::string>& jids);
  lark_message Take();  // ownership passes to whoever gets the record

 private:
  lark_message message_{};
};

}  // namespace kestrel::testing

#endif
