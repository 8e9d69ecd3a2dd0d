// Receiving 10 000 one-to-one "msg" stanzas (metadata, decryption, unpadding,
// decoding, dispatch of the Message event, the receipt attempt) as a ratio to
// the Signal library decrypting the same ciphertexts alone, measured back to
// back in the same run on the same SQLite store ("x_raw_decrypt" counter); once
// with receipts on the client's background worker (its default), once inline.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "protocol/core/client.h"
#include "protocol/e2e/prekey_bundle.h"
#include "protocol/e2e/session_ops.h"
#include "protocol/receive/receiver.h"
#include "store/container.h"
#include "store/sqlite_database.h"

namespace kestrel::receive {
namespace {

// Both the number of messages World encrypts and the count ReceiveSeconds demands, so the two
// cannot drift apart.
constexpr int kStanzas = 10000;

using SteadyClock = std::chrono::steady_clock;

// Being noreturn lets the Must helpers dereference a result after the check. std::exit unwinds no
// stack, so the destructor of a live World does not run.
[[noreturn]] void Die(const std::string& what) {
  fprintf(stderr, "bench receive: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}

void Must(Status st, const char* what) {
  if (!st) Die(std::string(what) + ": " + st.error().Message());
}

// Serializes the text and appends four bytes of value 4, so the last byte tells how many to strip:
// 7 serialized bytes become 11, ending in 4 4 4 4.
Bytes Padded(const std::string& text) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(text);
  std::string s;
  m.SerializeToString(&s);
  Bytes out(s.begin(), s.end());
  out.insert(out.end(), 4, 4);
  return out;
}

// A companion and a contact in one SQLite store, a confirmed session between
// them, and kStanzas normal messages from the contact.
struct World {
  // synchronous_ack: receipts inline on the receiving thread; else the client's default, its background worker.
  explicit World(bool synchronous_ack) {
    // mkdtemp replaces the X characters in place, so it needs this string's own writable buffer,
    // and the finished path is read back from it.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrel-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) Die("no temporary folder");
    dir = tmpl;
    // With synchronous(OFF) SQLite does not wait for the disk to flush, which keeps sync delays
    // out of both timings.
    auto db =
        Must(store::SqliteDatabase::Open("file:" + (dir / "store.db").string() +
                                         "?_pragma=foreign_keys(1)&_pragma=synchronous(OFF)&_pragma=journal_mode(WAL)"),
             "database");
    container = Must(store::Container::NewWithDB(db, "sqlite3", NewNoopLogger()), "container");
    Must(container->Upgrade(Context()), "upgrade");
    companion = NewLinkedDevice("15551230000:7@s.whatsapp.net");
    contact = NewLinkedDevice("15550002222@s.whatsapp.net");

    const auto companion_addr = companion->ID->SignalAddress();
    contact_addr = contact->ID->SignalAddress();
    // The bundle carries the companion's public key halves and its signature, which is what the
    // contact needs to open a session without an answer from the companion.
    auto one_time = Must(companion->PreKeys->GetOrGenPreKeys(Context(), 1), "prekeys");
    e2e::PreKeyBundle bundle;
    bundle.RegistrationID = companion->RegistrationID;
    bundle.DeviceID = companion->ID->Device;
    bundle.PreKeyID = one_time.at(0).KeyID;
    bundle.PreKeyPub = one_time.at(0).KeyPair.Pub;
    bundle.SignedPreKeyID = companion->SignedPreKey.KeyID;
    bundle.SignedPreKeyPub = companion->SignedPreKey.KeyPair.Pub;
    bundle.SignedPreKeySignature = *companion->SignedPreKey.Signature;
    bundle.IdentityKey = companion->IdentityKey.Pub;

    auto contact_store = Must(e2e::SignalStore::New(*contact, Context()), "contact store");
    auto companion_store = Must(e2e::SignalStore::New(*companion, Context()), "companion store");
    // The order matters. The contact's first message is a prekey message, and it would go on
    // sending those until it has decrypted something from the companion. The reply confirms the
    // session, so later messages come out as plain "msg"; without it the type check in the loop
    // below would end the run.
    Must(e2e::ProcessPreKeyBundle(contact_store, companion_addr, bundle), "bundle");
    auto first = Must(e2e::EncryptMessage(contact_store, companion_addr, Padded("hello")), "first");
    Must(e2e::DecryptPreKeyMessage(companion_store, contact_addr, first.Data), "first decrypt");
    auto reply = Must(e2e::EncryptMessage(companion_store, contact_addr, Padded("hi")), "reply");
    Must(e2e::DecryptMessage(contact_store, companion_addr, reply.Data), "reply decrypt");
    // Taken after the handshake and before any of the measured messages is decrypted, so it is the
    // one state from which the whole sequence can be decrypted again.
    session = Must(companion->Sessions->GetSession(Context(), contact_addr.String()), "session");

    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    for (int i = 0; i < kStanzas; ++i) {
      auto ct = Must(e2e::EncryptMessage(contact_store, companion_addr, Padded("message " + std::to_string(i))), "enc");
      if (ct.Type != "msg") Die("expected normal messages");
      // The node takes a copy of ct.Data, because the same bytes are moved into ciphertexts below.
      // Both timed sides thus decrypt identical input in the same order.
      binary::Node enc{"enc", {{"v", std::string("2")}, {"type", std::string("msg")}}, ct.Data};
      stanzas.push_back(binary::Node{"message",
                                     {{"from", *contact->ID},
                                      {"id", "B" + std::to_string(i)},
                                      {"t", std::to_string(now)},
                                      {"type", std::string("text")}},
                                     binary::Nodes{std::move(enc)}});
      ciphertexts.push_back(std::move(ct.Data));
    }
    client = core::Client::NewClient(companion, NewNoopLogger());
    // Receipts fail at once on the unconnected client, inline or on the worker.
    client->SynchronousAck = synchronous_ack;
    // The handler keeps a pointer to this World, so the client has to be gone before the counter
    // is; the destructor sees to that.
    client->AddEventHandler([this](const events::Event& e) {
      if (std::holds_alternative<events::Message>(e)) dispatched.fetch_add(1);
    });
    receiver = std::make_unique<Receiver>(*client, ReceiveHooks{});
  }

  // The jid must be a valid literal, since the parse result is dereferenced unchecked. The ID is
  // set before Save so that the stored device carries it. The account fields are fixed filler.
  std::shared_ptr<store::Device> NewLinkedDevice(const char* jid) {
    auto device = container->NewDevice();
    device->ID = *types::ParseJID(jid);
    device->Account.set_details("details");
    device->Account.set_accountsignature(std::string(64, 'a'));
    device->Account.set_accountsignaturekey(std::string(32, 'k'));
    device->Account.set_devicesignature(std::string(64, 'd'));
    Must(device->Save(Context()), "save device");
    return device;
  }

  // Tears down in reverse of use: the receiver was built on the client, the client works on the
  // store, and the folder holds the open database. Errors from the removal land in ec, so nothing
  // is thrown from the destructor.
  ~World() {
    receiver.reset();
    client.reset();
    (void)container->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Decrypting advances the stored session and uses up message keys, so a second pass over the
  // same ciphertexts would be refused as duplicates. Putting the snapshot back makes them
  // decryptable again; both timed methods call this before starting their clock.
  void Rewind() { Must(companion->Sessions->PutSession(Context(), contact_addr.String(), session), "rewind"); }

  double RawDecryptSeconds() {
    Rewind();
    const auto start = SteadyClock::now();
    for (const auto& ct : ciphertexts) {
      // A new store object for each ciphertext, so no state held in the object carries over to the
      // next message; the session goes through the companion's store.
      auto store = Must(e2e::SignalStore::New(*companion, Context()), "store");
      benchmark::DoNotOptimize(Must(e2e::DecryptMessage(store, contact_addr, ct), "raw decrypt"));
    }
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
  }

  double ReceiveSeconds() {
    Rewind();
    dispatched = 0;
    const auto start = SteadyClock::now();
    for (const auto& s : stanzas) receiver->handleEncryptedMessage(Context(), s);
    // The clock stops when the last call returns, so work a background worker still has queued
    // then is not waited for. The count is checked afterwards, outside the timed span.
    const double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
    // A stanza that was dropped would make receiving look faster than it is, so any count other
    // than kStanzas ends the run instead of giving a ratio.
    if (dispatched.load() != kStanzas) Die("not every stanza reached the event handler");
    return secs;
  }

  std::filesystem::path dir;
  std::shared_ptr<store::Container> container;
  std::shared_ptr<store::Device> companion;
  std::shared_ptr<store::Device> contact;
  types::SignalAddress contact_addr;
  Bytes session;
  std::vector<binary::Node> stanzas;
  std::vector<Bytes> ciphertexts;
  std::unique_ptr<core::Client> client;
  std::unique_ptr<Receiver> receiver;
  std::atomic<int> dispatched{0};
};

// Building the World stays outside the loop, so its handshake and 10000 encryptions are in no
// counter. Over four iterations the order is raw-receive, receive-raw, raw-receive, receive-raw.
void Receive(benchmark::State& state, bool synchronous_ack) {
  World world(synchronous_ack);
  double raw = 0;
  double received = 0;
  bool raw_first = true;
  for (auto _ : state) {
    // Alternating, so that neither side always meets the store as the other left it.
    if (raw_first) raw += world.RawDecryptSeconds();
    received += world.ReceiveSeconds();
    if (!raw_first) raw += world.RawDecryptSeconds();
    raw_first = !raw_first;
  }
  state.counters["raw_ms"] = raw * 1000 / static_cast<double>(state.iterations());
  state.counters["receive_ms"] = received * 1000 / static_cast<double>(state.iterations());
  // Both sums cover the same iterations, so their quotient is also the ratio of the averages: 2.6
  // s received against 2.0 s raw gives 1.3. The zero check avoids a division by zero.
  state.counters["x_raw_decrypt"] = raw > 0 ? received / raw : 0;
  // A constant reported next to the measured ratio for comparison; no code here fails the run when
  // it is exceeded.
  state.counters["aim_x_raw_decrypt"] = 1.3;
}

// What an account does: receipts handed to the background worker.
void BM_Receive10000Msg(benchmark::State& state) { Receive(state, false); }
// Receipts sent inline on the receiving thread.
void BM_Receive10000MsgInlineAck(benchmark::State& state) { Receive(state, true); }
// The count is fixed and even, so each side goes first twice; an odd count would favour one of
// them.
BENCHMARK(BM_Receive10000Msg)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Receive10000MsgInlineAck)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrel::receive

BENCHMARK_MAIN();
