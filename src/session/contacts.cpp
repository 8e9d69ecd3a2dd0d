#include "session/contacts.h"

#include "base/format.h"
#include "protocol/appstate/mutation.h"
#include "session/handler.h"
#include "session/parse_jid.h"
#include "session/record_senders.h"

namespace kestrel::session {
namespace {

void send_final_name(PurpleAccount* account) {
  lark_message done{};
  done.account = account;
  done.msgtype = LARK_MESSAGE_NAME;
  lark_process_message_bridge(done);
}

}  // namespace

std::string best_contact_name(const store::ContactInfo& contact) {
  for (const std::string* name : {&contact.FullName, &contact.FirstName, &contact.BusinessName, &contact.PushName}) {
    if (!name->empty()) return *name;
  }
  return {};
}

void get_contacts(Handler& h, const Context& ctx, bool full_refresh) {
  if (h.appstate) {
    if (auto st = h.appstate->FetchAppState(ctx, appstate::kCriticalUnblockLow, full_refresh, false); !st) {
      h.log->Warnf("Could not fetch app state from server: %#v", st.error());
    }
  } else {
    h.log->Warnf("Could not fetch app state from server: %#v", Error::New("app state sync is not installed"));
  }
  auto contacts = h.client->Store->Contacts->GetAllContacts(ctx);
  if (!contacts) {
    h.log->Warnf("Could not get contacts from store: %#v", contacts.error());
    return;
  }
  for (const auto& [jid, info] : *contacts) {
    h.log->Infof("Contact: %s %#v", jid, info);
    purple_update_name(h.account, jid.String(), best_contact_name(info));
  }
  send_final_name(h.account);
}

void start_get_contacts(Handler& h, bool full_refresh) {
  const bool queued = h.Enqueue("get contacts", kContactTaskTimeout,
                                [full_refresh](const std::shared_ptr<Handler>& self, const Context& ctx) {
                                  get_contacts(*self, ctx, full_refresh);
                                });
  if (!queued && !h.closing()) send_final_name(h.account);
}

void handle_contact_change(Handler& h, const events::Contact& e) {
  auto contact = h.client->Store->Contacts->GetContact(h.context(), e.JID);
  if (!contact) {
    h.log->Warnf("Could not get contact from store: %#v", contact.error());
    return;
  }
  const std::string name = best_contact_name(*contact);
  if (!name.empty()) purple_update_name(h.account, e.JID.ToNonAD().String(), name);
}

std::optional<std::string> get_display_name(Handler& h, std::string_view who) {
  auto jid = parseJID(who);
  if (!jid) {
    h.log->Warnf("Unable to parse JID for getting display name: %#v", jid.error());
    return std::nullopt;
  }
  auto contact = h.client->Store->Contacts->GetContact(Context(), *jid);
  if (!contact) {
    h.log->Warnf("Could not get contact from store for display name: %#v", contact.error());
    return std::nullopt;
  }
  std::string name = best_contact_name(*contact);
  if (name.empty()) return std::nullopt;
  return name;
}

bool contact_has_name(Handler& h, std::string_view who, std::string_view name) {
  auto jid = parseJID(who);
  if (!jid || name.empty()) return false;
  auto contact = h.client->Store->Contacts->GetContact(Context(), *jid);
  if (!contact) return false;
  for (const std::string* held : {&contact->FullName, &contact->FirstName, &contact->BusinessName, &contact->PushName}) {
    if (*held == name) return true;
  }
  return false;
}

}  // namespace kestrel::session
