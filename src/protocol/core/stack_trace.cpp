#include "protocol/core/stack_trace.h"

#include <execinfo.h>

#include <cstdlib>

namespace kestrel::core {

std::string StackTrace() {
  void* frames[48];
  int n = backtrace(frames, 48);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n && symbols != nullptr; ++i) {
    if (i > 1) out += '\n';
    out += symbols[i];
  }
  std::free(symbols);
  return out;
}

}  // namespace kestrel::core
