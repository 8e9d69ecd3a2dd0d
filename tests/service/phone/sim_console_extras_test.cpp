// The console's log line for each receipt the client sends.
#include <gtest/gtest.h>

#include "tests/service/phone/sim_console_extras.h"

namespace kestrel::sim {
namespace {

// One receipt and the exact line expected for it; name only labels a failure.
struct ReceiptCase {
  const char* name;
  binary::AttrMap attrs;
  std::vector<std::string> list;  // ids of the list after the first
  std::string want;
};

// The LID case passes only if DefaultSimContacts pairs number 15550002222 with LID user
// 100000000000222, since the contacts made here carry nothing but their numbers. The last case has
// an address no contact owns, so the raw address must appear.
TEST(SimConsoleExtrasTest, EveryReceiptTheClientSendsIsOneLine) {
  auto alice = SimContact::New(types::NewJID("15550002222", types::kDefaultUserServer), "Alice Example");
  auto bob = SimContact::New(types::NewJID("15550003333", types::kDefaultUserServer), "Bob Example");
  // Stops the test here if key generation failed, because the next line dereferences both results.
  ASSERT_TRUE(alice && bob);
  const std::vector<std::shared_ptr<SimContact>> contacts = {std::move(*alice), std::move(*bob)};
  const std::vector<ReceiptCase> cases = {
      {"read with a list", {{"to", "15550002222@s.whatsapp.net"}, {"type", "read"}, {"id", "3EB0A"}}, {"3EB0B"},
       "phone: alice read 3EB0A 3EB0B"},
      {"delivery", {{"to", "15550002222@s.whatsapp.net"}, {"id", "3EB0C"}}, {}, "phone: alice delivered 3EB0C"},
      {"in a group",
       {{"to", "120363000000000001@g.us"}, {"participant", "15550003333@s.whatsapp.net"}, {"type", "read"},
        {"id", "3EB0D"}},
       {},
       "phone: bob in 120363000000000001@g.us read 3EB0D"},
      {"by its LID", {{"to", "100000000000222@lid"}, {"type", "read-self"}, {"id", "3EB0F"}}, {},
       "phone: alice read-self 3EB0F"},
      {"someone else", {{"to", "15550009999@s.whatsapp.net"}, {"type", "played"}, {"id", "3EB0E"}}, {},
       "phone: 15550009999@s.whatsapp.net played 3EB0E"},
  };
  for (const ReceiptCase& c : cases) {
    SCOPED_TRACE(c.name);
    binary::Nodes content;
    // A receipt without further ids gets no list child at all, so the cases cover both the path
    // that finds a list and the one that does not.
    if (!c.list.empty()) {
      binary::Nodes items;
      for (const auto& id : c.list) items.push_back(binary::Node{"item", {{"id", id}}, {}});
      content.push_back(binary::Node{"list", {}, std::move(items)});
    }
    EXPECT_EQ(DescribeClientReceipt(binary::Node{"receipt", c.attrs, std::move(content)}, contacts), c.want);
  }
}

}  // namespace
}  // namespace kestrel::sim
