#include "protocol/appstate/errors.h"

namespace kestrel::appstate {

const Error kErrKeyNotFound = Error::New("didn't find app state key");
const Error kErrMismatchingLTHash = Error::New("mismatching LTHash");
const Error kErrMismatchingPatchMAC = Error::New("mismatching patch MAC");
const Error kErrMismatchingContentMAC = Error::New("mismatching content MAC");
const Error kErrMismatchingIndexMAC = Error::New("mismatching index MAC");
const Error kErrMissingPreviousSetValue = Error::New("missing value MAC of previous SET operation");
const Error kErrNoMutationsInDownload = Error::New("didn't get any mutations from download");
const Error kErrBadValueBlob = Error::New("value blob shorter than IV plus MAC");
const Error kErrBadIndexMAC = Error::New("index MAC is not 32 bytes");
const Error kErrBadKeySize = Error::New("app state key is not 32 bytes");
const Error kErrBlobTooLarge = Error::New("app state blob larger than allowed");
const Error kErrRateLimited = Error::New("app state fetch is rate limited by the server");

}  // namespace kestrel::appstate
