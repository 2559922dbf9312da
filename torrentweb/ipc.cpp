// ipc.cpp: the daemon protocol's client: connecting with a bounded wait, one request frame
// and one reply frame per connection, the request bodies and the answer decoders.
#include "ipc.h"

#include "benc.h"
#include "checked.h"
#include "descio.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

// Indexed by ipc_code, so the order must follow that enum. A text left out would not stop the
// build: the texts after it would shift by one code.
const char* const errmsgs[IPC_CODE_COUNT + 1] = {
    "no error",
    "communication error",
    "bad content directory",
    "bad torrent",
    "bad torrent entry",
    "bad tracker",
    "couldn't create content directory",
    "no such key",
    "no such torrent entry",
    "btpd is shutting down",
    "torrent is active",
    "torrent entry exists",
    "torrent is inactive",
    "too many torrents",
    nullptr,
};

// Indexed by tval_key, in the same order. Requests carry the key numbers, not these names.
const char* const tval_names[TV_KEY_COUNT + 1] = {
    "content_got", "content_size", "dir",       "name",       "num",      "info_hash",   "pieces_got",
    "peer_count",  "piece_count",  "pieces_seen", "rate_down", "rate_up",  "sess_down",   "sess_up",
    "state",       "total_down",   "total_up",  "tr_errors",  "tr_file",  "priority",    "flags",
    nullptr,
};

namespace {

// The whole request's budget: its length (0: none) and, once the first exchange began, its end.
int budget_ms = 0;
// DESCIO_NO_DEADLINE doubles as the mark that the clock has not started yet, which is what
// budget_deadline tests.
int64_t budget_end = DESCIO_NO_DEADLINE;

// The end of the budget, started by the first exchange that asks; DESCIO_NO_DEADLINE without one.
int64_t budget_deadline()
{
    // The end is fixed once and then kept, so all later exchanges share the same deadline until
    // ipc_budget_start resets it.
    if (budget_ms > 0 && budget_end == DESCIO_NO_DEADLINE)
        budget_end = descio_now_ms() + budget_ms;
    return budget_end;
}

// Asking also starts the clock, since it goes through budget_deadline.
bool budget_spent()
{
    const int64_t end = budget_deadline();
    return end != DESCIO_NO_DEADLINE && descio_now_ms() >= end;
}

bool fits_int32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Reply buffers come from malloc in ipc_response, so they must go through free, not delete.
struct FreeDeleter {
    void operator()(char* p) const { free(p); }
};
using Reply = std::unique_ptr<char, FreeDeleter>;

// Sends the request buffer and keeps the reply; the buffer is released.
int exchange(ipc_conn* conn, byte_buf* request, Reply& reply)
{
    // Stays nullptr when the exchange fails, since the output is written only on success; reply
    // then ends up empty.
    char* r = nullptr;
    uint32_t len = 0;
    int code = ipc_buf_req_res(conn, request, &r, &len);
    reply.reset(r);
    return code;
}

// Job 7 is written as "i7e". A hash is written as "20:" and its raw bytes, by length because it
// may contain zero bytes.
void print_id(byte_buf* buf, const ipc_torrent_id* t)
{
    if (t->by_hash) {
        buf_print(buf, "20:");
        buf_write(buf, t->u.hash, sizeof t->u.hash);
    } else {
        buf_print(buf, "i%ue", t->u.num);
    }
}

// Keys are later used as indexes into an array of TV_KEY_COUNT values, so one outside the range
// must stop the call before that.
bool keys_valid(const int* keys, size_t nkeys)
{
    for (size_t i = 0; i < nkeys; i++)
        if (keys[i] < 0 || keys[i] >= TV_KEY_COUNT)
            return false;
    return true;
}

// Writes the end of a tget request: keys 3 and 14 give "4:keysli3ei14eeee". The last three e's
// close the key list, the dictionary and the request list that the caller opened.
void print_keys(byte_buf* buf, const int* keys, size_t nkeys)
{
    buf_print(buf, "4:keysl");
    for (size_t i = 0; i < nkeys; i++)
        buf_print(buf, "i%de", keys[i]);
    buf_print(buf, "eee");
}

// Whether a value of kind k answers the key: an error code answers any key; the texts (name,
// directory, info hash, torrent file) come as byte strings, every other key as a number. A
// number of another kind would read as 0: a finished job as an unfinished one, a job as job 0.
bool kind_fits(int key, int64_t k)
{
    if (k == TV_KIND_ERROR)
        return true;
    const bool text = key == TV_DIR || key == TV_NAME || key == TV_INFO_HASH || key == TV_TR_FILE;
    return text ? k == TV_KIND_STR || k == TV_KIND_PSTR : k == TV_KIND_NUM;
}

// A [kind, value] pair of a list item for the key, checked: the kind is known and fits the
// key, and the value has the kind's type.
bool pair_valid(int key, const char* kind, const char** next)
{
    // A null kind means the item ended before every requested key had its pair.
    if (!kind || !benc_isint(kind))
        return false;
    // Kept at 64 bits for the comparisons below, so that 2^32 + 2 is not taken for kind 2.
    int64_t k = benc_int(kind, nullptr);
    const char* value = benc_next(kind);
    if (!value)
        return false;
    // An error code is a code of 32 bits, never cut to one.
    bool ok = k == TV_KIND_ERROR                       ? benc_isint(value) && fits_int32(benc_int(value, nullptr))
              : k == TV_KIND_NUM                       ? benc_isint(value)
              : (k == TV_KIND_STR || k == TV_KIND_PSTR) ? benc_isstr(value)
                                                         : false;
    *next = benc_next(value);
    return ok && kind_fits(key, k);
}

// The [2, n] item of a gset or ver answer, n of 32 bits: its value, or false.
bool num_item(const char* item, int64_t* value)
{
    if (!item || *item != 'l')
        return false;
    const char* kind = benc_first(item);
    if (!kind || !benc_isint(kind) || benc_int(kind, nullptr) != TV_KIND_NUM)
        return false;
    const char* v = benc_next(kind);
    if (!v || !benc_isint(v) || !fits_int32(benc_int(v, nullptr)))
        return false;  // a setting or version is a number of 32 bits, never cut to one
    *value = benc_int(v, nullptr);
    return true;
}

}  // namespace

