// password.h: the web password file "sesspas": the crypt text of the password, without a
// line end; its existence switches the login on. New passwords are stored with a modern
// method and a random salt; an older entry (DES with the salt "kq") still logs in.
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
// The file's first line (at most 255 characters, without its line end), when it can be read.
std::optional<std::string> password_read();
// The crypt text of a new password: yescrypt, else SHA-512 crypt, with a random salt;
// nothing when neither can be made.
std::optional<std::string> password_hash(const char* password);
// Whether password is the one of the stored crypt text (any method crypt knows, the old
// DES form included).
bool password_matches(const char* password, const std::string& stored);
// Creates the session folder with its parents (rwxr-xr-x); true when it is there.
bool password_make_dir();

#endif
