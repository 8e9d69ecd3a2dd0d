// JSON from the server: channel (newsletter) metadata, the bodies of "mex"
// notifications, GraphQL error lists, passkey keys and app-state index
// texts, all read from the same bytes. Nothing may crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_seeds.h"
#include "protocol/appstate/mutation.h"
#include "protocol/core/types/events/mex.h"
#include "protocol/core/types/graphql_error.h"
#include "protocol/core/types/newsletter.h"
#include "protocol/core/types/webauthn.h"

namespace {

// MakeSeeds supplies well-formed JSON texts for several of the parsers, and the initializer writes
// them out as the starting corpus. Each run then hands the whole input to every parser in turn,
// with no selector byte, so one corpus serves them all. A text shaped for one parser is at the
// same time an unexpected shape for the others. Parse results are dropped, except that a parsed
// timelock is also turned back into JSON.
kestrel::fuzzseeds::Seeds MakeSeeds() {
  // Adjacent raw literals are joined by the compiler before this lambda copies them, so a seed
  // split over several lines is still one JSON text without line breaks.
  auto text = [](std::string_view s) { return kestrel::Bytes(s.begin(), s.end()); };
  return {
      {"newsletter", text(R"({"id":"120363999@newsletter","state":{"type":"ACTIVE"},"thread_metadata":{"name":{"text":"N",)"
                          R"("id":"1","update_time":"1700000000"},"creation_time":"1700000000","subscribers_count":"3",)"
                          R"("verification":"VERIFIED"},"viewer_metadata":{"mute":"OFF","role":"SUBSCRIBER"}})")},
      {"join", text(R"({"xwa2_notify_newsletter_on_join":{"id":"120363999@newsletter","thread_metadata":{}}})")},
      {"leave", text(R"({"xwa2_notify_newsletter_on_leave":{"id":"120363999@newsletter","role":"SUBSCRIBER"}})")},
      {"mute", text(R"({"xwa2_notify_newsletter_on_mute_change":{"id":"120363999@newsletter","mute":"ON"}})")},
      {"timelock", text(R"({"xwa2_notify_account_reachout_timelock":{"is_active":true,"time_enforcement_ends":"1700000000",)"
                        R"("enforcement_type":"DEFAULT"}})")},
      {"graphql-errors", text(R"([{"message":"no","extensions":{"error_code":400,"severity":"CRITICAL"},"path":["a",1]}])")},
      {"webauthn", text(R"({"id":"aWQ","rawId":"aWQ","type":"public-key","response":{"clientDataJSON":"e30",)"
                        R"("attestationObject":"oA"}})")},
      {"index", text(R"(["contact","15550002222@s.whatsapp.net"])")},
  };
}

}  // namespace

// Returning 0 lets libFuzzer go on; the seeds are built here once, not on each run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kestrel::fuzzseeds::Write(MakeSeeds());
  return 0;
}

// The parsers share no state here, so their order does not matter and an early failure does not
// keep the later ones from running.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrel;
  // The view borrows libFuzzer's buffer, which has no terminating NUL and may be empty, so parsers
  // must go by its length.
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  // Default metadata is enough, as just the JSON body is fuzzed; it is const and shared by all the
  // notification parsers.
  const events::MexNotificationData mex{};
  (void)types::ParseNewsletterMetadata(json);
  (void)events::ParseNewsletterJoin(json, mex);
  (void)events::ParseNewsletterLeave(json, mex);
  (void)events::ParseNewsletterMuteChange(json, mex);
  (void)events::ParseNewsletterMilestone(json, mex);
  // Serializing needs a parsed value, so this step runs only for input the parser accepts.
  if (auto timelock = events::ParseNotifyAccountReachoutTimelock(json, mex)) {
    (void)events::NotifyAccountReachoutTimelockToJSON(*timelock);
  }
  (void)types::ParseGraphQLErrors(json);
  (void)types::ParseWebAuthnPublicKey(json);
  (void)appstate::ParseIndexJSON(json);
  // Zero also for input that every parser rejects, so that libFuzzer may keep it in the corpus
  // when it reaches new code.
  return 0;
}
