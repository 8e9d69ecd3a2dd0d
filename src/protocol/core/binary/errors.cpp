#include "protocol/core/binary/errors.h"

namespace kestrel::binary {

const Error kErrInvalidType = Error::New("unsupported payload type");
const Error kErrInvalidJIDType = Error::New("invalid JID type");
const Error kErrInvalidNode = Error::New("invalid node");
const Error kErrInvalidToken = Error::New("invalid token");
const Error kErrNonStringKey = Error::New("non-string key");
const Error kErrEndOfData = Error::New("unexpected EOF");
const Error kErrEmptyPayload = Error::New("empty frame payload");
const Error kErrTooDeep = Error::New("node nesting too deep");
const Error kErrInflatedTooLarge = Error::New("decompressed frame too large");
const Error kErrLeftoverBytes = Error::New("leftover bytes after decoding");

}  // namespace kestrel::binary
