/*
 * Plays the far end of end-to-end encryption as an in-memory libsignal client. New generates the
 * keys, keeps the full records in State, puts the public halves in a bundle, and registers
 * callbacks through which the library reads and writes State's maps. One-to-one messages need a
 * session, made by StartSession from a peer's bundle or by decrypting a prekey message; group
 * messages need a sender key, handed out by GroupDistribution and taken in by
 * ProcessGroupDistribution. Methods called on a finished contact lock mu_, while the callbacks run
 * inside those calls and take no lock of their own.
 */
#include "tests/service/phone/sim_contact.h"

#include <signal/curve.h>
#include <signal/group_cipher.h>
#include <signal/group_session_builder.h>
#include <signal/key_helper.h>
#include <signal/protocol.h>
#include <signal/session_builder.h>
#include <signal/session_cipher.h>
#include <signal/session_pre_key.h>

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "tests/service/phone/sim_signal_context.h"

namespace kestrel::sim {

namespace {

using AddressKey = std::pair<std::string, int32_t>;

// Built from pointer and length, since the library does not promise a terminating NUL. The device
// is part of the key, so each device of a user has its own session and identity.
AddressKey KeyOf(const signal_protocol_address* a) { return {std::string(a->name, a->name_len), a->device_id}; }

// Copies the bytes, so the caller may free the buffer afterwards.
Bytes BufferBytes(const signal_buffer* b) {
  const uint8_t* p = signal_buffer_const_data(b);
  return Bytes(p, p + signal_buffer_len(b));
}

// Makes a fresh buffer that passes to the library, which frees it; the stored record itself is
// never lent out.
int ToBuffer(const Bytes& bytes, signal_buffer** out) {
  *out = signal_buffer_create(bytes.data(), bytes.size());
  return *out != nullptr ? SG_SUCCESS : SG_ERR_NOMEM;
}

Result<Bytes> SerializePublic(const ec_public_key* key) {
  signal_buffer* raw = nullptr;
  if (ec_public_key_serialize(&raw, key) != SG_SUCCESS) return Fail(Error::New("sim: cannot serialize a public key"));
  // Takes ownership of the raw buffer, so it is freed once its bytes have been copied out.
  SignalBufferPtr buf(raw);
  return BufferBytes(buf.get());
}

Key32 Strip(const Bytes& serialized) {
  Key32 k{};
  // The library's form is 0x05 followed by the 32-byte key.
  if (serialized.size() == 33) std::copy(serialized.begin() + 1, serialized.end(), k.begin());
  return k;
}

}  // namespace

// Everything the library sees of the contact; its callbacks reach it through user_data.
struct SimContact::State {
  SimSignalContextPtr ctx;
  signal_protocol_store_context* store = nullptr;

  Bytes identity_pub;   // 33 bytes
  Bytes identity_priv;  // 32 bytes
  uint32_t registration_id = 0;
  // Full serialized records, private halves included, by prekey id. An entry disappears when the
  // library has used it.
  std::map<uint32_t, Bytes> prekeys;
  std::map<uint32_t, Bytes> signed_prekeys;
  std::map<AddressKey, Bytes> sessions;
  // The identity key last saved for each peer device, which IsTrustedIdentity compares against.
  std::map<AddressKey, Bytes> identities;
  std::map<std::pair<std::string, AddressKey>, Bytes> sender_keys;  // (group, sender)

  // Public halves only, filled by New. Using up a prekey removes it from prekeys but not from
  // here.
  StoredBundle bundle;

