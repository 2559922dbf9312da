// page_torrents.cpp: page 7, the torrent page: its GET operations (answered in XML), the
// torrent upload by multipart POST (answered with an HTML page) and the FAT size check.
#include "btjobs.h"
#include "fileio.h"
#include "pages.h"
#include "partition.h"
#include "pordix.h"
#include "replies.h"
#include "upload.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* BTPATH_FILE = "/usr/local/etc/quelmaris/.btpath";
constexpr int64_t FAT_FILE_MAX = 0xFFFFFFFFLL;
constexpr int32_t BATCH_MAX = 32;
constexpr uint32_t FLAG_FINISHED = 0x08;
constexpr uint32_t FLAG_WAIT_SEEDING = 0x20;

std::string upload_path() { return std::string(download_dflt) + "/webupload.torrent"; }

[[noreturn]] void unsupported()
{
    pordix_log("[torrent_do_get]unsupported input\n");
    html_end("unsupported input\n", 0, BT_CMD_INPUT_ERROR, OP_ERROR);
}

// Runs op on each job of the batch "total"/"opid%d" as it is read; the numbers of the jobs
// for which op failed. A bad count or job number ends the request.
std::vector<int32_t> run_batch(int cmd, int (*op)(int32_t))
{
    int32_t total = 0;
    if (pordix_get_ivalue("total", total) != 0 || total < 1 || total > BATCH_MAX)
        html_end("Get file list failed\n", 0, cmd, OP_FAILED);
    if (cmd == BT_CMD_DELETE_FILE)
        pordix_log("Del file, total=%d\n", total);
    std::vector<int32_t> failed;
    for (int32_t i = 0; i < total; i++) {
        int32_t num = -1;
        const std::string name = "opid" + std::to_string(i);
        if (pordix_get_ivalue(name.c_str(), num) != 0 || num < 0)
            html_end("Get file list failed\n", 0, cmd, OP_FAILED);
        if (op(num) != 0)
            failed.push_back(num);
    }
    return failed;
}

// Whether the job's state and flags say whether its files are finished: neither answered
// with an error code, and the state one of the daemon's five (0 to 4). A state number outside
// them reads BT_ERROR, which says nothing of the files.
bool finish_known(const bt_jobitem& job)
{
    return !(job.error_keys & (1u << TV_STATE | 1u << TV_FLAGS)) && job.state != BT_ERROR;
}

// Removes a job, with its downloaded files unless it has finished: 0, or -1 when the job
// could not be fetched or removed. Only a job the daemon answers "no such torrent entry" for
// is skipped; any other failed answer fails the job, and so does a job whose state or flags
// cannot tell whether the files are finished (finish_known).
int delete_with_data(int32_t num)
{
    pordix_log("Del file, job id=%d\n", num);
    bt_jobitems* jobs = bt_torrent_list(num);
    if (!jobs) {
        pordix_log("[Delf]: delete failed, id=%d\n", num);
        return -1;
    }
    int r = 0;
    if (jobs->head && !finish_known(*jobs->head)) {
        pordix_log("[Delf]: delete failed, id=%d\n", num);
        r = -1;
    } else if (jobs->head) {
        const bt_jobitem& job = *jobs->head;
        const bool done = job.state == BT_SEEDING ||
                          (job.state == BT_INACTIVE && (job.flags & (FLAG_FINISHED | FLAG_WAIT_SEEDING)));
        r = done ? bt_torrent_del(num) : bt_torrent_del_taskfile(num);
        if (r != 0)
            pordix_log("[Delf]: delete failed, id=%d\n", num);
        else
            pordix_log("Del file, id =%d, success\n", num);
    }
    bt_free_jobs(jobs);
    return r;
}

