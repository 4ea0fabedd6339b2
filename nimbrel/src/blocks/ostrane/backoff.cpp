#include "backoff.h"

#include <algorithm>
#include <utility>

Backoff::Backoff(time_t max_backoff, TimeSource now)
    : m_now(std::move(now)), m_max_backoff(std::max<time_t>(1, max_backoff)) {
  m_last_attempt = m_now();
  reset();
}

void Backoff::reset() {
  m_current_backoff = m_initial_backoff;
  m_window_open = false;
}

void Backoff::update() {
  m_last_attempt = m_now();
  m_current_backoff = std::min(m_max_backoff, 2 * m_current_backoff);
  m_window_open = true;
}

bool Backoff::is_on() const { return m_window_open && m_now() < ends_at(); }

Backoff::Clock::time_point Backoff::ends_at() const {
  return m_last_attempt + std::chrono::seconds(m_current_backoff);
}
