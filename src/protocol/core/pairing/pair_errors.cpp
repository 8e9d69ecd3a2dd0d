/*
 * Gives each fixed pairing error its single definition, so that code returning one and code
 * testing for it refer to the same object, whatever the message text says.
 */
#include "protocol/core/pairing/pair_errors.h"

namespace kestrel::pairing {

const Error kErrInvalidHMAC = Error::New("invalid device identity HMAC in pair success message");
const Error kErrInvalidSignature = Error::New("invalid device signature in pair success message");
const Error kErrRejectedLocally = Error::New("local PrePairCallback rejected pairing");
const Error kErrPhoneNumberTooShort = Error::New("phone number too short");
const Error kErrPhoneNumberIsNotInternational =
    Error::New("international phone number required (must not start with 0)");

}  // namespace kestrel::pairing
