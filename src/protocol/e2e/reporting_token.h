// Reporting tokens: a keyed digest over selected fields of an outgoing
// message, sent beside it when the client is set to send them.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "protocol/core/binary/node.h"
#include "protocol/core/types/jid.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kestrel::e2e {

struct reportingField {
  int FieldNumber = 0;
  bool IsMessage = false;
  std::vector<reportingField> Subfields;
};

// The field selection, parsed once from the text the program holds.
const std::vector<reportingField>& ReportingFields();

// The encoded message reduced to the selected fields, sorted by field number;
// empty when a field of an unknown wire type (or a malformed field) is met.
Bytes ReduceReportingContent(ByteView encoded, const std::vector<reportingField>& fields);

// A "reporting" node holding the 16-byte token of the message.
Result<binary::Node> getMessageReportingToken(ByteView plaintext, const WAWebProtobufsE2E::Message& message,
                                              const std::string& id, const types::JID& chat, const types::JID& sender);

}  // namespace kestrel::e2e
