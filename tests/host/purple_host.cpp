#include "purple_host.h"

#include <dlfcn.h>
#include <link.h>
#include <glib.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace kestrel::testing {

const char kPluginPath[] = KESTREL_PLUGIN_PATH;
const char kHostTestPluginPath[] = KESTREL_HOSTTEST_PLUGIN_PATH;

namespace {

// The name the host gives libpurple; a build of this host as "BitlBee" sees what the plugin does for BitlBee.
#ifndef KESTREL_TEST_UI_ID
#define KESTREL_TEST_UI_ID "kestrel-test"
#endif
constexpr char kUiId[] = KESTREL_TEST_UI_ID;

PurpleHost* host = nullptr;

// Event loop on GLib, as every GLib-based host does it.
constexpr int kReadCondition = G_IO_IN | G_IO_HUP | G_IO_ERR;
constexpr int kWriteCondition = G_IO_OUT | G_IO_HUP | G_IO_ERR | G_IO_NVAL;

struct IoClosure {
  PurpleInputFunction function;
  guint result;
  gpointer data;
};

gboolean InvokeIo(GIOChannel* source, GIOCondition condition, gpointer data) {
  auto* closure = static_cast<IoClosure*>(data);
  int purple_condition = 0;
  if (condition & kReadCondition) purple_condition |= PURPLE_INPUT_READ;
  if (condition & kWriteCondition) purple_condition |= PURPLE_INPUT_WRITE;
  closure->function(closure->data, g_io_channel_unix_get_fd(source),
                    static_cast<PurpleInputCondition>(purple_condition));
  return TRUE;
}

guint InputAdd(gint fd, PurpleInputCondition condition, PurpleInputFunction function, gpointer data) {
  auto* closure = g_new0(IoClosure, 1);
  closure->function = function;
  closure->data = data;
  int glib_condition = 0;
  if (condition & PURPLE_INPUT_READ) glib_condition |= kReadCondition;
  if (condition & PURPLE_INPUT_WRITE) glib_condition |= kWriteCondition;
  GIOChannel* channel = g_io_channel_unix_new(fd);
  closure->result = g_io_add_watch_full(channel, G_PRIORITY_DEFAULT, static_cast<GIOCondition>(glib_condition),
                                        InvokeIo, closure, g_free);
  g_io_channel_unref(channel);
  return closure->result;
}

PurpleEventLoopUiOps event_loop_ops = [] {
  PurpleEventLoopUiOps ops{};
  ops.timeout_add = g_timeout_add;
  ops.timeout_remove = g_source_remove;
  ops.input_add = InputAdd;
  ops.input_remove = g_source_remove;
  ops.timeout_add_seconds = g_timeout_add_seconds;
  return ops;
}();

// Core: the UI's info table, which "?versions" reads.
GHashTable* UiInfo() {
  static GHashTable* info = [] {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("name"), const_cast<char*>("kestrel test host"));
    g_hash_table_insert(table, const_cast<char*>("version"), const_cast<char*>("1.0"));
    return table;
  }();
  return info;
}

PurpleCoreUiOps core_ops = [] {
  PurpleCoreUiOps ops{};
  ops.get_ui_info = UiInfo;
  return ops;
}();

// Debug: every line is kept.
void DebugPrint(PurpleDebugLevel level, const char* category, const char* text) {
  if (host != nullptr) host->AddDebugLine({level, category != nullptr ? category : "", text != nullptr ? text : ""});
}
// The lowest level the debug UI prints, as a debug window's filter would set it.
std::atomic<int> debug_min_level{PURPLE_DEBUG_ALL};
// How often libpurple (or the plugin) asked whether a "kestrel" line of each level would be printed.
std::atomic<int> debug_queries[PURPLE_DEBUG_FATAL + 1];
gboolean DebugEnabled(PurpleDebugLevel level, const char* category) {
  if (category != nullptr && strcmp(category, "kestrel") == 0 && level >= 0 && level <= PURPLE_DEBUG_FATAL) {
    ++debug_queries[level];
  }
  return level >= debug_min_level.load() ? TRUE : FALSE;
}
PurpleDebugUiOps debug_ops = [] {
  PurpleDebugUiOps ops{};
  ops.print = DebugPrint;
  ops.is_enabled = DebugEnabled;
  return ops;
}();

