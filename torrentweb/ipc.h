// ipc.h: the client half of the daemon protocol on "/tmp/btsock": connections, frames (a
// 4-byte host-order length and one bencoded value), the requests, the decoding of their
// answers, and the tables of error texts and value keys.
#ifndef TORRENTWEB_IPC_H
#define TORRENTWEB_IPC_H

#include "bytebuf.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

constexpr const char* IPC_SOCKET_PATH = "/tmp/btsock";
// Each wait of a connection, a write or a read lasts at most this long.
constexpr int IPC_WAIT_MS = 10000;
// The whole request's budget for daemon exchanges: once it is spent, every further wait ends
// and every further exchange fails at once (IPC_COMM_ERROR; ipc_open: ETIMEDOUT).
constexpr int IPC_BUDGET_MS = 30000;
// The largest reply frame accepted; a longer one is refused before anything is allocated.
constexpr uint32_t IPC_REPLY_MAX = 8u << 20;

// The daemon's result codes, 0 to 13 (ipc_strerror gives their texts).
enum ipc_code {
    IPC_OK = 0,
    IPC_COMM_ERROR = 1,  // also every transport failure of the client
    IPC_BAD_CONTENT_DIR = 2,
    IPC_BAD_TORRENT = 3,
    IPC_BAD_ENTRY = 4,   // also a gset or ver item of the wrong kind
    IPC_BAD_TRACKER = 5,
    IPC_CREATE_DIR_FAILED = 6,
    IPC_NO_SUCH_KEY = 7,
    IPC_NO_SUCH_ENTRY = 8,
    IPC_SHUTTING_DOWN = 9,
    IPC_TORRENT_ACTIVE = 10,
    IPC_ENTRY_EXISTS = 11,
    IPC_TORRENT_INACTIVE = 12,
    IPC_TOO_MANY = 13,
    IPC_CODE_COUNT
};

// Value keys of a tget request (tval_name gives their names).
enum tval_key {
    TV_CONTENT_GOT = 0,
    TV_CONTENT_SIZE,
    TV_DIR,
    TV_NAME,
    TV_NUM,
    TV_INFO_HASH,
    TV_PIECES_GOT,
    TV_PEER_COUNT,
    TV_PIECE_COUNT,
    TV_PIECES_SEEN,
    TV_RATE_DOWN,
    TV_RATE_UP,
    TV_SESS_DOWN,
    TV_SESS_UP,
    TV_STATE,
    TV_TOTAL_DOWN,
    TV_TOTAL_UP,
    TV_TR_ERRORS,
    TV_TR_FILE,
    TV_PRIORITY,
    TV_FLAGS,
    TV_KEY_COUNT
};

// Kinds of a tget value.
enum tget_kind { TV_KIND_ERROR = 0, TV_KIND_STR = 1, TV_KIND_NUM = 2, TV_KIND_PSTR = 3 };

struct ipc_conn {
    int sd;
};

// One torrent of a request: by job number, or by its 20-byte info hash.
struct ipc_torrent_id {
    int32_t by_hash;
    union {
        uint32_t num;
        uint8_t hash[20];
    } u;
};

// One decoded value of a tget answer. Byte values point into the reply, are not
// NUL-terminated and are valid only while the callback runs.
struct tget_value {
    int32_t kind;
    union {
        int64_t num;  // kinds 0 (an error code) and 2
        struct {
            const char* p;
            uint32_t l;
        } mem;        // kinds 1 and 3
    } v;
};

// Called once per torrent of a tget answer: its position, its error code (then values is
// nullptr) or 0 with the values indexed by key number.
using tget_cb = void (*)(int index, int code, tget_value* values, void* arg);

// The daemon's limits; they travel as download, upload, maxseedtime, maxactivetr,
// maxinactivetm, autodelfinish.
struct bt_setting {
    int32_t upload;
    int32_t download;
    int32_t maxseedtime;
    int32_t maxactivetr;
    int32_t maxinactivetm;
    int32_t autodelfinish;
};

