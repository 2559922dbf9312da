// devio.h: the one way to a device node. The player build passes every call to the
// kernel; the host build hands device paths that have a model to the simulated player.
#ifndef PLATFORM_DEVICES_DEVIO_H
#define PLATFORM_DEVICES_DEVIO_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Same contract as open(2), read(2), write(2), lseek(2), ioctl(2), mmap(2), munmap(2)
// fstat(2) and close(2): -1 (MAP_FAILED for devio_mmap) with errno set on failure.
int devio_open(const char* path, int flags, ...);
ssize_t devio_read(int fd, void* buf, size_t len);
ssize_t devio_write(int fd, const void* buf, size_t len);
off_t devio_lseek(int fd, off_t offset, int whence);
int devio_ioctl(int fd, unsigned long request, void* arg);
void* devio_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
int devio_munmap(void* addr, size_t len);
int devio_fstat(int fd, struct stat* st);
int devio_close(int fd);
// Same contract as sched_yield(2), for a driver that polls a device: in the host build a device
// model with queued work may run a step of it on the calling thread instead.
int devio_yield(void);
// Same contract as sync(2): what was written to the devices reaches them. In the host build the
// device models hold nothing back (a flash model writes its file directly, and the host's page
// cache outlives a simulated power cut, which is a killed process), so there is nothing to flush
// and the host's disks are left alone.
void devio_sync(void);

#ifdef __cplusplus
}
#endif

#endif