  // Members are destroyed after this body has run, so the store context is released while ctx,
  // which it was created with, is still alive.
  ~State() {
    if (store != nullptr) signal_protocol_store_context_destroy(store);
  }
};

namespace {

// The pointer is the one New places in each store table. State lives on the heap behind a
// unique_ptr, so its address stays the same for the contact's lifetime.
SimContact::State& S(void* user_data) { return *static_cast<SimContact::State*>(user_data); }

// The library expects 1 for a loaded record, 0 for none and a negative code for an error. A
// missing session is thus a normal answer, not a failure.
int LoadSession(signal_buffer** record, signal_buffer** user_record, const signal_protocol_address* address, void* ud) {
  *user_record = nullptr;
  auto& s = S(ud);
  auto it = s.sessions.find(KeyOf(address));
  if (it == s.sessions.end()) return 0;
  return ToBuffer(it->second, record) == SG_SUCCESS ? 1 : SG_ERR_NOMEM;
}

int SubDeviceSessions(signal_int_list** sessions, const char* name, size_t name_len, void* ud) {
  signal_int_list* list = signal_int_list_alloc();
  if (list == nullptr) return SG_ERR_NOMEM;
  std::string n(name, name_len);
  int count = 0;
  for (const auto& [key, record] : S(ud).sessions) {
    // Device 0 is the account's main device and is left out: sessions with devices 0, 2 and 5 give
    // the list 2, 5 and the result 2.
    if (key.first == n && key.second != 0) {
      signal_int_list_push_back(list, key.second);
      ++count;
    }
  }
  *sessions = list;
  return count;
}

// Called with the advanced ratchet after messages are encrypted or decrypted, so the new record
// must replace the old one whole. The unnamed parameters are the optional user record, which is
// not used here.
int StoreSession(const signal_protocol_address* address, uint8_t* record, size_t len, uint8_t*, size_t, void* ud) {
  S(ud).sessions[KeyOf(address)] = Bytes(record, record + len);
  return SG_SUCCESS;
}

int ContainsSession(const signal_protocol_address* address, void* ud) {
  return S(ud).sessions.count(KeyOf(address)) != 0 ? 1 : 0;
}

// The result tells the library whether there was anything to delete: 1 if so, 0 if not.
int DeleteSession(const signal_protocol_address* address, void* ud) {
  return S(ud).sessions.erase(KeyOf(address)) != 0 ? 1 : 0;
}

int DeleteAllSessions(const char* name, size_t name_len, void* ud) {
  std::string n(name, name_len);
  int count = 0;
  auto& sessions = S(ud).sessions;
  for (auto it = sessions.begin(); it != sessions.end();) {
    if (it->first.first == n) {
      // erase returns the next element, so the iterator is advanced by hand only in the other
      // branch.
      it = sessions.erase(it);
      ++count;
    } else {
      ++it;
    }
  }
  return count;
}

// Serves both prekey maps. Unlike a missing session, a missing id is an error, because a message
// that names a prekey cannot be processed without it.
int LoadKey(std::map<uint32_t, Bytes>& keys, signal_buffer** record, uint32_t id) {
  auto it = keys.find(id);
  if (it == keys.end()) return SG_ERR_INVALID_KEY_ID;
  return ToBuffer(it->second, record);
}

int LoadPreKey(signal_buffer** record, uint32_t id, void* ud) { return LoadKey(S(ud).prekeys, record, id); }
int StorePreKey(uint32_t id, uint8_t* record, size_t len, void* ud) {
  S(ud).prekeys[id] = Bytes(record, record + len);
  return SG_SUCCESS;
}
int ContainsPreKey(uint32_t id, void* ud) { return S(ud).prekeys.count(id) != 0 ? 1 : 0; }
// The library calls this after a prekey message has used the key, which is what makes it one-time
// and lowers OneTimePreKeysLeft.
int RemovePreKey(uint32_t id, void* ud) {
  S(ud).prekeys.erase(id);
  return SG_SUCCESS;
}

int LoadSignedPreKey(signal_buffer** record, uint32_t id, void* ud) {
  return LoadKey(S(ud).signed_prekeys, record, id);
}
int StoreSignedPreKey(uint32_t id, uint8_t* record, size_t len, void* ud) {
  S(ud).signed_prekeys[id] = Bytes(record, record + len);
  return SG_SUCCESS;
}
int ContainsSignedPreKey(uint32_t id, void* ud) { return S(ud).signed_prekeys.count(id) != 0 ? 1 : 0; }
int RemoveSignedPreKey(uint32_t id, void* ud) {
  S(ud).signed_prekeys.erase(id);
  return SG_SUCCESS;
}

int GetIdentityKeyPair(signal_buffer** pub, signal_buffer** priv, void* ud) {
  auto& s = S(ud);
  if (ToBuffer(s.identity_pub, pub) != SG_SUCCESS) return SG_ERR_NOMEM;
  if (ToBuffer(s.identity_priv, priv) != SG_SUCCESS) {
    // The caller gets both halves or neither: the public buffer is released and its pointer
    // cleared when the private one cannot be allocated.
    signal_buffer_free(*pub);
    *pub = nullptr;
    return SG_ERR_NOMEM;
  }
  return SG_SUCCESS;
}

int GetRegistrationID(void* ud, uint32_t* id) {
  *id = S(ud).registration_id;
  return SG_SUCCESS;
}

int SaveIdentity(const signal_protocol_address* address, uint8_t* key, size_t len, void* ud) {
  // A null key is the library's way of asking to forget the identity.
  if (key == nullptr) {
    S(ud).identities.erase(KeyOf(address));
  } else {
    S(ud).identities[KeyOf(address)] = Bytes(key, key + len);
  }
  return SG_SUCCESS;
}

// Trust on first use, as a phone does.
int IsTrustedIdentity(const signal_protocol_address* address, uint8_t* key, size_t len, void* ud) {
  auto& ids = S(ud).identities;
  auto it = ids.find(KeyOf(address));
  if (it == ids.end()) return 1;
  // A different key from a known address gives 0, and the library then rejects the message or
  // bundle as coming from an untrusted identity.
  return it->second == Bytes(key, key + len) ? 1 : 0;
}

// Sender keys are held per group, user and device, so one sender has a separate key in each group.
std::pair<std::string, AddressKey> SenderKeyOf(const signal_protocol_sender_key_name* n) {
  return {std::string(n->group_id, n->group_id_len), KeyOf(&n->sender)};
}

int StoreSenderKey(const signal_protocol_sender_key_name* name, uint8_t* record, size_t len, uint8_t*, size_t,
                   void* ud) {
  S(ud).sender_keys[SenderKeyOf(name)] = Bytes(record, record + len);
  return SG_SUCCESS;
}

int LoadSenderKey(signal_buffer** record, signal_buffer** user_record, const signal_protocol_sender_key_name* name,
                  void* ud) {
  *user_record = nullptr;
  auto& keys = S(ud).sender_keys;
  auto it = keys.find(SenderKeyOf(name));
  // No record yet is reported as 0, which lets the library begin with an empty one when a group
  // key is first created or received.
  if (it == keys.end()) return 0;
  return ToBuffer(it->second, record) == SG_SUCCESS ? 1 : SG_ERR_NOMEM;
}

// The library's error codes are negative. Zero and positive results count as success, since some
// calls return a count or a flag.
Status Check(int rc, std::string_view what) {
  if (rc >= 0) return Ok();
  return Fail(Errorf("sim contact: %s failed (%d)", what, rc));
}

// Frees the session cipher on every return path of Encrypt and Decrypt. c stays null when creation
// fails, and then nothing is freed.
struct Cipher {
  session_cipher* c = nullptr;
  ~Cipher() {
    if (c != nullptr) session_cipher_free(c);
  }
};

}  // namespace

// Leaves State without keys or a store context; New fills it before handing the contact out.
SimContact::SimContact(types::JID jid, std::string push_name)
    : jid_(std::move(jid)), push_name_(std::move(push_name)), state_(std::make_unique<State>()) {}

// Defined here because destroying the unique_ptr needs the complete State type.
SimContact::~SimContact() = default;

// Any failure returns early, and the unique_ptr then destroys the half-built contact together with
// whatever State already holds.
Result<std::unique_ptr<SimContact>> SimContact::New(types::JID device, std::string push_name,
                                                    uint32_t one_time_prekeys) {
  std::unique_ptr<SimContact> contact(new SimContact(std::move(device), std::move(push_name)));
  State& s = *contact->state_;
  auto ctx = NewSimSignalContext();
  if (!ctx) return Fail(ctx.error());
  s.ctx = std::move(*ctx);
  signal_context* gc = s.ctx.get();

  ratchet_identity_key_pair* identity_raw = nullptr;
  if (auto st = Check(signal_protocol_key_helper_generate_identity_key_pair(&identity_raw, gc), "identity"); !st) {
    return Fail(st.error());
  }
  // Owns the library's reference from here on, so the early returns below do not leak it. The pair
  // is needed again further down to sign the signed prekey.
  SignalRef<ratchet_identity_key_pair> identity(identity_raw);
  auto pub = SerializePublic(ratchet_identity_key_pair_get_public(identity.get()));
  if (!pub) return Fail(pub.error());
  s.identity_pub = *pub;
  {
    signal_buffer* raw = nullptr;
    if (auto st =
            Check(ec_private_key_serialize(&raw, ratchet_identity_key_pair_get_private(identity.get())), "private key");
        !st) {
      return Fail(st.error());
    }
    SignalBufferPtr priv(raw);
    s.identity_priv = BufferBytes(priv.get());
  }
  // The 0 asks for the library's normal range, in which ids fit in 14 bits.
  if (auto st = Check(signal_protocol_key_helper_generate_registration_id(&s.registration_id, 0, gc), "registration");
      !st) {
    return Fail(st.error());
  }

  s.bundle.registration_id = s.registration_id;
  s.bundle.identity = Strip(s.identity_pub);

  signal_protocol_key_helper_pre_key_list_node* head = nullptr;
  // Ids start at 1, so a count of 3 gives 1, 2 and 3. With a count of 0 head stays null, and both
  // the loop and the final free are skipped.
  if (one_time_prekeys > 0) {
    if (auto st = Check(signal_protocol_key_helper_generate_pre_keys(&head, 1, one_time_prekeys, gc), "prekeys"); !st) {
      return Fail(st.error());
    }
  }
  for (auto* node = head; node != nullptr; node = signal_protocol_key_helper_key_list_next(node)) {
    session_pre_key* pk = signal_protocol_key_helper_key_list_element(node);
    signal_buffer* raw = nullptr;
    if (session_pre_key_serialize(&raw, pk) != SG_SUCCESS) {
      // head is a plain pointer, so each exit from the loop has to free the list itself.
      signal_protocol_key_helper_key_list_free(head);
      return Fail(Error::New("sim contact: cannot serialize a prekey"));
    }
    SignalBufferPtr record(raw);
    uint32_t id = session_pre_key_get_id(pk);
    // The stored record keeps the private half for decryption; the bundle entry added below
    // carries only the public key under the same id.
    s.prekeys[id] = BufferBytes(record.get());
    auto key = SerializePublic(ec_key_pair_get_public(session_pre_key_get_key_pair(pk)));
    if (!key) {
      signal_protocol_key_helper_key_list_free(head);
      return Fail(key.error());
    }
    s.bundle.one_time.push_back(ServedPreKey{id, Strip(*key)});
    // Ends up as the highest id generated, or keeps its initial value when there are no one-time
    // prekeys.
    s.bundle.max_id = std::max(s.bundle.max_id, id);
  }
  if (head != nullptr) signal_protocol_key_helper_key_list_free(head);

  session_signed_pre_key* spk_raw = nullptr;
  const uint64_t now_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // The identity key signs this prekey, which is how a peer can check that the bundle belongs
  // together.
  if (auto st = Check(signal_protocol_key_helper_generate_signed_pre_key(&spk_raw, identity.get(), 1, now_ms, gc),
                      "signed prekey");
      !st) {
    return Fail(st.error());
  }
  SignalRef<session_signed_pre_key> spk(spk_raw);
  {
    signal_buffer* raw = nullptr;
    if (auto st = Check(session_signed_pre_key_serialize(&raw, spk.get()), "signed prekey record"); !st) {
      return Fail(st.error());
    }
    SignalBufferPtr record(raw);
    // Stored under the same id 1 that the bundle announces, because a peer's prekey message names
    // that id and LoadSignedPreKey looks it up.
    s.signed_prekeys[1] = BufferBytes(record.get());
  }
  auto spk_pub = SerializePublic(ec_key_pair_get_public(session_signed_pre_key_get_key_pair(spk.get())));
  if (!spk_pub) return Fail(spk_pub.error());
  s.bundle.signed_prekey = ServedPreKey{1, Strip(*spk_pub)};
  const uint8_t* sig = session_signed_pre_key_get_signature(spk.get());
  s.bundle.signature = Bytes(sig, sig + session_signed_pre_key_get_signature_len(spk.get()));

  if (auto st = Check(signal_protocol_store_context_create(&s.store, gc), "store context"); !st) {
    return Fail(st.error());
  }
  // The entries are positional, so their order must follow the library's struct. The null is the
  // destroy callback, not needed because State owns the maps, and the last entry is the user_data
  // that S casts back. The library copies each table, so locals are enough.
  signal_protocol_session_store sessions{LoadSession,   SubDeviceSessions, StoreSession, ContainsSession,
                                         DeleteSession, DeleteAllSessions, nullptr,      &s};
  signal_protocol_pre_key_store prekeys{LoadPreKey, StorePreKey, ContainsPreKey, RemovePreKey, nullptr, &s};
  signal_protocol_signed_pre_key_store signed_prekeys{LoadSignedPreKey,   StoreSignedPreKey, ContainsSignedPreKey,
                                                      RemoveSignedPreKey, nullptr,           &s};
  signal_protocol_identity_key_store identities{GetIdentityKeyPair, GetRegistrationID, SaveIdentity,
                                                IsTrustedIdentity,  nullptr,           &s};
  signal_protocol_sender_key_store sender_keys{StoreSenderKey, LoadSenderKey, nullptr, &s};
  if (signal_protocol_store_context_set_sender_key_store(s.store, &sender_keys) != SG_SUCCESS ||
      signal_protocol_store_context_set_session_store(s.store, &sessions) != SG_SUCCESS ||
      signal_protocol_store_context_set_pre_key_store(s.store, &prekeys) != SG_SUCCESS ||
      signal_protocol_store_context_set_signed_pre_key_store(s.store, &signed_prekeys) != SG_SUCCESS ||
      signal_protocol_store_context_set_identity_key_store(s.store, &identities) != SG_SUCCESS) {
    return Fail(Error::New("sim contact: cannot set up its stores"));
  }
  return contact;
}

uint32_t SimContact::registration_id() const {
  std::lock_guard<std::mutex> g(mu_);
  return state_->registration_id;
}

// Returns a copy made under the lock, so the caller can change it, for example by taking out a
// prekey, without affecting the contact.
StoredBundle SimContact::Bundle() const {
  std::lock_guard<std::mutex> g(mu_);
  return state_->bundle;
}

// A "pkmsg" carries the key material to set up a session, so it works for a sender not seen
// before; a "msg" needs an existing session. Any other type is an error.
Result<Bytes> SimContact::Decrypt(const std::string& from_name, uint32_t from_device, std::string_view type,
                                  ByteView data) {
  std::lock_guard<std::mutex> g(mu_);
  State& s = *state_;
  // Only borrows the characters of from_name, which must stay alive as long as the cipher uses the
  // address.
  signal_protocol_address address{from_name.c_str(), from_name.size(), static_cast<int32_t>(from_device)};
  Cipher cipher;
  if (auto st = Check(session_cipher_create(&cipher.c, s.store, &address, s.ctx.get()), "cipher"); !st) {
    return Fail(st.error());
  }
  signal_buffer* plain_raw = nullptr;
  if (type == "pkmsg") {
    pre_key_signal_message* raw = nullptr;
    if (auto st = Check(pre_key_signal_message_deserialize(&raw, data.data(), data.size(), s.ctx.get()), "pkmsg");
        !st) {
      return Fail(st.error());
    }
    SignalRef<pre_key_signal_message> msg(raw);
    // Besides decrypting, this stores the new session and removes the one-time prekey the message
    // used, both through the callbacks. The null is the optional decrypt context.
    if (auto st = Check(session_cipher_decrypt_pre_key_signal_message(cipher.c, msg.get(), nullptr, &plain_raw),
                        "pkmsg decryption");
        !st) {
      return Fail(st.error());
    }
  } else if (type == "msg") {
    signal_message* raw = nullptr;
    if (auto st = Check(signal_message_deserialize(&raw, data.data(), data.size(), s.ctx.get()), "msg"); !st) {
      return Fail(st.error());
    }
    SignalRef<signal_message> msg(raw);
    if (auto st =
            Check(session_cipher_decrypt_signal_message(cipher.c, msg.get(), nullptr, &plain_raw), "msg decryption");
        !st) {
      return Fail(st.error());
    }
  } else {
    return Fail(Errorf("sim contact: unknown message type %q", type));
  }
  SignalBufferPtr plain(plain_raw);
  return BufferBytes(plain.get());
}

// Needs a session with that device, from StartSession or from a prekey message already decrypted.
Result<ContactCiphertext> SimContact::Encrypt(const std::string& to_name, uint32_t to_device, ByteView plaintext) {
  std::lock_guard<std::mutex> g(mu_);
  State& s = *state_;
  signal_protocol_address address{to_name.c_str(), to_name.size(), static_cast<int32_t>(to_device)};
  Cipher cipher;
  if (auto st = Check(session_cipher_create(&cipher.c, s.store, &address, s.ctx.get()), "cipher"); !st) {
    return Fail(st.error());
  }
  ciphertext_message* raw = nullptr;
  if (auto st = Check(session_cipher_encrypt(cipher.c, plaintext.data(), plaintext.size(), &raw), "encryption"); !st) {
    return Fail(st.error());
  }
  SignalRef<ciphertext_message> msg(raw);
  ContactCiphertext out;
  // A session started from a bundle produces "pkmsg" until a reply from the peer has been
  // decrypted, and "msg" from then on.
  out.type = ciphertext_message_get_type(msg.get()) == CIPHERTEXT_PREKEY_TYPE ? "pkmsg" : "msg";
  out.data = BufferBytes(ciphertext_message_get_serialized(msg.get()));
  return out;
}

bool SimContact::HasSession(const std::string& name, uint32_t device) const {
  std::lock_guard<std::mutex> g(mu_);
  return state_->sessions.count({name, static_cast<int32_t>(device)}) != 0;
}

// Only the session goes. The saved identity stays, so a new session with this address must still
// present the same identity key.
void SimContact::DropSession(const std::string& name, uint32_t device) {
  std::lock_guard<std::mutex> g(mu_);
  state_->sessions.erase({name, static_cast<int32_t>(device)});
}

// Uses at most one one-time prekey, the first in the bundle, and does not remove it from the
// caller's bundle. Once this succeeds, Encrypt can write to the device.
Status SimContact::StartSession(const std::string& to_name, uint32_t to_device, const StoredBundle& bundle) {
  std::lock_guard<std::mutex> g(mu_);
  State& s = *state_;
  // Reverses Strip: puts the 0x05 type byte back in front of the 32 raw bytes, giving the 33-byte
  // form the library decodes.
  auto decode = [&](const Key32& raw, ec_public_key** out) {
    Bytes with_type{0x05};
    with_type.insert(with_type.end(), raw.begin(), raw.end());
    return curve_decode_point(out, with_type.data(), with_type.size(), s.ctx.get());
  };
  ec_public_key* identity_raw = nullptr;
  ec_public_key* signed_raw = nullptr;
  ec_public_key* one_time_raw = nullptr;
  if (auto st = Check(decode(bundle.identity, &identity_raw), "identity key"); !st) return st;
  SignalRef<ec_public_key> identity_key(identity_raw);
  if (auto st = Check(decode(bundle.signed_prekey.pub, &signed_raw), "signed prekey"); !st) return st;
  SignalRef<ec_public_key> signed_key(signed_raw);
  // Without a one-time prekey the id stays 0 and the key null, and the library sets up the session
  // from the identity and signed prekey alone.
  uint32_t one_time_id = 0;
  if (!bundle.one_time.empty()) {
    if (auto st = Check(decode(bundle.one_time.front().pub, &one_time_raw), "one-time prekey"); !st) return st;
    one_time_id = bundle.one_time.front().id;
  }
  SignalRef<ec_public_key> one_time_key(one_time_raw);
  session_pre_key_bundle* bundle_raw = nullptr;
  if (auto st = Check(
          session_pre_key_bundle_create(&bundle_raw, bundle.registration_id, static_cast<int>(to_device), one_time_id,
                                        one_time_key.get(), bundle.signed_prekey.id, signed_key.get(),
                                        bundle.signature.data(), bundle.signature.size(), identity_key.get()),
          "bundle");
      !st) {
    return st;
  }
  SignalRef<session_pre_key_bundle> signal_bundle(bundle_raw);
  signal_protocol_address address{to_name.c_str(), to_name.size(), static_cast<int32_t>(to_device)};
  session_builder* builder = nullptr;
  if (auto st = Check(session_builder_create(&builder, s.store, &address, s.ctx.get()), "session builder"); !st) {
    return st;
  }
  // The library checks the signed prekey's signature and the peer's identity here, so a mismatch
  // in either surfaces as this step's error. The builder is freed before the code is examined, so
  // failure does not leak it.
  int rc = session_builder_process_pre_key_bundle(builder, signal_bundle.get());
  session_builder_free(builder);
  return Check(rc, "processing the bundle");
}

namespace {

// The contact's own sender key name in a group; valid while the arguments live.
signal_protocol_sender_key_name OwnSenderKeyName(const std::string& group, const std::string& name, int32_t device) {
  return signal_protocol_sender_key_name{group.c_str(), group.size(),
                                         signal_protocol_address{name.c_str(), name.size(), device}};
}

}  // namespace

// The first call for a group creates the contact's sender key; later calls describe the same key
// at its current position. A member who receives it late can therefore read messages from that
// point on, but not earlier ones.
Result<Bytes> SimContact::GroupDistribution(const std::string& group) {
  std::lock_guard<std::mutex> g(mu_);
  State& s = *state_;
  // Has to be a named local, because key_name keeps a pointer to its characters until the library
  // is done.
  const std::string name = jid_.SignalAddressUser();
  auto key_name = OwnSenderKeyName(group, name, jid_.Device);
  group_session_builder* builder = nullptr;
  if (auto st = Check(group_session_builder_create(&builder, s.store, s.ctx.get()), "group builder"); !st) {
    return Fail(st.error());
  }
  sender_key_distribution_message* raw = nullptr;
  int rc = group_session_builder_create_session(builder, &raw, &key_name);
  group_session_builder_free(builder);
  if (auto st = Check(rc, "sender key"); !st) return Fail(st.error());
  SignalRef<sender_key_distribution_message> msg(raw);
  // The cast works because the library's message structs begin with the common ciphertext_message
  // part.
  return BufferBytes(ciphertext_message_get_serialized(reinterpret_cast<ciphertext_message*>(msg.get())));
}

// GroupDistribution must have run for this group first, or there is no sender key to encrypt with.
// Each call moves the key's chain forward and saves it through StoreSenderKey.
Result<Bytes> SimContact::GroupEncrypt(const std::string& group, ByteView plaintext) {
  std::lock_guard<std::mutex> g(mu_);
  State& s = *state_;
  const std::string name = jid_.SignalAddressUser();
  auto key_name = OwnSenderKeyName(group, name, jid_.Device);
  group_cipher* cipher = nullptr;
  if (auto st = Check(group_cipher_create(&cipher, s.store, &key_name, s.ctx.get()), "group cipher"); !st) {
    return Fail(st.error());
  }
  ciphertext_message* raw = nullptr;
  int rc = group_cipher_encrypt(cipher, plaintext.data(), plaintext.size(), &raw);
  group_cipher_free(cipher);
  if (auto st = Check(rc, "group encryption"); !st) return Fail(st.error());
  SignalRef<ciphertext_message> msg(raw);
  return BufferBytes(ciphertext_message_get_serialized(msg.get()));
}

Status SimContact::ProcessGroupDistribution(const std::string& group, const std::string& sender_name,
                                            uint32_t sender_device, ByteView distribution) {
  std::lock_guard<std::mutex> g(mu_);
  State& s = *state_;
  sender_key_distribution_message* raw = nullptr;
  if (auto st = Check(
          sender_key_distribution_message_deserialize(&raw, distribution.data(), distribution.size(), s.ctx.get()),
          "distribution message");
      !st) {
    return st;
  }
  SignalRef<sender_key_distribution_message> msg(raw);
  // The helper serves any sender, not just the contact itself. Group, name and device must be the
  // same here as in GroupDecrypt, or the key will not be found.
  auto key_name = OwnSenderKeyName(group, sender_name, static_cast<int32_t>(sender_device));
  group_session_builder* builder = nullptr;
  if (auto st = Check(group_session_builder_create(&builder, s.store, s.ctx.get()), "group builder"); !st) return st;
  int rc = group_session_builder_process_session(builder, &key_name, msg.get());
  group_session_builder_free(builder);
  return Check(rc, "processing the distribution");
}

// Works only after ProcessGroupDistribution has taken in this sender's key for the group, and only
// for messages from that key's position onward.
Result<Bytes> SimContact::GroupDecrypt(const std::string& group, const std::string& sender_name, uint32_t sender_device,
                                       ByteView data) {
  std::lock_guard<std::mutex> g(mu_);
  State& s = *state_;
  sender_key_message* raw = nullptr;
  if (auto st = Check(sender_key_message_deserialize(&raw, data.data(), data.size(), s.ctx.get()), "skmsg"); !st) {
    return Fail(st.error());
  }
  SignalRef<sender_key_message> msg(raw);
  auto key_name = OwnSenderKeyName(group, sender_name, static_cast<int32_t>(sender_device));
  group_cipher* cipher = nullptr;
  if (auto st = Check(group_cipher_create(&cipher, s.store, &key_name, s.ctx.get()), "group cipher"); !st) {
    return Fail(st.error());
  }
  signal_buffer* plain_raw = nullptr;
  int rc = group_cipher_decrypt(cipher, msg.get(), nullptr, &plain_raw);
  // Freed before the result is checked, so success and failure share one cleanup.
  group_cipher_free(cipher);
  if (auto st = Check(rc, "group decryption"); !st) return Fail(st.error());
  SignalBufferPtr plain(plain_raw);
  return BufferBytes(plain.get());
}

// Counts the records still in the store, not the bundle's entries: a contact made with 5 prekeys
// reports 4 after a prekey message has used one, while Bundle still lists 5.
size_t SimContact::OneTimePreKeysLeft() const {
  std::lock_guard<std::mutex> g(mu_);
  return state_->prekeys.size();
}

}  // namespace kestrel::sim
