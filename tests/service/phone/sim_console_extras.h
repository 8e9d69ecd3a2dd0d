// Console lines that show the rest of what a contact can do: typing and
// pausing, editing and deleting its last message, setting a profile picture,
// and reading or playing what the client sent it; and the console's log of
// every receipt the client sends ("phone: alice read 3EB0...").
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/task_group.h"
#include "tests/service/node/node_router.h"
#include "tests/service/phone/phone_console.h"

namespace kestrel::sim {

inline constexpr char kExtrasConsoleHelp[] =
    "phone: \"typing alice\" and \"paused alice\" show a contact typing and stopping; \"edit alice TEXT\" and "
    "\"delete alice\" change or delete the last message the contact wrote; \"picture alice\" gives the contact a new "
    "profile picture; \"read alice\" and \"played alice\" are the contact's receipts for the last message the client "
    "sent it";

// Handles one of the lines above; false when the line is none of them.
bool HandleExtrasConsoleLine(NodeRouter& router, const PairSuccessOptions& options, ConsoleContacts& contacts,
                             const std::string& line, std::ostream& out);

// Writes a line to out for every receipt the client sends, until the tasks stop: "phone: alice read ID" (the type:
// "delivered" when it has none, "read", "read-self", "played", "retry", ...), with the ids of its list after the
// first.
// out must outlive the tasks.
void LogClientReceipts(NodeRouter& router, std::vector<std::shared_ptr<SimContact>> contacts, TaskGroup& tasks,
                       std::ostream& out);

// The line LogClientReceipts writes for one receipt node.
std::string DescribeClientReceipt(const binary::Node& receipt, const std::vector<std::shared_ptr<SimContact>>& contacts);

}  // namespace kestrel::sim
