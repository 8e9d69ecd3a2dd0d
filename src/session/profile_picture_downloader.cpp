/*
 * Fetches profile pictures one at a time and sends them to the host as records.
 * request_profile_picture puts a request into the handler's queue, profile_picture_downloader
 * takes it out, and download asks for the picture's URL, fetches the body and has
 * is_readable_image check it before the record goes out. An unchanged picture or a failed step
 * sends no record.
 */
#include "session/profile_picture_downloader.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/format.h"
#include "protocol/media/client_adapter.h"
#include "protocol/media/http_fetch.h"
#include "protocol/media/media_errors.h"
#include "session/handler.h"
#include "session/lark_options.h"
#include "session/record_senders.h"

namespace kestrel::session {
namespace {

// Copies the setting and frees the C string it came in, so callers have nothing to release. A null
// value counts as the fallback.
std::string Setting(PurpleAccount* account, const char* key, const char* fallback) {
  char* value = purple_get_string(account, key, fallback);
  if (value == nullptr) return fallback;
  std::string copy(value);
  std::free(value);
  return copy;
}

// The record has no fields of its own for a picture: the id travels in messageId and the date in
// text. The picture must not be empty, since malloc(0) may return null and would then throw;
// download refuses empty bodies beforehand.
void purple_set_profile_picture(PurpleAccount* account, std::string_view who, const Bytes& picture,
                                std::string_view picture_id, std::string_view picture_date) {
  lark_message message{};
  message.account = account;
  message.msgtype = LARK_MESSAGE_PROFILE_PICTURE;
  message.remoteJid = CopyText(who);
  message.messageId = CopyText(picture_id);
  message.text = CopyText(picture_date);
  // The bytes are copied because the caller's buffer ends with the download.
  void* blob = std::malloc(picture.size());
  if (blob == nullptr) throw std::bad_alloc();
  std::memcpy(blob, picture.data(), picture.size());
  message.blob = blob;
  message.blobsize = picture.size();
  lark_process_message_bridge(message);
}

void download(Handler& h, Logger& log, const Context& ctx, const ProfilePictureRequest& request) {
  if (!h.client || !h.client->IsConnected() || !h.users) return;
  const std::string who = request.who.ToNonAD().String();
  social::ProfilePictureParams params;
  // The option is read again here, so a change made while the request was queued still counts.
  params.Preview = Setting(h.account, LARK_ICONS_OPTION, LARK_ICONS_CHOICE_PREVIEW) == LARK_ICONS_CHOICE_PREVIEW;
  params.ExistingID = request.picture_id;
  auto info = h.users->users.GetProfilePictureInfo(ctx, request.who, params);
  if (!info || !*info) return;  // no picture, unchanged, or not available

  media::HTTPRequest get;
  get.url = (*info)->URL;
  // With this header the server may answer 304 without a body, which is handled below as
  // unchanged.
  if (!request.picture_date.empty()) get.headers.emplace_back("If-Modified-Since", request.picture_date);
  Bytes body;
  auto response = media::DoRequest(
      ctx, media::MediaClientAdapter(*h.client).HTTP(), get,
      [&](ByteView piece) {
        body.insert(body.end(), piece.begin(), piece.end());
        return Ok();
      },
      kMaxProfilePictureBytes);
  // Tested before the general failure, which would otherwise catch this case too; the two differ
  // in their log text.
  if (!response && As<media::BodyTransferError>(response.error()) != nullptr) {
    log.Warnf("Error while transferring profile picture for %s: %#v", who, response.error());
    return;
  }
  if (!response) {
    log.Warnf("Error downloading profile picture for %s: %#v", who, response.error());
    return;
  }
  if (response->status == 304) return;
  // Only a picture becomes the icon: an error page or a body that is no image leaves the old one.
  if (response->status != 200) {
    log.Warnf("Profile picture for %s not downloaded: HTTP status %d", who, response->status);
    return;
  }
  if (!is_readable_image(body)) {
    log.Warnf("Profile picture for %s is not an image the host can read (%d bytes)", who, body.size());
    return;
  }
  purple_set_profile_picture(h.account, who, body, (*info)->ID, response->last_modified);
}

}  // namespace

bool is_readable_image(ByteView data) {
  if (data.empty()) return false;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, data.data(), data.size(), &error) == TRUE;
  if (error != nullptr) g_clear_error(&error);
  // The loader must be closed before its last reference goes, even after a failed write, so the
  // call stands first in the && and is not skipped. Closing also shows whether the data ended too
  // early.
  ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) == TRUE && ok;
  if (error != nullptr) g_clear_error(&error);
  // The pixbuf belongs to the loader and needs no release of its own.
  ok = ok && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  g_object_unref(loader);
  return ok;
}

void request_profile_picture(Handler& h, const types::JID& who, std::string picture_date, std::string picture_id) {
  // An account without the option counts as "no", unlike in download, where the fallback is the
  // preview.
  if (Setting(h.account, LARK_ICONS_OPTION, LARK_ICONS_CHOICE_NO) == LARK_ICONS_CHOICE_NO) return;
  if (!h.pictureRequests.TrySend(ProfilePictureRequest{who, std::move(picture_date), std::move(picture_id)})) {
    h.log->Warnf("Unable to request profile picture: Channel is full.");
  }
}

void profile_picture_downloader(const std::shared_ptr<Handler>& h, const Context& ctx) {
  auto log = h->log->Sub("Profile");
  // The flag, not a queue entry, ends the loop: a full queue could drop a stop request.
  while (!h->closing()) {
    auto request = h->pictureRequests.Receive(ctx);
    // The handler may have closed while Receive was waiting, so the flag is tested again before
    // any work starts.
    if (!request || h->closing()) break;
    if (request->who.IsEmpty() && request->picture_date.empty() && request->picture_id.empty()) {
      log->Infof("WhatsApp session disconnected. Profile picture downloader is shutting down.");
      break;
    }
    // Made anew for each request, so a slow picture uses up its own time and not that of the next.
    auto bounded = WithTimeout(ctx, kProfilePictureTimeout);
    RunGuarded(log, "profile picture", [&] { download(*h, *log, bounded.first, *request); });
    bounded.second();
  }
}

}  // namespace kestrel::session
