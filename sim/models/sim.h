// sim.h: the simulated player's device models behind the devio seam (host build only).
#ifndef SIM_SIM_H
#define SIM_SIM_H

#include <cstdint>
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

// Store watch on the program's view of the register array (register 0xb8000000 at
// registers, size bytes of it mapped): a store into a watched register is handed to its
// handler, inside the signal handler (async-signal-safe work only), which answers the value
// the register keeps; stores of several threads are handed over one at a time, in the order
// they happened. store_watch_range watches every 32-bit word of a range (handlers of one word
// run in the order they were added). Watches may come before or after the attach; at most 24.
using StoreHandler = uint32_t (*)(uint32_t address, uint32_t value);
void store_watch(uint32_t address, StoreHandler handler);
void store_watch_range(uint32_t first, uint32_t bytes, StoreHandler handler);
void store_watch_attach(char* registers, size_t size);
// A watch starts armed; a disarmed one (named by its first address) lets stores land without
// its handler (and, when no other watch of the page is armed, without the cost of the trap)
// until it is armed again.
void store_watch_arm(uint32_t address, bool armed);

// Logs the stores into the serial console's transmit register in sim_dir()/log/console.log,
// and every store into the pages of the video processor's loader and the HDMI script
// (0xb8000000, 0xb8018000, 0xb800d000, 0xb801a000) as one line "ADDRESS VALUE" of the word
// written in sim_dir()/log/registers.log (each when that folder exists).
void uart_attach(char* registers, size_t size);

// Built-in models.
std::unique_ptr<Node> open_mtd(const char* path, int flags, mode_t mode, int* fd);
std::unique_ptr<Node> open_disk(const char* path, int flags, mode_t mode, int* fd);  // disk.cpp

}  // namespace sim

#endif