// Conversations.
void WriteConversation(PurpleConversation* conv, const char* who, const char*, const char* message,
                       PurpleMessageFlags flags, time_t mtime) {
  host->writes.push_back({purple_conversation_get_account(conv), purple_conversation_get_name(conv),
                          who != nullptr ? who : "", message != nullptr ? message : "", flags, mtime});
}
void ChatAddUsers(PurpleConversation* conv, GList* cbuddies, gboolean new_arrivals) {
  ChatUsersChange change{purple_conversation_get_name(conv), {}, {}, new_arrivals != FALSE};
  for (GList* it = cbuddies; it != nullptr; it = it->next) {
    change.added.emplace_back(purple_conv_chat_cb_get_name(static_cast<PurpleConvChatBuddy*>(it->data)));
  }
  host->chat_changes.push_back(std::move(change));
}
void ChatRemoveUsers(PurpleConversation* conv, GList* users) {
  ChatUsersChange change{purple_conversation_get_name(conv), {}, {}, false};
  for (GList* it = users; it != nullptr; it = it->next) change.removed.emplace_back(static_cast<const char*>(it->data));
  host->chat_changes.push_back(std::move(change));
}
PurpleConversationUiOps conversation_ops = [] {
  PurpleConversationUiOps ops{};
  ops.write_conv = WriteConversation;
  ops.chat_add_users = ChatAddUsers;
  ops.chat_remove_users = ChatRemoveUsers;
  return ops;
}();

// Requests: field requests are recorded with their buttons; the image field's bytes are kept by size.
struct PendingFields {
  FieldRequest* record;
  PurpleRequestFields* fields;
  GCallback ok_cb;
  GCallback cancel_cb;
  void* user_data;
};
std::vector<std::unique_ptr<PendingFields>> pending_fields;

void* RequestFields(const char* title, const char* primary, const char* secondary, PurpleRequestFields* fields,
                    const char* ok_text, GCallback ok_cb, const char* cancel_text, GCallback cancel_cb,
                    PurpleAccount* account, const char* who, PurpleConversation*, void* user_data) {
  auto record = std::make_unique<FieldRequest>();
  auto text = [](const char* t) { return std::string(t != nullptr ? t : ""); };
  record->title = text(title);
  record->primary = text(primary);
  record->secondary = text(secondary);
  record->ok_text = text(ok_text);
  record->cancel_text = text(cancel_text);
  record->account = account;
  record->who = text(who);
  for (GList* g = purple_request_fields_get_groups(fields); g != nullptr; g = g->next) {
    for (GList* f = purple_request_field_group_get_fields(static_cast<PurpleRequestFieldGroup*>(g->data)); f != nullptr;
         f = f->next) {
      auto* field = static_cast<PurpleRequestField*>(f->data);
      std::string id = purple_request_field_get_id(field);
      record->labels[id] = text(purple_request_field_get_label(field));
      if (purple_request_field_get_type(field) == PURPLE_REQUEST_FIELD_STRING) {
        record->strings[id] = text(purple_request_field_string_get_value(field));
      } else if (purple_request_field_get_type(field) == PURPLE_REQUEST_FIELD_IMAGE) {
        record->images[id] = purple_request_field_image_get_size(field);
      }
    }
  }
  auto pending = std::make_unique<PendingFields>(PendingFields{record.get(), fields, ok_cb, cancel_cb, user_data});
  record->handle = pending.get();
  host->requests.push_back(std::move(record));
  pending_fields.push_back(std::move(pending));
  return pending_fields.back().get();
}

