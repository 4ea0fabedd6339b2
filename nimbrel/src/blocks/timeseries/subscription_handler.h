#pragma once
// What the time-series block hands its subscriptions to: a pointer to a
// SubscriptionHandler is the user data of every MQTT subscription, and the
// block's callback forwards each received message to it.

#include <zeb/zeb.h>

class SubscriptionHandler {
 public:
  virtual ~SubscriptionHandler() = default;
  // One received message, on the transport's thread. Takes ownership of
  // `msg` (payload and record). Never throws.
  virtual void sub_callback(const char* source, const char* topic, zeb::_Msg* msg) = 0;
  virtual bool healthy() { return true; }
};
