// screen.cpp: the simulated video firmware's screen. The objects of an update are checked
// once; a scan-out thread then reads their pixels from the memory through a mapping of its own
// (linear or block layout, one-byte formats through a palette; FELICS buffers are decoded at
// the update), keys them and scales them by their window alpha over the background, and
// writes each changed picture with libpng through a temporary file and a rename.
#include "screen.h"

#include "felics.h"
#include "platform.h"
#include "sim.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace sim::rpc {
namespace {

struct Rgba {
    uint32_t r, g, b, a;
};

using Clock = std::chrono::steady_clock;
constexpr auto kFramePeriod = std::chrono::milliseconds(100);

struct Window {
    int64_t x, y, w, h, format, key, alpha, linear, palette, felics, sx, sy, pitch;
    uint32_t address[4];
};

// One shown object as the update left it: where its pixels are, or why it is drawn magenta.
struct Layer {
    Window w;
    bool fault = false;
    uint32_t bpp = 0;
    uint64_t first = 0, pitch = 0;  // physical address of its first pixel, bytes per line
    size_t source = 0;              // where its lines start in the gathered bytes
    FelicsChannel felics[4];
    bool felicsAlpha = false;
};

using Palettes = std::array<std::array<uint32_t, 256>, 4>;
using Layers = std::shared_ptr<const std::vector<Layer>>;

// What a picture is composed of, besides the objects' bytes.
struct Inputs {
    uint32_t width = 720, height = 480;
    Palettes palettes{};
    Rgba background{0, 0, 0, 255};
    Layers layers = std::make_shared<std::vector<Layer>>();  // in plane order, bottom to top
};

// Lock order: writer, then lock. The writer lock is held while a frame is composed and
// written; lock guards the state and is held briefly, so that a display call (on the
// firmware's thread) never waits for a picture to be written.
struct Screen {
    std::mutex writer;
    std::mutex lock;
    std::condition_variable wake;
    Inputs in;
    bool active = false;  // something was shown since the reset: the scan-out runs
    bool dirty = false;   // the inputs changed since the last composition
    bool poked = false;   // the scan-out is asked to look now
    uint32_t faults = 0;
    std::string last;
    bool written = false;
    Clock::time_point lastWrite;
    ModelMemory memory{};  // the scan-out's own mapping
    std::thread* scanner = nullptr;
    pid_t owner = 0;
    bool stop = false;
    // Under writer (and reset under both).
    std::vector<uint8_t> seen;   // the objects' bytes at the last composition
    std::vector<uint8_t> shown;  // the last frame's pixels
    uint32_t shownWidth = 0, shownHeight = 0;
    uint32_t next = 1;
};

Screen& screen()
{
    static Screen* s = new Screen;
    return *s;
}

uint32_t widen(uint32_t v, int bits)
{
    uint32_t out = v << (8 - bits);
    for (int have = bits; have < 8; have += bits)
        out |= out >> have;
    return out & 0xff;
}

// Bytes per pixel of a video colour format; 0 for one without a layout here.
uint32_t bytes_of(int64_t format)
{
    switch (format) {
    case 0: case 1: case 2: case 3: return 1;
    case 4: case 5: case 6: case 13: case 14: return 2;
    case 7: case 15: return 4;
    default: return 0;
    }
}

Rgba decode(int64_t format, uint32_t v, const std::array<uint32_t, 256>& palette)
{
    switch (format) {
    case 0: case 1: case 2: {
        uint32_t c = palette[v & 0xff];
        return {c >> 16 & 255, c >> 8 & 255, c & 255, c >> 24};
    }
    case 3: return {widen(v >> 5 & 7, 3), widen(v >> 2 & 7, 3), widen(v & 3, 2), 255};
    case 4: return {widen(v >> 11 & 31, 5), widen(v >> 5 & 63, 6), widen(v & 31, 5), 255};
    case 5: return {widen(v >> 10 & 31, 5), widen(v >> 5 & 31, 5), widen(v & 31, 5), (v >> 15 & 1) * 255};
    case 6: return {widen(v >> 8 & 15, 4), widen(v >> 4 & 15, 4), widen(v & 15, 4), widen(v >> 12 & 15, 4)};
    case 13: return {widen(v >> 11 & 31, 5), widen(v >> 6 & 31, 5), widen(v >> 1 & 31, 5), (v & 1) * 255};
    case 14: return {widen(v >> 12 & 15, 4), widen(v >> 8 & 15, 4), widen(v >> 4 & 15, 4), widen(v & 15, 4)};
    case 15: return {v >> 24, v >> 16 & 255, v >> 8 & 255, v & 255};
    default: return {v >> 16 & 255, v >> 8 & 255, v & 255, v >> 24};
    }
}

uint32_t block_pitch(uint32_t pitch)
{
    uint32_t p = 256;
    while (p < pitch)
        p <<= 1;
    return p;
}

bool window_of(const DisplayObject& o, Window* out)
{
    if (!o.configured)
        return false;
    const Message& m = *o.configured;
    auto f = [&](const char* path) { return m.field(path).value_or(0); };
    *out = Window{f("rect.x"), f("rect.y"), f("rect.width"), f("rect.height"), f("colorFormat"), f("key"),
                  f("alpha"), f("linear"), f("palette"), f("felics"), f("x[0]"), f("y[0]"), f("pitch[0]"), {}};
    for (int i = 0; i < 4; ++i)
        out->address[i] = static_cast<uint32_t>(m.field("address[" + std::to_string(i) + "]").value_or(0));
    return true;
}

class Composer {
public:
    explicit Composer(const Inputs& in) : m_in(in), m_rgb(size_t{in.width} * in.height * 3)
    {
        for (size_t i = 0; i < m_rgb.size(); i += 3) {
            m_rgb[i] = static_cast<uint8_t>(in.background.r);
            m_rgb[i + 1] = static_cast<uint8_t>(in.background.g);
            m_rgb[i + 2] = static_cast<uint8_t>(in.background.b);
        }
    }