// File requests wait for ChooseFile.
struct PendingFile {
  GCallback ok_cb;
  GCallback cancel_cb;
  void* user_data;
};
std::vector<std::unique_ptr<PendingFile>> pending_files;

void* RequestFile(const char*, const char*, gboolean, GCallback ok_cb, GCallback cancel_cb, PurpleAccount*, const char*,
                  PurpleConversation*, void* user_data) {
  pending_files.push_back(std::make_unique<PendingFile>(PendingFile{ok_cb, cancel_cb, user_data}));
  return pending_files.back().get();
}

// Questions wait for SaveOfferedTransfer; the first action is the yes (a transfer offer's "_Accept").
struct PendingAction {
  GCallback yes_cb;
  void* user_data;
};
std::vector<std::unique_ptr<PendingAction>> pending_actions;

void* RequestAction(const char*, const char*, const char*, int, PurpleAccount*, const char*, PurpleConversation*,
                    void* user_data, size_t action_count, va_list actions) {
  GCallback yes = nullptr;
  for (size_t i = 0; i < action_count; ++i) {
    (void)va_arg(actions, const char*);
    GCallback cb = va_arg(actions, GCallback);
    if (i == 0) yes = cb;
  }
  pending_actions.push_back(std::make_unique<PendingAction>(PendingAction{yes, user_data}));
  return pending_actions.back().get();
}

void CloseRequest(PurpleRequestType type, void* ui_handle) {
  if (type == PURPLE_REQUEST_FILE) {
    // Finch's chooser answers "cancel" whenever its window goes, even after a file was chosen.
    auto it = std::find_if(pending_files.begin(), pending_files.end(), [&](const auto& p) { return p.get() == ui_handle; });
    if (it == pending_files.end()) return;
    std::unique_ptr<PendingFile> closing = std::move(*it);
    pending_files.erase(it);
    if (closing->cancel_cb != nullptr) reinterpret_cast<PurpleRequestFileCb>(closing->cancel_cb)(closing->user_data, nullptr);
    return;
  }
  if (type == PURPLE_REQUEST_ACTION) {
    std::erase_if(pending_actions, [&](const auto& p) { return p.get() == ui_handle; });
    return;
  }
  if (type != PURPLE_REQUEST_FIELDS) return;
  for (auto it = pending_fields.begin(); it != pending_fields.end(); ++it) {
    if (it->get() != ui_handle) continue;
    (*it)->record->closed = true;
    // libpurple 2.14 copies an image field's bytes but never frees them; the UI that drops the fields does.
    for (GList* g = purple_request_fields_get_groups((*it)->fields); g != nullptr; g = g->next) {
      for (GList* f = purple_request_field_group_get_fields(static_cast<PurpleRequestFieldGroup*>(g->data));
           f != nullptr; f = f->next) {
        auto* field = static_cast<PurpleRequestField*>(f->data);
        if (purple_request_field_get_type(field) != PURPLE_REQUEST_FIELD_IMAGE) continue;
        g_free(const_cast<char*>(field->u.image.buffer));
        field->u.image.buffer = nullptr;
      }
    }
    purple_request_fields_destroy((*it)->fields);
    pending_fields.erase(it);
    return;
  }
}

PurpleRequestUiOps request_ops = [] {
  PurpleRequestUiOps ops{};
  ops.request_file = RequestFile;
  ops.request_fields = RequestFields;
  ops.request_action = RequestAction;
  ops.close_request = CloseRequest;
  return ops;
}();

// Notifications.
void* NotifyMessage(PurpleNotifyMsgType type, const char* title, const char* primary, const char* secondary) {
  auto text = [](const char* t) { return std::string(t != nullptr ? t : ""); };
  host->notifications.push_back({type, text(title), text(primary), text(secondary)});
  return nullptr;
}
PurpleNotifyUiOps notify_ops = [] {
  PurpleNotifyUiOps ops{};
  ops.notify_message = NotifyMessage;
  return ops;
}();

