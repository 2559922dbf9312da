// pages.h: the page handlers that the dispatcher's table names.
#ifndef TORRENTWEB_PAGES_H
#define TORRENTWEB_PAGES_H

#include <cstdint>
#include <cstdio>
#include <string>

// Page 9: login, and the question whether a login exists ("check_auth").
int login();
// Page 11: the password change; 0, or -1 when "newpass" is missing (the reply stays empty).
int modify_password();

// Page 5: the system status report (daemon, free space of the volumes and USB mounts, login).
void pordix_get_system_status();
// Page 7: torrent_do_get for a GET, torrent_do_post for a POST; 0.
int torrent_page();
// Page 7 by GET: the operation "op" on the job "opid" (or the batch "total"/"opid%d") in XML;
// the list of all jobs when "op" or "opid" is missing or not an integer. Most operations end
// the process with their trailer (exit status 1).
void torrent_do_get();
// Page 7 by POST: the torrent in the multipart part "addf..." streamed to the upload file
// (at most 2 MiB), checked and added; every failure ends the process with its HTML page.
void torrent_do_post();
// The refusal of a download of torrent into dir (nullptr: allowed): on FAT, a file that
// does not fit; legal_download writes it as the upload's failure page and ends the process.
const char* legal_download_check(const char* dir, const char* torrent);
int legal_download(const char* dir, const char* torrent, int cmd);
// Whether a file of size bytes fits FAT (at most 0xFFFFFFFF).
bool fat_fits(int64_t size);

// Page 8: "action" 0 adds the samba user "username" with "passwd"; -1 when a parameter is
// missing or refused or a command failed, 0 otherwise (the reply stays empty either way;
// -1 ends the request with exit status 255).
int samba_page();
// Why the samba user cannot be made (nullptr: it can): a name outside adduser's safe set, a
// password with a line end, too long a name or password, or the name of a system account
// of /etc/passwd (uid below 1000, or 65534), which is also refused when that file cannot be read.
const char* samba_user_refusal(const std::string& user, const std::string& password);
// adduser, then smbpasswd with the password from a private file, then samba restart, each
// only when the one before succeeded; 0, or -1 when refused or a step failed.
int add_samba_user(const std::string& user, const std::string& password);

// Page 12: the player's address on the client's subnet as a small XML reply ("none" if none);
// -1 and no reply when ifconfig cannot be run or fails.
int get_ipaddr();
// 0 when box lies in the client's subnet: it begins with the client's text up to and
// including its last '.' or, when there is none, with the client's whole text (an empty
// client matches nothing).
int match2ip(const char* client, const char* box);
// The first "inet addr:" address of ifconfig's output that matches client, or "none".
std::string find_ipaddr(FILE* ifconfig_output, const char* client);
// Page 12's reply with the first "inet addr:192.168" address of ifconfig's output, whatever
// the client (-1 as for get_ipaddr); nothing calls it.
int get_ipaddr2();
std::string find_ipaddr2(FILE* ifconfig_output, const char* ignored);
// The player's IPv4 address on client's subnet from the kernel's interface list (at most 16
// interfaces, asked from the last to the first), or "" when none matches; nothing calls it.
std::string check_local_ip(const char* client);

// The whole request: set-up, "id", session gate, dispatch; the process's exit value.
int torrentweb_main();

#endif
