// sim.h: the simulated player's device models behind the devio seam (host build only).
#ifndef SIM_SIM_H
#define SIM_SIM_H

#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace sim {

// One open device node of a model. Its descriptor is a real one (the backing file, or a
// placeholder) so that numbering and close stay the kernel's; the defaults pass through.
class Node {
public:
    virtual ~Node() = default;
    virtual ssize_t read(int fd, void* buf, size_t len);
    virtual ssize_t write(int fd, const void* buf, size_t len);
    virtual off_t lseek(int fd, off_t offset, int whence);
    virtual int ioctl(int fd, unsigned long request, void* arg);
    virtual void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset);
    virtual int fstat(int fd, struct stat* st);
};

// Opens path for a model: answers the node and stores its descriptor in *fd, or answers
// null with errno set.
using Opener = std::function<std::unique_ptr<Node>(const char* path, int flags, mode_t mode, int* fd)>;

// Puts a model in front of every path that begins with prefix (a null opener removes it).
// A registered model takes precedence over the built-in ones; tests use this.
void register_model(const std::string& prefix, Opener opener);

// The folder that configures the models and keeps their logs: $PLAYER_SIM_DIR, else "/sim".
std::string sim_dir();

// Appends one line to the model's log, sim_dir()/log/<model>.log, when that folder exists.
void log_line(const char* model, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Catches the stores into the serial console's transmit register of a register array
// (the register 0xb8000000 at registers, size bytes of it mapped) and logs them in
// sim_dir()/log/console.log.
void uart_attach(char* registers, size_t size);

// Built-in models.
std::unique_ptr<Node> open_mtd(const char* path, int flags, mode_t mode, int* fd);

}  // namespace sim

#endif
