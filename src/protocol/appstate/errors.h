// Errors of app-state processing, compared with Is().
#pragma once

#include <cstddef>

#include "base/error.h"

namespace kestrel::appstate {

extern const Error kErrKeyNotFound;              // "didn't find app state key"
extern const Error kErrMismatchingLTHash;        // "mismatching LTHash"
extern const Error kErrMismatchingPatchMAC;      // "mismatching patch MAC"
extern const Error kErrMismatchingContentMAC;    // "mismatching content MAC"
extern const Error kErrMismatchingIndexMAC;      // "mismatching index MAC"
extern const Error kErrMissingPreviousSetValue;  // "missing value MAC of previous SET operation"
extern const Error kErrNoMutationsInDownload;    // "didn't get any mutations from download"
extern const Error kErrBadValueBlob;             // "value blob shorter than IV plus MAC"
extern const Error kErrBadIndexMAC;              // "index MAC is not 32 bytes"
extern const Error kErrBadKeySize;               // "app state key is not 32 bytes"
extern const Error kErrBlobTooLarge;             // "app state blob larger than allowed"
extern const Error kErrRateLimited;              // "app state fetch is rate limited by the server"

// Most bytes an external mutation blob or snapshot may declare, and most a
// compressed recovery snapshot may inflate to.
inline constexpr size_t kMaxAppStateBlobSize = 64u << 20;

}  // namespace kestrel::appstate
