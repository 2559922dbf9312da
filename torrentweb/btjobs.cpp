// btjobs.cpp: the job operations: one daemon connection per operation, the job list built
// from a tget answer, the add operation with its content directory, and torrent file lists.
#include "btjobs.h"

#include "metainfo.h"
#include "utf8.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

// The job list's keys, in the order they are asked for.
constexpr int LIST_KEYS[] = {TV_NUM,     TV_STATE,    TV_NAME,    TV_DIR,       TV_PEER_COUNT,
                             TV_RATE_UP, TV_RATE_DOWN, TV_TOTAL_UP, TV_CONTENT_SIZE, TV_CONTENT_GOT,
                             TV_PRIORITY, TV_FLAGS};

struct ConnCloser {
    void operator()(ipc_conn* c) const { ipc_close(c); }
};
using Conn = std::unique_ptr<ipc_conn, ConnCloser>;

struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

struct ListContext {
    bt_jobitems* jobs;
    int items;   // items of the answer, the ones left out included
    int error;   // the first item error that fails the list, else 0
    bool failed; // memory ran out
};

// What bt_torrent_id reads of its one item: the torrent file's path ("" when the job is
// gone), or the item error that fails the request.
struct PathContext {
    char path[BT_TEXT_SIZE];
    int items;
    int error;
};

// An item's error code that fails the request: every one but "no such torrent entry", which
// says the job is gone and leaves it out; 0 for that one.
int failing_item_code(int code)
{
    return code == IPC_NO_SUCH_ENTRY ? 0 : code;
}

ipc_torrent_id job_id(int32_t num)
{
    ipc_torrent_id id = {};
    id.u.num = static_cast<uint32_t>(num);
    return id;
}

// The text of a value in a new block of its own length + 1: the bytes (cut to
// BT_TEXT_SIZE - 1 at a character boundary), or the error table's text for an error value.
// A block sized to the text keeps the list's memory in proportion to the reply (a reply of
// 8 MiB may name 100,000 jobs). Null when memory runs out.
char* text_block(const tget_value& v)
{
    const char* text = "";
    size_t len = 0;
    if (v.kind == TV_KIND_ERROR) {
        text = ipc_strerror(static_cast<unsigned>(v.v.num));
        len = strlen(text);
    } else if (v.kind == TV_KIND_STR || v.kind == TV_KIND_PSTR) {
        text = v.v.mem.p;
        len = v.v.mem.l;
        if (len > BT_TEXT_SIZE - 1) {
            len = BT_TEXT_SIZE - 1;
            for (int back = 0; back < 3 && len > 0 && (static_cast<unsigned char>(text[len]) & 0xC0) == 0x80; back++)
                len--;
        }
    }
    char* block = static_cast<char*>(malloc(len + 1));
    if (!block)
        return nullptr;
    memcpy(block, text, len);
    block[len] = '\0';
    return block;
}

int64_t number(const tget_value& v)
{
    return v.kind == TV_KIND_NUM ? v.v.num : 0;
}

// Whether each number the job record holds in 32 bits fits them: a job number and the flags
// word are unsigned words (a job number above INT32_MAX is held as its low 32 bits and sent
// back as itself), the peer count and the priority signed ones. A number cut to fit would
// name another job or say another thing of it.
bool fits_record(const tget_value* values)
{
    auto in = [](const tget_value& v, int64_t low, int64_t high) {
        return v.kind != TV_KIND_NUM || (v.v.num >= low && v.v.num <= high);
    };
    return in(values[TV_NUM], 0, UINT32_MAX) && in(values[TV_FLAGS], 0, UINT32_MAX) &&
           in(values[TV_PEER_COUNT], INT32_MIN, INT32_MAX) && in(values[TV_PRIORITY], INT32_MIN, INT32_MAX);
}

// One job operation on a job number (sent as its unsigned 32 bits): 0, or -1 on any failure.
int job_request(int (*request)(ipc_conn*, const ipc_torrent_id*), int32_t num)
{
    Conn conn(bt_connect());
    if (!conn)
        return -1;
    ipc_torrent_id id = job_id(num);
    return request(conn.get(), &id) == 0 ? 0 : -1;
}

int add_result(int code)
{
    switch (code) {
    case IPC_OK:
        return BT_ADD_OK;
    case IPC_BAD_TORRENT:
        return BT_ADD_BAD_TORRENT;
    case IPC_COMM_ERROR:
        return BT_ADD_NO_DAEMON;
    case IPC_BAD_CONTENT_DIR:
        return BT_ADD_BAD_DIR;
    case IPC_ENTRY_EXISTS:
        return BT_ADD_EXISTS;
    case IPC_TOO_MANY:
        return BT_ADD_TOO_MANY;
    default:
        return BT_ADD_OTHER;
    }
}

}  // namespace

bt_state tstate(int64_t state)
{
    return state >= 0 && state <= 4 ? static_cast<bt_state>(state) : BT_ERROR;
}

