// screen.cpp: the simulated video firmware's screen. Each display object is read from the
// platform memory by its video colour format (linear or block layout, one-byte formats through
// a palette, FELICS buffers decoded), keyed and scaled by its window alpha, composed over
// black, and written with libpng through a temporary file and a rename.
#include "screen.h"

#include "felics.h"
#include "platform.h"
#include "sim.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

namespace sim::rpc {
namespace {

// Turns a list of display objects into one RGB picture and a numbered PNG. screen_compose flattens
// an object's message into a Window and passes it to Composer::draw, which checks the source
// region, decodes the pixels to Rgba and blends them through put; a window that fails a check goes
// to fault, which paints it magenta and counts it. write_png then stores the buffer. Size,
// palettes, file number, fault count and last path live in one Screen behind one lock, and a
// palette must be copied before the compose that uses it.
struct Rgba {
    uint32_t r, g, b, a;
};

struct Screen {
    std::mutex lock;
    uint32_t width = 720, height = 480;
    std::array<std::array<uint32_t, 256>, 4> palettes{};
    uint32_t next = 1;
    uint32_t faults = 0;
    std::string last;
};

// Created on first use and not deleted, so a thread still running at exit finds a valid lock and
// palettes.
Screen& screen()
{
    static Screen* s = new Screen;
    return *s;
}

// Repeats the bits of v downwards until 8 are filled, so 0 stays 0 and the largest value becomes
// 255. With 3 bits, v = 5 starts as 10100000, gains 101 at have = 3 and the last two bits at have
// = 6, giving 10110110 = 182.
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

// v holds the raw pixel in its low bytes. Palette colours and the default case carry alpha in the
// top byte, format 15 in the lowest; a one-bit alpha becomes 0 or 255.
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

struct Window {
    int64_t x, y, w, h, format, key, alpha, linear, palette, felics, sx, sy, pitch;
    uint32_t address[4];
};

// A field absent from the message reads as 0. Since draw turns keying off with -1, an absent key
// still keys out pixels of value 0.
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
    // The buffer takes its size here and starts black, so the screen size must not change while a
    // Composer lives; screen_compose holds the lock that long.
    Composer(Screen& s) : m_s(s), m_rgb(size_t{s.width} * s.height * 3, 0) {}

    void put(int64_t x, int64_t y, Rgba c, int64_t windowAlpha)
    {
        if (x < 0 || y < 0 || x >= m_s.width || y >= m_s.height)
            return;
        // Pixel and window alpha multiply: 255 with 200 gives 200, 128 with 128 gives 64. At a =
        // 200, white over black becomes (255 * 200 + 0 * 55 + 127) / 255 = 200, where the 127
        // rounds to nearest.
        uint32_t a = static_cast<uint32_t>(c.a * windowAlpha / 255);
        uint8_t* d = &m_rgb[(static_cast<size_t>(y) * m_s.width + static_cast<size_t>(x)) * 3];
        d[0] = static_cast<uint8_t>((c.r * a + d[0] * (255 - a) + 127) / 255);
        d[1] = static_cast<uint8_t>((c.g * a + d[1] * (255 - a) + 127) / 255);
        d[2] = static_cast<uint8_t>((c.b * a + d[2] * (255 - a) + 127) / 255);
    }

    // Counts once per window, not per pixel, and paints at full alpha so that the window shows
    // even if its own alpha is 0.
    void fault(const Window& w, const char* why)
    {
        ++m_s.faults;
        log_line("screen", "plane object at (%lld, %lld) %lldx%lld: %s; drawn magenta", static_cast<long long>(w.x),
                 static_cast<long long>(w.y), static_cast<long long>(w.w), static_cast<long long>(w.h), why);
        for (int64_t j = 0; j < w.h; ++j)
            for (int64_t i = 0; i < w.w; ++i)
                put(w.x + i, w.y + j, {255, 0, 255, 255}, 255);
    }

    void draw(const Window& w, const ModelMemory& memory)
    {
        if (w.w <= 0 || w.h <= 0)
            return;
        if (w.felics) {
            draw_felics(w);
            return;
        }
        uint32_t bpp = bytes_of(w.format);
        if (!bpp)
            return fault(w, "colour format without a layout");
        if (bpp == 1 && w.format <= 2 && (w.palette < 0 || w.palette > 3))
            return fault(w, "one-byte format without a palette");
        uint64_t pitch = w.linear ? static_cast<uint64_t>(w.pitch) : block_pitch(static_cast<uint32_t>(w.pitch));
        uint64_t first = w.address[0] + static_cast<uint64_t>(w.sy) * pitch + static_cast<uint64_t>(w.sx) * bpp;
        // The last row counts only up to its last used pixel: 64 x 64 at one byte with pitch 1024
        // needs 63 * 1024 + 64 = 64576 bytes, not 65536.
        uint64_t length = static_cast<uint64_t>(w.h - 1) * pitch + static_cast<uint64_t>(w.w) * bpp;
        // The 64-bit sum is compared first, since narrowing it would wrap a start beyond 4 GiB to
        // a low address.
        if (first > UINT32_MAX || !platform_block_holds(static_cast<uint32_t>(first), length))
            return fault(w, "region outside its memory block");
        // The mask keeps the index valid for formats that skip the palette range check and do not
        // use the palette.
        const std::array<uint32_t, 256>& palette = m_s.palettes[static_cast<size_t>(w.palette & 3)];
        for (int64_t j = 0; j < w.h; ++j) {
            const uint8_t* row = memory.memory + first + static_cast<uint64_t>(j) * pitch;
            for (int64_t i = 0; i < w.w; ++i) {
                uint32_t v = 0;
                std::memcpy(&v, row + i * bpp, bpp);
                // The key is compared with the raw value before decoding, so for palette formats
                // it is an index. A match leaves what lies below visible.
                if (w.key != -1 && v == static_cast<uint32_t>(w.key))
                    continue;
                put(w.x + i, w.y + j, decode(w.format, v, palette), w.alpha);
            }
        }
    }

