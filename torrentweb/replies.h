// replies.h: the XML and HTML replies of the torrent page: the XML header and trailer, the
// settings, install and file-add displays, the upload result pages, the job list, and the
// texts of command and state numbers.
#ifndef TORRENTWEB_REPLIES_H
#define TORRENTWEB_REPLIES_H

#include "btjobs.h"
#include "partition.h"

#include <string>
#include <string_view>

enum cmd_bt {
    BT_CMD_LIST = 0, BT_CMD_PAUSE = 1, BT_CMD_START = 2, BT_CMD_KILL = 3, BT_CMD_DELETE = 4,
    BT_CMD_DELETE_FILE = 5, BT_CMD_ADD = 6, BT_CMD_VERSION = 8, BT_CMD_FILE_ADD = 9,
    BT_CMD_DISPLAY_INS = 10, BT_CMD_INSTALL = 11, BT_CMD_LAUNCH = 12, BT_CMD_G_SETTING = 13,
    BT_CMD_S_SETTING = 14, BT_CMD_INPUT_ERROR = 16,
};
enum op_status { OP_OK = 0, OP_FAILED = 1, OP_ERROR = 2 };

const char* cmd_to_a(int cmd);
const char* state_to_a(int state);

// "USB<n>" for 0-100, "HDD<n-100>" above, "NONE" for a negative partition number.
std::string storage_name(int part);

void html_header();
void html_done_head();
void html_done_body();
// The operation trailer; ends the process with exit status 1.
[[noreturn]] void html_end(const char* message, int unused, int cmd, int status);
void html_setting(const bt_setting& setting, const partition_item* parts, int current);
// The caller closes the report (html_done_body).
void html_installbt(const partition_item* parts);
void html_display_add(const char* target);
// The caller closes the report (html_done_body).
void html_nobt(const partition_item* parts);
// The upload's failure page; ends the process with exit status 1.
[[noreturn]] void post_response(const char* message, int unused, int cmd, int status);
void post_response_ok(const char* message, int unused, int cmd, int status);

// The job list: one job (num >= 0) or all; with the daemon unreachable the report is closed
// empty. html_bt writes a fetched list, reordering it and blanking names in place.
void do_torrent_list(int32_t num);
void html_bt(int unused, bt_jobitems* jobs);
int Is_UTF8(const char* text);

// The text of a job's <name>: the raw name decoded by the detector's guess (UTF-8, Big5 or
// GBK), as valid UTF-8 without control characters, with & < > " ' blanked.
std::string job_name_text(void* detector, const char* name);

// Text as XML character data: markup characters escaped, control characters blanked,
// invalid UTF-8 replaced by U+FFFD.
std::string xml_text(std::string_view text);
// Valid UTF-8 without control characters (blanked); invalid bytes become U+FFFD.
std::string clean_utf8(std::string_view text);

#endif
