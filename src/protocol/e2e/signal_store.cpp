#include "protocol/e2e/signal_store.h"

#include <mutex>
#include <string>

#include "protocol/e2e/crypto_provider.h"
#include "protocol/e2e/signal_keys.h"

extern "C" {
#include <sender_key_record.h>
#include <session_pre_key.h>
#include <session_record.h>
}

namespace kestrel::e2e {

struct SignalStore::Binding {
  store::Device* device = nullptr;  // not owned; the caller keeps the device alive
  Context ctx;
  bool sessionless = false;
  mutable std::mutex mu;
  mutable std::optional<Error> last_error;

  int Failed(Error err, int code = SG_ERR_UNKNOWN) const {
    if (device->Log) device->Log->Warnf("Signal store operation failed: %v", err);
    std::lock_guard<std::mutex> lk(mu);
    last_error = std::move(err);
    return code;
  }
};

namespace {

using Binding = SignalStore::Binding;

Binding& B(void* user_data) { return *static_cast<Binding*>(user_data); }

types::SignalAddress ToAddress(const signal_protocol_address* a) {
  types::SignalAddress out;
  if (a == nullptr) return out;
  out.Name.assign(a->name != nullptr ? a->name : "", a->name != nullptr ? a->name_len : 0);
  out.DeviceID = static_cast<uint32_t>(a->device_id);
  return out;
}

// Runs a callback body; nothing may unwind into the library.
template <class Fn>
int Guard(void* user_data, Fn&& fn) noexcept {
  try {
    return fn(B(user_data));
  } catch (const std::exception& e) {
    try {
      return B(user_data).Failed(Errorf("exception in signal store callback: %s", e.what()));
    } catch (...) {
      return SG_ERR_UNKNOWN;
    }
  } catch (...) {
    return SG_ERR_UNKNOWN;
  }
}

int Give(signal_buffer** out, Result<Bytes> bytes) {
  if (!bytes) return SG_ERR_UNKNOWN;
  signal_buffer* b = signal_buffer_create(bytes->data(), bytes->size());
  if (b == nullptr) return SG_ERR_NOMEM;
  *out = b;
  return SG_SUCCESS;
}

Result<Bytes> SerializeBuffer(int rc, signal_buffer* raw, const char* what) {
  SignalBufferPtr buf(raw);
  if (rc < 0) return Fail(SignalError(what, rc));
  return store::CopyBuffer(raw);
}

// Sessions

int LoadSession(signal_buffer** record, signal_buffer** user_record, const signal_protocol_address* address,
                void* user_data) {
  return Guard(user_data, [&](Binding& b) {
    auto rec = b.device->LoadSession(b.ctx, ToAddress(address));
    if (!rec) return b.Failed(rec.error());
    if (session_record_is_fresh(rec->get())) return 0;
    auto bytes = rec->Serialize();
    if (!bytes) return b.Failed(bytes.error());
    if (user_record != nullptr) *user_record = nullptr;
    int rc = Give(record, std::move(bytes));
    return rc < 0 ? rc : 1;
  });
}

int GetSubDeviceSessions(signal_int_list** sessions, const char*, size_t, void* user_data) {
  return Guard(user_data, [&](Binding&) {
    // Not used by this client; an empty list keeps the library well-defined.
    *sessions = signal_int_list_alloc();
    return *sessions != nullptr ? 0 : SG_ERR_NOMEM;
  });
}

int StoreSession(const signal_protocol_address* address, uint8_t* record, size_t record_len, uint8_t*, size_t,
                 void* user_data) {
  return Guard(user_data, [&](Binding& b) {
    if (b.sessionless) return 0;
    auto rec = store::SessionRecord::Deserialize(ByteView(record, record_len));
    if (!rec) return b.Failed(rec.error());
    auto st = b.device->StoreSession(b.ctx, ToAddress(address), *rec);
    if (!st) return b.Failed(st.error());
    return 0;
  });
}

int ContainsSession(const signal_protocol_address* address, void* user_data) {
  return Guard(user_data, [&](Binding& b) {
    auto has = b.device->ContainsSession(b.ctx, ToAddress(address));
    if (!has) return b.Failed(has.error());
    return *has ? 1 : 0;
  });
}

int DeleteSession(const signal_protocol_address* address, void* user_data) {
  return Guard(user_data, [&](Binding& b) {
    if (b.sessionless) return 0;
    auto st = b.device->Sessions->DeleteSession(b.ctx, ToAddress(address).String());
    if (!st) return b.Failed(st.error());
    return 1;
  });
}

int DeleteAllSessions(const char* name, size_t name_len, void* user_data) {
  return Guard(user_data, [&](Binding& b) {
    if (b.sessionless) return 0;
    auto st = b.device->Sessions->DeleteAllSessions(b.ctx, std::string(name, name_len));
    if (!st) return b.Failed(st.error());
    return 0;
  });
}

// One-time prekeys

int LoadPreKey(signal_buffer** record, uint32_t id, void* user_data) {
  return Guard(user_data, [&](Binding& b) {
    auto pk = b.device->LoadPreKey(b.ctx, id);
    if (!pk) return b.Failed(pk.error());
    if (!pk->has_value()) return SG_ERR_INVALID_KEY_ID;
    auto pair = DecodeKeyPair((*pk)->KeyPair);
    if (!pair) return b.Failed(pair.error());
    session_pre_key* raw = nullptr;
    int rc = session_pre_key_create(&raw, id, pair->get());
    if (rc < 0) return b.Failed(SignalError("failed to create prekey record", rc), rc);
    SignalPtr<session_pre_key> key(raw);
    signal_buffer* buf = nullptr;
    rc = session_pre_key_serialize(&buf, key.get());
    auto bytes = SerializeBuffer(rc, buf, "failed to serialize prekey");
    if (!bytes) return b.Failed(bytes.error());
    return Give(record, std::move(bytes));
  });
}

int StorePreKey(uint32_t, uint8_t*, size_t, void* user_data) {
  return Guard(user_data, [&](Binding& b) {
    return b.Failed(Error::New("storing prekeys through the signal store is not supported"));
  });
}

int ContainsPreKey(uint32_t id, void* user_data) {
  return Guard(user_data, [&](Binding& b) {
    auto pk = b.device->LoadPreKey(b.ctx, id);
    if (!pk) return b.Failed(pk.error());
    return pk->has_value() ? 1 : 0;
  });
}

int RemovePreKey(uint32_t id, void* user_data) {
  return Guard(user_data, [&](Binding& b) {
    auto st = b.device->RemovePreKey(b.ctx, id);
    if (!st) return b.Failed(st.error());
    return 0;
  });
}

// Signed prekey

int LoadSignedPreKey(signal_buffer** record, uint32_t id, void* user_data) {
  return Guard(user_data, [&](Binding& b) {
    auto spk = b.device->LoadSignedPreKey(id);
    if (!spk || !spk->Signature) return SG_ERR_INVALID_KEY_ID;
    auto pair = DecodeKeyPair(spk->KeyPair);
    if (!pair) return b.Failed(pair.error());
    session_signed_pre_key* raw = nullptr;
    int rc = session_signed_pre_key_create(&raw, id, 0, pair->get(), spk->Signature->data(), spk->Signature->size());
    if (rc < 0) return b.Failed(SignalError("failed to create signed prekey record", rc), rc);
    SignalPtr<session_signed_pre_key> key(raw);
    signal_buffer* buf = nullptr;
    rc = session_signed_pre_key_serialize(&buf, key.get());
    auto bytes = SerializeBuffer(rc, buf, "failed to serialize signed prekey");
    if (!bytes) return b.Failed(bytes.error());
    return Give(record, std::move(bytes));
  });
}

int StoreSignedPreKey(uint32_t, uint8_t*, size_t, void* user_data) {
  return Guard(user_data, [&](Binding& b) {
    return b.Failed(Error::New("storing signed prekeys through the signal store is not supported"));
  });
}

int ContainsSignedPreKey(uint32_t id, void* user_data) {
  return Guard(user_data, [&](Binding& b) { return b.device->LoadSignedPreKey(id) ? 1 : 0; });
}

int RemoveSignedPreKey(uint32_t, void* user_data) {
  return Guard(user_data, [&](Binding& b) {
    return b.Failed(Error::New("removing signed prekeys through the signal store is not supported"));
  });
}

// Identities

int GetIdentityKeyPair(signal_buffer** public_data, signal_buffer** private_data, void* user_data) {
  return Guard(user_data, [&](Binding& b) {
    const store::KeyPair& kp = b.device->GetIdentityKeyPair();
    Bytes pub = AddKeyPrefix(kp.Pub);
    signal_buffer* pub_buf = signal_buffer_create(pub.data(), pub.size());
    signal_buffer* priv_buf = signal_buffer_create(kp.Priv.data(), kp.Priv.size());
    if (pub_buf == nullptr || priv_buf == nullptr) {
      signal_buffer_free(pub_buf);
      signal_buffer_bzero_free(priv_buf);
      return SG_ERR_NOMEM;
    }
    *public_data = pub_buf;
    *private_data = priv_buf;
    return 0;
  });
}

int GetLocalRegistrationID(void* user_data, uint32_t* registration_id) {
  return Guard(user_data, [&](Binding& b) {
    *registration_id = b.device->GetLocalRegistrationID();
    return 0;
  });
}

int SaveIdentity(const signal_protocol_address* address, uint8_t* key_data, size_t key_len, void* user_data) {
  return Guard(user_data, [&](Binding& b) {
    types::SignalAddress addr = ToAddress(address);
    if (key_data == nullptr) {
      auto st = b.device->Identities->DeleteIdentity(b.ctx, addr.String());
      if (!st) return b.Failed(st.error());
      return 0;
    }
    auto key = StripKeyPrefix(ByteView(key_data, key_len));
    if (!key) return b.Failed(key.error(), SG_ERR_INVALID_KEY);
    auto st = b.device->SaveIdentity(b.ctx, addr, *key);
    if (!st) return b.Failed(st.error());
    return 0;
  });
}

int IsTrustedIdentity(const signal_protocol_address* address, uint8_t* key_data, size_t key_len, void* user_data) {
  return Guard(user_data, [&](Binding& b) {
    auto key = StripKeyPrefix(ByteView(key_data, key_data != nullptr ? key_len : 0));
    if (!key) return b.Failed(key.error(), SG_ERR_INVALID_KEY);
    auto trusted = b.device->IsTrustedIdentity(b.ctx, ToAddress(address), *key);
    if (!trusted) return b.Failed(trusted.error());
    return *trusted ? 1 : 0;
  });
}

// Sender keys

store::SenderKeyName ToSenderKeyName(const signal_protocol_sender_key_name* name) {
  store::SenderKeyName out;
  if (name == nullptr) return out;
  out.GroupID.assign(name->group_id != nullptr ? name->group_id : "", name->group_id != nullptr ? name->group_id_len : 0);
  out.Sender = ToAddress(&name->sender);
  return out;
}

int StoreSenderKey(const signal_protocol_sender_key_name* name, uint8_t* record, size_t record_len, uint8_t*, size_t,
                   void* user_data) {
  return Guard(user_data, [&](Binding& b) {
    auto rec = store::SenderKeyRecord::Deserialize(ByteView(record, record_len));
    if (!rec) return b.Failed(rec.error());
    auto st = b.device->StoreSenderKey(b.ctx, ToSenderKeyName(name), *rec);
    if (!st) return b.Failed(st.error());
    return 0;
  });
}

int LoadSenderKey(signal_buffer** record, signal_buffer** user_record, const signal_protocol_sender_key_name* name,
                  void* user_data) {
  return Guard(user_data, [&](Binding& b) {
    auto rec = b.device->LoadSenderKey(b.ctx, ToSenderKeyName(name));
    if (!rec) return b.Failed(rec.error());
    if (sender_key_record_is_empty(rec->get())) return 0;
    auto bytes = rec->Serialize();
    if (!bytes) return b.Failed(bytes.error());
    if (user_record != nullptr) *user_record = nullptr;
    int rc = Give(record, std::move(bytes));
    return rc < 0 ? rc : 1;
  });
}

}  // namespace

Result<SignalStore> SignalStore::New(store::Device& device, Context ctx, bool sessionless) {
  signal_context* global = GlobalSignalContext();
  if (global == nullptr) return Fail(Error::New("signal library context unavailable"));
  SignalStore out;
  out.binding_ = std::make_unique<Binding>();
  out.binding_->device = &device;
  out.binding_->ctx = std::move(ctx);
  out.binding_->sessionless = sessionless;
  void* ud = out.binding_.get();

  signal_protocol_store_context* raw = nullptr;
  int rc = signal_protocol_store_context_create(&raw, global);
  if (rc < 0) return Fail(SignalError("failed to create signal store context", rc));
  out.store_ctx_.reset(raw);

  signal_protocol_session_store sessions{};
  sessions.load_session_func = LoadSession;
  sessions.get_sub_device_sessions_func = GetSubDeviceSessions;
  sessions.store_session_func = StoreSession;
  sessions.contains_session_func = ContainsSession;
  sessions.delete_session_func = DeleteSession;
  sessions.delete_all_sessions_func = DeleteAllSessions;
  sessions.user_data = ud;

  signal_protocol_pre_key_store prekeys{};
  prekeys.load_pre_key = LoadPreKey;
  prekeys.store_pre_key = StorePreKey;
  prekeys.contains_pre_key = ContainsPreKey;
  prekeys.remove_pre_key = RemovePreKey;
  prekeys.user_data = ud;

  signal_protocol_signed_pre_key_store signed_prekeys{};
  signed_prekeys.load_signed_pre_key = LoadSignedPreKey;
  signed_prekeys.store_signed_pre_key = StoreSignedPreKey;
  signed_prekeys.contains_signed_pre_key = ContainsSignedPreKey;
  signed_prekeys.remove_signed_pre_key = RemoveSignedPreKey;
  signed_prekeys.user_data = ud;

  signal_protocol_identity_key_store identities{};
  identities.get_identity_key_pair = GetIdentityKeyPair;
  identities.get_local_registration_id = GetLocalRegistrationID;
  identities.save_identity = SaveIdentity;
  identities.is_trusted_identity = IsTrustedIdentity;
  identities.user_data = ud;

  signal_protocol_sender_key_store sender_keys{};
  sender_keys.store_sender_key = StoreSenderKey;
  sender_keys.load_sender_key = LoadSenderKey;
  sender_keys.user_data = ud;

  // destroy_func stays null: the binding belongs to this object, not to the library.
  if ((rc = signal_protocol_store_context_set_session_store(raw, &sessions)) < 0 ||
      (rc = signal_protocol_store_context_set_pre_key_store(raw, &prekeys)) < 0 ||
      (rc = signal_protocol_store_context_set_signed_pre_key_store(raw, &signed_prekeys)) < 0 ||
      (rc = signal_protocol_store_context_set_identity_key_store(raw, &identities)) < 0 ||
      (rc = signal_protocol_store_context_set_sender_key_store(raw, &sender_keys)) < 0) {
    return Fail(SignalError("failed to set up signal store context", rc));
  }
  return out;
}

SignalStore::~SignalStore() = default;
SignalStore::SignalStore(SignalStore&&) noexcept = default;
SignalStore& SignalStore::operator=(SignalStore&&) noexcept = default;

std::optional<Error> SignalStore::TakeLastError() const {
  if (!binding_) return std::nullopt;
  std::lock_guard<std::mutex> lk(binding_->mu);
  auto err = std::move(binding_->last_error);
  binding_->last_error.reset();
  return err;
}

}  // namespace kestrel::e2e
