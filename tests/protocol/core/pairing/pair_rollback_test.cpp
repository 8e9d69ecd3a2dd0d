// Store failures in the middle of a pairing: the answer to the server, the
// event, and a device record that is left as if the pairing never began.
#include <gtest/gtest.h>

#include "protocol/core/pairing/pairing.h"
#include "sim_pair_success.h"

namespace kestrel::pairing {
namespace {

types::JID J(std::string_view s) { return *types::ParseJID(s); }

struct StoreFailure {
  const char* name;
  const char* table;  // the insert into it is refused
  const char* error_prefix;
  bool deleted;  // the device was stored first, so it is deleted again
};

TEST(PairRollbackTest, StoreFailuresLeaveNoHalfPairedDevice) {
  const StoreFailure cases[] = {
      {"device row refused", "kestrel_device", "failed to save device store: ", false},
      {"main device identity refused", "kestrel_identity_keys", "failed to store main device identity: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    Pairing pairing(host);
    sim::SimPhone phone;
    sim::PairSuccessOptions o;
    o.device_jid = J("5550001:7@s.whatsapp.net");
    o.lid = J("123456:7@lid");
    auto request = SimPairSuccess(phone, host, o);
    ASSERT_TRUE(request);
    ASSERT_TRUE(host.container->db().ExecScript(Context(), std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") +
                                                               c.table + " BEGIN SELECT RAISE(ABORT, 'refused'); END"));

    pairing.handlePairSuccess(Context(), *request);

    ASSERT_FALSE(host.sent.empty());
    const binary::Node* err = host.sent.back().FindChildByTag({"error"});
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(binary::ValueText(err->Attrs.at("code")), "500");
    EXPECT_EQ(binary::ValueText(err->Attrs.at("text")), "internal-error");
    auto errors = host.Events<events::PairError>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].Error->Message().starts_with(c.error_prefix)) << errors[0].Error->Message();
    EXPECT_EQ(host.disconnects, 1);
    EXPECT_FALSE(host.expect_disconnect);
    EXPECT_EQ(host.container->GetAllDevices(Context())->size(), 0u);
    EXPECT_FALSE(host.device->GetID().has_value());
    EXPECT_TRUE(host.device->GetLID().IsEmpty());
    EXPECT_EQ(static_cast<bool>(host.device->Deleted), c.deleted);
    if (!c.deleted) {
      // The record is as it was, so the same request pairs once the store takes it.
      EXPECT_TRUE(host.device->Platform.empty());
      EXPECT_TRUE(host.device->BusinessName.empty());
      EXPECT_TRUE(host.device->Account.details().empty());
      ASSERT_TRUE(host.container->db().ExecScript(Context(), "DROP TRIGGER refuse"));
      pairing.handlePairSuccess(Context(), *request);
      EXPECT_EQ(host.Events<events::PairSuccess>().size(), 1u);
      EXPECT_EQ(host.container->GetAllDevices(Context())->size(), 1u);
    }
  }
}

}  // namespace
}  // namespace kestrel::pairing