ipc_conn* bt_connect()
{
    ipc_conn* conn = nullptr;
    int err = ipc_open(&conn);
    errno = err;
    return err == 0 ? conn : nullptr;
}

void list_cb(int, int code, tget_value* values, void* arg)
{
    auto* ctx = static_cast<ListContext*>(arg);
    ctx->items++;
    if (ctx->failed || ctx->error)
        return;
    if (code != 0 || !values) {
        ctx->error = failing_item_code(code != 0 ? code : IPC_COMM_ERROR);
        return;
    }
    // A job whose number came as an error cannot be named to the daemon.
    if (values[TV_NUM].kind == TV_KIND_ERROR) {
        ctx->error = IPC_BAD_ENTRY;
        return;
    }
    if (!fits_record(values)) {
        ctx->error = IPC_COMM_ERROR;
        return;
    }
    auto* item = static_cast<bt_jobitem*>(calloc(1, sizeof(bt_jobitem)));
    char* name = text_block(values[TV_NAME]);
    char* dir = text_block(values[TV_DIR]);
    if (!item || !name || !dir) {
        free(item);
        free(name);
        free(dir);
        ctx->failed = true;
        return;
    }
    item->num = static_cast<int32_t>(number(values[TV_NUM]));
    item->name = name;
    item->dir = dir;
    item->state = values[TV_STATE].kind == TV_KIND_ERROR ? BT_ERROR : tstate(number(values[TV_STATE]));
    item->content_got = number(values[TV_CONTENT_GOT]);
    item->content_size = number(values[TV_CONTENT_SIZE]);
    item->total_up = number(values[TV_TOTAL_UP]);
    item->rate_down = number(values[TV_RATE_DOWN]);
    item->rate_up = number(values[TV_RATE_UP]);
    item->peer_count = static_cast<int32_t>(number(values[TV_PEER_COUNT]));
    item->priority = static_cast<int32_t>(number(values[TV_PRIORITY]));
    item->flags = static_cast<int32_t>(static_cast<uint32_t>(number(values[TV_FLAGS])));
    for (int key : LIST_KEYS)
        if (values[key].kind == TV_KIND_ERROR)
            item->error_keys |= 1u << key;
    item->next = ctx->jobs->head;
    ctx->jobs->head = item;
    ctx->jobs->count++;
}

bt_jobitems* bt_torrent_list(int32_t num)
{
    auto* jobs = static_cast<bt_jobitems*>(calloc(1, sizeof(bt_jobitems)));
    if (!jobs)
        return nullptr;
    Conn conn(bt_connect());
    if (!conn) {
        free(jobs);
        return nullptr;
    }
    ListContext ctx = {jobs, 0, 0, false};
    constexpr size_t nkeys = sizeof LIST_KEYS / sizeof LIST_KEYS[0];
    int code;
    if (num >= 0) {
        ipc_torrent_id id = job_id(num);
        code = btpd_tget(conn.get(), &id, 1, LIST_KEYS, nkeys, list_cb, &ctx);
    } else {
        code = btpd_tget_wc(conn.get(), 0, LIST_KEYS, nkeys, list_cb, &ctx);
    }
    // The answer for one job holds its one item: none, or more, is not an answer.
    if (code == 0 && num >= 0 && ctx.items != 1)
        code = IPC_COMM_ERROR;
    if (code != 0 || ctx.error || ctx.failed) {
        bt_free_jobs(jobs);
        return nullptr;
    }
    return jobs;
}

void bt_free_items(bt_jobitem* head)
{
    while (head) {
        bt_jobitem* next = head->next;
        free(head->name);
        free(head->dir);
        free(head);
        head = next;
    }
}

void bt_free_jobs(bt_jobitems* jobs)
{
    if (!jobs)
        return;
    bt_free_items(jobs->head);
    free(jobs);
}

int bt_torrent_add(const char* path, const char* dir)
{
    std::string root;
    try {
        if (dir) {
            size_t len = strlen(dir);
            if (len > BT_TEXT_SIZE - 1)
                return BT_ADD_BAD_DIR;  // cut short it would name another directory
            root.assign(dir, len);
            while (!root.empty() && (root.back() == ' ' || root.back() == '/'))
                root.pop_back();
            if (bt_check_dir(root.c_str()) != 0)
                return BT_ADD_BAD_DIR;
        } else {
            root = download_dflt;
        }

        size_t len;
        std::unique_ptr<char, FreeDeleter> torrent(mi_load(path, &len));
        if (!torrent)
            return BT_ADD_BAD_TORRENT;
        size_t nfiles = mi_nfiles(torrent.get());
        std::unique_ptr<char, FreeDeleter> name(mi_name(torrent.get()));
        char clean[BT_TEXT_SIZE] = "";
        if (name)
            utf8_convert(name.get(), clean, sizeof clean);
        // The name becomes a directory of its own: it must stay one usable component.
        if (nfiles >= 2 && !mi_test_path(clean, strlen(clean)))
            return BT_ADD_BAD_TORRENT;

        Conn conn(bt_connect());
        if (!conn)
            return BT_ADD_NO_DAEMON;
        std::string content = nfiles < 2 ? root : root + "/" + clean;
        if (bt_check_dir(content.c_str()) != 0)
            return BT_ADD_BAD_DIR;
        return add_result(btpd_add(conn.get(), torrent.get(), len, content.c_str(), nullptr));
    } catch (const std::bad_alloc&) {
        return BT_ADD_NO_MEMORY;
    }
}