int set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return errno;
    return 0;
}

int ipc_connect_within(int fd, const struct sockaddr* addr, socklen_t len, int wait_ms)
{
    if (connect(fd, addr, len) == 0)
        return 0;
    // EINPROGRESS is the one case worth waiting for; any other error is final and goes back to the
    // caller.
    if (errno != EINPROGRESS)
        return errno;
    struct pollfd p = {fd, POLLOUT, 0};
    int n;
    do
        n = poll(&p, 1, wait_ms);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    if (n == 0)
        return ETIMEDOUT;  // not made within the wait: a failure, never a connection
    // Becoming writable only says that the attempt has ended. SO_ERROR tells how: 0 for a
    // connection, else its error.
    int err = 0;
    socklen_t err_len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0)
        return errno;
    return err;
}

void ipc_budget_start(int ms)
{
    // Zero and negative lengths both mean no budget. Clearing the end as well lets a new budget
    // start its own clock.
    budget_ms = ms > 0 ? ms : 0;
    budget_end = DESCIO_NO_DEADLINE;
}

int ipc_budget_ms(const char* env)
{
    uint64_t ms = 0;
    // 0 must not get through: ipc_budget_start would take it as no budget at all. "500" gives 500,
    // while "0" or "abc" gives IPC_BUDGET_MS.
    if (env && parse_decimal(env, IPC_BUDGET_MS, ms) && ms > 0)
        return static_cast<int>(ms);
    return IPC_BUDGET_MS;
}

int ipc_open_path(const char* path, ipc_conn** out)
{
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The test is >= because sun_path must also hold the closing NUL; this is what makes the
    // strcpy below fit.
    if (strlen(path) >= sizeof addr.sun_path)
        return ENAMETOOLONG;
    strcpy(addr.sun_path, path);

    // Checked before a socket exists, so nothing needs closing here. It also starts the clock,
    // which makes connecting part of the budget.
    if (budget_spent())
        return ETIMEDOUT;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    // Must come before the connect, which could otherwise block beyond the chosen wait.
    int err = set_nonblocking(fd);
    if (err == 0)
        err = ipc_connect_within(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr,
                                 descio_step_wait(IPC_WAIT_MS, budget_deadline()));
    if (err == 0) {
        // Allocated with malloc to match the free in ipc_close. On success the handle owns the
        // descriptor; every failure falls through to the close below.
        auto* conn = static_cast<ipc_conn*>(malloc(sizeof(ipc_conn)));
        if (conn) {
            conn->sd = fd;
            *out = conn;
            return 0;
        }
        err = ENOMEM;
    }
    close(fd);
    return err;
}

int ipc_open(ipc_conn** out)
{
    return ipc_open_path(IPC_SOCKET_PATH, out);
}

void ipc_close(ipc_conn* conn)
{
    if (!conn)
        return;
    close(conn->sd);
    free(conn);
}

