// Read receipts as they leave the client: refusals, the receipt type, the participant rule and the list of further
// ids, read from the service's transcript attribute by attribute.
#include <chrono>
#include <string>
#include <vector>

#include "send_fixture.h"
#include "tests/service/node/node_match.h"

namespace kestrel::send {
namespace {

constexpr int64_t kAt = 1709647629;

// "type to participant t ids", the ids being the receipt's id and then its list's; "-" for an absent attribute.
std::string Describe(const binary::Node& receipt) {
  auto attr = [&](const char* key) {
    return receipt.Attrs.contains(key) ? sim::AttrText(receipt, key) : std::string("-");
  };
  std::string out = attr("type") + " " + attr("to") + " " + attr("participant") + " " + attr("t") + " " + attr("id");
  if (receipt.Attrs.size() != 4u + (receipt.Attrs.contains("participant") ? 1 : 0)) out += " +attrs";
  if (const binary::Node* list = receipt.FindChildByTag({"list"})) {
    for (const auto& item : list->GetChildren()) out += "," + sim::AttrText(item, "id");
  }
  return out;
}

class MarkReadTest : public SendFixture {
 protected:
  // Sends and returns the receipt the service got for the first id.
  std::string MarkRead(const std::vector<std::string>& ids, const std::string& chat, const std::string& from,
                       const std::vector<events::ReceiptType>& receipt_types = {}) {
    auto st = sender->MarkRead(Context(), ids, types::Timestamp(std::chrono::seconds(kAt)), J(chat),
                               from.empty() ? types::JID() : J(from), receipt_types);
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    auto seen = h.router->transcript().WaitFor(
        sim::Direction::kFromClient, sim::NodeMatch{"receipt", "", "", "", ids[0]}, 1, std::chrono::seconds(10));
    if (!seen || seen->empty()) return "not received";
    return Describe(seen->back().node);
  }
};

TEST_F(MarkReadTest, RefusesNoIdsAndMoreThanOneType) {
  auto none = sender->MarkRead(Context(), {}, types::Timestamp(), J("15550002222@s.whatsapp.net"), types::JID());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no message IDs specified");
  auto two = sender->MarkRead(Context(), {"X"}, types::Timestamp(), J("15550002222@s.whatsapp.net"), types::JID(),
                              {"read", "played"});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "too many receipt types specified");
  EXPECT_TRUE(h.router->transcript().Matching(sim::Direction::kFromClient, sim::NodeMatch{"receipt"}).empty());
}

struct StanzaCase {
  std::vector<std::string> ids;
  std::string chat, sender;
  std::vector<events::ReceiptType> types;
  std::string want;
};

TEST_F(MarkReadTest, BuildsTheReceiptByChatSenderAndType) {
  const std::string t = std::to_string(kAt);
  const std::vector<StanzaCase> cases = {
      // One-to-one chats name no participant, whatever the sender.
      {{"R1"},
       "15550002222@s.whatsapp.net",
       "15550002222:2@s.whatsapp.net",
       {},
       "read 15550002222@s.whatsapp.net - " + t + " R1"},
      {{"R2"}, "100000000000222@lid", "100000000000222:1@lid", {}, "read 100000000000222@lid - " + t + " R2"},
      {{"R3"}, "15550009999@msgr", "15550009999@msgr", {}, "read 15550009999@msgr - " + t + " R3"},
      // A group's names its sender without device.
      {{"R4"},
       "120363000000000001@g.us",
       "15550002222:2@s.whatsapp.net",
       {},
       "read 120363000000000001@g.us 15550002222@s.whatsapp.net " + t + " R4"},
      {{"R5"}, "120363000000000001@g.us", "", {}, "read 120363000000000001@g.us - " + t + " R5"},
      // Channels only learn it for the own devices.
      {{"R6"}, "120363000000000099@newsletter", "", {}, "read-self 120363000000000099@newsletter - " + t + " R6"},
      {{"R7"}, "15550002222@s.whatsapp.net", "", {"played"}, "played 15550002222@s.whatsapp.net - " + t + " R7"},
      {{"R8", "R9", "R10"},
       "15550002222@s.whatsapp.net",
       "",
       {},
       "read 15550002222@s.whatsapp.net - " + t + " R8,R9,R10"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarkRead(c.ids, c.chat, c.sender, c.types), c.want) << c.ids[0];
}

TEST_F(MarkReadTest, ReadReceiptsOffInPrivacyMakesReadOnlyReadSelf) {
  users_service.SetPrivacy({{"readreceipts", "none"}});
  const std::string t = std::to_string(kAt);
  EXPECT_EQ(MarkRead({"P1"}, "15550002222@s.whatsapp.net", ""), "read-self 15550002222@s.whatsapp.net - " + t + " P1");
  EXPECT_EQ(MarkRead({"P2"}, "15550002222@s.whatsapp.net", "", {"played"}),
            "played 15550002222@s.whatsapp.net - " + t + " P2");
}

}  // namespace
}  // namespace kestrel::send