    // Needs one readable buffer for each of the three colour channels; if the fourth cannot be
    // read, the picture is drawn opaque instead of as a fault.
    void draw_felics(const Window& w)
    {
        FelicsChannel c[4];
        uint32_t parameter;
        std::string why;
        for (int i = 0; i < 3; ++i)
            if (!felics_read_buffer(w.address[i], &parameter, &c[i], &why))
                return fault(w, ("FELICS buffer " + std::to_string(i) + ": " + why).c_str());
        bool alpha = felics_read_buffer(w.address[3], &parameter, &c[3], &why);
        // One index k serves the channels, so they must agree in size, and the window must end
        // inside the picture.
        for (int i = 0; i < (alpha ? 4 : 3); ++i)
            if (c[i].width != c[0].width || c[i].height != c[0].height || w.sx + w.w > c[i].width ||
                w.sy + w.h > c[i].height)
                return fault(w, "region outside the FELICS picture");
        for (int64_t j = 0; j < w.h; ++j)
            for (int64_t i = 0; i < w.w; ++i) {
                size_t k = static_cast<size_t>(w.sy + j) * c[0].width + static_cast<size_t>(w.sx + i);
                put(w.x + i, w.y + j, {c[0].values[k], c[1].values[k], c[2].values[k], alpha ? c[3].values[k] : 255u},
                    w.alpha);
            }
    }

    const std::vector<uint8_t>& rgb() const { return m_rgb; }

private:
    Screen& m_s;
    std::vector<uint8_t> m_rgb;
};

bool write_png(const std::string& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb)
{
    std::string temporary = path + ".tmp";
    FILE* f = std::fopen(temporary.c_str(), "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = png && info;
    // libpng reports an error by jumping back here with a nonzero value, which leads to the else
    // branch.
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
    // fclose stands first so that it runs even after a failure; its result catches data that could
    // not be flushed.
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool screen_palette(uint32_t index, uint32_t address)
{
    ModelMemory memory;
    if (index > 3 || !platform_model_memory(&memory) || !platform_block_holds(address, 1024))
        return false;
    Screen& s = screen();
    std::lock_guard<std::mutex> guard(s.lock);
    std::memcpy(s.palettes[index].data(), memory.memory + address, 1024);
    return true;
}

std::vector<uint32_t> screen_palette_colours(uint32_t index)
{
    Screen& s = screen();
    std::lock_guard<std::mutex> guard(s.lock);
    return index > 3 ? std::vector<uint32_t>{} : std::vector<uint32_t>(s.palettes[index].begin(), s.palettes[index].end());
}

// Holds the lock until the file is written, so size and palettes stay fixed and files are numbered
// in order. Objects of one plane are drawn in list order, later ones on top; planes above 2 are
// skipped.
void screen_compose(const std::vector<DisplayObject>& objects)
{
    Screen& s = screen();
    std::lock_guard<std::mutex> guard(s.lock);
    ModelMemory memory{};
    bool mapped = platform_model_memory(&memory);
    Composer composer(s);
    size_t shown = 0;
    for (uint32_t plane = 0; plane < 3; ++plane)
        for (const DisplayObject& o : objects) {
            Window w;
            if (o.plane != plane || !window_of(o, &w))
                continue;
            ++shown;
            if (!mapped)
                composer.fault(w, "no platform memory");
            else
                composer.draw(w, memory);
        }
    std::string folder = sim_dir() + "/screen";
    ::mkdir(folder.c_str(), 0755);
    char name[16];
    std::snprintf(name, sizeof name, "/%04u.png", s.next);
    std::string path = folder + name;
    // On failure the number and the last path stay as they were, so the next compose tries the
    // same name.
    if (!write_png(path, s.width, s.height, composer.rgb())) {
        log_line("screen", "%s could not be written", path.c_str());
        return;
    }
    ++s.next;
    s.last = path;
    log_line("screen", "%s: %ux%u, %zu objects", path.c_str(), s.width, s.height, shown);
}

void screen_set_size(uint32_t width, uint32_t height)
{
    Screen& s = screen();
    std::lock_guard<std::mutex> guard(s.lock);
    // The lower bound avoids an empty picture; the upper one caps the buffer at 4096 * 4096 * 3 =
    // 50331648 bytes.
    s.width = std::clamp<uint32_t>(width, 1, 4096);
    s.height = std::clamp<uint32_t>(height, 1, 4096);
}

void screen_reset()
{
    Screen& s = screen();
    std::lock_guard<std::mutex> guard(s.lock);
    s.width = 720;
    s.height = 480;
    s.palettes = {};
    s.next = 1;
    s.faults = 0;
    s.last.clear();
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
