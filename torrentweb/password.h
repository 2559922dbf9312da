// password.h: the web password file "sesspas": crypt of the password with the salt "kq",
// without a line end; its existence switches the login on.
#ifndef TORRENTWEB_PASSWORD_H
#define TORRENTWEB_PASSWORD_H

#include <optional>
#include <string>

constexpr const char* PASSWORD_FILE = "/usr/local/etc/quelmaris/session/sesspas";
constexpr const char* LOGIN_USER = "wedro";
constexpr const char* DEFAULT_PASSWORD = "735";

enum class PasswordFile {
    absent,      // no file: no login, every page is open
    readable,    // the login is on
    unreadable,  // it exists but cannot be read: the login stays on, nobody gets in
};

PasswordFile password_file_state();
// The file's first line (at most 30 characters, without its line end), when it can be read.
std::optional<std::string> password_read();
// crypt of password with the salt "kq"; nothing when crypt fails.
std::optional<std::string> password_hash(const char* password);
// Creates the session folder with its parents (rwxr-xr-x); true when it is there.
bool password_make_dir();

#endif