// Connections.
void Connected(PurpleConnection* gc) { host->connected.push_back(purple_connection_get_account(gc)); }
void ReportDisconnect(PurpleConnection* gc, PurpleConnectionError reason, const char* text) {
  host->disconnects.push_back({purple_connection_get_account(gc), reason, text != nullptr ? text : ""});
}
PurpleConnectionUiOps connection_ops = [] {
  PurpleConnectionUiOps ops{};
  ops.connected = Connected;
  ops.report_disconnect_reason = ReportDisconnect;
  return ops;
}();

// Transfers.
void NewTransfer(PurpleXfer* xfer) { host->transfers.push_back(xfer); }
void DestroyTransfer(PurpleXfer* xfer) { std::erase(host->transfers, xfer); }
PurpleXferUiOps xfer_ops = [] {
  PurpleXferUiOps ops{};
  ops.new_xfer = NewTransfer;
  ops.destroy = DestroyTransfer;
  return ops;
}();

// Buddy list.
void BlistUpdate(PurpleBuddyList*, PurpleBlistNode* node) {
  if (node != nullptr && PURPLE_BLIST_NODE_IS_BUDDY(node)) {
    host->blist_updates.push_back(purple_buddy_get_name(PURPLE_BUDDY(node)));
  }
}
PurpleBlistUiOps blist_ops = [] {
  PurpleBlistUiOps ops{};
  ops.update = BlistUpdate;
  return ops;
}();

void OnPasswordSignal(PurpleAccount* account, const char* password, gpointer) {
  host->password_signals.push_back({account, password != nullptr ? password : ""});
}

gboolean Wake(gpointer) { return G_SOURCE_CONTINUE; }

// libpurple's own initialisation leaves allocations behind at quit (preference callbacks it never disconnects, and
// the system plugins it loads and unloads: the Perl and Tcl loaders, SSL, its bundled protocols). LeakSanitizer
// ignores exactly what is allocated during purple_core_init; our plugin is loaded afterwards, so its leaks still show.
class IgnoreLeaksOfLibpurpleInit {
 public:
  IgnoreLeaksOfLibpurpleInit() {
#ifdef __SANITIZE_ADDRESS__
    __lsan_disable();
#endif
  }
  ~IgnoreLeaksOfLibpurpleInit() {
#ifdef __SANITIZE_ADDRESS__
    __lsan_enable();
#endif
  }
};

}  // namespace

PurpleHost& PurpleHost::Start(const char* plugin_path) {
  if (host == nullptr) {
    host = new PurpleHost();
    host->Init(plugin_path);
    std::atexit([] { host->Shutdown(); });
  } else if (host->plugin_path_ != plugin_path) {
    throw std::logic_error("one test program loads one plugin");
  }
  return *host;
}

