// A received message counts as handled only once the application has shown it: until then its decrypted plaintext
// stays in the event buffer and the server gets no delivery receipt, so that a crash before it is shown brings the
// stanza again and the stored plaintext shows it.
#pragma once

#include <functional>

namespace kestrel::receive {

// From inside the dispatch of a Message event, on the dispatching thread: the application is handing the message on
// to be shown and will confirm it by message id (Receiver::Shown). False outside such a dispatch, where there is
// nothing to hold.
bool HoldUntilShown();

// Keeps fn to run after the delivery receipt of the stanza being dispatched has been sent (on the client's background
// worker): a read receipt must never overtake its delivery receipt. False outside such a dispatch, where no receipt
// is to come and fn is not kept.
bool AfterDeliveryReceipt(std::function<void()> fn);

}  // namespace kestrel::receive
