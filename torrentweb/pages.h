// pages.h: the page handlers that the dispatcher's table names.
#ifndef TORRENTWEB_PAGES_H
#define TORRENTWEB_PAGES_H

// Page 9: login, and the question whether a login exists ("check_auth").
int login();
// Page 11: the password change; 0, or -1 when "newpass" is missing (the reply stays empty).
int modify_password();

// Page 5: the system status report (daemon, free space of the volumes and USB mounts, login).
void pordix_get_system_status();
// Page 7 by GET, its job list: all jobs when "op" or "opid" is missing or not an integer, the
// job "opid" for op 7. Other operations and uploads get no reply here (0 all the same).
int torrent_list_page();

// The whole request: set-up, "id", session gate, dispatch; the process's exit value.
int torrentweb_main();

#endif