    void put(int64_t x, int64_t y, Rgba c, int64_t windowAlpha)
    {
        if (x < 0 || y < 0 || x >= m_in.width || y >= m_in.height)
            return;
        uint32_t a = static_cast<uint32_t>(c.a * windowAlpha / 255);
        uint8_t* d = &m_rgb[(static_cast<size_t>(y) * m_in.width + static_cast<size_t>(x)) * 3];
        d[0] = static_cast<uint8_t>((c.r * a + d[0] * (255 - a) + 127) / 255);
        d[1] = static_cast<uint8_t>((c.g * a + d[1] * (255 - a) + 127) / 255);
        d[2] = static_cast<uint8_t>((c.b * a + d[2] * (255 - a) + 127) / 255);
    }

    void draw(const Layer& l, const std::vector<uint8_t>& sources)
    {
        const Window& w = l.w;
        if (l.fault) {
            for (int64_t j = 0; j < w.h; ++j)
                for (int64_t i = 0; i < w.w; ++i)
                    put(w.x + i, w.y + j, {255, 0, 255, 255}, 255);
        } else if (w.felics) {
            const FelicsChannel* c = l.felics;
            for (int64_t j = 0; j < w.h; ++j)
                for (int64_t i = 0; i < w.w; ++i) {
                    size_t k = static_cast<size_t>(w.sy + j) * c[0].width + static_cast<size_t>(w.sx + i);
                    put(w.x + i, w.y + j,
                        {c[0].values[k], c[1].values[k], c[2].values[k], l.felicsAlpha ? c[3].values[k] : 255u},
                        w.alpha);
                }
        } else {
            const std::array<uint32_t, 256>& palette = m_in.palettes[static_cast<size_t>(w.palette & 3)];
            size_t row = static_cast<size_t>(w.w) * l.bpp;
            for (int64_t j = 0; j < w.h; ++j) {
                const uint8_t* line = sources.data() + l.source + static_cast<size_t>(j) * row;
                for (int64_t i = 0; i < w.w; ++i) {
                    uint32_t v = 0;
                    std::memcpy(&v, line + i * l.bpp, l.bpp);
                    if (w.key != -1 && v == static_cast<uint32_t>(w.key))
                        continue;
                    put(w.x + i, w.y + j, decode(w.format, v, palette), w.alpha);
                }
            }
        }
    }

