// The calling thread's stack, for the log line of a caught handler exception.
#pragma once

#include <string>

namespace kestrel::core {

std::string StackTrace();

}  // namespace kestrel::core