[[noreturn]] void set_settings()
{
    int32_t up, down, seed, nact, autodel, idmin;
    if (pordix_get_ivalue("up", up) != 0 || pordix_get_ivalue("down", down) != 0 ||
        pordix_get_ivalue("seed", seed) != 0 || pordix_get_ivalue("nact", nact) != 0 ||
        pordix_get_ivalue("autodel", autodel) != 0 || pordix_get_ivalue("idmin", idmin) != 0)
        html_end("cannot scan in the limits\n", 0, BT_CMD_S_SETTING, OP_FAILED);
    pordix_log("save setting: up=%d, down=%d, seed=%d, nact=%d, autodel=%d idmin=%d\n", up, down, seed, nact,
               autodel, idmin);
    // Minutes to seconds, clamped rather than wrapped.
    auto seconds = [](int32_t minutes) {
        int64_t s = static_cast<int64_t>(minutes) * 60;
        return static_cast<int32_t>(s > INT32_MAX ? INT32_MAX : s < INT32_MIN ? INT32_MIN : s);
    };
    bt_setting s{};
    s.upload = up;
    s.download = down == -1 ? 0 : down;
    s.maxseedtime = seconds(seed);
    if (s.maxseedtime == 0)
        s.maxseedtime = 1;
    s.maxactivetr = nact;
    s.maxinactivetm = seconds(idmin);
    s.autodelfinish = autodel;
    if (static_cast<uint32_t>(s.upload) > 500 || static_cast<uint32_t>(s.download) > 500)
        html_end("limit is (0-500)", 0, BT_CMD_S_SETTING, OP_FAILED);
    if (bt_torrent_ssetting(&s) != 0)
        html_end("unable to get setting\n", 0, BT_CMD_S_SETTING, OP_FAILED);
    html_end("upload/download limit set\n", 0, BT_CMD_S_SETTING, OP_OK);
}

void get_settings()
{
    bt_setting s{};
    if (bt_torrent_gsetting(&s) != 0)
        html_end("unable to get setting\n", 0, BT_CMD_G_SETTING, OP_FAILED);
    const int current = part_to_a(download_dflt);
    partition_item* parts = list_partition();
    if (!parts)
        pordix_log("[BT_CMD_G_SETTING]: list_partition return NULL\n");
    html_setting(s, parts, current);
    free_partition(parts);
}

void display_install()
{
    // A daemon that takes the connection runs, whatever it answers (shutting down, say).
    bool reached = false;
    if (bt_torrent_ver(&reached) >= 0 || reached) {
        pordix_log("[BT_CMD_DISPLAY_INS]:btpd running, stop it first.\n");
        html_end("You must stop torrent client before installing\n", 0, BT_CMD_DISPLAY_INS, OP_FAILED);
    }
    if (!bt_torrent_setuplock_OK()) {
        pordix_log("[BT_CMD_DISPLAY_INS]:bt_torrent_setuplock_OK() failed\n");
        html_end("Device has not initialized for BT\n", 0, BT_CMD_DISPLAY_INS, OP_ERROR);
    }
    partition_item* parts = list_partition();
    if (!parts)
        pordix_log("[BT_CMD_DISPLAY_INS]:No partition found\n");
    html_installbt(parts);
    free_partition(parts);
    html_done_body();
}

void display_add()
{
    char target[257];
    ssize_t len = readlink(download_dflt, target, sizeof target - 1);
    if (len < 0)
        html_end("torrent errror\n", 0, BT_CMD_FILE_ADD, OP_FAILED);
    target[len] = '\0';
    html_display_add(target);
}

// The priority of the one job num, or the reply that says why there is none.
int32_t job_priority(int32_t num, const char* which)
{
    bt_jobitems* jobs = bt_torrent_list(num);
    if (!jobs) {
        pordix_log("unable to get %s\n", which);
        html_end("unable to get job\n", 0, 15, OP_FAILED);
    }
    if (jobs->count != 1 || !jobs->head) {
        bt_free_jobs(jobs);
        pordix_log("unmatched %s number\n", which);
        html_end("unmatched job number\n", 0, 15, OP_FAILED);
    }
    // A priority answered with an error code reads 0: it would be given to the other job.
    if (jobs->head->error_keys & 1u << TV_PRIORITY) {
        bt_free_jobs(jobs);
        pordix_log("unable to get %s priority\n", which);
        html_end("unable to get job\n", 0, 15, OP_FAILED);
    }
    int32_t priority = jobs->head->priority;
    bt_free_jobs(jobs);
    return priority;
}

[[noreturn]] void swap_priorities()
{
    int32_t id1 = -1, id2 = -1;
    if (pordix_get_ivalue("id1", id1) != 0 || id1 < 0) {
        pordix_log("unable to get id1\n");
        html_end("unable to get id\n", 0, 15, OP_FAILED);
    }
    if (pordix_get_ivalue("id2", id2) != 0 || id2 < 0) {
        pordix_log("unable to get id2\n");
        html_end("unable to get id\n", 0, 15, OP_FAILED);
    }
    const int32_t prio1 = job_priority(id1, "job1");
    const int32_t prio2 = job_priority(id2, "job2");
    for (auto [num, prio] : {std::pair{id1, prio2}, std::pair{id2, prio1}}) {
        if (bt_torrent_set_priority(num, prio) != 0) {
            pordix_log("set priority failed, job num:%d, prio:%d\n", num, prio);
            html_end("change priority failed\n", 0, 15, OP_FAILED);
        }
    }
    html_end("Priority set.\n", 0, 15, OP_OK);
}

