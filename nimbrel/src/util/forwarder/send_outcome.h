#pragma once
// What one attempt at sending a queued record came to, and so what the
// forwarder does with the record.

namespace nimbrel {

enum class SendOutcome {
  // The service took the record, or refused it for good: it is popped.
  kDone,
  // Not sent (no connection, a transient failure, or the stop): the record
  // stays queued and its lane backs off.
  kRetry,
  // The service refused the record as a whole: the lane's split path sends
  // it in parts, and it is popped once that path is done with it.
  kSplit,
  // The record cannot be read and was never sent: it is popped, and the lane
  // has reported it.
  kDrop,
};

}  // namespace nimbrel
