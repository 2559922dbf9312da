// page_samba.cpp: page 8, a samba user: a system user without home or password, its samba
// password given to the samba tool through a private file of the request, then the samba
// service restarted.
#include "fileio.h"
#include "pages.h"
#include "pordix.h"
#include "shell.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr const char* SAMBA_TMPFILE = "/usr/local/etc/quelmaris/tmpfile_samba";
// The name a request's own password file gets beside it (TempFile), as long as it can be.
constexpr const char* SAMBA_TMPFILE_LONGEST = "/usr/local/etc/quelmaris/.tmpfile_samba.xxxxxxxxxxxx";
constexpr size_t COMMAND_MAX = 511;   // the command texts' bound
constexpr size_t PASSWORD_MAX = 200;  // the password twice fits a command text of that bound

std::string smbpasswd_command(const std::string& quoted_user, const std::string& password_file)
{
    return "/tmp/package/samba/sbin/smbpasswd -a " + quoted_user + " -s<" + shell_quote(password_file) +
           " >/dev/null 2>&1";
}


// The password twice, each with a line end, in a file of this request that only its owner
// can read; false when it cannot be written.
bool write_password_file(TempFile& file, const std::string& password)
{
    make_dirs("/usr/local/etc/quelmaris", 0755);
    const std::string text = password + "\n" + password + "\n";
    return file.create(SAMBA_TMPFILE, 0600) && file.write_all(text.data(), text.size()) && file.close_fd();
}

// A user name of the set adduser itself documents as safe (its default NAME_REGEX,
// ^[a-z][-a-z0-9_]*$, at most 32 bytes): none of the separators of /etc/passwd, /etc/group
// or the samba password file, no blanks, no option.
constexpr size_t USER_NAME_MAX = 32;

bool safe_user_name(const std::string& user)
{
    if (user.empty() || user.size() > USER_NAME_MAX || !(user[0] >= 'a' && user[0] <= 'z'))
        return false;
    for (char c : user)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

constexpr const char* PASSWD_FILE = "/etc/passwd";
// Accounts below this uid are the system's own; so is nobody's overflow uid.
constexpr unsigned long FIRST_USER_UID = 1000;
constexpr unsigned long NOBODY_UID = 65534;

// Whether user names a system account in passwd (a line "name:password:uid:..." whose uid
// is below FIRST_USER_UID or NOBODY_UID, or unreadable); also true when passwd cannot be
// read, since a system account then cannot be told apart.
bool system_account(const std::string& user, const char* passwd)
{
    FILE* f = fopen(passwd, "re");
    if (!f)
        return true;
    bool system = false;
    char* line = nullptr;
    size_t size = 0;
    while (!system && getline(&line, &size, f) >= 0) {
        const std::string_view text(line);
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos || text.substr(0, colon) != user)
            continue;
        const size_t uid_at = text.find(':', colon + 1);
        const char* digits = uid_at == std::string_view::npos ? "" : line + uid_at + 1;
        char* end = nullptr;
        errno = 0;
        const unsigned long uid = *digits >= '0' && *digits <= '9' ? strtoul(digits, &end, 10) : 0;
        system = !end || *end != ':' || errno != 0 || uid < FIRST_USER_UID || uid == NOBODY_UID;
    }
    const bool unreadable = ferror(f) != 0;
    free(line);
    fclose(f);
    return system || unreadable;
}

// Runs one of the page's commands: true when it succeeded, else logged.
bool run(const std::string& command, const char* what)
{
    const int status = shell_run(command.c_str());
    if (status == 0)
        return true;
    pordix_log("[add_samba_user] %s failed, status=%d\n", what, status);
    return false;
}

}  // namespace

const char* samba_user_refusal(const std::string& user, const std::string& password)
{
    if (!safe_user_name(user))
        return "bad user name";
    if (password.find_first_of("\r\n") != std::string::npos)
        return "bad password";
    if (smbpasswd_command(shell_quote(user), SAMBA_TMPFILE_LONGEST).size() > COMMAND_MAX || password.size() > PASSWORD_MAX)
        return "user name or password too long";
    // adduser fails for an existing account, and smbpasswd would then give a system account
    // (root among them) a samba password the caller chose.
    if (system_account(user, PASSWD_FILE))
        return "system account";
    return nullptr;
}

int add_samba_user(const std::string& user, const std::string& password)
{
    pordix_log("go to add samba user*************************");
    if (const char* refusal = samba_user_refusal(user, password)) {
        pordix_log("[add_samba_user] %s\n", refusal);
        return -1;
    }
    // Each step only after the one before it succeeded: smbpasswd only for a user adduser
    // made now, the restart only for a password given.
    const std::string name = shell_quote(user);
    if (!run("adduser -DH " + name + " >/dev/null 2>&1", "adduser"))
        return -1;
    {
        TempFile file;
        if (!write_password_file(file, password)) {
            pordix_log("[add_samba_user] cannot write the password file\n");
            return -1;
        }
        if (!run(smbpasswd_command(name, file.path()), "smbpasswd"))
            return -1;
    }
    return run("/tmp/package/script/samba restart", "samba restart") ? 0 : -1;
}

int samba_page()
{
    int32_t action = 0;
    if (pordix_get_ivalue("action", action) != 0)
        return -1;
    pordix_log("id=%d action=%d\n", 8, action);
    if (action != 0)
        return 0;
    std::string user, password;
    if (pordix_get_svalue("username", user) != 0 || pordix_get_svalue("passwd", password) != 0)
        return -1;
    return add_samba_user(user, password);
}