// Connects to the daemon: 0 and a new handle, or an error number (ENAMETOOLONG, the errno of
// socket, fcntl or connect, ETIMEDOUT when the connection is not made within the wait,
// ENOMEM). ipc_open_path does the same for another socket path.
int ipc_open(ipc_conn** out);
// Arms the whole-request budget of budget_ms (0: none, the default of a process that never
// arms it); its clock starts with the first daemon exchange after this call.
void ipc_budget_start(int budget_ms);
// The budget a request arms: env (the value of TORRENTWEB_DAEMON_BUDGET_MS) when it is a
// whole number of milliseconds from 1 to IPC_BUDGET_MS, else IPC_BUDGET_MS. Tests shorten
// it this way; it can never be made longer.
int ipc_budget_ms(const char* env);
int ipc_open_path(const char* path, ipc_conn** out);
void ipc_close(ipc_conn* conn);
int set_nonblocking(int fd);
// Connects fd (non-blocking) to addr, waiting at most wait_ms for a connection in progress:
// 0, ETIMEDOUT, -1 when the wait fails, or the connection's error.
int ipc_connect_within(int fd, const struct sockaddr* addr, socklen_t len, int wait_ms);

// One frame out, one frame in: 0 when the reply passes ipc_reply_readable (the caller then
// frees *reply with free), else IPC_COMM_ERROR.
int ipc_req_res(ipc_conn* conn, const char* request, uint32_t len, char** reply, uint32_t* reply_len);
// Whether a reply frame's body is one valid bencoded dictionary that fills it, every
// dictionary in it (nested ones too) with its keys in strictly ascending byte order.
bool ipc_reply_readable(const char* reply, uint32_t len);
// Reads one reply frame: 0 and a new buffer, or IPC_COMM_ERROR for a failed read, a length
// of 0 or above IPC_REPLY_MAX, or no memory.
int ipc_response(ipc_conn* conn, char** out, uint32_t* len);
// ipc_req_res on the buffer's bytes (IPC_COMM_ERROR at once when the buffer failed); the
// buffer is released either way.
int ipc_buf_req_res(ipc_conn* conn, byte_buf* request, char** reply, uint32_t* reply_len);
// ipc_buf_req_res, then the reply's "code".
int ipc_buf_req_code(ipc_conn* conn, byte_buf* request);
// The "code" of a validated reply; IPC_COMM_ERROR when it is missing or not an integer of
// 32 bits.
int ipc_reply_code(const char* reply);

// Requests. Each answers 0, IPC_COMM_ERROR when nothing usable came back, or the daemon's
// code.
int btpd_die(ipc_conn* conn, int arg);  // arg < 0: without argument
int btpd_tget(ipc_conn* conn, const ipc_torrent_id* torrents, size_t ntorrents, const int* keys, size_t nkeys,
              tget_cb cb, void* arg);
int btpd_tget_wc(ipc_conn* conn, int tclass, const int* keys, size_t nkeys, tget_cb cb, void* arg);
// Decodes a tget reply for the callback. The whole answer is checked first: a "result" that
// is missing or not a list, an item that is neither an integer nor a list, a list item with
// fewer than two elements per key, an unknown kind, a kind that does not fit its key (an error
// code fits any; byte strings for dir, name, info_hash and tr_file, numbers for the others),
// a value of the wrong type, or an item's error code or a value's error code outside 32 bits
// give IPC_COMM_ERROR and no callback at all. The reply stays the caller's.
int tget_common(const char* reply, const int* keys, size_t nkeys, tget_cb cb, void* arg);
int btpd_add(ipc_conn* conn, const char* torrent, size_t len, const char* content, const char* name);
int btpd_set_priority(ipc_conn* conn, const ipc_torrent_id* torrent, int priority);
int btpd_set_settings(ipc_conn* conn, const bt_setting* setting);
// Fills the fields in wire order; IPC_BAD_ENTRY at the first item that is not [2, n] with n
// of 32 bits (btpd_ver likewise).
int btpd_get_settings(ipc_conn* conn, bt_setting* setting);
int btpd_ver(ipc_conn* conn, int* version);
int simple_treq(ipc_conn* conn, const char* command, const ipc_torrent_id* torrent);
int btpd_start(ipc_conn* conn, const ipc_torrent_id* torrent);
int btpd_stop(ipc_conn* conn, const ipc_torrent_id* torrent);
int btpd_del(ipc_conn* conn, const ipc_torrent_id* torrent);
int btpd_del_taskfile(ipc_conn* conn, const ipc_torrent_id* torrent);
int btpd_stop_all(ipc_conn* conn);

extern const char* const errmsgs[IPC_CODE_COUNT + 1];
extern const char* const tval_names[TV_KEY_COUNT + 1];
const char* ipc_strerror(unsigned code);
const char* tval_name(unsigned key);

#endif
