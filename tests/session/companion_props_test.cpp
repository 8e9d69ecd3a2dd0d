/*
 * Checks the companion record built after set_companion_props: the name lands in os, a later name
 * replaces an earlier one, and the history sync config has exactly fields 1 to 3 set. The name
 * outlives the call that sets it, so each test sets its own first.
 */
#include "session/companion_props.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <vector>

namespace kestrel::session {
namespace {

// ListFields reports only fields that are set, ordered by number, so comparing the whole list also
// catches an extra field that checks on single values would miss.
std::vector<int> SetFieldNumbers(const google::protobuf::Message& msg) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  msg.GetReflection()->ListFields(msg, &fields);
  std::vector<int> numbers;
  for (const auto* f : fields) numbers.push_back(f->number());
  return numbers;
}

TEST(CompanionPropsTest, HistorySyncConfigHoldsOnlyTheThreeLimits) {
  set_companion_props("Kestrel Desk");
  auto props = companion_props();
  EXPECT_EQ(props.os(), "Kestrel Desk");
  const auto& history = props.historysyncconfig();
  EXPECT_EQ(SetFieldNumbers(history), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(history.fullsyncdayslimit(), 1u);
  EXPECT_EQ(history.fullsyncsizemblimit(), 1u);
  EXPECT_EQ(history.storagequotamb(), 1u);
  // The rest of the record keeps its defaults.
  EXPECT_TRUE(props.has_version());
  EXPECT_TRUE(props.has_platformtype());
}

TEST(CompanionPropsTest, LastLoginsDeviceNameWins) {
  set_companion_props("first");
  set_companion_props("second");
  EXPECT_EQ(companion_props().os(), "second");
  EXPECT_EQ(SetFieldNumbers(companion_props().historysyncconfig()), (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace kestrel::session
