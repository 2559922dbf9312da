// page_samba.cpp: page 8, a samba user: a system user without home or password, its samba
// password given to the samba tool through a private file, then the samba service restarted.
#include "fileio.h"
#include "pages.h"
#include "pordix.h"
#include "shell.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* SAMBA_TMPFILE = "/usr/local/etc/quelmaris/tmpfile_samba";
constexpr size_t COMMAND_MAX = 511;   // the command texts' bound
constexpr size_t PASSWORD_MAX = 200;  // the password twice fits a command text of that bound

std::string smbpasswd_command(const std::string& quoted_user)
{
    return "/tmp/package/samba/sbin/smbpasswd -a " + quoted_user + " -s<" + SAMBA_TMPFILE + " >/dev/null 2>&1";
}

// Removes the password file however the page ends.
struct TmpFile {
    ~TmpFile() { unlink(SAMBA_TMPFILE); }
};

// The password twice, each with a line end, in a file only its owner can read: 0, or -1.
int write_password_file(const std::string& password)
{
    unlink(SAMBA_TMPFILE);
    make_dirs("/usr/local/etc/quelmaris", 0755);
    int fd = open(SAMBA_TMPFILE, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    const std::string text = password + "\n" + password + "\n";
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0 ? 0 : -1;
}

bool has_control(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

}  // namespace

const char* samba_user_refusal(const std::string& user, const std::string& password)
{
    if (user.empty() || user[0] == '-' || has_control(user))
        return "bad user name";
    if (password.find_first_of("\r\n") != std::string::npos)
        return "bad password";
    if (smbpasswd_command(shell_quote(user)).size() > COMMAND_MAX || password.size() > PASSWORD_MAX)
        return "user name or password too long";
    return nullptr;
}

int add_samba_user(const std::string& user, const std::string& password)
{
    pordix_log("go to add samba user*************************");
    if (const char* refusal = samba_user_refusal(user, password)) {
        pordix_log("[add_samba_user] %s\n", refusal);
        return -1;
    }
    const std::string name = shell_quote(user);
    shell_run(("adduser -DH " + name + " >/dev/null 2>&1").c_str());
    {
        TmpFile guard;
        if (write_password_file(password) == 0)
            shell_run(smbpasswd_command(name).c_str());
        else
            pordix_log("[add_samba_user] cannot write the password file\n");
    }
    shell_run("/tmp/package/script/samba restart");
    return 0;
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
