#include "protocol/core/types/newsletter.h"

#include "protocol/core/types/json_util.h"
#include "protocol/core/types/newsletter_json.h"

#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::types {
namespace {

using jsonutil::json;

Result<NewsletterText> TextFrom(const json& obj) {
  NewsletterText t;
  t.Text = jsonutil::Str(obj, "text");
  t.ID = jsonutil::Str(obj, "id");
  auto us = jsonutil::IntOrString(obj, "update_time");
  if (!us) return Fail(us.error());
  if (*us != 0) t.UpdateTime = jsonutil::FromUnixMicro(*us);
  return t;
}

ProfilePictureInfo PictureFrom(const json& obj) {
  return ProfilePictureInfo{jsonutil::Str(obj, "url"), jsonutil::Str(obj, "id"), jsonutil::Str(obj, "type"),
                            jsonutil::Str(obj, "direct_path"), jsonutil::Str(obj, "hash")};
}

const json& Child(const json& obj, const char* key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

json TextTo(const NewsletterText& t) {
  json j = {{"text", t.Text}, {"id", t.ID}};
  j["update_time"] = t.UpdateTime == Timestamp() ? "0" : std::to_string(jsonutil::ToUnixMicro(t.UpdateTime));
  return j;
}

json PictureTo(const ProfilePictureInfo& p) {
  return {{"url", p.URL}, {"id", p.ID}, {"type", p.Type}, {"direct_path", p.DirectPath}, {"hash", p.Hash}};
}

}  // namespace

void NewsletterMessage::EachField(FieldWriter& w) const {
  w.Field("MessageServerID", MessageServerID)
      .Field("MessageID", MessageID)
      .Field("Type", Type)
      .Field("Timestamp", Timestamp)
      .Field("ViewsCount", ViewsCount)
      .Field("ForwardsCount", ForwardsCount)
      .Field("ReactionCounts", ReactionCounts)
      .Field("Message", ProtoText(Message));
}

void NewsletterThreadMetadata::EachField(FieldWriter& w) const {
  w.Field("CreationTime", CreationTime)
      .Field("InviteCode", InviteCode)
      .Field("Name", Name)
      .Field("Description", Description)
      .Field("SubscriberCount", SubscriberCount)
      .Field("VerificationState", VerificationState)
      .Field("Picture", Picture)
      .Field("Preview", Preview)
      .Field("Settings", Settings);
}

namespace detail {

Result<NewsletterMetadata> NewsletterMetadataFromJSON(const json& obj) {
  if (!obj.is_object()) return Fail(Error::New("newsletter metadata must be a JSON object"));
  NewsletterMetadata m;
  std::string id = jsonutil::Str(obj, "id");
  if (!id.empty()) {
    auto jid = ParseJID(id);
    if (!jid) return Fail(Errorf("failed to parse newsletter id: %w", jid.error()));
    m.ID = *jid;
  }
  m.State.Type = jsonutil::Lower(jsonutil::Str(Child(obj, "state"), "type"));
  const json& thread = Child(obj, "thread_metadata");
  auto created = jsonutil::IntOrString(thread, "creation_time");
  if (!created) return Fail(created.error());
  if (*created != 0) m.ThreadMeta.CreationTime = jsonutil::FromUnix(*created);
  m.ThreadMeta.InviteCode = jsonutil::Str(thread, "invite");
  auto name = TextFrom(Child(thread, "name"));
  if (!name) return Fail(name.error());
  m.ThreadMeta.Name = *name;
  auto desc = TextFrom(Child(thread, "description"));
  if (!desc) return Fail(desc.error());
  m.ThreadMeta.Description = *desc;
  auto subs = jsonutil::IntOrString(thread, "subscribers_count");
  if (!subs) return Fail(subs.error());
  m.ThreadMeta.SubscriberCount = *subs;
  m.ThreadMeta.VerificationState = jsonutil::Lower(jsonutil::Str(thread, "verification"));
  if (const json& pic = Child(thread, "picture"); pic.is_object()) m.ThreadMeta.Picture = PictureFrom(pic);
  m.ThreadMeta.Preview = PictureFrom(Child(thread, "preview"));
  m.ThreadMeta.Settings.ReactionCodes.Value =
      jsonutil::Str(Child(Child(thread, "settings"), "reaction_codes"), "value");
  if (const json& viewer = Child(obj, "viewer_metadata"); viewer.is_object()) {
    m.ViewerMeta = NewsletterViewerMetadata{jsonutil::Lower(jsonutil::Str(viewer, "mute")),
                                            jsonutil::Lower(jsonutil::Str(viewer, "role"))};
  }
  return m;
}

}  // namespace detail

Result<NewsletterMetadata> ParseNewsletterMetadata(std::string_view text) {
  try {
    auto j = jsonutil::Parse(text);
    if (!j) return Fail(j.error());
    return detail::NewsletterMetadataFromJSON(*j);
  } catch (const std::exception& e) {
    return Fail(Errorf("failed to parse newsletter metadata: %s", e.what()));
  }
}

std::string NewsletterMetadataToJSON(const NewsletterMetadata& m) {
  const auto& t = m.ThreadMeta;
  json thread = {
      {"creation_time", t.CreationTime == Timestamp() ? "0" : std::to_string(jsonutil::ToUnix(t.CreationTime))},
      {"invite", t.InviteCode},
      {"name", TextTo(t.Name)},
      {"description", TextTo(t.Description)},
      {"subscribers_count", std::to_string(t.SubscriberCount)},
      {"verification", t.VerificationState},
      {"preview", PictureTo(t.Preview)},
      {"settings", {{"reaction_codes", {{"value", t.Settings.ReactionCodes.Value}}}}},
  };
  thread["picture"] = t.Picture ? PictureTo(*t.Picture) : json(nullptr);
  json j = {{"id", m.ID.String()}, {"state", {{"type", m.State.Type}}}, {"thread_metadata", std::move(thread)}};
  j["viewer_metadata"] =
      m.ViewerMeta ? json{{"mute", m.ViewerMeta->Mute}, {"role", m.ViewerMeta->Role}} : json(nullptr);
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kestrel::types
