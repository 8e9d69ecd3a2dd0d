#include <set>
#include <unordered_set>

#include "store/container.h"
#include "store/sql_store.h"
#include "store/sql_store_util.h"

namespace kestrel::store {

namespace {

constexpr size_t kContactBatchSize = 300;

using sqlutil::BulkInsertQuery;

}  // namespace

void SQLStore::ForgetContactsOnRollback(const Context& tx) {
  db().OnRollback(tx, &contact_cache_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      std::lock_guard<std::mutex> g(self->contact_mu_);
      self->contact_cache_.clear();
    }
  });
}

Result<ContactInfo> SQLStore::LookupContact(const Context& ctx, const types::JID& user) {
  if (auto it = contact_cache_.find(user); it != contact_cache_.end()) return it->second;
  auto rows = db().Query(ctx,
                         "SELECT first_name, full_name, push_name, business_name, redacted_phone FROM kestrel_contacts "
                         "WHERE our_jid=$1 AND their_jid=$2",
                         {jid_, user.String()});
  if (!rows) return Fail(rows.error());
  ContactInfo info;
  if (!rows->rows.empty()) {
    std::optional<std::string> first, full, push, business, redacted;
    if (auto st = rows->rows.front().Scan(first, full, push, business, redacted); !st) return Fail(st.error());
    info.Found = true;
    info.FirstName = first.value_or("");
    info.FullName = full.value_or("");
    info.PushName = push.value_or("");
    info.BusinessName = business.value_or("");
    info.RedactedPhone = redacted.value_or("");
  }
  ForgetContactsOnRollback(ctx);
  contact_cache_[user] = info;
  return info;
}

Result<std::pair<bool, std::string>> SQLStore::PutContactColumn(const Context& ctx, const types::JID& user,
                                                                const std::string& value,
                                                                std::string ContactInfo::*field,
                                                                std::string_view column) {
  using Out = std::pair<bool, std::string>;
  {
    std::lock_guard<std::mutex> g(contact_mu_);
    if (auto it = contact_cache_.find(user); it != contact_cache_.end() && it->second.*field == value) {
      return Out(false, "");
    }
  }
  return sqlutil::WithConn<Out>(db(), ctx, [&](const Context& tx) -> Result<Out> {
    std::lock_guard<std::mutex> g(contact_mu_);
    auto info = LookupContact(tx, user);
    if (!info) return Fail(info.error());
    if ((*info).*field == value) return Out(false, "");
    // column is one of this file's fixed names, never outside input.
    auto r = db().Exec(tx,
                       Sprintf("INSERT INTO kestrel_contacts (our_jid, their_jid, %s) VALUES ($1, $2, $3) "
                               "ON CONFLICT (our_jid, their_jid) DO UPDATE SET %s=excluded.%s",
                               column, column, column),
                       {jid_, user.String(), value});
    if (!r) return Fail(r.error());
    ForgetContactsOnRollback(tx);
    auto& cached = contact_cache_[user];
    cached = *info;
    cached.*field = value;
    cached.Found = true;
    return Out(true, (*info).*field);
  });
}

Result<std::pair<bool, std::string>> SQLStore::PutPushName(const Context& ctx, const types::JID& user,
                                                           const std::string& push_name) {
  return PutContactColumn(ctx, user, push_name, &ContactInfo::PushName, "push_name");
}

Result<std::pair<bool, std::string>> SQLStore::PutBusinessName(const Context& ctx, const types::JID& user,
                                                               const std::string& business_name) {
  return PutContactColumn(ctx, user, business_name, &ContactInfo::BusinessName, "business_name");
}

Status SQLStore::PutContactName(const Context& ctx, const types::JID& user, const std::string& first_name,
                                const std::string& full_name) {
  {
    std::lock_guard<std::mutex> g(contact_mu_);
    if (auto it = contact_cache_.find(user);
        it != contact_cache_.end() && it->second.FirstName == first_name && it->second.FullName == full_name) {
      return Ok();
    }
  }
  return db().DoTxn(ctx, [&](const Context& tx) -> Status {
    std::lock_guard<std::mutex> g(contact_mu_);
    auto info = LookupContact(tx, user);
    if (!info) return Fail(info.error());
    if (info->FirstName == first_name && info->FullName == full_name) return Ok();
    auto r =
        db().Exec(tx,
                  "INSERT INTO kestrel_contacts (our_jid, their_jid, first_name, full_name) VALUES ($1, $2, $3, $4) "
                  "ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, "
                  "full_name=excluded.full_name",
                  {jid_, user.String(), first_name, full_name});
    if (!r) return Fail(r.error());
    ForgetContactsOnRollback(tx);
    auto& cached = contact_cache_[user];
    cached = *info;
    cached.FirstName = first_name;
    cached.FullName = full_name;
    cached.Found = true;
    return Ok();
  });
}