int ipc_response(ipc_conn* conn, char** out, uint32_t* len)
{
    uint32_t size;
    // One deadline covers both the length and the body, so a slow sender cannot gain time between
    // them.
    const int64_t end = budget_deadline();
    // The length is checked before the allocation: 8388608 bytes are still accepted, 8388609 are
    // not.
    if (read_fully_within(conn->sd, &size, sizeof size, IPC_WAIT_MS, end) != 0 || size == 0 || size > IPC_REPLY_MAX)
        return IPC_COMM_ERROR;
    char* buf = static_cast<char*>(malloc(size));
    if (!buf)
        return IPC_COMM_ERROR;
    // A body that stops short is dropped whole, and the caller's outputs stay untouched.
    if (read_fully_within(conn->sd, buf, size, IPC_WAIT_MS, end) != 0) {
        free(buf);
        return IPC_COMM_ERROR;
    }
    *out = buf;
    *len = size;
    return 0;
}

int ipc_req_res(ipc_conn* conn, const char* request, uint32_t len, char** reply, uint32_t* reply_len)
{
    const int64_t end = budget_deadline();
    // The length goes out first as 4 raw bytes in host order, then the body, both under the same
    // deadline.
    if (write_fully_within(conn->sd, &len, sizeof len, IPC_WAIT_MS, end) != 0 ||
        write_fully_within(conn->sd, request, len, IPC_WAIT_MS, end) != 0)
        return IPC_COMM_ERROR;
    char* buf;
    uint32_t size;
    if (ipc_response(conn, &buf, &size) != 0)
        return IPC_COMM_ERROR;
    // The decoders walk the reply without an end pointer, so it has to pass this check before
    // anyone sees it.
    if (!ipc_reply_readable(buf, size)) {
        free(buf);
        return IPC_COMM_ERROR;
    }
    *reply = buf;
    *reply_len = size;
    return 0;
}

// The lookups stop at the first key above the one they want, so an unsorted or repeated key
// could hide a "code" that another reader sees: the reply must read exactly one way.
bool ipc_reply_readable(const char* reply, uint32_t len)
{
    // The validator is given the last byte and must answer that same byte, so bytes left over
    // after the dictionary are refused. "d4:codei0ee" has 11 bytes and must end at offset 10.
    // Testing len first keeps len - 1 from wrapping.
    return reply && len > 0 && benc_isdct(reply) &&
           benc_validate_aux(reply, reply + len - 1, true) == reply + len - 1;
}

int ipc_buf_req_res(ipc_conn* conn, byte_buf* request, char** reply, uint32_t* reply_len)
{
    // A buffer that failed while being built may hold only part of a request, so nothing is sent.
    int code = request->error ? IPC_COMM_ERROR : ipc_req_res(conn, request->data, request->len, reply, reply_len);
    buf_free(request);
    return code;
}

int ipc_reply_code(const char* reply)
{
    // No "code" is no answer: success is only ever said.
    const char* v = benc_dget_any(reply, "code");
    if (!v || !benc_isint(v))
        return IPC_COMM_ERROR;
    int64_t code = benc_int(v, nullptr);
    // Without the range check a code of 2^32 would be cut to 0 and read as success.
    return fits_int32(code) ? static_cast<int>(code) : IPC_COMM_ERROR;
}

int ipc_buf_req_code(ipc_conn* conn, byte_buf* request)
{
    char* reply;
    uint32_t len;
    int code = ipc_buf_req_res(conn, request, &reply, &len);
    // reply is set only when the exchange succeeded, so there is nothing to free here.
    if (code != 0)
        return code;
    code = ipc_reply_code(reply);
    free(reply);
    return code;
}

// -1 sends "l3:diee"; 5 sends "l3:diei5ee".
int btpd_die(ipc_conn* conn, int arg)
{
    byte_buf buf = buf_init(16);
    if (arg < 0)
        buf_print(&buf, "l3:diee");
    else
        buf_print(&buf, "l3:diei%dee", arg);
    return ipc_buf_req_code(conn, &buf);
}

