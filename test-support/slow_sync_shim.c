// A slow disk for tests and benchmarks, without root or a special device:
// preloaded into a process (LD_PRELOAD=libvt_slow_sync_shim.so), it makes
// every fdatasync and fsync wait before it does the real system call.
//
//   VT_SYNC_DELAY_MS   the wait in milliseconds (0 to 600000; default 0)
//
// The wait goes on through signals, as a real sync does. The process may also
// look these up with dlsym(RTLD_DEFAULT, ...):
//   unsigned long vt_sync_calls(void)     syncs asked for since the start
//   void vt_sync_set_delay_ms(long ms)    change the wait from now on
//   void vt_sync_fail_with(int error)     from now on, fail every sync with
//                                         errno `error` after the wait (0:
//                                         do them again)
//
// Under AddressSanitizer, also set ASAN_OPTIONS=verify_asan_link_order=0: the
// shim is not instrumented and comes before the sanitizer's runtime.

#define _GNU_SOURCE
#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static atomic_long delay_ms;
static atomic_ulong calls;
static atomic_int failure;

static const long kLongestDelayMs = 600000;

__attribute__((constructor)) static void read_delay(void) {
  const char* text = getenv("VT_SYNC_DELAY_MS");
  if (text == NULL || *text == '\0') return;
  char* end = NULL;
  errno = 0;
  const long ms = strtol(text, &end, 10);
  if (errno == 0 && *end == '\0' && ms >= 0 && ms <= kLongestDelayMs) atomic_store(&delay_ms, ms);
}

static void wait_delay(void) {
  const long ms = atomic_load(&delay_ms);
  if (ms <= 0) return;
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  const int saved = errno;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  errno = saved;
}

// Waits, counts, then fails as told or does the real call.
static int slow_sync(long call, int fd) {
  wait_delay();
  atomic_fetch_add(&calls, 1);
  const int error = atomic_load(&failure);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return (int)syscall(call, fd);
}

int fdatasync(int fd) { return slow_sync(SYS_fdatasync, fd); }

int fsync(int fd) { return slow_sync(SYS_fsync, fd); }

unsigned long vt_sync_calls(void) { return atomic_load(&calls); }

void vt_sync_fail_with(int error) { atomic_store(&failure, error); }

void vt_sync_set_delay_ms(long ms) {
  if (ms >= 0 && ms <= kLongestDelayMs) atomic_store(&delay_ms, ms);
}
