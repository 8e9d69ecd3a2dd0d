#include "protocol/core/types/events/mex.h"

#include "protocol/core/types/json_util.h"
#include "protocol/core/types/newsletter_json.h"

namespace kestrel::events {
namespace {

using types::jsonutil::json;
namespace ju = types::jsonutil;

// The object at data.<key>, or an error naming the missing wrapper.
Result<json> Body(std::string_view text, const char* key) {
  auto j = ju::Parse(text);
  if (!j) return Fail(j.error());
  if (j->is_object()) {
    auto data = j->find("data");
    if (data != j->end() && data->is_object()) {
      auto body = data->find(key);
      if (body != data->end() && body->is_object()) return *body;
    }
  }
  return Fail(Errorf("missing %q object in notification JSON", key));
}

Result<types::JID> JIDField(const json& obj, const char* key) {
  std::string text = ju::Str(obj, key);
  if (text.empty()) return types::JID();
  auto jid = types::ParseJID(text);
  if (!jid) return Fail(Errorf("failed to parse %q: %w", key, jid.error()));
  return *jid;
}

template <class F>
auto Guard(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return Fail(Errorf("failed to parse notification JSON: %s", e.what()));
  }
}

}  // namespace

Result<NewsletterJoin> ParseNewsletterJoin(std::string_view text, MexNotificationData mex) {
  return Guard([&]() -> Result<NewsletterJoin> {
    auto body = Body(text, "xwa2_notify_newsletter_on_join");
    if (!body) return Fail(body.error());
    auto meta = types::detail::NewsletterMetadataFromJSON(*body);
    if (!meta) return Fail(meta.error());
    NewsletterJoin e;
    static_cast<types::NewsletterMetadata&>(e) = std::move(*meta);
    e.Mex = std::move(mex);
    return e;
  });
}

Result<NewsletterLeave> ParseNewsletterLeave(std::string_view text, MexNotificationData mex) {
  return Guard([&]() -> Result<NewsletterLeave> {
    auto body = Body(text, "xwa2_notify_newsletter_on_leave");
    if (!body) return Fail(body.error());
    auto id = JIDField(*body, "id");
    if (!id) return Fail(id.error());
    return NewsletterLeave{std::move(mex), *id, ju::Lower(ju::Str(*body, "role"))};
  });
}

Result<NewsletterMuteChange> ParseNewsletterMuteChange(std::string_view text, MexNotificationData mex) {
  return Guard([&]() -> Result<NewsletterMuteChange> {
    auto body = Body(text, "xwa2_notify_newsletter_on_mute_change");
    if (!body) return Fail(body.error());
    auto id = JIDField(*body, "id");
    if (!id) return Fail(id.error());
    return NewsletterMuteChange{std::move(mex), *id, ju::Lower(ju::Str(*body, "mute"))};
  });
}

Result<NewsletterMilestone> ParseNewsletterMilestone(std::string_view text, MexNotificationData mex) {
  return Guard([&]() -> Result<NewsletterMilestone> {
    auto body = Body(text, "xwa2_notify_newsletter_milestone");
    if (!body) return Fail(body.error());
    auto id = JIDField(*body, "newsletter_id");
    if (!id) return Fail(id.error());
    auto server_id = ju::IntOrString(*body, "message_server_id");
    if (!server_id) return Fail(server_id.error());
    auto value = ju::IntOrString(*body, "value");
    if (!value) return Fail(value.error());
    return NewsletterMilestone{std::move(mex),         *id,    *server_id,
                               ju::Str(*body, "type"), *value, ju::Str(*body, "reaction_code")};
  });
}

Result<NotifyAccountReachoutTimelock> ParseNotifyAccountReachoutTimelock(std::string_view text,
                                                                         MexNotificationData mex) {
  return Guard([&]() -> Result<NotifyAccountReachoutTimelock> {
    auto body = Body(text, "xwa2_notify_account_reachout_timelock");
    if (!body) return Fail(body.error());
    NotifyAccountReachoutTimelock e;
    e.Mex = std::move(mex);
    e.EnforcementType = ju::Str(*body, "enforcement_type");
    if (auto it = body->find("is_active"); it != body->end() && it->is_boolean()) e.IsActive = it->get<bool>();
    auto ends = ju::IntOrString(*body, "time_enforcement_ends");
    if (!ends) return Fail(ends.error());
    if (*ends != 0) e.TimeEnforcementEnds = ju::FromUnix(*ends);
    return e;
  });
}

std::string NotifyAccountReachoutTimelockToJSON(const NotifyAccountReachoutTimelock& e) {
  json j = json::object();
  if (!e.EnforcementType.empty()) j["enforcement_type"] = e.EnforcementType;
  if (e.IsActive) j["is_active"] = true;
  if (e.TimeEnforcementEnds != types::Timestamp()) {
    j["time_enforcement_ends"] = std::to_string(ju::ToUnix(e.TimeEnforcementEnds));
  }
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kestrel::events
