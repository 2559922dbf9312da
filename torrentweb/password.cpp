// password.cpp: the web password file: its state, its first line, and the crypt forms.
#include "password.h"

#include "fileio.h"
#include "session.h"

#include <cerrno>
#include <crypt.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

// Room for every crypt text (yescrypt's is 73 characters, SHA-512 crypt's up to 123).
constexpr int LINE_MAX_CHARS = 255;
// The methods for new passwords, the better first.
constexpr const char* METHODS[] = {"$y$", "$6$"};

// crypt of password with setting; nothing when crypt fails (NULL, or a text beginning with
// '*', which must never be stored or matched).
std::optional<std::string> crypt_with(const char* password, const char* setting)
{
    auto data = std::make_unique<crypt_data>();
    const char* h = crypt_rn(password, setting, data.get(), sizeof *data);
    if (!h || h[0] == '*' || h[0] == '\0')
        return std::nullopt;
    return std::string(h);
}

}  // namespace

PasswordFile password_file_state()
{
    int fd = open(PASSWORD_FILE, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return PasswordFile::readable;
    }
    return errno == ENOENT || errno == ENOTDIR ? PasswordFile::absent : PasswordFile::unreadable;
}

std::optional<std::string> password_read()
{
    FILE* f = fopen(PASSWORD_FILE, "re");
    if (!f)
        return std::nullopt;
    char line[LINE_MAX_CHARS + 1];
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (!got)
        return std::nullopt;
    size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n')
        line[--len] = '\0';
    return std::string(line, len);
}

std::optional<std::string> password_hash(const char* password)
{
    for (const char* method : METHODS) {
        char setting[CRYPT_GENSALT_OUTPUT_SIZE];
        // The library draws the salt from the kernel's random source itself.
        if (!crypt_gensalt_rn(method, 0, nullptr, 0, setting, sizeof setting))
            continue;
        if (std::optional<std::string> h = crypt_with(password, setting))
            return h;
    }
    return std::nullopt;
}

bool password_matches(const char* password, const std::string& stored)
{
    if (stored.empty())
        return false;
    std::optional<std::string> h = crypt_with(password, stored.c_str());
    return h && *h == stored;
}

bool password_make_dir()
{
    return make_dirs(SESSION_DIR, 0755);
}