void PurpleHost::Init(const char* plugin_path) {
  plugin_path_ = plugin_path;
  // No session bus: the tests must not talk to a desktop.
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  char* dir = g_dir_make_tmp("kestrel-purple-XXXXXX", nullptr);
  if (dir == nullptr) throw std::runtime_error("cannot make a temporary user folder");
  user_dir_ = dir;
  g_free(dir);

  // libpurple starts GStreamer for voice and video, whose device monitor starts the audio system's threads
  // (PulseAudio's among them) and sees the machine's devices. The tests use neither: GStreamer finds no plugins,
  // and keeps its registry in the test's own folder.
  const std::string no_plugins = user_dir_ + "/no-gstreamer-plugins";
  g_mkdir_with_parents(no_plugins.c_str(), 0700);
  setenv("GST_PLUGIN_SYSTEM_PATH_1_0", no_plugins.c_str(), 1);
  setenv("GST_PLUGIN_PATH_1_0", no_plugins.c_str(), 1);
  setenv("GST_REGISTRY_1_0", (user_dir_ + "/gstreamer-registry.bin").c_str(), 1);

  purple_util_set_user_dir(user_dir_.c_str());
  purple_debug_set_enabled(FALSE);
  purple_debug_set_ui_ops(&debug_ops);
  purple_core_set_ui_ops(&core_ops);
  purple_eventloop_set_ui_ops(&event_loop_ops);
  purple_conversations_set_ui_ops(&conversation_ops);
  purple_request_set_ui_ops(&request_ops);
  purple_notify_set_ui_ops(&notify_ops);
  purple_connections_set_ui_ops(&connection_ops);
  purple_xfers_set_ui_ops(&xfer_ops);
  purple_blist_set_ui_ops(&blist_ops);
  {
    IgnoreLeaksOfLibpurpleInit scope;
    if (!purple_core_init(kUiId)) throw std::runtime_error("libpurple did not start");
  }
  // libpurple has already probed its system folder; another copy of this plugin there (an installed package, a
  // BitlBee check in progress) shares our protobuf registrations, and loading ours beside it would abort.
  for (GList* item = purple_plugins_get_all(); item != nullptr; item = item->next) {
    auto* other = static_cast<PurplePlugin*>(item->data);
    if (other->info != nullptr && other->info->id != nullptr &&
        std::strcmp(other->info->id, "prpl-vireo-kestrel") == 0) {
      throw std::runtime_error(std::string("another copy of the plugin is installed in libpurple's plugin folder: ") +
                               (other->path ? other->path : "?") + "; remove it before running the tests");
    }
  }
  // libpurple's system script loaders (Tcl) start a thread that runs until the process exits; unloading their
  // library at shutdown would pull its code from under that thread. They stay mapped.
  for (GList* item = purple_plugins_get_loaded(); item != nullptr; item = item->next) {
    auto* loaded = static_cast<PurplePlugin*>(item->data);
    if (loaded->info == nullptr || loaded->info->type != PURPLE_PLUGIN_LOADER || loaded->path == nullptr) continue;
    if (void* pinned = dlopen(loaded->path, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(pinned);
  }
  purple_set_blist(purple_blist_new());
  purple_blist_load();

  // BitlBee registers this signal; the plugin emits it when it stores credentials.
  purple_signal_register(
      purple_accounts_get_handle(), "bitlbee-set-account-password", purple_marshal_VOID__POINTER_POINTER, nullptr, 2,
      purple_value_new(PURPLE_TYPE_SUBTYPE, PURPLE_SUBTYPE_ACCOUNT), purple_value_new(PURPLE_TYPE_STRING));
  purple_signal_connect(purple_accounts_get_handle(), "bitlbee-set-account-password", this,
                        PURPLE_CALLBACK(OnPasswordSignal), nullptr);

  // Only a directory probe registers a protocol plugin with libpurple, so each module lives in a folder of its own.
  char* plugin_dir = g_path_get_dirname(plugin_path);
  purple_plugins_add_search_path(plugin_dir);
  g_free(plugin_dir);
  purple_plugins_probe(G_MODULE_SUFFIX);
  plugin_ = purple_plugins_find_with_filename(plugin_path);
  if (plugin_ == nullptr) throw std::runtime_error("the plugin did not probe: " + plugin_path_);
  if (!purple_plugin_is_loaded(plugin_) && !purple_plugin_load(plugin_)) {
    throw std::runtime_error("the plugin did not load: " + plugin_path_);
  }
  // libprotobuf keeps thread-local blocks that LeakSanitizer's tracer walks at exit; unmapped with the plugin they
  // would point into nothing. It stays mapped like the script loaders.
  std::vector<std::string> protobuf;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "/libprotobuf.so") != nullptr) {
          static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
        }
        return 0;
      },
      &protobuf);
  for (const std::string& path : protobuf) {
    if (void* pinned = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(pinned);
  }
}