std::string id_list(const std::vector<int32_t>& ids)
{
    std::string out;
    for (int32_t id : ids)
        out += " " + std::to_string(id);
    return out;
}

// The upload's failure page, after the upload file is removed.
[[noreturn]] void upload_failed(TempFile& upload, const char* message, int cmd)
{
    upload.remove();
    post_response(message, 0, cmd, OP_FAILED);
}

}  // namespace

void torrent_do_get()
{
    html_header();
    int32_t op = 0, opid = 0;
    if (pordix_get_ivalue("op", op) != 0 || pordix_get_ivalue("opid", opid) != 0) {
        do_torrent_list(-1);
        return;
    }
    switch (static_cast<uint32_t>(op)) {
    case BT_CMD_PAUSE:
        if (!run_batch(op, bt_torrent_pause).empty())
            html_end("unable to stop all job\n", 0, op, OP_FAILED);
        html_end("Jobs Stopped.\n", 0, op, OP_OK);
    case BT_CMD_START:
        if (!run_batch(op, bt_torrent_start).empty())
            html_end("unable to start all job\n", 0, op, OP_FAILED);
        html_end("Jobs started.\n", 0, op, OP_OK);
    case BT_CMD_KILL:
        if (bt_torrent_kill(1) != 0)
            html_end("unable to kill daemon\n", 0, op, OP_FAILED);
        html_end("daemon kill message sent, it may take a while for torrent to die\n", 0, op, OP_OK);
    case BT_CMD_DELETE:
        // The daemon client sends a job number as its unsigned 32 bits: a negative one would
        // reach the daemon as another job's number.
        if (opid < 0) {
            pordix_log("[torrent_do_get]bad job number %d\n", opid);
            html_end("unable to del job\n", 0, op, OP_FAILED);
        }
        if (bt_torrent_del(opid) != 0)
            html_end("unable to del job\n", 0, op, OP_FAILED);
        html_end("torrent deleted\n", 0, op, OP_OK);
    case BT_CMD_DELETE_FILE: {
        const std::vector<int32_t> failed = run_batch(op, delete_with_data);
        if (!failed.empty())
            html_end(("unable to delete job" + id_list(failed) + "\n").c_str(), 0, op, OP_FAILED);
        html_end("Task and file deleted.\n", 0, op, OP_OK);
    }
    case 7:
        // One job, or all of them for -1; any other negative number names none.
        if (opid < -1) {
            pordix_log("[torrent_do_get]bad job number %d\n", opid);
            unsupported();
        }
        do_torrent_list(opid);
        return;
    case BT_CMD_FILE_ADD:
        display_add();
        return;
    case BT_CMD_DISPLAY_INS:
        display_install();
        return;
    case BT_CMD_G_SETTING:
        get_settings();
        return;
    case BT_CMD_S_SETTING:
        set_settings();
    case 15:
        swap_priorities();
    default:
        unsupported();
    }
}

const char* legal_download_check(const char* dir, const char* torrent)
{
    struct statfs st {};
    if (statfs(dir, &st) != 0)
        return "error in download filesystem";
    if (st.f_type != 0x4D44)
        return nullptr;
    bt_torrentinfo* info = bt_torrent_info(torrent);
    if (!info)
        return "invalid torrent format";
    // The file items are a chain of records, one block each: walked through next, never indexed.
    const char* refusal = nullptr;
    for (const bt_jobitem* file = info->files; file && !refusal; file = file->next)
        if (!fat_fits(file->content_size))
            refusal = "file system cannot support this download";
    bt_free_file(info);
    return refusal;
}

bool fat_fits(int64_t size) { return size >= 0 && size <= FAT_FILE_MAX; }

int legal_download(const char* dir, const char* torrent, int cmd)
{
    if (const char* refusal = legal_download_check(dir, torrent))
        post_response(refusal, 0, cmd, OP_FAILED);
    return 0;
}

