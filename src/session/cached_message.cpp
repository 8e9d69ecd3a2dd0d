#include "session/cached_message.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "proto/proto_json.h"

namespace kestrel::session {

namespace {

using nlohmann::json;

WAWebProtobufsE2E::Message Reduce(const WAWebProtobufsE2E::Message& in) {
  WAWebProtobufsE2E::Message out;
  if (in.has_conversation()) out.set_conversation(in.conversation());
  if (in.has_extendedtextmessage()) *out.mutable_extendedtextmessage() = in.extendedtextmessage();
  if (in.has_imagemessage()) *out.mutable_imagemessage() = in.imagemessage();
  if (in.has_videomessage()) *out.mutable_videomessage() = in.videomessage();
  if (in.has_ptvmessage()) *out.mutable_ptvmessage() = in.ptvmessage();
  if (in.has_audiomessage()) *out.mutable_audiomessage() = in.audiomessage();
  if (in.has_stickermessage()) *out.mutable_stickermessage() = in.stickermessage();
  if (in.has_documentmessage()) *out.mutable_documentmessage() = in.documentmessage();
  if (in.has_pollcreationmessage()) *out.mutable_pollcreationmessage() = in.pollcreationmessage();
  if (in.has_pollcreationmessagev2()) *out.mutable_pollcreationmessagev2() = in.pollcreationmessagev2();
  if (in.has_pollcreationmessagev3()) *out.mutable_pollcreationmessagev3() = in.pollcreationmessagev3();
  if (in.has_pollcreationmessagev5()) *out.mutable_pollcreationmessagev5() = in.pollcreationmessagev5();
  return out;
}

using ordered_json = nlohmann::ordered_json;

// The platform's encoder escapes the characters that matter to HTML and to script parsers. They can only stand
// inside strings, so the finished text is escaped in one pass.
std::string EscapeForHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Objects keep the order in which keys are set: the file lists them in field order.
ordered_json JIDJson(const types::JID& jid) { return jid.String(); }

ordered_json SourceJson(const types::MessageSource& s) {
  ordered_json out = ordered_json::object();
  out["Chat"] = JIDJson(s.Chat);
  out["Sender"] = JIDJson(s.Sender);
  out["IsFromMe"] = s.IsFromMe;
  out["IsGroup"] = s.IsGroup;
  out["AddressingMode"] = s.AddressingMode;
  out["SenderAlt"] = JIDJson(s.SenderAlt);
  out["RecipientAlt"] = JIDJson(s.RecipientAlt);
  out["BroadcastListOwner"] = JIDJson(s.BroadcastListOwner);
  // A list that was never filled and one that was emptied look the same in memory.
  ordered_json recipients = nullptr;
  for (const auto& r : s.BroadcastRecipients) {
    ordered_json entry = ordered_json::object();
    entry["LID"] = JIDJson(r.LID);
    entry["PN"] = JIDJson(r.PN);
    recipients.push_back(std::move(entry));
  }
  out["BroadcastRecipients"] = std::move(recipients);
  return out;
}

Result<ordered_json> EntryJson(const CachedMessage& m) {
  auto timestamp = FormatRFC3339Nano(m.Timestamp);
  if (!timestamp) return Fail(timestamp.error());
  // The schema printer keeps 64-bit numbers as numbers; parsing its text keeps them exact.
  ordered_json message = ordered_json::parse(proto::MessageToJson(m.Message), nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return Fail(Error::New("message content did not print as JSON"));
  ordered_json out = ordered_json::object();
  out["ID"] = m.ID;
  out["Chat"] = JIDJson(m.Chat);
  out["Sender"] = JIDJson(m.Sender);
  out["Source"] = SourceJson(m.Source);
  out["Timestamp"] = *timestamp;
  out["Message"] = std::move(message);
  return out;
}

// Missing keys and nulls keep the zero value, as the platform's decoder does.
const json* Member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Status ReadString(const json& obj, const char* key, std::string& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_string())
    return Fail(Errorf("json: cannot unmarshal %s into field %s of type string", v->type_name(), key));
  out = v->get<std::string>();
  return Ok();
}

Status ReadBool(const json& obj, const char* key, bool& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return Ok();
  if (!v->is_boolean())
    return Fail(Errorf("json: cannot unmarshal %s into field %s of type bool", v->type_name(), key));
  out = v->get<bool>();
  return Ok();
}

Status ReadJID(const json& obj, const char* key, types::JID& out) {
  std::string text;
  if (auto st = ReadString(obj, key, text); !st) return st;
  if (text.empty()) return Ok();
  auto jid = types::ParseJID(text);
  if (!jid) return Fail(Errorf("field %s: %w", key, jid.error()));
  out = std::move(*jid);
  return Ok();
}

Status ReadObject(const json& obj, const char* key, const json*& out) {
  out = Member(obj, key);
  if (out != nullptr && !out->is_object()) {
    return Fail(Errorf("json: cannot unmarshal %s into field %s of type object", out->type_name(), key));
  }
  return Ok();
}

Status ReadSource(const json& obj, types::MessageSource& s) {
  Status st = ReadJID(obj, "Chat", s.Chat);
  if (st) st = ReadJID(obj, "Sender", s.Sender);
  if (st) st = ReadBool(obj, "IsFromMe", s.IsFromMe);
  if (st) st = ReadBool(obj, "IsGroup", s.IsGroup);
  if (st) st = ReadString(obj, "AddressingMode", s.AddressingMode);
  if (st) st = ReadJID(obj, "SenderAlt", s.SenderAlt);
  if (st) st = ReadJID(obj, "RecipientAlt", s.RecipientAlt);
  if (st) st = ReadJID(obj, "BroadcastListOwner", s.BroadcastListOwner);
  if (!st) return st;
  const json* recipients = Member(obj, "BroadcastRecipients");
  if (recipients == nullptr) return Ok();
  if (!recipients->is_array()) return Fail(Error::New("json: cannot unmarshal BroadcastRecipients: not an array"));
  for (const auto& r : *recipients) {
    if (!r.is_object()) return Fail(Error::New("json: cannot unmarshal BroadcastRecipients: not an object"));
    types::BroadcastRecipient entry;
    if (st = ReadJID(r, "LID", entry.LID); !st) return st;
    if (st = ReadJID(r, "PN", entry.PN); !st) return st;
    s.BroadcastRecipients.push_back(std::move(entry));
  }
  return Ok();
}

Result<CachedMessage> ReadEntry(const json& obj) {
  if (!obj.is_object()) return Fail(Errorf("json: cannot unmarshal %s into a cached message", obj.type_name()));
  CachedMessage m;
  Status st = ReadString(obj, "ID", m.ID);
  if (st) st = ReadJID(obj, "Chat", m.Chat);
  if (st) st = ReadJID(obj, "Sender", m.Sender);
  const json* source = nullptr;
  if (st) st = ReadObject(obj, "Source", source);
  if (st && source != nullptr) st = ReadSource(*source, m.Source);
  std::string timestamp;
  if (st) st = ReadString(obj, "Timestamp", timestamp);
  if (!st) return Fail(st.error());
  if (!timestamp.empty()) {
    auto t = ParseRFC3339(timestamp);
    if (!t) return Fail(t.error());
    m.Timestamp = *t;
  }
  const json* message = nullptr;
  if (st = ReadObject(obj, "Message", message); !st) return Fail(st.error());
  if (message != nullptr) {
    if (st = proto::MessageFromJson(message->dump(), &m.Message); !st) return Fail(st.error());
  }
  return m;
}

}  // namespace

WAWebProtobufsE2E::Message ReducedContent(const WAWebProtobufsE2E::Message& content) { return Reduce(content); }

Result<std::string> MarshalCachedMessages(const std::optional<std::vector<CachedMessage>>& list) {
  if (!list) return std::string("null");
  ordered_json out = ordered_json::array();
  for (const auto& m : *list) {
    auto entry = EntryJson(m);
    if (!entry) return Fail(entry.error());
    out.push_back(std::move(*entry));
  }
  // Invalid UTF-8 in a text is replaced, as the schema printer does.
  return EscapeForHtml(out.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

Result<std::optional<std::vector<CachedMessage>>> UnmarshalCachedMessages(std::string_view text) {
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Fail(Error::New("invalid JSON"));
  if (parsed.is_null()) return std::optional<std::vector<CachedMessage>>();
  if (!parsed.is_array())
    return Fail(Errorf("json: cannot unmarshal %s into a list of cached messages", parsed.type_name()));
  std::vector<CachedMessage> list;
  list.reserve(parsed.size());
  for (const auto& entry : parsed) {
    auto m = ReadEntry(entry);
    if (!m) return Fail(m.error());
    list.push_back(std::move(*m));
  }
  return std::optional<std::vector<CachedMessage>>(std::move(list));
}

}  // namespace kestrel::session
