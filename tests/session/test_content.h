// Addresses and message contents written as text in session tests.
#pragma once

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/core/types/jid.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::session::testing {

inline types::JID J(std::string_view text) { return *types::ParseJID(text); }

// A content in protobuf text form.
inline WAWebProtobufsE2E::Message ParseContent(const std::string& text) {
  WAWebProtobufsE2E::Message m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

}  // namespace kestrel::session::testing
