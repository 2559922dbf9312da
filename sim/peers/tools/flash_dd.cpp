// flash_dd.cpp: the writing half of the dd stand-in for a flash device. GNU dd does all of dd's
// work but the output: it runs as a child writing to a pipe, and this program writes what
// comes out of it into the flash file block by block, each block one write on the player's
// flash write counter, never truncating or growing the flash.
//
//   flash_dd OPERAND... of=FLASH [OPERAND...]
//
// The output operands (of=, seek=/oseek=, obs=, conv=notrunc/fsync/fdatasync, oflag=sync/dsync)
// are taken here,
// everything else goes to GNU dd unchanged; bs= serves both. A block past the end of the flash
// fails with "File too large", as the dd stand-in's file-size limit makes dd fail.
#include "flash_tool.h"
#include "program_usage.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const kUsage = "usage: flash_dd [OPERAND...] of=FLASH [OPERAND...]   (dd's operands)\n";

// The non-empty symbols of a comma-separated list (conv=, oflag=).
std::vector<std::string> symbols(const std::string& list)
{
    std::vector<std::string> out;
    for (size_t at = 0; at <= list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos)
            comma = list.size();
        if (comma > at)
            out.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

// dd's BYTES: digits with an optional c, w, b, K, M or G (binary) multiplier.
bool parse_bytes(const std::string& text, uint64_t* value)
{
    size_t digits = text.find_first_not_of("0123456789");
    if (digits == 0)
        return false;
    std::string suffix = digits == std::string::npos ? "" : text.substr(digits);
    uint64_t scale = 1;
    if (suffix == "c" || suffix.empty())
        scale = 1;
    else if (suffix == "w")
        scale = 2;
    else if (suffix == "b")
        scale = 512;
    else if (suffix == "K" || suffix == "k")
        scale = 1024;
    else if (suffix == "M")
        scale = 1 << 20;
    else if (suffix == "G")
        scale = 1 << 30;
    else
        return false;
    uint64_t n;
    if (!simtool::parse_number(text.substr(0, digits).c_str(), &n) || n > UINT64_MAX / scale)
        return false;
    *value = n * scale;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    sim::answer_help(argc, argv, kUsage);
    if (!simtool::in_sandbox("flash_dd"))
        return 126;
    std::string out;
    uint64_t seek = 0, obs = 512, bs = 0;  // bs= overrides obs=, as with GNU dd
    int openFlags = O_WRONLY | O_CLOEXEC;
    std::vector<std::string> dd = {"/usr/bin/dd"};
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        const size_t eq = arg.find('=');
        if (eq == std::string::npos || eq == 0)
            sim::usage_exit(kUsage, 2);
        const std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
        uint64_t n = 0;
        const bool number = parse_bytes(value, &n);
        if (key == "of") {
            out = value;
        } else if (key == "seek" || key == "oseek" || key == "obs" || key == "bs") {
            if (!number || ((key == "obs" || key == "bs") && n == 0)) {
                fprintf(stderr, "dd: invalid number: '%s'\n", value.c_str());
                return 1;
            }
            if (key == "bs") {
                bs = n;
                dd.push_back(arg);
            } else {
                (key == "obs" ? obs : seek) = n;
            }
        } else if (key == "conv") {
            std::string kept;
            for (const std::string& flag : symbols(value))
                if (flag != "notrunc" && flag != "fsync" && flag != "fdatasync")
                    kept += (kept.empty() ? "" : ",") + flag;
            if (!kept.empty())
                dd.push_back("conv=" + kept);
        } else if (key == "oflag") {
            // Synchronous writes are honoured; other output flags would change what reaches
            // the flash and are not simulated.
            for (const std::string& flag : symbols(value)) {
                if (flag == "sync") {
                    openFlags |= O_SYNC;
                } else if (flag == "dsync") {
                    openFlags |= O_DSYNC;
                } else {
                    fprintf(stderr, "dd: oflag=%s into a flash device is not simulated\n", flag.c_str());
                    return 1;
                }
            }
        } else {
            dd.push_back(arg);
        }
    }
    if (out.empty())
        sim::usage_exit(kUsage, 2);
    if (bs)
        obs = bs;
    if (seek > UINT64_MAX / obs) {
        fprintf(stderr, "dd: seek=%llu is past any device\n", static_cast<unsigned long long>(seek));
        return 1;
    }

    int flash = open(out.c_str(), openFlags);
    struct stat st;
    if (flash < 0 || fstat(flash, &st) != 0) {
        fprintf(stderr, "dd: failed to open '%s': %s\n", out.c_str(), strerror(errno));
        return 1;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::unique_ptr<sim::FlashWrites> writes = simtool::flash_writes(out, simtool::call_line("dd", argc, argv));

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        perror("dd: pipe");
        return 1;
    }
    pid_t child = fork();
    if (child < 0) {
        perror("dd: fork");
        return 1;
    }
    if (child == 0) {
        dup2(pipe_fds[1], 1);
        std::vector<char*> args;
        for (std::string& a : dd)
            args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        perror("dd: /usr/bin/dd");
        _exit(127);
    }
    close(pipe_fds[1]);

    bool failed = false;
    std::vector<uint8_t> block(static_cast<size_t>(obs));
    for (uint64_t at = seek * obs;; ) {
        ssize_t got = simtool::read_full(pipe_fds[0], block.data(), block.size());
        if (got < 0) {
            perror("dd: read");
            failed = true;
            break;
        }
        if (got == 0)
            break;
        size_t len = static_cast<size_t>(got);
        const size_t fits = at >= size ? 0 : static_cast<size_t>(std::min<uint64_t>(len, size - at));
        if (fits > 0 && writes->next() && pwrite(flash, block.data(), fits, static_cast<off_t>(at)) != static_cast<ssize_t>(fits)) {
            fprintf(stderr, "dd: error writing '%s': %s\n", out.c_str(), strerror(errno));
            failed = true;
            break;
        }
        if (fits < len) {
            fprintf(stderr, "dd: error writing '%s': %s\n", out.c_str(), strerror(EFBIG));
            failed = true;
            break;
        }
        at += len;
        if (len < block.size())
            break;
    }
    close(pipe_fds[0]);  // a dd still writing ends with SIGPIPE
    close(flash);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (failed)
        return 1;
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