    std::vector<uint8_t>& rgb() { return m_rgb; }

private:
    const Inputs& m_in;
    std::vector<uint8_t> m_rgb;
};

// Under s.lock at an update: counts and logs a layer that cannot be shown.
void fault(Screen& s, Layer& l, const std::string& why)
{
    ++s.faults;
    l.fault = true;
    log_line("screen", "plane object at (%lld, %lld) %lldx%lld: %s; drawn magenta", static_cast<long long>(l.w.x),
             static_cast<long long>(l.w.y), static_cast<long long>(l.w.w), static_cast<long long>(l.w.h), why.c_str());
}

// Under s.lock at an update: where the object's pixels are, checked once.
void place(Screen& s, Layer& l)
{
    const Window& w = l.w;
    if (w.felics) {
        uint32_t parameter;
        std::string why;
        for (int i = 0; i < 3; ++i)
            if (!felics_read_buffer(w.address[i], &parameter, &l.felics[i], &why))
                return fault(s, l, "FELICS buffer " + std::to_string(i) + ": " + why);
        l.felicsAlpha = felics_read_buffer(w.address[3], &parameter, &l.felics[3], &why);
        for (int i = 0; i < (l.felicsAlpha ? 4 : 3); ++i)
            if (l.felics[i].width != l.felics[0].width || l.felics[i].height != l.felics[0].height ||
                w.sx < 0 || w.sy < 0 || w.sx + w.w > l.felics[i].width || w.sy + w.h > l.felics[i].height)
                return fault(s, l, "region outside the FELICS picture");
        return;
    }
    l.bpp = bytes_of(w.format);
    if (!l.bpp)
        return fault(s, l, "colour format without a layout");
    if (l.bpp == 1 && w.format <= 2 && (w.palette < 0 || w.palette > 3))
        return fault(s, l, "one-byte format without a palette");
    l.pitch = w.linear ? static_cast<uint64_t>(w.pitch) : block_pitch(static_cast<uint32_t>(w.pitch));
    l.first = w.address[0] + static_cast<uint64_t>(w.sy) * l.pitch + static_cast<uint64_t>(w.sx) * l.bpp;
    uint64_t length = static_cast<uint64_t>(w.h - 1) * l.pitch + static_cast<uint64_t>(w.w) * l.bpp;
    if (!s.memory.memory || l.first > UINT32_MAX || l.first + length > s.memory.size ||
        !platform_block_holds(static_cast<uint32_t>(l.first), length))
        return fault(s, l, "region outside its memory block");
}

// The shown objects' bytes, line after line, as the memory holds them now.
std::vector<uint8_t> gather(const ModelMemory& memory, const std::vector<Layer>& layers)
{
    std::vector<uint8_t> bytes;
    for (const Layer& l : layers) {
        if (l.fault || l.w.felics)
            continue;
        size_t row = static_cast<size_t>(l.w.w) * l.bpp;
        bytes.resize(l.source + row * static_cast<size_t>(l.w.h));
        for (int64_t j = 0; j < l.w.h; ++j)
            std::memcpy(bytes.data() + l.source + static_cast<size_t>(j) * row,
                        memory.memory + l.first + static_cast<uint64_t>(j) * l.pitch, row);
    }
    return bytes;
}

bool write_png(const std::string& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb)
{
    std::string temporary = path + ".tmp";
    FILE* f = std::fopen(temporary.c_str(), "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    volatile bool ok = png && info;  // read again after a longjmp from libpng
    if (ok && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (uint32_t y = 0; y < height; ++y)
            png_write_row(png, const_cast<png_bytep>(&rgb[size_t{y} * width * 3]));
        png_write_end(png, nullptr);
    } else {
        ok = false;
    }
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// Composes the picture when it may have changed and writes it when it differs from the last
// frame, not sooner than 100 ms after the last frame.
void frame(Screen& s)
{
    std::lock_guard<std::mutex> writing(s.writer);
    std::unique_lock<std::mutex> guard(s.lock);
    if (s.written) {
        Clock::time_point allowed = s.lastWrite + kFramePeriod;
        guard.unlock();
        std::this_thread::sleep_until(allowed);
        guard.lock();
    }
    if (!s.active)
        return;
    std::vector<uint8_t> sources = gather(s.memory, *s.in.layers);
    if (!s.dirty && sources == s.seen)
        return;
    Inputs in = s.in;
    s.dirty = false;
    guard.unlock();

    s.seen = std::move(sources);
    Composer composer(in);
    for (const Layer& l : *in.layers)
        composer.draw(l, s.seen);
    if (!s.shown.empty() && composer.rgb() == s.shown && s.shownWidth == in.width && s.shownHeight == in.height)
        return;
    std::string folder = sim_dir() + "/screen";
    ::mkdir(folder.c_str(), 0755);
    char name[24];
    std::snprintf(name, sizeof name, "/%06u.png", s.next);
    std::string path = folder + name;
    if (!write_png(path, in.width, in.height, composer.rgb())) {
        log_line("screen", "%s could not be written", path.c_str());
        return;
    }
    // screen.png: the same file put in place at once (a link, else a second copy).
    std::string current = folder + "/screen.png", temporary = current + ".tmp";
    std::remove(temporary.c_str());
    if (::link(path.c_str(), temporary.c_str()) != 0 || std::rename(temporary.c_str(), current.c_str()) != 0) {
        std::remove(temporary.c_str());
        if (!write_png(current, in.width, in.height, composer.rgb()))
            log_line("screen", "%s could not be written", current.c_str());
    }
    log_line("screen", "%s: %ux%u, %zu objects", path.c_str(), in.width, in.height, in.layers->size());
    ++s.next;
    s.shown = std::move(composer.rgb());
    s.shownWidth = in.width;
    s.shownHeight = in.height;
    guard.lock();
    s.last = path;
    s.written = true;
    s.lastWrite = Clock::now();
}

// The scan-out: looks at the picture every 100 ms, or at once when poked.
void scan(Screen* s)
{
    std::unique_lock<std::mutex> guard(s->lock);
    while (!s->stop) {
        s->wake.wait_for(guard, kFramePeriod, [&] { return s->stop || s->poked; });
        s->poked = false;
        if (s->stop || !s->active)
            continue;
        guard.unlock();
        frame(*s);
        guard.lock();
    }
}

// At the process's exit: the scan-out stops and the last picture gets its frame.
void at_exit()
{
    Screen& s = screen();
    std::thread* scanner;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (!s.scanner || s.owner != getpid() || s.stop)
            return;  // a forked child has no scan-out of its own
        s.stop = true;
        scanner = s.scanner;
    }
    s.wake.notify_all();
    scanner->join();
    frame(s);
}

// Under s.lock: the scan-out is running and has its mapping; false when the memory cannot be
// mapped.
bool start_scan(Screen& s)
{
    if (!s.memory.memory && !platform_own_memory(&s.memory))
        return false;
    if (!s.scanner) {
        s.owner = getpid();
        s.scanner = new std::thread(scan, &s);
        std::atexit(at_exit);
    }
    return true;
}

// Under s.lock: a change of the inputs; the scan-out looks at once.
void changed(Screen& s)
{
    s.dirty = true;
    s.poked = true;
    s.wake.notify_all();
}

}  // namespace

bool screen_palette(uint32_t index, uint32_t address)
{
    ModelMemory memory;
    if (index > 3 || !platform_model_memory(&memory) || !platform_block_holds(address, 1024))
        return false;
    Screen& s = screen();
    std::lock_guard<std::mutex> guard(s.lock);
    std::memcpy(s.in.palettes[index].data(), memory.memory + address, 1024);
    changed(s);
    return true;
}

std::vector<uint32_t> screen_palette_colours(uint32_t index)
{
    Screen& s = screen();
    std::lock_guard<std::mutex> guard(s.lock);
    if (index > 3)
        return {};
    return std::vector<uint32_t>(s.in.palettes[index].begin(), s.in.palettes[index].end());
}

void screen_compose(const std::vector<DisplayObject>& objects)
{
    Screen& s = screen();
    std::lock_guard<std::mutex> guard(s.lock);
    bool mapped = start_scan(s);
    auto layers = std::make_shared<std::vector<Layer>>();
    size_t source = 0;
    for (uint32_t plane = 0; plane < 3; ++plane)
        for (const DisplayObject& o : objects) {
            Layer l;
            if (o.plane != plane || !window_of(o, &l.w) || l.w.w <= 0 || l.w.h <= 0)
                continue;  // not configured, or an empty region: nothing to show
            if (!mapped)
                fault(s, l, "no platform memory");
            else
                place(s, l);
            if (!l.fault && !l.w.felics) {
                l.source = source;
                source += static_cast<size_t>(l.w.w) * l.bpp * static_cast<size_t>(l.w.h);
            }
            layers->push_back(std::move(l));
        }
    s.in.layers = std::move(layers);
    s.active = true;
    changed(s);
}

void screen_background(uint8_t red, uint8_t green, uint8_t blue, bool enable)
{
    Screen& s = screen();
    std::lock_guard<std::mutex> guard(s.lock);
    s.in.background = enable ? Rgba{red, green, blue, 255} : Rgba{0, 0, 0, 255};
    s.active = start_scan(s);
    changed(s);
}

bool screen_standard(int64_t standard)
{
    // The picture size of each video standard that has one.
    static const struct {
        int64_t first, last;
        uint32_t width, height;
    } kSizes[] = {
        {0, 2, 720, 480},    {10, 10, 720, 480},  {3, 9, 720, 576},    {11, 11, 720, 576},
        {13, 17, 1280, 720}, {18, 22, 1920, 1080}, {25, 26, 1920, 1080}, {23, 23, 640, 480},
        {24, 24, 800, 600},
    };
    for (const auto& size : kSizes)
        if (standard >= size.first && standard <= size.last) {
            Screen& s = screen();
            std::lock_guard<std::mutex> guard(s.lock);
            s.in.width = size.width;
            s.in.height = size.height;
            s.active = start_scan(s);
            changed(s);
            return true;
        }
    return false;
}

void screen_set_size(uint32_t width, uint32_t height)
{
    Screen& s = screen();
    std::lock_guard<std::mutex> guard(s.lock);
    s.in.width = std::clamp<uint32_t>(width, 1, 4096);
    s.in.height = std::clamp<uint32_t>(height, 1, 4096);
    changed(s);
}

void screen_reset()
{
    Screen& s = screen();
    std::lock_guard<std::mutex> writing(s.writer);
    std::lock_guard<std::mutex> guard(s.lock);
    s.in = Inputs{};
    s.active = false;
    s.dirty = false;
    s.seen.clear();
    s.shown.clear();
    s.written = false;
    s.next = 1;
    s.faults = 0;
    s.last.clear();
}

void screen_restart()
{
    Screen& s = screen();
    std::lock_guard<std::mutex> guard(s.lock);
    s.in = Inputs{};
    s.active = false;
    s.dirty = true;
}

std::string screen_settle()
{
    Screen& s = screen();
    frame(s);
    std::lock_guard<std::mutex> guard(s.lock);
    return s.last;
}

std::string screen_last_file()
{
    Screen& s = screen();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.last;
}

uint32_t screen_faults()
{
    Screen& s = screen();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.faults;
}

}  // namespace sim::rpc