void PurpleHost::Shutdown() {
  Reset();
  purple_signal_disconnect(purple_accounts_get_handle(), "bitlbee-set-account-password", this,
                           PURPLE_CALLBACK(OnPasswordSignal));
  purple_core_quit();
  // Sources libpurple left behind (timers of its own) would keep their data alive.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  std::error_code ignored;
  std::filesystem::remove_all(user_dir_, ignored);
}

PurplePluginProtocolInfo* PurpleHost::protocol() const { return PURPLE_PLUGIN_PROTOCOL_INFO(plugin_); }

PurpleAccount* PurpleHost::CreateAccount(const std::string& username, const std::map<std::string, Setting>& settings) {
  PurpleAccount* account = purple_account_new(username.c_str(), purple_plugin_get_id(plugin_));
  purple_accounts_add(account);
  for (const auto& [key, value] : settings) {
    if (const int* number = std::get_if<int>(&value)) {
      purple_account_set_int(account, key.c_str(), *number);
    } else if (const bool* flag = std::get_if<bool>(&value)) {
      purple_account_set_bool(account, key.c_str(), *flag ? TRUE : FALSE);
    } else {
      purple_account_set_string(account, key.c_str(), std::get<std::string>(value).c_str());
    }
  }
  accounts_.push_back(account);
  return account;
}

void PurpleHost::Connect(PurpleAccount* account) {
  purple_account_set_enabled(account, kUiId, TRUE);
  if (purple_account_is_disconnected(account)) purple_account_connect(account);
}

void PurpleHost::Reset() {
  for (PurpleAccount* account : accounts_) {
    purple_account_set_enabled(account, kUiId, FALSE);
    if (!purple_account_is_disconnected(account)) purple_account_disconnect(account);
  }
  // Records still on their way, and the disconnects, run before the accounts go. Closing joined the session's
  // threads, so nothing new arrives after that.
  Drain();
  for (PurpleAccount* account : accounts_) purple_accounts_delete(account);
  accounts_.clear();
  Drain();
  while (!pending_fields.empty()) purple_request_close(PURPLE_REQUEST_FIELDS, pending_fields.back().get());
  while (!pending_actions.empty()) purple_request_close(PURPLE_REQUEST_ACTION, pending_actions.back().get());
  writes.clear();
  requests.clear();
  notifications.clear();
  disconnects.clear();
  password_signals.clear();
  blist_updates.clear();
  chat_changes.clear();
  connected.clear();
  debug_min_level = PURPLE_DEBUG_ALL;
  for (auto& count : debug_queries) count = 0;
  std::lock_guard lock(debug_mutex_);
  debug_lines_.clear();
}

bool PurpleHost::PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  guint wake = g_timeout_add(5, Wake, nullptr);  // bounds each blocking iteration
  bool done = condition();
  while (!done && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    done = condition();
  }
  g_source_remove(wake);
  if (!done) DumpDebugLines("a wait timed out");
  return done;
}

bool PurpleHost::Drain(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (g_main_context_iteration(nullptr, FALSE)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      DumpDebugLines("the main loop did not run dry");
      return false;
    }
  }
  return true;
}

void PurpleHost::DumpDebugLines(const char* why) const {
  constexpr size_t kLast = 300;
  const auto lines = DebugLines();
  fprintf(stderr, "%s; the last %zu of %zu debug lines:\n", why, std::min(kLast, lines.size()), lines.size());
  for (size_t i = lines.size() > kLast ? lines.size() - kLast : 0; i < lines.size(); ++i) {
    fprintf(stderr, "  %s: %s%s", lines[i].category.c_str(), lines[i].text.c_str(),
            !lines[i].text.empty() && lines[i].text.back() == '\n' ? "" : "\n");
  }
}

void PurpleHost::PumpFor(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  PumpUntil([&] { return std::chrono::steady_clock::now() >= deadline; }, duration + std::chrono::milliseconds(50));
}

void PurpleHost::SetDebugMinLevel(PurpleDebugLevel level) { debug_min_level = level; }

int PurpleHost::DebugQueries(PurpleDebugLevel level) const {
  return level >= 0 && level <= PURPLE_DEBUG_FATAL ? debug_queries[level].load() : 0;
}

