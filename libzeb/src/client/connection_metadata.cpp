/*
 * Holds a health flag in a separately allocated Impl. Copying duplicates the Impl, so copies
 * change independently; moving hands it over and leaves a null pointer behind. Every member
 * therefore accepts null: it reads as unhealthy, copies as null, and the setter allocates a new
 * Impl.
 */
#include <zeb/connection_metadata.h>

namespace zeb {

struct ConnectionMetadata::Impl {
  bool healthy = false;
};

ConnectionMetadata::ConnectionMetadata() : impl_(std::make_unique<Impl>()) {}

ConnectionMetadata::~ConnectionMetadata() = default;

ConnectionMetadata::ConnectionMetadata(const ConnectionMetadata& other)
    : impl_(other.impl_ ? std::make_unique<Impl>(*other.impl_) : nullptr) {}

ConnectionMetadata& ConnectionMetadata::operator=(const ConnectionMetadata& other) {
  if (this != &other) impl_ = other.impl_ ? std::make_unique<Impl>(*other.impl_) : nullptr;
  return *this;
}

ConnectionMetadata::ConnectionMetadata(ConnectionMetadata&& other) noexcept = default;

ConnectionMetadata& ConnectionMetadata::operator=(ConnectionMetadata&& other) noexcept {
  if (this != &other) impl_ = std::move(other.impl_);
  return *this;
}

bool ConnectionMetadata::healthy() const { return impl_ && impl_->healthy; }

void ConnectionMetadata::healthy(bool value) {
  if (!impl_) impl_ = std::make_unique<Impl>();
  impl_->healthy = value;
}

}  // namespace zeb
