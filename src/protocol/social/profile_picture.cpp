// Profile picture queries.
#include "base/encoding.h"
#include "base/format.h"
#include "protocol/core/errors.h"
#include "protocol/social/users.h"

namespace kestrel::social {

const Error kErrProfilePictureUnauthorized = Error::New("the user has hidden their profile picture from you");
const Error kErrProfilePictureNotSet = Error::New("that user or group does not have a profile picture");

Result<std::optional<ProfilePictureInfo>> Users::GetProfilePictureInfo(const Context& ctx, const types::JID& jid,
                                                                       const ProfilePictureParams& params) {
  binary::AttrMap attrs;
  attrs["query"] = std::string("url");
  attrs["type"] = std::string(params.Preview ? "preview" : "image");
  if (!params.ExistingID.empty()) attrs["id"] = params.ExistingID;
  if (!params.InviteCode.empty()) attrs["invite"] = params.InviteCode;
  core::InfoQuery q;
  q.Type = std::string(core::kIQGet);
  if (params.IsCommunity) {
    attrs["parent_group_jid"] = jid;
    q.Namespace = "w:g2";
    q.To = jid;
    q.Content =
        binary::Nodes{binary::Node{"pictures", {}, binary::Nodes{binary::Node{"picture", std::move(attrs), {}}}}};
  } else {
    if (!params.CommonGID.IsEmpty()) attrs["common_gid"] = params.CommonGID;
    if (!params.PersonaID.empty()) attrs["persona_id"] = params.PersonaID;
    binary::Node picture{"picture", std::move(attrs), {}};
    auto token = tokens_.ensureTCToken(ctx, jid);
    if (!token) return Fail(token.error());
    if (!token->empty()) picture.Content = binary::Nodes{binary::Node{"tctoken", {}, std::move(*token)}};
    q.Namespace = "w:profile:picture";
    q.To = types::kServerJID;
    q.Target = jid;
    q.Content = binary::Nodes{std::move(picture)};
  }
  auto answer = host_.SendIQ(ctx, std::move(q));
  if (!answer) {
    if (Is(answer.error(), core::kErrIQNotAuthorized)) {
      return Fail(core::WrapIQError(kErrProfilePictureUnauthorized, answer.error()));
    }
    if (Is(answer.error(), core::kErrIQNotFound)) {
      return Fail(core::WrapIQError(kErrProfilePictureNotSet, answer.error()));
    }
    return Fail(answer.error());
  }
  const binary::Node* holder = &*answer;
  if (params.IsCommunity) {
    holder = answer->FindChildByTag({"pictures"});
    if (holder == nullptr) return Fail(core::NewElementMissingError("pictures", "response to profile picture query"));
  }
  const binary::Node* picture = holder->FindChildByTag({"picture"});
  if (picture == nullptr) {
    if (!params.ExistingID.empty()) return std::optional<ProfilePictureInfo>{};
    return Fail(core::NewElementMissingError("picture", "response to profile picture query"));
  }
  auto ag = picture->AttrGetter();
  const std::string status = ag.OptionalString("status");
  if (status == "304") return std::optional<ProfilePictureInfo>{};
  if (status == "204") return Fail(kErrProfilePictureNotSet);
  ProfilePictureInfo info;
  info.ID = ag.String("id");
  info.URL = ag.String("url");
  info.Type = ag.String("type");
  info.DirectPath = ag.String("direct_path");
  const std::string hash = ag.OptionalString("hash");
  if (!ag.OK()) return Fail(*ag.Error());
  if (!hash.empty()) {
    auto decoded = Base64Decode(hash);
    if (!decoded) return Fail(Errorf("failed to decode profile picture hash: %w", decoded.error()));
    info.Hash = std::move(*decoded);
  }
  return std::optional<ProfilePictureInfo>(std::move(info));
}

}  // namespace kestrel::social
