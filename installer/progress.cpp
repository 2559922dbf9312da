// progress.cpp: the installer's progress screen: the thread that draws a block and writes a
// console dot each second, then the verdict; its bounded stop before the close; the Yes/No prompt.
#include "screen.h"

#include "installer.h"

#include "devio.h"
#include "dg_draw.h"
#include "font_renderer.h"
#include "ir_keymap.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <thread>

namespace {

constexpr uint32_t MIDDLE_COLOUR = 0x033F;
constexpr uint32_t BOX_COLOUR = 0x9E7F;
constexpr uint32_t BLOCK_COLOUR = 0x07E0;
constexpr uint32_t CHOSEN_COLOUR = 0x0780;
constexpr uint32_t OTHER_COLOUR = 0xF208;
constexpr int SCREEN_WIDTH = 720;
constexpr uint32_t TICK_US = 1000000;

// The progress thread draws and writes the console in passes; once g_closed is set (by
// progress_stop, before the platform closes) no pass starts any more, and progress_stop
// waits (bounded) for the one in progress.
std::mutex g_gate;
std::condition_variable g_idle;
bool g_closed;
bool g_drawing;

// The thread and whether its routine has returned.
std::mutex g_state;
std::condition_variable g_ended;
bool g_running;
bool g_done;
std::thread g_thread;

void rect(int x, int y, int width, int height, uint32_t colour)
{
    DG_DrawRectangle(ui_surface, x, y, width, height, colour, 0);
}

// Text in the box on a background; none without a font.
void text(FontRenderer* renderer, int x, int y, int width, int height, uint32_t background, const char* s)
{
    if (!renderer)
        return;
    renderer->draw_text(ui_surface, x, y, width, height, 0, static_cast<int>(background), s, 3, FR_MONO, -1,
                        nullptr, 0, 0, 0, 0, 0x4000, FR_COLOR_SURFACE);
}

void middle_area()
{
    rect(0, 40, SCREEN_WIDTH, screen_height - 80, MIDDLE_COLOUR);
}

void message(const char* s)
{
    rect(80, 80, 560, 100, BOX_COLOUR);
    text(font_renderer, 100, 100, 500, 80, BOX_COLOUR, s);
}

// One drawing pass: false once the screen is closed (nothing drawn).
template <typename Draw>
bool draw_pass(Draw draw)
{
    {
        std::lock_guard<std::mutex> hold(g_gate);
        if (g_closed)
            return false;
        g_drawing = true;
    }
    draw();
    std::lock_guard<std::mutex> hold(g_gate);
    g_drawing = false;
    g_idle.notify_all();
    return true;
}

}  // namespace

void* show_progress(void*)
{
    int x = 30;
    const bool open = draw_pass([] {
        rect(0, 0, SCREEN_WIDTH, 40, UI_BAND_COLOUR);
        middle_area();
        rect(0, screen_height - 40, SCREEN_WIDTH, 40, UI_BAND_COLOUR);
        char title[128] = {};
        snprintf(title, 127, "Start Installation...(rev:%s)", source_revision);
        message(title);
    });
    if (!open)
        return nullptr;

    int status;
    while ((status = install_status.load()) == 0) {
        const bool drawn = draw_pass([&x] {
            console_write(".", 1);
            rect(x, 300, 20, 80, BLOCK_COLOUR);
            x = (x + 30) % SCREEN_WIDTH;
            if (x == 0) {
                x = 30;
                middle_area();
                message("Please do not turn off the power!");
            }
        });
        if (!drawn)
            return nullptr;
        installer_sleep(TICK_US);
    }

    draw_pass([status] {
        console_write("\r\n", 2);
        middle_area();
        if (status == 1) {
            message("Install Completed !");
        } else if (status == -1) {
            message("Install Error! Please Reboot!");
            rect(10, 200, 700, 100, BOX_COLOUR);
            text(font_renderer, 20, 200, 700, 80, BOX_COLOUR, error_reason);
            console_write("error", 5);
        }
    });
    return nullptr;
}

int progress_start()
{
    std::lock_guard<std::mutex> hold(g_state);
    if (g_running)
        return INSTALL_FAILED;
    {
        std::lock_guard<std::mutex> gate(g_gate);
        g_closed = false;
    }
    g_done = false;
    try {
        g_thread = std::thread([] {
            show_progress(nullptr);
            std::lock_guard<std::mutex> ended(g_state);
            g_done = true;
            g_ended.notify_all();
        });
    } catch (const std::system_error& e) {
        printf("Can not start the progress thread (%s)!\n", e.what());
        return INSTALL_FAILED;
    }
    g_running = true;
    return 0;
}

bool progress_stop(uint32_t timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> state(g_state);
    if (!g_running)
        return true;
    const bool ended = g_ended.wait_until(state, deadline, [] { return g_done; });
    if (ended) {
        g_thread.join();
    } else {
        printf("The progress thread did not end in %u ms: it draws no more.\n", timeout_ms);
        g_thread.detach();  // it returns at its next pass
    }
    g_running = false;
    state.unlock();

    std::unique_lock<std::mutex> gate(g_gate);
    g_closed = true;
    if (!g_idle.wait_until(gate, deadline, [] { return !g_drawing; })) {
        printf("The progress screen is still drawing: the platform stays open.\n");
        return false;
    }
    return true;
}

int inquire_yes_no(FontRenderer* renderer)
{
    struct Field {
        int x;  // the highlight field at x, 300, 140, 80; the text at x + 20, 320, 100, 60
        const char* label;
    };
    static const Field kYes{80, "Yes"}, kNo{400, "No"};
    auto paint = [renderer](const Field& f, uint32_t colour, bool field) {
        if (field)
            rect(f.x, 300, 140, 80, colour);
        text(renderer, f.x + 20, 320, 100, 60, colour, f.label);
    };

    int choice = 0;
    paint(kYes, CHOSEN_COLOUR, false);
    paint(kNo, OTHER_COLOUR, true);

    int fd = devio_open("/dev/lyrix_irrp", O_RDWR);
    if (fd < 0) {
        printf("inquire_yes_no: can not open /dev/lyrix_irrp (%s)!\n", strerror(errno));
        return choice;
    }
    for (;;) {
        uint32_t code;
        ssize_t got = devio_read(fd, &code, sizeof code);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != static_cast<ssize_t>(sizeof code))
            break;  // an error, the end of the codes or a partial code: the choice shown stands
        IrKeyCode key = irCodeToKey(code);
        if (key == 21)
            break;
        if (key == 19 || key == 20) {
            choice = !choice;
            paint(kYes, choice ? OTHER_COLOUR : CHOSEN_COLOUR, true);
            paint(kNo, choice ? CHOSEN_COLOUR : OTHER_COLOUR, true);
        }
    }
    devio_close(fd);
    return choice;
}
