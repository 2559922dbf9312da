// descio.h: exact reads and writes on a descriptor with a bounded wait for every step, and
// reading a whole file into memory under a size cap.
#ifndef TORRENTWEB_DESCIO_H
#define TORRENTWEB_DESCIO_H

#include <cstddef>
#include <cstdint>

// How long each step of write_fully and read_fully waits for the descriptor.
constexpr int DESCIO_WAIT_MS = 10000;

// Writes all count bytes: 0; EBUSY when a wait fails, ETIMEDOUT when the descriptor did not
// become writable within the wait, or the errno of a failed write (EPIPE for a peer that
// went away: no SIGPIPE is raised).
int write_fully(int fd, const void* bytes, size_t count);
// Reads exactly count bytes: 0; EBUSY, ETIMEDOUT as above, EIO when the other side ends the
// stream early, or the errno of a failed read.
int read_fully(int fd, void* buffer, size_t count);
// The same with a chosen wait per step and, optionally, a deadline for the whole transfer
// (descio_now_ms() time; DESCIO_NO_DEADLINE: none): no wait lasts past it, and a transfer
// that has not ended by then fails with ETIMEDOUT.
constexpr int64_t DESCIO_NO_DEADLINE = INT64_MAX;
int write_fully_within(int fd, const void* bytes, size_t count, int wait_ms, int64_t deadline_ms = DESCIO_NO_DEADLINE);
int read_fully_within(int fd, void* buffer, size_t count, int wait_ms, int64_t deadline_ms = DESCIO_NO_DEADLINE);
// Milliseconds of the monotonic clock, the time of the deadlines above.
int64_t descio_now_ms();
// The wait of one step: wait_ms, shortened to what is left until deadline_ms (0 when it has
// passed).
int descio_step_wait(int wait_ms, int64_t deadline_ms);

// Reads the whole file at path. *size is, on entry, the largest size allowed (0: no limit;
// with a buffer given, the buffer's size, which must not be 0) and, on return, the file's
// size. Answers buffer, or a new malloc'd block of the file's size when buffer is nullptr;
// nullptr with errno set on failure (the errno of open or stat, EFBIG for a file above the
// limit, or the error of read_fully).
void* bt_read_file(const char* path, void* buffer, size_t* size);

#endif
