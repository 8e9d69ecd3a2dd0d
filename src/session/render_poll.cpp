#include "session/render_poll.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "protocol/core/types/proto_text.h"

namespace kestrel::session {

std::string render_poll(WAWebProtobufsE2E::PollCreationMessage& poll) {
  std::string out = Sprintf("[POLL] %s\n", poll.name());
  int number = 0;
  for (auto& option : *poll.mutable_options()) {
    out += Sprintf("%d: %s\n", ++number, option.optionname());
    if (!option.has_optionhash()) {
      if (auto hash = crypto::Sha256(AsBytes(option.optionname()))) option.set_optionhash(HexEncodeUpper(*hash));
    }
  }
  const uint32_t selectable = poll.selectableoptionscount();
  if (selectable == 1) {
    out += "One may chose one answer.";
  } else if (selectable > 1) {
    out += Sprintf("One may chose up to %d answers.", selectable);
  } else {
    out += "One may chose multiple answers.";
  }
  return out;
}

std::string render_poll_vote(const WAWebProtobufsE2E::PollCreationMessage& poll,
                             const WAWebProtobufsE2E::PollVoteMessage& vote, const WAWebProtobufsE2E::Message& cached,
                             Logger& log) {
  std::string out = Sprintf("voted in poll „%s“ for", poll.name());
  const int selected = vote.selectedoptions_size();
  for (int i = 0; i < selected; ++i) {
    const std::string hash = HexEncodeUpper(AsBytes(vote.selectedoptions(i)));
    const std::string* name = nullptr;
    for (const auto& option : poll.options()) {
      if (option.optionhash() == hash) name = &option.optionname();
    }
    if (name == nullptr) {
      log.Warnf("Failed look-up poll vote option %s in %#v", hash, types::ProtoText(cached));
      out += " an unknown option";
      continue;
    }
    const char* separator = "";
    if (selected >= 2 && i > 0) separator = i == selected - 1 ? " and" : ",";
    out += Sprintf("%s „%s“", separator, *name);
  }
  if (selected == 0) out += " nothing (removed vote)";
  out += ".";
  return out;
}

}  // namespace kestrel::session