bt_torrentinfo* bt_torrent_info(const char* path)
{
    size_t len;
    std::unique_ptr<char, FreeDeleter> torrent(mi_load(path, &len));
    if (!torrent)
        return nullptr;
    size_t nfiles = mi_nfiles(torrent.get());
    mi_fileentry* files = mi_files(torrent.get());
    if (!files || nfiles == 0) {
        mi_free_files(nfiles, files);
        return nullptr;
    }
    auto* info = static_cast<bt_torrentinfo*>(calloc(1, sizeof(bt_torrentinfo)));
    bt_jobitem** tail = info ? &info->files : nullptr;
    for (size_t i = 0; info && i < nfiles; i++) {
        auto* item = static_cast<bt_jobitem*>(calloc(1, sizeof(bt_jobitem)));
        char* name = item ? strdup(files[i].path) : nullptr;
        if (!name) {
            free(item);
            bt_free_file(info);
            info = nullptr;
            break;
        }
        item->name = name;
        item->content_size = files[i].length;
        *tail = item;
        tail = &item->next;
    }
    mi_free_files(nfiles, files);
    if (!info)
        return nullptr;
    info->nfiles = static_cast<int32_t>(nfiles);
    if (nfiles != 1) {
        char* name = mi_name(torrent.get());
        if (name && name[0])
            info->name = name;
        else
            free(name);
    }
    return info;
}

void bt_free_file(bt_torrentinfo* info)
{
    if (!info)
        return;
    bt_free_items(info->files);
    free(info->name);
    free(info);
}

int bt_torrent_set_priority(int32_t num, int32_t priority)
{
    Conn conn(bt_connect());
    if (!conn)
        return -1;
    ipc_torrent_id id = job_id(num);
    return btpd_set_priority(conn.get(), &id, priority) == 0 ? 0 : -1;
}

int bt_torrent_pause(int32_t num) { return job_request(btpd_stop, num); }
int bt_torrent_start(int32_t num) { return job_request(btpd_start, num); }
int bt_torrent_del(int32_t num) { return job_request(btpd_del, num); }
int bt_torrent_del_taskfile(int32_t num) { return job_request(btpd_del_taskfile, num); }

int bt_torrent_kill(int arg)
{
    Conn conn(bt_connect());
    return conn && btpd_die(conn.get(), arg) == 0 ? 0 : -1;
}

int bt_torrent_ver(bool* reached)
{
    Conn conn(bt_connect());
    if (reached)
        *reached = conn != nullptr;
    int version = 0;
    if (!conn || btpd_ver(conn.get(), &version) != 0)
        return -1;
    return version;
}

int bt_torrent_gsetting(bt_setting* setting)
{
    Conn conn(bt_connect());
    return conn && btpd_get_settings(conn.get(), setting) == 0 ? 0 : -1;
}

int bt_torrent_ssetting(const bt_setting* setting)
{
    Conn conn(bt_connect());
    return conn && btpd_set_settings(conn.get(), setting) == 0 ? 0 : -1;
}

void list_path_cb(int, int code, tget_value* values, void* arg)
{
    auto* ctx = static_cast<PathContext*>(arg);
    ctx->items++;
    if (code != 0 || !values) {
        // A job that is gone has no file; any other item error fails the request.
        ctx->error = failing_item_code(code != 0 ? code : IPC_COMM_ERROR);
        return;
    }
    const tget_value& file = values[TV_TR_FILE];
    if (file.kind == TV_KIND_ERROR)
        ctx->error = IPC_BAD_ENTRY;
    // A path cut short would name another file: a path that does not fit is left out.
    else if ((file.kind == TV_KIND_STR || file.kind == TV_KIND_PSTR) && file.v.mem.l < BT_TEXT_SIZE) {
        memcpy(ctx->path, file.v.mem.p, file.v.mem.l);
        ctx->path[file.v.mem.l] = '\0';
    }
}

bt_torrentinfo* bt_torrent_id(int32_t num, int* code)
{
    if (num < 0) {
        *code = BT_ID_BAD_NUMBER;
        return nullptr;
    }
    PathContext ctx = {};
    {
        Conn conn(bt_connect());
        int key = TV_TR_FILE;
        ipc_torrent_id id = job_id(num);
        if (!conn || btpd_tget(conn.get(), &id, 1, &key, 1, list_path_cb, &ctx) != 0 || ctx.items != 1 ||
            ctx.error) {
            *code = BT_ADD_NO_DAEMON;
            return nullptr;
        }
    }
    bt_torrentinfo* info = bt_torrent_info(ctx.path);
    *code = info ? 0 : BT_ADD_BAD_TORRENT;
    return info;
}