// Works in two passes over the list: the first checks every item, the second decodes and calls cb.
// A bad last item therefore cannot leave the caller with half an answer.
int tget_common(const char* reply, const int* keys, size_t nkeys, tget_cb cb, void* arg)
{
    int code = ipc_reply_code(reply);
    if (code != 0)
        return code;
    const char* result = benc_dget_any(reply, "result");
    if (!result || *result != 'l' || !keys_valid(keys, nkeys))
        return IPC_COMM_ERROR;

    for (const char* item = benc_first(result); item; item = benc_next(item)) {
        // An item's error code outside 32 bits is no code: cut to its low bits, 2^32 + 8
        // would read as "no such torrent entry", a job that is gone.
        if (benc_isint(item)) {
            if (!fits_int32(benc_int(item, nullptr)))
                return IPC_COMM_ERROR;
            continue;
        }
        if (*item != 'l')
            return IPC_COMM_ERROR;
        const char* e = benc_first(item);
        // e moves on by one [kind, value] pair per key, in the order of keys. Elements after the
        // last requested pair are not looked at.
        for (size_t k = 0; k < nkeys; k++) {
            if (!pair_valid(keys[k], e, &e))
                return IPC_COMM_ERROR;
        }
    }

    // Counts error items too, so it is the position in the answer, not the number of torrents with
    // values.
    int index = 0;
    for (const char* item = benc_first(result); item; item = benc_next(item), index++) {
        if (benc_isint(item)) {
            // An item's error code is never 0: 0 means "with values" to the callback.
            const int item_code = static_cast<int>(benc_int(item, nullptr));
            cb(index, item_code != 0 ? item_code : IPC_COMM_ERROR, nullptr, arg);
            continue;
        }
        // Slots of keys that were not requested stay zero, which looks like kind TV_KIND_ERROR
        // with code 0; a callback should read only the keys it asked for.
        tget_value values[TV_KEY_COUNT] = {};
        const char* e = benc_first(item);
        // Nothing is tested again here: the first pass has shown that every pair exists and has
        // the right type.
        for (size_t k = 0; k < nkeys; k++) {
            tget_value& slot = values[keys[k]];
            slot.kind = static_cast<int32_t>(benc_int(e, nullptr));
            const char* value = benc_next(e);
            if (slot.kind == TV_KIND_ERROR || slot.kind == TV_KIND_NUM) {
                slot.v.num = benc_int(value, nullptr);
            } else {
                size_t len;
                slot.v.mem.p = benc_mem(value, &len, nullptr);
                slot.v.mem.l = static_cast<uint32_t>(len);
            }
            e = benc_next(value);
        }
        cb(index, 0, values, arg);
    }
    return 0;
}

int btpd_tget(ipc_conn* conn, const ipc_torrent_id* torrents, size_t ntorrents, const int* keys, size_t nkeys,
              tget_cb cb, void* arg)
{
    if (ntorrents == 0 || nkeys == 0)
        return IPC_COMM_ERROR;
    // Answered here without sending anything, with the code that names the cause.
    if (!keys_valid(keys, nkeys))
        return IPC_NO_SUCH_KEY;
    byte_buf buf = buf_init(16384);
    // Job 7 with key 3 gives "l4:tgetd4:fromli7ee4:keysli3eeee".
    buf_print(&buf, "l4:tgetd4:froml");
    for (size_t i = 0; i < ntorrents; i++)
        print_id(&buf, &torrents[i]);
    buf_print(&buf, "e");
    print_keys(&buf, keys, nkeys);
    // Owns the reply until this function returns, so the byte values handed to cb must be copied
    // if they are to outlive the call.
    Reply reply;
    int code = exchange(conn, &buf, reply);
    return code != 0 ? code : tget_common(reply.get(), keys, nkeys, cb, arg);
}

int btpd_tget_wc(ipc_conn* conn, int tclass, const int* keys, size_t nkeys, tget_cb cb, void* arg)
{
    if (nkeys == 0)
        return IPC_COMM_ERROR;
    if (!keys_valid(keys, nkeys))
        return IPC_NO_SUCH_KEY;
    byte_buf buf = buf_init(16384);
    // Here "from" is a single number instead of a list of torrents: class 0 gives "4:fromi0e".
    buf_print(&buf, "l4:tgetd4:fromi%de", tclass);
    print_keys(&buf, keys, nkeys);
    Reply reply;
    int code = exchange(conn, &buf, reply);
    return code != 0 ? code : tget_common(reply.get(), keys, nkeys, cb, arg);
}

int btpd_add(ipc_conn* conn, const char* torrent, size_t len, const char* content, const char* name)
{
    byte_buf buf = buf_init(1024);
    buf_print(&buf, "l3:addd7:content%zu:%s", strlen(content), content);
    // Without a name the key is left out altogether. The keys stay in ascending order either way:
    // content, name, torrent.
    if (name)
        buf_print(&buf, "4:name%zu:%s", strlen(name), name);
    buf_print(&buf, "7:torrent%zu:", len);
    // Written by length, not as text, because torrent data may contain zero bytes.
    buf_write(&buf, torrent, len);
    buf_print(&buf, "ee");
    return ipc_buf_req_code(conn, &buf);
}

