// In a test build only: the service endpoint and trust settings from the environment, so that the plugin can be
// pointed at the local simulated service. An installed plugin never reads them.
#pragma once

#include "protocol/core/socket/transport_options.h"

namespace kestrel::session {

// KESTREL_TEST_WS_URL, KESTREL_TEST_ORIGIN, KESTREL_TEST_ROOT_KEY (hex), KESTREL_TEST_CA_FILE (PEM file) and
// KESTREL_TEST_MEDIA_URL; unset variables keep the production value.
void apply_testing_overrides(socket::TransportOptions& options);

}  // namespace kestrel::session
