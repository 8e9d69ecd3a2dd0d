// The store writes of a history blob and of a LID migration message.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/core/types/json_util.h"
#include "protocol/history/history_sync.h"
#include "store/store_types.h"
#include "waLidMigrationSyncPayload/WAWebProtobufLidMigrationSyncPayload.pb.h"

namespace kestrel::history {

namespace {

using types::JID;

// Clamped: a remote time centuries away does not fit the clock.
store::TimePoint FromUnix(uint64_t seconds) {
  return types::jsonutil::FromUnix(static_cast<int64_t>(std::min<uint64_t>(seconds, INT64_MAX)));
}

bool IsUserServer(const JID& jid) {
  return jid.Server == types::kDefaultUserServer || jid.Server == types::kHiddenUserServer;
}

}  // namespace

void HistorySyncModule::storeHistoricalMessageSecrets(const Context& ctx, const Blob& blob) {
  auto device = client_.Store;
  const auto id = device ? device->GetID() : std::nullopt;
  if (!id) return;
  const JID own = id->ToNonAD();
  const bool keep_tokens = StoreSendingFields.load();
  std::vector<store::MessageSecretInsert> secrets;
  std::vector<store::PrivacyToken> tokens;
  for (const auto& conv : blob.conversations()) {
    auto chat = types::ParseJID(conv.id());
    if (!chat) continue;
    // Tokens wait for confirmed field numbers (kHistoryFieldNumbersConfirmed).
    const bool wants_token = keep_tokens && !conv.tctoken().empty();
    JID owner;
    if (wants_token && chat->Server == types::kHiddenUserServer) {
      owner = *chat;
    } else if (wants_token && chat->Server == types::kDefaultUserServer) {
      auto lid = device->LIDs->GetLIDForPN(ctx, *chat);
      owner = lid && !lid->IsEmpty() ? *lid : *chat;
    }
    if (!owner.IsEmpty()) {
      store::PrivacyToken token;
      token.User = owner;
      token.Token.assign(conv.tctoken().begin(), conv.tctoken().end());
      token.Timestamp = FromUnix(conv.tctokentimestamp());
      token.SenderTimestamp = FromUnix(conv.tctokensendertimestamp());
      tokens.push_back(std::move(token));
    }
    for (const auto& item : conv.messages()) {
      const auto& web = item.message();
      if (web.messagesecret().empty()) continue;
      JID sender;
      if (web.key().fromme()) {
        sender = own;
      } else if (IsUserServer(*chat)) {
        sender = *chat;
      } else if (auto p = types::ParseJID(web.key().participant()); p && !web.key().participant().empty()) {
        sender = *p;
      } else if (auto q = types::ParseJID(web.participant()); q && !web.participant().empty()) {
        sender = *q;
      }
      if (sender.IsEmpty() || web.key().id().empty()) continue;
      secrets.push_back({*chat, sender, web.key().id(), Bytes(web.messagesecret().begin(), web.messagesecret().end())});
    }
  }
  if (!secrets.empty()) {
    log_->Debugf("Storing %d message secret keys in history sync", secrets.size());
    if (auto st = device->MsgSecrets->PutMessageSecrets(ctx, secrets); !st) {
      log_->Errorf("Failed to store message secret keys in history sync: %v", st.error());
    } else {
      log_->Infof("Stored %d message secret keys from history sync", secrets.size());
    }
  }
  if (!tokens.empty()) {
    log_->Debugf("Storing %d privacy tokens in history sync", tokens.size());
    if (auto st = device->PrivacyTokens->PutPrivacyTokens(ctx, tokens); !st) {
      log_->Errorf("Failed to store privacy tokens in history sync: %v", st.error());
    } else {
      log_->Infof("Stored %d privacy tokens from history sync", tokens.size());
    }
  }
}

void HistorySyncModule::storeHistoricalPNLIDMappings(const Context& ctx, const Blob& blob) {
  std::vector<store::LIDMapping> pairs;
  for (const auto& m : blob.phonenumbertolidmappings()) {
    auto pn = types::ParseJID(m.pnjid());
    if (!pn) {
      log_->Errorf("Failed to parse phone number from history sync: %s/%s: %v", m.pnjid(), m.lidjid(), pn.error());
      continue;
    }
    if (pn->Server == types::kLegacyUserServer) pn->Server = std::string(types::kDefaultUserServer);
    auto lid = types::ParseJID(m.lidjid());
    if (!lid) {
      log_->Errorf("Failed to parse LID from history sync: %s/%s: %v", m.pnjid(), m.lidjid(), lid.error());
      continue;
    }
    pairs.push_back({*lid, *pn});
  }
  if (auto st = client_.Store->LIDs->PutManyLIDMappings(ctx, pairs); !st) {
    log_->Errorf("Failed to store phone number to LID mappings from history sync (%d pairs): %v", pairs.size(),
                 st.error());
  } else {
    log_->Infof("Stored PN-LID mappings from history sync (%d pairs)", pairs.size());
  }
}

void HistorySyncModule::saveLIDMigrationTimestamp(const Context& ctx, int64_t timestamp) {
  auto device = client_.Store;
  auto fields = device->LockFields();
  if (device->LIDMigrationTimestamp != 0 || timestamp <= 0) return;
  device->LIDMigrationTimestamp = timestamp;
  if (auto st = device->Save(ctx); !st) {
    log_->Errorf("Failed to save chat DB LID migration timestamp: %v", st.error());
  } else {
    log_->Debugf("Saved chat DB LID migration timestamp");
  }
}

void HistorySyncModule::storeGlobalSettings(const Context& ctx, const WAWebProtobufsHistorySync::GlobalSettings& s) {
  saveLIDMigrationTimestamp(ctx, s.chatdblidmigrationtimestamp());
}

void HistorySyncModule::storeCompanionMetaNonce(const Context& ctx, const std::string& nonce) {
  auto device = client_.Store;
  auto fields = device->LockFields();
  if (nonce.empty() || nonce == device->CompanionMetaNonce) return;
  device->CompanionMetaNonce = nonce;
  if (auto st = device->Save(ctx); !st) {
    log_->Errorf("Failed to save companion meta nonce: %v", st.error());
  } else {
    log_->Debugf("Saved companion meta nonce");
  }
}

void HistorySyncModule::storeLIDSyncMessage(const Context& ctx, const std::string& encoded_payload) {
  WAWebProtobufLidMigrationSyncPayload::LIDMigrationMappingSyncPayload payload;
  if (!payload.ParseFromString(encoded_payload)) {
    log_->Errorf("Failed to unmarshal LID migration mapping sync payload");
    return;
  }
  if (!StoreSendingFields.load()) {
    log_->Infof("Not storing phone number/LID pairs (%d) and the LID migration timestamp from sync message: %s",
                payload.pntolidmappings_size(), kUnconfirmedFieldsReason);
    return;
  }
  if (payload.chatdbmigrationtimestamp() > 0 && payload.chatdbmigrationtimestamp() <= uint64_t{INT64_MAX}) {
    saveLIDMigrationTimestamp(ctx, static_cast<int64_t>(payload.chatdbmigrationtimestamp()));
  }
  std::vector<store::LIDMapping> pairs;
  pairs.reserve(payload.pntolidmappings_size());
  for (const auto& m : payload.pntolidmappings()) {
    pairs.push_back({types::NewJID(std::to_string(m.assignedlid()), types::kHiddenUserServer),
                     types::NewJID(std::to_string(m.pn()), types::kDefaultUserServer)});
  }
  if (auto st = client_.Store->LIDs->PutManyLIDMappings(ctx, pairs); !st) {
    log_->Errorf("Failed to store phone number to LID mappings from sync message: %v", st.error());
  } else {
    log_->Infof("Stored PN-LID mappings from sync message (%d pairs)", pairs.size());
  }
}

}  // namespace kestrel::history
