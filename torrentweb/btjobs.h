// btjobs.h: the job operations through which the pages act on the daemon (list, add, start,
// stop, delete, priority, limits, version, quit), the download directories they prepare on
// the storage, and the daemon's set-up lock.
#ifndef TORRENTWEB_BTJOBS_H
#define TORRENTWEB_BTJOBS_H

#include "ipc.h"

#include <cstdint>

constexpr const char* download_dflt = "/tmp/btdownload";
constexpr int BT_TEXT_SIZE = 4096;   // a job's name and directory keep at most BT_TEXT_SIZE - 1 bytes
constexpr int BT_SETUPLOCK_KEY = 48331;
constexpr uint32_t BT_TORRENT_MAX = 2097152;

enum bt_state { BT_INACTIVE = 0, BT_STARTED = 1, BT_STOPPED = 2, BT_DOWNLOADING = 3, BT_SEEDING = 4, BT_ERROR = 5 };

struct bt_jobitem {
    int32_t num;
    // Blocks of the text's length + 1 (at most BT_TEXT_SIZE), so that a list costs memory in
    // proportion to the reply it came from.
    char* name;  // the job's name, or the error text the daemon gave for it
    char* dir;   // its content directory, likewise
    bt_state state;  // BT_ERROR also for a state number the daemon has no meaning for
    int64_t content_got;
    int64_t content_size;
    int64_t total_up;
    int64_t rate_down;
    int64_t rate_up;
    int32_t peer_count;
    int32_t priority;
    int32_t flags;
    // Keys (bit 1 << key) whose value the daemon answered with an error code: such a number
    // reads 0 (the state BT_ERROR), and it says nothing about the job.
    uint32_t error_keys;
    bt_jobitem* next;
};

struct bt_jobitems {
    int32_t count;
    bt_jobitem* head;  // in the reverse order of the daemon's answer
};

// A torrent file's description: name (only for more than one file and a non-empty name),
// and one item per file with name (its path, exactly its length) and content_size.
struct bt_torrentinfo {
    char* name;
    int32_t nfiles;
    bt_jobitem* files;
};

// Results of bt_torrent_add.
enum bt_add_result {
    BT_ADD_OK = 0,
    BT_ADD_BAD_TORRENT = -1,   // unreadable, above 2 MiB, not valid metainfo, or refused by the daemon
    BT_ADD_NO_DAEMON = -2,     // cannot reach the daemon, or a communication error
    BT_ADD_BAD_DIR = -3,       // the directory cannot be made usable, or refused by the daemon
    BT_ADD_EXISTS = -4,
    BT_ADD_NO_MEMORY = -5,
    BT_ID_BAD_NUMBER = -6,     // bt_torrent_id only
    BT_ADD_OTHER = -7,
    BT_ADD_TOO_MANY = -8,
};

// A connection to the daemon, or nullptr; errno is ipc_open's result either way.
ipc_conn* bt_connect();

// One job (num >= 0) or all jobs (num < 0); nullptr when the daemon cannot be reached, the
// request fails or memory runs out. An item of the answer that is "no such torrent entry"
// (the job is gone) is left out, so an unknown job gives an empty list; any other item error,
// a job number answered with an error code, a job number or flags word outside 0 to
// UINT32_MAX, a peer count or priority outside 32 signed bits, or an answer for one job that
// holds not exactly one item fails the whole list.
bt_jobitems* bt_torrent_list(int32_t num);
void bt_free_jobs(bt_jobitems* jobs);
void bt_free_items(bt_jobitem* head);

// Adds the torrent file at path into the content root dir (nullptr: download_dflt), into
// root/<name> for a torrent of more than one file; a bt_add_result.
int bt_torrent_add(const char* path, const char* dir);
bt_torrentinfo* bt_torrent_info(const char* path);
void bt_free_file(bt_torrentinfo* info);

// 0, or -1 on any failure or daemon code. The job number travels as its unsigned 32 bits
// ("i%ue"): a negative one is sent as such (-1 as 4294967295), so that a job the list shows
// with the low 32 bits of a number above INT32_MAX is reached as itself.
int bt_torrent_set_priority(int32_t num, int32_t priority);
int bt_torrent_pause(int32_t num);
int bt_torrent_start(int32_t num);
int bt_torrent_del(int32_t num);
int bt_torrent_del_taskfile(int32_t num);
int bt_torrent_kill(int arg);
// The daemon's version, or -1 when it cannot be reached (it is then taken not to run) or its
// answer failed; *reached (when given) tells the two apart: whether a connection was made.
int bt_torrent_ver(bool* reached = nullptr);
int bt_torrent_gsetting(bt_setting* setting);
int bt_torrent_ssetting(const bt_setting* setting);

// The set-up lock, a System V semaphore set with key 48331 made outside torrentweb.
int bt_torrent_setuplock_OK();
int bt_torrent_setuplock_lock();
int bt_torrent_setuplock_release();
int bt_torrent_setuplock_init();

// The description of the daemon's copy of a job's torrent file; *code is BT_ID_BAD_NUMBER,
// BT_ADD_NO_DAEMON (no answer, or an item error but "no such torrent entry"),
// BT_ADD_BAD_TORRENT (unreadable, or the job is gone) or 0.
bt_torrentinfo* bt_torrent_id(int32_t num, int* code);

// 0 when the directory is usable: it exists (a read-only file system holding it is
// remounted read-write) or was created (mode 0777, one level). -1 when a needed remount
// failed or left it read-only, or it cannot be created.
int bt_check_dir(const char* path);
// Remounts read-write the partition that holds path when /proc/mounts shows it read-only:
// 0 when nothing was needed or the remount command succeeded, -1 when it failed.
int bt_remount_partition(const char* path);

bt_state tstate(int64_t state);
void list_cb(int index, int code, tget_value* values, void* arg);
void list_path_cb(int index, int code, tget_value* values, void* arg);

#endif
