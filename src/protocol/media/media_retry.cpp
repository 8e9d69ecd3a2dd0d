/*
 * Turns a "mediaretry" node into an event and hands it to the host's dispatcher. Install registers
 * the handler, which parses the node first and dispatches only a complete event. The answer holds
 * either an error code or an encrypted payload, and the payload is passed on still encrypted.
 */
#include "protocol/media/media_retry.h"

#include "base/format.h"
#include "protocol/core/errors.h"
#include "protocol/media/media.h"

namespace kestrel::media {
namespace {

Error Missing(std::string tag, std::string in) {
  return Error::Make<core::ElementMissingError>(std::move(tag), std::move(in));
}

}  // namespace

Result<events::MediaRetry> ParseMediaRetryNotification(const binary::Node& node) {
  events::MediaRetry ev;
  auto ag = node.AttrGetter();
  ev.Timestamp = ag.UnixTime("t");
  ev.MessageID = ag.String("id");
  if (!ag.OK()) return Fail(*ag.Error());
  const binary::Node* rmr = node.FindChildByTag({"rmr"});
  if (rmr == nullptr) return Fail(Missing("rmr", "retry notification"));
  auto rag = rmr->AttrGetter();
  ev.ChatID = rag.JID("jid");
  ev.FromMe = rag.Bool("from_me");
  ev.SenderID = rag.OptionalJIDOrEmpty("participant");
  if (!rag.OK()) return Fail(Errorf("missing attributes in <rmr> tag: %w", *rag.Error()));
  // An error answer ends here, with Ciphertext and IV left empty, so the payload checks below
  // don't apply to it.
  if (const binary::Node* err = node.FindChildByTag({"error"})) {
    auto eag = err->AttrGetter();
    int64_t code = eag.Int("code");
    if (!eag.OK()) return Fail(*eag.Error());
    ev.Error = events::MediaRetryError{static_cast<int>(code)};
    return ev;
  }
  const std::string in = Sprintf("retry notification %s", ev.MessageID);
  const binary::Node* enc_p = node.FindChildByTag({"encrypt", "enc_p"});
  // An absent element and one whose content is not bytes both give null, and so the same error.
  const Bytes* ciphertext = enc_p ? std::get_if<Bytes>(&enc_p->Content) : nullptr;
  if (ciphertext == nullptr) return Fail(Missing("enc_p", in));
  const binary::Node* enc_iv = node.FindChildByTag({"encrypt", "enc_iv"});
  const Bytes* iv = enc_iv ? std::get_if<Bytes>(&enc_iv->Content) : nullptr;
  if (iv == nullptr) return Fail(Missing("enc_iv", in));
  ev.Ciphertext = *ciphertext;
  ev.IV = *iv;
  return ev;
}

bool Media::handleMediaRetryNotification(const Context&, const binary::Node& node) {
  auto ev = ParseMediaRetryNotification(node);
  if (!ev) {
    host_.Log()->Warnf("Failed to parse media retry notification: %v", ev.error());
    // False means handled: a malformed notification is still acknowledged.
    return false;
  }
  return host_.DispatchEvent(*ev);
}

void Media::Install(const std::shared_ptr<Media>& media) {
  // The handler holds a shared_ptr, so Media lives as long as the handler is kept.
  media->host_.SetNotificationHandler("mediaretry", [media](const Context& ctx, const binary::Node& node) {
    return media->handleMediaRetryNotification(ctx, node);
  });
}

}  // namespace kestrel::media
