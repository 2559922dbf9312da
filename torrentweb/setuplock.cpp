// setuplock.cpp: the daemon's set-up lock, a System V semaphore set with key 48331 holding
// one semaphore, made and owned outside torrentweb.
#include "btjobs.h"

#include <cerrno>
#include <cstdio>
#include <sys/ipc.h>
#include <sys/sem.h>

namespace {

union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

int sem_step(short op)
{
    int id = semget(BT_SETUPLOCK_KEY, 0, 0);
    if (id < 0)
        return -1;
    struct sembuf step = {0, op, 0};
    int r;
    do
        r = semop(id, &step, 1);
    while (r < 0 && errno == EINTR);
    return r == 0 ? 0 : -1;
}

}  // namespace

int bt_torrent_setuplock_OK()
{
    // A set that exists but is not ours to use still exists.
    return semget(BT_SETUPLOCK_KEY, 0, 0) >= 0 || errno == EACCES ? 1 : 0;
}

int bt_torrent_setuplock_lock() { return sem_step(-1); }
int bt_torrent_setuplock_release() { return sem_step(1); }

int bt_torrent_setuplock_init()
{
    int id = semget(BT_SETUPLOCK_KEY, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0) {
        printf("unable to alloc a semid for bt\n");
        return -1;
    }
    union semun arg;
    arg.val = 1;
    if (semctl(id, 0, SETVAL, arg) < 0) {
        printf("sem id setval fail for bt\n");
        return -1;
    }
    return 0;
}
