// Fixed errors of pairing, compared by identity with Is().
#pragma once

#include "base/error.h"

namespace kestrel::pairing {

extern const Error kErrInvalidHMAC;          // "invalid device identity HMAC in pair success message"
extern const Error kErrInvalidSignature;     // "invalid device signature in pair success message"
extern const Error kErrRejectedLocally;      // "local PrePairCallback rejected pairing"
extern const Error kErrPhoneNumberTooShort;  // "phone number too short"
extern const Error kErrPhoneNumberIsNotInternational;  // "international phone number required (must not start with 0)"

}  // namespace kestrel::pairing
