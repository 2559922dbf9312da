// fuzz_text.cpp: the text layer's line breaking and 2-bit canvas over arbitrary bytes:
// fit_line, count_lines and draw_text_2bpp in any charset, with any flags, widths and canvas
// sizes, must stay inside the text and the canvas and always finish.
#include "font_renderer.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
const char* const kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
}

// Without its font every call would measure and draw nothing: stop instead.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!FontRenderer(kFont).has_face()) {
        fprintf(stderr, "fuzz_text: the font %s does not open as a face\n", kFont);
        exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FontRenderer font(kFont);
    if (size < 9)
        return 0;
    const char charset = static_cast<char>(data[0] % 14);
    uint32_t flags;
    memcpy(&flags, data + 1, 4);
    const unsigned width = (data[5] | data[6] << 8) % 600;
    const int rows = data[7] % 48, columns = data[8] % 200;
    std::vector<char> text(data + 9, data + size);
    text.insert(text.end(), 4, '\0');  // a terminator in every charset
    const int length = FontRenderer::mystrlen(text.data(), charset);
    const int line = font.fit_line(text.data(), charset, width, static_cast<int>(flags), 1);
    if (line < 0 || line > length)
        abort();
    const int lines = font.count_lines(text.data(), charset, width, static_cast<int>(flags));
    if (lines < 0 || (length > 0 && lines == 0) || lines > length)
        abort();
    std::vector<unsigned char> canvas((static_cast<size_t>(rows) * columns + 3) / 4 + 1, 0);
    canvas.back() = 0xA5;  // a guard byte past the canvas
    font.draw_text_2bpp(canvas.data(), rows, columns, 1, 2, text.data(), charset, flags);
    if (canvas.back() != 0xA5)
        abort();
    return 0;
}