Status SQLStore::PutAllContactNames(const Context& ctx, const std::vector<ContactEntry>& contacts) {
  if (contacts.empty()) return Ok();
  // The last entry of a JID wins: walk from the end and keep first occurrences.
  // Duplicates are found on the stored text form, which is the row's key.
  struct Entry {
    std::string jid;
    const ContactEntry* contact;
  };
  std::vector<Entry> unique;
  unique.reserve(contacts.size());
  std::unordered_set<std::string> seen;
  seen.reserve(contacts.size());
  for (auto it = contacts.rbegin(); it != contacts.rend(); ++it) {
    std::string text = it->JID.String();
    if (seen.insert(text).second) unique.push_back({std::move(text), &*it});
  }
  if (unique.size() < contacts.size()) {
    container_->log()->Warnf("%d duplicate contacts found in PutAllContactNames", contacts.size() - unique.size());
  }
  auto st = db().DoTxn(ctx, [&](const Context& tx) -> Status {
    for (size_t start = 0; start < unique.size(); start += kContactBatchSize) {
      size_t n = std::min(unique.size() - start, kContactBatchSize);
      Args args;
      args.reserve(1 + 3 * n);
      args.emplace_back(jid_);
      for (size_t i = 0; i < n; i++) {
        const Entry& e = unique[start + i];
        args.emplace_back(e.jid);
        args.emplace_back(e.contact->FirstName);
        args.emplace_back(e.contact->FullName);
      }
      if (auto r = db().Exec(
              tx,
              BulkInsertQuery(n, 3, "INSERT INTO kestrel_contacts (our_jid, their_jid, first_name, full_name) VALUES ",
                              " ON CONFLICT (our_jid, their_jid) DO UPDATE SET first_name=excluded.first_name, "
                              "full_name=excluded.full_name"),
              args);
          !r) {
        return Fail(r.error());
      }
    }
    return Ok();
  });
  if (!st) return st;
  std::lock_guard<std::mutex> g(contact_mu_);
  contact_cache_.clear();
  return Ok();
}

Status SQLStore::PutManyRedactedPhones(const Context& ctx, const std::vector<RedactedPhoneEntry>& entries) {
  if (entries.empty()) return Ok();
  std::vector<const RedactedPhoneEntry*> unique;
  unique.reserve(entries.size());
  std::set<types::JID> seen;
  for (const auto& e : entries) {
    if (seen.insert(e.JID).second) unique.push_back(&e);
  }
  if (unique.size() < entries.size()) {
    container_->log()->Warnf("%d duplicate contacts found in PutManyRedactedPhones", entries.size() - unique.size());
  }
  auto st = db().DoTxn(ctx, [&](const Context& tx) -> Status {
    for (size_t start = 0; start < unique.size(); start += kContactBatchSize) {
      size_t n = std::min(unique.size() - start, kContactBatchSize);
      Args args;
      args.reserve(1 + 2 * n);
      args.emplace_back(jid_);
      for (size_t i = 0; i < n; i++) {
        const RedactedPhoneEntry& e = *unique[start + i];
        args.emplace_back(e.JID.String());
        args.emplace_back(e.RedactedPhone);
      }
      std::string query =
          BulkInsertQuery(n, 2, "INSERT INTO kestrel_contacts (our_jid, their_jid, redacted_phone) VALUES ",
                          " ON CONFLICT (our_jid, their_jid) DO UPDATE SET redacted_phone=excluded.redacted_phone");
      if (auto r = db().Exec(tx, query, args); !r) return Fail(r.error());
    }
    return Ok();
  });
  if (!st) return st;
  std::lock_guard<std::mutex> g(contact_mu_);
  for (const auto* e : unique) {
    if (auto it = contact_cache_.find(e->JID);
        it != contact_cache_.end() && it->second.RedactedPhone != e->RedactedPhone) {
      contact_cache_.erase(it);
    }
  }
  return Ok();
}

Result<ContactInfo> SQLStore::GetContact(const Context& ctx, const types::JID& user) {
  {
    std::lock_guard<std::mutex> g(contact_mu_);
    if (auto it = contact_cache_.find(user); it != contact_cache_.end()) return it->second;
  }
  return sqlutil::WithConn<ContactInfo>(db(), ctx, [&](const Context& tx) -> Result<ContactInfo> {
    std::lock_guard<std::mutex> g(contact_mu_);
    return LookupContact(tx, user);
  });
}

Result<std::map<types::JID, ContactInfo>> SQLStore::GetAllContacts(const Context& ctx) {
  using Out = std::map<types::JID, ContactInfo>;
  return sqlutil::WithConn<Out>(db(), ctx, [&](const Context& tx) -> Result<Out> {
    std::lock_guard<std::mutex> g(contact_mu_);
    auto rows = db().Query(tx,
                           "SELECT their_jid, first_name, full_name, push_name, business_name, redacted_phone "
                           "FROM kestrel_contacts WHERE our_jid=$1",
                           {jid_});
    if (!rows) return Fail(rows.error());
    ForgetContactsOnRollback(tx);
    Out out;
    for (auto& row : rows->rows) {
      std::string their_jid;
      std::optional<std::string> first, full, push, business, redacted;
      if (auto st = row.Scan(their_jid, first, full, push, business, redacted); !st) {
        return Fail(Errorf("error scanning row: %w", st.error()));
      }
      auto jid = types::ParseJID(their_jid);
      if (!jid) return Fail(Errorf("error scanning row: %w", jid.error()));
      ContactInfo info{
          true, first.value_or(""), full.value_or(""), push.value_or(""), business.value_or(""), redacted.value_or("")};
      contact_cache_[*jid] = info;
      out[*jid] = std::move(info);
    }
    return out;
  });
}

}  // namespace kestrel::store
