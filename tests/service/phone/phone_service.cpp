/*
 * Builds the phone side of the simulator around one node router and runs it as a service.
 * RunPhoneService first creates what must last for the whole run, then gives RunNodeScenario a
 * callback that, once a router exists, installs the answers, starts the background tasks and fills
 * the console's ConsoleContacts. The prekey server ties the parts together: the contacts' bundles
 * are served from it, and the echo, history and app-state sync are handed the same one. App-state
 * sync, contact media and the picture host are optional: if one can't start, a line goes to stderr
 * and the rest carries on.
 */
#include "tests/service/phone/phone_service.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/task_group.h"
#include "tests/service/groups/groups_service.h"
#include "tests/service/groups/sim_pictures.h"
#include "tests/service/node/node_router.h"
#include "tests/service/phone/pair_device_answer.h"
#include "tests/service/phone/phone_console.h"
#include "tests/service/phone/sim_console_extras.h"
#include "tests/service/phone/sim_media_out.h"
#include "tests/service/phone/sim_history_service.h"
#include "tests/service/phone/sim_sync_phone.h"
#include "tests/service/test_ca.h"

namespace kestrel::sim {

// The order matters: StartConsoleEcho makes the contact with the first number the one that echoes.
// Numbers must differ, because LID users are looked up by number.
std::vector<SimContactSpec> DefaultSimContacts() {
  return {{"15550002222", "Alice Example", "100000000000222"}, {"15550003333", "Bob Example", "100000000000777"}};
}

// The console is read only during this call, so its contacts, own phone and mailbox must be set
// before it; later changes to those fields do not reach the echo.
std::shared_ptr<SimEcho> StartConsoleEcho(NodeRouter& router, PreKeyServer& prekeys, const ConsoleContacts& console,
                                          bool answer_pictures) {
  SimEchoOptions options;
  options.companion = types::NewJID(kPhoneNumber, types::kDefaultUserServer);
  // Must be the device number that RunPhoneService puts in pair-success, or the echo would deal
  // with a device that was never linked.
  options.companion.Device = 7;
  options.own_lid_user = std::string(kPhoneLIDUser);
  options.own_phone = console.own_phone;
  options.group = std::string(kConsoleGroup);
  options.mailbox = console.mailbox;
  options.answer_pictures = answer_pictures;
  const auto specs = DefaultSimContacts();
  for (const auto& c : console.contacts) {
    EchoContact contact{c, "", ContactAnswer::kSilent};
    // A contact whose number is not among the default specs keeps an empty LID user, and is still
    // added.
    for (const auto& spec : specs) {
      if (spec.number == c->jid().User) contact.lid_user = spec.lid_user;
    }
    // Replaces the kSilent set above for every contact: 15550002222 is the first spec and gets
    // kEcho, 15550003333 gets kReact.
    contact.answer = c->jid().User == specs.front().number ? ContactAnswer::kEcho : ContactAnswer::kReact;
    options.contacts.push_back(std::move(contact));
  }
  return std::make_shared<SimEcho>(router, prekeys, std::move(options));
}

// All or nothing: the first contact that can't be made ends the call with its number in the error,
// and those already made are dropped. The result keeps the order of the specs.
Result<std::vector<std::shared_ptr<SimContact>>> MakeSimContacts(const std::vector<SimContactSpec>& specs) {
  std::vector<std::shared_ptr<SimContact>> contacts;
  for (const auto& spec : specs) {
    auto contact = SimContact::New(types::NewJID(spec.number, types::kDefaultUserServer), spec.push_name);
    if (!contact) return Fail(Errorf("contact %s: %w", spec.number, contact.error()));
    contacts.push_back(std::move(*contact));
  }
  return contacts;
}

// The presence answer and the task each capture their own copy of the vector, so the caller's may
// go away; the contacts themselves are shared.
void ServeSimContacts(NodeRouter& router, TaskGroup& tasks, PreKeyServer& prekeys,
                      const std::vector<std::shared_ptr<SimContact>>& contacts) {
  for (const auto& c : contacts) prekeys.Serve(c->jid(), c->Bundle());
  // A subscription is answered with the contact's presence, as the service does.
  router.SetAnswer(NodeMatch{"presence", "", "subscribe"},
                   [contacts](const binary::Node& request) -> std::optional<binary::Node> {
                     const std::string to = AttrText(request, "to");
                     for (const auto& c : contacts) {
                       // The whole address is compared as text. A subscription to anyone else gets
                       // no presence from this answer.
                       if (c->jid().String() == to) return binary::Node{"presence", {{"from", c->jid()}}, {}};
                     }
                     return std::nullopt;
                   });
  tasks.Go("contact presence", [&router, contacts](const Context& ctx) {
    // Raising login each round asks for one more passive IQ than the round before, so a login
    // already greeted does not set off the presences again.
    for (size_t login = 1;; ++login) {
      auto seen = router.transcript().WaitFor(ctx, Direction::kFromClient, NodeMatch{"iq", "passive", "set"}, login);
      // The only way out of the loop: a wait that ends without a match, as when ctx ends, finishes
      // the task.
      if (!seen) return;
      for (const auto& c : contacts) {
        // No "type" attribute: the presence of a contact who is available.
        (void)router.Push(binary::Node{"presence", {{"from", c->jid()}}, {}});
      }
    }
  });
}

// One answer serves both stages of code pairing. A request is tried as the hello first and as the
// finish only if that fails; one that is neither gets a 400. The router's answer and the caller
// share the same phone object.
std::shared_ptr<CodePairingPhone> AnswerCompanionHellos(NodeRouter& router) {
  auto code_phone = std::make_shared<CodePairingPhone>();
  router.SetAnswer(NodeMatch{"iq", "md", "set", "link_code_companion_reg"},
                   [code_phone](const binary::Node& request) -> std::optional<binary::Node> {
                     // Held over both attempts and the store to finished, because the console's
                     // task is given this same object.
                     std::lock_guard<std::mutex> g(code_phone->mu);
                     auto answer = code_phone->phone.AnswerCompanionHello(request);
                     if (answer) return *answer;
                     auto finish = code_phone->phone.CheckCompanionFinish(request);
                     if (!finish) return NodeRouter::ErrorFor(request, 400, "bad-request");
                     // Reached only after the finish has passed its check, so a rejected request
                     // leaves the former value alone.
                     code_phone->finished = *finish;
                     return NodeRouter::ResultFor(request);
                   });
  return code_phone;
}

int RunPhoneService(const NodeScenarioOptions& options) {
  const types::JID lid_user = types::NewJID(kPhoneLIDUser, types::kHiddenUserServer);
  auto pair = std::make_shared<PairSuccessOptions>();
  pair->device_jid = types::NewJID(kPhoneNumber, types::kDefaultUserServer);
  pair->device_jid.Device = 7;
  pair->lid = lid_user;
  pair->lid.Device = 7;
  auto phone = std::make_shared<SimPhone>();
  // The 0 is never reported, since the next line switches to counting stored keys: a new device is
  // told 0, and 812 right after a first batch of 812.
  auto prekeys = std::make_shared<PreKeyServer>(0);
  prekeys->CountStoredKeys();
  auto contacts = MakeSimContacts(DefaultSimContacts());
  if (!contacts) {
    std::fprintf(stderr, "kestrel-sim: %s\n", contacts.error().Message().c_str());
    return 1;
  }

  // The groups, the picture host and the echo outlive the router, whose answers call them.
  struct Groups {
    std::unique_ptr<GroupsService> groups;
    std::unique_ptr<SimPictures> pictures;
    std::shared_ptr<SimEcho> echo;
    std::unique_ptr<SimSyncPhone> sync;
  };
  auto groups = std::make_shared<Groups>();

  // Works on a copy, so the caller's options stay as they were; a router_options or on_router
  // already set there is replaced.
  NodeScenarioOptions with_phone = options;
  with_phone.router_options = [lid_user](NodeRouterOptions& ro) { ro.lid = lid_user.String(); };
  const bool keep_login_answer = options.scenario == "logout";
  std::shared_ptr<SimContact> own_phone =
      SimContact::New(types::NewJID(kPhoneNumber, types::kDefaultUserServer), "").value_or(nullptr);
  with_phone.on_router = [lid_user, pair, phone, prekeys, keep_login_answer, own_phone, groups, ca_out = options.ca_out,
                          contacts = *contacts](NodeRouter& router, TaskGroup& tasks) {
    auto console = std::make_shared<ConsoleContacts>();
    // With "logout" this is skipped and console->code_phone stays null.
    if (!keep_login_answer) {
      router.SetLoginAnswer(PairDeviceLoginAnswer(RealClock(), lid_user));
      console->code_phone = AnswerCompanionHellos(router);
    }
    prekeys->Install(router);
    ServeSimContacts(router, tasks, *prekeys, contacts);
    SendHistoryAfterLinking(router, tasks, *prekeys, own_phone, pair->device_jid, contacts);
    console->prekeys = prekeys.get();
    console->contacts = contacts;
    console->own_phone = own_phone;
    // Made before the echo and the sync phone, as both are given this mailbox.
    console->mailbox = std::make_shared<SimMailbox>(router);
    SimMailbox::RedeliverAtLogin(console->mailbox, tasks);
    // The picture host below answers the picture queries.
    groups->echo = StartConsoleEcho(router, *prekeys, *console, false);
    console->echo = groups->echo;
    // The phone shares its app-state keys with a new companion, which then syncs its name and contacts.
    if (auto sync = SimSyncPhone::Start(router, *prekeys, own_phone, console->mailbox); sync) {
      // groups owns the sync phone and the console gets a plain pointer. On failure groups->sync
      // stays null, which the media step below tests.
      groups->sync = std::move(*sync);
      groups->sync->Run(tasks);
      console->sync = groups->sync.get();
      if (!ca_out.empty()) AppendTrustAnchor(ca_out, groups->sync->ca_pem());
    } else {
      std::fprintf(stderr, "kestrel-sim: no app-state sync: %s\n", sync.error().Message().c_str());
    }
    // The contacts' media, on the synced phone's host when there is one.
    if (auto media = SimMediaOut::Start(router, groups->sync ? &groups->sync->media() : nullptr); media) {
      console->media = std::move(*media);
      if (!ca_out.empty() && !console->media->ca_pem().empty()) {
        // Opened for appending, so certificates already in the file are kept.
        std::ofstream(ca_out, std::ios::binary | std::ios::app) << console->media->ca_pem();
      }
    } else {
      std::fprintf(stderr, "kestrel-sim: no media for the contacts: %s\n", media.error().Message().c_str());
    }
    groups->groups = std::make_unique<GroupsService>(router);
    for (auto& group : DefaultSimGroups()) groups->groups->AddGroup(std::move(group));
    if (auto pictures = SimPictures::Start(router); pictures) {
      groups->pictures = std::move(*pictures);
      // Every host's certificate comes from one CA; the file the client trusts holds it once.
      if (!ca_out.empty()) AppendTrustAnchor(ca_out, groups->pictures->ca_pem());
    } else {
      std::fprintf(stderr, "kestrel-sim: no picture host: %s\n", pictures.error().Message().c_str());
    }
    // Null when the picture host did not start.
    console->pictures = groups->pictures.get();
    LogClientReceipts(router, console->contacts, tasks, std::cout);
    // Started last, so every console field is set before a line can be read. The captured shared
    // pointers keep the console, phone and pairing options alive after this callback returns.
    tasks.Go("console phone", [&router, pair, phone, console](const Context& ctx) {
      RunConsolePhoneOnFd(ctx, router, *phone, *pair, STDIN_FILENO, std::cout, console.get());
    });
  };
  return RunNodeScenario(with_phone);
}

}  // namespace kestrel::sim
