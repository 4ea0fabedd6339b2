#pragma once
// The numbers that pass between blocks, the client and transports: the
// outcome of every call, and the method bits of a registry rule. They are
// plain ints on the C interface; these names are the only place they are
// spelled out.

namespace zeb {

// The outcome of a client or transport call: 200 and the web-style codes
// are a service's answer, the negative ones local failures. status_to_str
// names each.
enum StatusCode : int {
  kOk = 200,
  kBadRequest = 400,
  kUnauthorized = 401,
  kNotFound = 404,
  kPayloadTooLarge = 413,
  kNotImplemented = 501,
  kNodeRefNotFound = -1,
  kTransportNotFound = -2,
  kUnsupportedMethod = -3,
  kConnectionFailed = -4,
  kRemoteError = -5,
  kUnableToDeliver = -6,
  kCannotSubscribe = -7,
  kDuplicateSubscription = -8,
  kInvalidOption = -9,
  kConnectionError = -10,
  kInternalError = -11,
  kTimedOut = -12,
  kTransportError = -13,
  kAllocationError = -14,
  kNullClientHandle = -15,
  kNullRegistryHandle = -16,
  kRegistryError = -17,
  kInvalidResponse = -18,
};

// The bits of a rule's method mask, and of what a transport supports.
enum MethodMask : int {
  kMethodSub = 1,
  kMethodPub = 2,
  kMethodSet = 4,
  kMethodGet = 8,
  kAnyMethod = kMethodSub | kMethodPub | kMethodSet | kMethodGet,
};

}  // namespace zeb