// The download root from the first line of the .btpath file, or "" when there is none.
std::string download_root()
{
    FILE* f = fopen(BTPATH_FILE, "r");
    if (!f)
        return "";
    char line[1024];
    std::string root;
    if (fgets(line, sizeof line, f)) {
        root = line;
        if (!root.empty() && root.back() == '\n')
            root.pop_back();
        pordix_log("[torrent add]btpath:%s\n", root.c_str());
    } else {
        pordix_log("[torrent add]btpath=NULL\n");
    }
    fclose(f);
    return root;
}

void torrent_do_post()
{
    if (pordix_get_content_type() != PORDIX_MULTIPART)
        post_response("input error: Not a multipart form data\n", 0, BT_CMD_INPUT_ERROR, OP_FAILED);
    std::string name;
    if (pordix_get_nextname(name) != 0)
        post_response("there is no name associated with file\n", 0, BT_CMD_INPUT_ERROR, OP_FAILED);
    if (name.compare(0, 4, "addf") != 0)
        post_response("input parameter is not correct\n", 0, BT_CMD_INPUT_ERROR, OP_FAILED);

    // A file of this request only, beside the upload file's name: parallel uploads never
    // share one, and a link planted at any name is never followed.
    TempFile upload;
    FILE* file = upload.create(upload_path(), 0600) ? fdopen(upload.release_fd(), "wb") : nullptr;
    if (!file) {
        pordix_log("[torrent_do_post]: cannot create the upload file, errno=%d\n", errno);
        upload_failed(upload, "Unable to save torrent file\n", BT_CMD_ADD);
    }
    const std::string path = upload.path();
    int64_t count = 0;
    int saved = pordix_save_nextvalue_file(file, count, BT_TORRENT_MAX);
    if (fclose(file) != 0 && saved == 0)
        saved = UPLOAD_FAILED;
    if (saved != 0) {
        pordix_log("[torrent_do_post]: add torrent file failed\n");
        upload_failed(upload, saved == UPLOAD_TOO_LARGE ? "torrent file too large\n" : "Unable to save torrent file\n",
                      BT_CMD_ADD);
    }

    const std::string root = download_root();
    const std::string check_dir = root.empty() ? download_dflt : root;
    if (const char* refusal = legal_download_check(check_dir.c_str(), path.c_str()))
        upload_failed(upload, refusal, BT_CMD_ADD);
    const std::string content = root.empty() ? "" : root + "/BT";
    const int r = bt_torrent_add(path.c_str(), content.empty() ? nullptr : content.c_str());
    upload.remove();

    if (r == BT_ADD_EXISTS)
        post_response("Error, torrent already exists.", 0, BT_CMD_ADD, OP_FAILED);
    if (r == BT_ADD_TOO_MANY)
        post_response("Error, too many torrent files.", 0, BT_CMD_ADD, OP_FAILED);
    if (r != 0) {
        pordix_log("[addf]torrent add failed, error code:%d\n", r);
        post_response("torrent add failed... check for valid torrent file", 0, BT_CMD_ADD, OP_FAILED);
    }
    bt_jobitems* jobs = bt_torrent_list(-1);
    if (!jobs)
        post_response("Get torrent failed.", 0, BT_CMD_ADD, OP_FAILED);
    // A priority answered with an error code reads 0, which is no priority to raise: such a
    // job fails the list before any job is raised.
    for (const bt_jobitem* job = jobs->head; job; job = job->next) {
        if (job->error_keys & 1u << TV_PRIORITY) {
            pordix_log("[addf]priority of job %d unknown\n", job->num);
            bt_free_jobs(jobs);
            post_response("Get torrent failed.", 0, BT_CMD_ADD, OP_FAILED);
        }
    }
    for (bt_jobitem* job = jobs->head; job; job = job->next) {
        if (bt_torrent_set_priority(job->num, job->priority < INT32_MAX ? job->priority + 1 : INT32_MAX) != 0) {
            bt_free_jobs(jobs);
            post_response("unable to set priority\n", 0, BT_CMD_ADD, OP_FAILED);
        }
    }
    bt_free_jobs(jobs);
    post_response_ok("", 0, BT_CMD_ADD, OP_OK);
}

int torrent_page()
{
    pordix_log("into switch id=7\n");
    pordix_log("USE_BITTORRENT\n");
    const int32_t method = pordix_get_method();
    if (method == PORDIX_GET)
        torrent_do_get();
    else if (method == PORDIX_POST)
        torrent_do_post();
    pordix_log("after switch id=7\n");
    return 0;
}