void PurpleHost::SetFieldRequests(bool enabled) { request_ops.request_fields = enabled ? RequestFields : nullptr; }

bool PurpleHost::ChooseFile(const std::string& path) {
  if (pending_files.empty()) return false;
  PendingFile* p = pending_files.front().get();
  if (!path.empty()) {
    // As Finch: the answer is the bare name; the folder goes to Finch's preference afterwards.
    const std::filesystem::path chosen(path);
    if (p->ok_cb != nullptr) {
      reinterpret_cast<PurpleRequestFileCb>(p->ok_cb)(p->user_data, chosen.filename().string().c_str());
    }
    if (!purple_prefs_exists("/finch")) purple_prefs_add_none("/finch");
    if (!purple_prefs_exists("/finch/filelocations")) purple_prefs_add_none("/finch/filelocations");
    if (!purple_prefs_exists("/finch/filelocations/last_open_folder")) {
      purple_prefs_add_path("/finch/filelocations/last_open_folder", "");
    }
    purple_prefs_set_path("/finch/filelocations/last_open_folder", chosen.parent_path().string().c_str());
  } else if (p->cancel_cb != nullptr) {
    reinterpret_cast<PurpleRequestFileCb>(p->cancel_cb)(p->user_data, nullptr);
  }
  purple_request_close(PURPLE_REQUEST_FILE, p);
  return true;
}

size_t PurpleHost::OpenFileRequests() const { return pending_files.size(); }

bool PurpleHost::Press(size_t request_index, const std::string& button) {
  if (request_index >= requests.size() || requests[request_index]->closed) return false;
  auto* pending = static_cast<PendingFields*>(requests[request_index]->handle);
  GCallback callback;
  if (button == requests[request_index]->ok_text) {
    callback = pending->ok_cb;
  } else if (button == requests[request_index]->cancel_text) {
    callback = pending->cancel_cb;
  } else {
    return false;
  }
  if (callback != nullptr) {
    reinterpret_cast<PurpleRequestFieldsCb>(callback)(pending->user_data, pending->fields);
  }
  purple_request_close(PURPLE_REQUEST_FIELDS, pending);
  return true;
}

bool PurpleHost::SaveOfferedTransfer(const std::string& path) {
  if (pending_actions.empty() || pending_actions.front()->yes_cb == nullptr) return false;
  PendingAction* offer = pending_actions.front().get();
  reinterpret_cast<PurpleRequestActionCb>(offer->yes_cb)(offer->user_data, 0);
  purple_request_close(PURPLE_REQUEST_ACTION, offer);
  if (pending_files.empty()) return false;
  PendingFile* save = pending_files.front().get();
  reinterpret_cast<PurpleRequestFileCb>(save->ok_cb)(save->user_data, path.c_str());
  // Finch closes its save dialog after the choice the way it closes a dismissed one: closing a file request runs
  // its cancel action.
  purple_request_close(PURPLE_REQUEST_FILE, save);
  return true;
}

std::vector<DebugLine> PurpleHost::DebugLines() const {
  std::lock_guard lock(debug_mutex_);
  return debug_lines_;
}

bool PurpleHost::HasDebugLine(const std::string& needle) const {
  std::lock_guard lock(debug_mutex_);
  for (const DebugLine& line : debug_lines_) {
    if (line.text.find(needle) != std::string::npos) return true;
  }
  return false;
}

void PurpleHost::AddDebugLine(DebugLine line) {
  std::lock_guard lock(debug_mutex_);
  debug_lines_.push_back(std::move(line));
}

std::vector<ConversationWrite> PurpleHost::WritesTo(const std::string& conversation) const {
  std::vector<ConversationWrite> out;
  for (const ConversationWrite& write : writes) {
    if (write.conversation == conversation) out.push_back(write);
  }
  return out;
}

}  // namespace kestrel::testing
