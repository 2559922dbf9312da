// pages.h: the page handlers that the dispatcher's table names.
#ifndef TORRENTWEB_PAGES_H
#define TORRENTWEB_PAGES_H

// Page 9: login, and the question whether a login exists ("check_auth").
int login();
// Page 11: the password change; 0, or -1 when "newpass" is missing (the reply stays empty).
int modify_password();

// The whole request: set-up, "id", session gate, dispatch; the process's exit value.
int torrentweb_main();

#endif
