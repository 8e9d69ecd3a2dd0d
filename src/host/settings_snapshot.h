// Copies of account settings and buddy aliases that session threads may read without touching libpurple. The main
// loop refreshes them; readers take only the snapshot's mutex, so they never wait for the main loop.
#ifndef KESTREL_HOST_SETTINGS_SNAPSHOT_H
#define KESTREL_HOST_SETTINGS_SNAPSHOT_H

#include <purple.h>

namespace kestrel::host {

// Main loop only. Takes a fresh copy of every known setting and every buddy alias of the account and marks it as
// connected.
void SnapshotAccount(PurpleAccount* account);
// Main loop only. Refreshes the settings of an account that already has a snapshot.
void RefreshSettings(PurpleAccount* account);
// Main loop only. The account lost its connection: readers fall back from now on.
void ForgetAccount(PurpleAccount* account);
// Main loop only; connects once per load. Keeps buddy aliases current through buddy-list signals (connected with the
// plugin as handle).
void WatchBuddyList(PurplePlugin* plugin);
// Main loop only. Takes the host's current debug setting for lark_log_enabled: a level counts as written when the
// host's debug output is on, or when its debug UI prints the level for the category "kestrel". Runs at load, on
// every connect and with every dispatched record.
void RefreshLogLevels();
// Main loop only: the plugin unloads.
void ForgetAllAccounts();

}  // namespace kestrel::host

#endif
