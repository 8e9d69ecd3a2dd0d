// Fixed errors of the node codec, compared by identity with Is().
#pragma once

#include <cstddef>

#include "base/error.h"

namespace kestrel::binary {

extern const Error kErrInvalidType;       // "unsupported payload type"
extern const Error kErrInvalidJIDType;    // "invalid JID type"
extern const Error kErrInvalidNode;       // "invalid node"
extern const Error kErrInvalidToken;      // "invalid token"
extern const Error kErrNonStringKey;      // "non-string key"
extern const Error kErrEndOfData;         // "unexpected EOF"
extern const Error kErrEmptyPayload;      // "empty frame payload"
extern const Error kErrTooDeep;           // "node nesting too deep"
extern const Error kErrInflatedTooLarge;  // "decompressed frame too large"
extern const Error kErrLeftoverBytes;     // matched by LeftoverBytesError

// Most lists a node may nest before decoding gives up.
inline constexpr int kMaxDepth = 64;
// Most bytes a compressed frame may inflate to.
inline constexpr size_t kMaxInflatedSize = 32u << 20;

}  // namespace kestrel::binary
