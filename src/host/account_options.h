// The account options of the protocol, in the order the host shows them.
#ifndef KESTREL_HOST_ACCOUNT_OPTIONS_H
#define KESTREL_HOST_ACCOUNT_OPTIONS_H

#include <glib.h>

#include <span>

#include "session/lark_options.h"

namespace kestrel::host {

enum class OptionKind { kText, kInteger, kBoolean, kList };

struct OptionChoice {
  const char* label;
  const char* value;
};

struct OptionSpec {
  const char* key;
  OptionKind kind;
  const char* label;
  // Default by kind: text (null means the device-name default), integer, boolean; a list defaults to its first
  // choice.
  const char* text_default;
  int int_default;
  bool bool_default;
  std::span<const OptionChoice> choices;
};

// The 25 options in registration order.
std::span<const OptionSpec> AccountOptions();

// "purple-kestrel on <host name>", freshly allocated (g_free).
char* DefaultDeviceName();

}  // namespace kestrel::host

// Appends the account options to the list and returns it.
GList* lark_add_account_options(GList* list);

#endif
