// The plugin record the host registered us with: the handle of every signal the plugin connects.
#ifndef KESTREL_HOST_PLUGIN_HANDLE_H
#define KESTREL_HOST_PLUGIN_HANDLE_H

#include <purple.h>

namespace kestrel::host {

PurplePlugin* PluginHandle();
void SetPluginHandle(PurplePlugin* plugin);

}  // namespace kestrel::host

#endif