int btpd_set_priority(ipc_conn* conn, const ipc_torrent_id* torrent, int priority)
{
    byte_buf buf = buf_init(256);
    buf_print(&buf, "l4:sprid4:froml");
    print_id(&buf, torrent);
    // The first e closes the "from" list. After the number's own e, three more close the "keys"
    // list, the dictionary and the request.
    buf_print(&buf, "e4:keysli%deeee", priority);
    return ipc_buf_req_code(conn, &buf);
}

int btpd_set_settings(ipc_conn* conn, const bt_setting* s)
{
    byte_buf buf = buf_init(256);
    // The wire order starts with download, while bt_setting declares upload first. Swapping the
    // two would exchange the limits without any error.
    buf_print(&buf, "l4:ssetd4:keysli%dei%dei%dei%dei%dei%deeee", s->download, s->upload, s->maxseedtime,
              s->maxactivetr, s->maxinactivetm, s->autodelfinish);
    return ipc_buf_req_code(conn, &buf);
}

int btpd_get_settings(ipc_conn* conn, bt_setting* s)
{
    byte_buf buf = buf_init(256);
    buf_print(&buf, "l4:gsete");
    Reply reply;
    int code = exchange(conn, &buf, reply);
    if (code != 0)
        return code;
    if ((code = ipc_reply_code(reply.get())) != 0)
        return code;
    const char* result = benc_dget_lst(reply.get(), "result");
    const char* item = result ? benc_first(result) : nullptr;
    // Lists the fields in the order btpd_set_settings sends them, not in the order of the struct.
    int32_t* fields[] = {&s->download, &s->upload, &s->maxseedtime, &s->maxactivetr, &s->maxinactivetm,
                         &s->autodelfinish};
    for (int32_t* field : fields) {
        int64_t value;
        // A missing result or a list that is too short arrives here as a null item and is refused.
        // Fields before the bad item have already been overwritten, so s is usable only after a
        // result of 0.
        if (!num_item(item, &value))
            return IPC_BAD_ENTRY;
        *field = static_cast<int32_t>(value);
        item = benc_next(item);
    }
    return 0;
}

int btpd_ver(ipc_conn* conn, int* version)
{
    byte_buf buf = buf_init(32);
    buf_print(&buf, "l3:vere");
    Reply reply;
    int code = exchange(conn, &buf, reply);
    if (code != 0)
        return code;
    if ((code = ipc_reply_code(reply.get())) != 0)
        return code;
    const char* result = benc_dget_lst(reply.get(), "result");
    int64_t value;
    // Only the first item of the list is read, and *version is left alone on failure.
    if (!result || !num_item(benc_first(result), &value))
        return IPC_BAD_ENTRY;
    *version = static_cast<int>(value);
    return 0;
}

// "start" for job 7 gives "l5:starti7ee". The command's length is computed, so any command that
// takes just one torrent can use this.
int simple_treq(ipc_conn* conn, const char* command, const ipc_torrent_id* torrent)
{
    byte_buf buf = buf_init(32);
    buf_print(&buf, "l%zu:%s", strlen(command), command);
    print_id(&buf, torrent);
    buf_print(&buf, "e");
    return ipc_buf_req_code(conn, &buf);
}

int btpd_start(ipc_conn* conn, const ipc_torrent_id* t) { return simple_treq(conn, "start", t); }
int btpd_stop(ipc_conn* conn, const ipc_torrent_id* t) { return simple_treq(conn, "stop", t); }
int btpd_del(ipc_conn* conn, const ipc_torrent_id* t) { return simple_treq(conn, "del", t); }
int btpd_del_taskfile(ipc_conn* conn, const ipc_torrent_id* t) { return simple_treq(conn, "dfl", t); }

int btpd_stop_all(ipc_conn* conn)
{
    // Takes no torrent; the 8 is the length of "stop-all" and must change with it.
    byte_buf buf = buf_init(16);
    buf_print(&buf, "l8:stop-alle");
    return ipc_buf_req_code(conn, &buf);
}

const char* ipc_strerror(unsigned code)
{
    // A negative code turns into a large unsigned number and so gets the fallback text instead of
    // indexing before the table.
    return code < IPC_CODE_COUNT ? errmsgs[code] : "unknown error";
}

const char* tval_name(unsigned key)
{
    // The bound also keeps out TV_KEY_COUNT itself, whose entry is the closing nullptr.
    return key < TV_KEY_COUNT ? tval_names[key] : "unknown key";
}
