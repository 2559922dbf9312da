// text_layout.cpp: FontRenderer's measuring and line breaking (get_text_width, fit_line,
// count_lines), the multi-line forms split at newlines or by word wrap, and the CJK and
// Arabic presentation-form tests that steer them.
#include "font_renderer.h"
#include "font_renderer_private.h"

#include <cstring>
#include <vector>

namespace {

constexpr unsigned kNewline = 0x0A;
constexpr unsigned kReturn = 0x0D;

// Bytes of one code unit: newlines and terminators are 16-bit units in UTF-16.
int unit_of(char charset)
{
    // The divisor-free unit size matters at line ends: draw_multiline steps back by this many
    // bytes to look for a newline or a carriage return.
    return charset == CHARSET_UTF16LE || charset == CHARSET_UTF16BE ? 2 : 1;
}

unsigned code_at(const char* text, char charset, int* n)
{
    // A length below 1 is raised to 1, so loops that advance by n keep moving even when no length
    // is reported.
    const unsigned code = static_cast<unsigned>(FontRenderer::get_char_code(text, charset, n));
    if (*n < 1)
        *n = 1;
    return code;
}

}  // namespace

int FontRenderer::count_newlines(const char* text)
{
    // The scan goes byte by byte and ends at the first zero byte; null text counts 0.
    int n = 0;
    for (; text && *text; ++text)
        n += *text == '\n';
    return n;
}

int FontRenderer::HasArabicPresentationForms(const char* text, char charset)
{
    if (!text)
        return 0;
    const int end = mystrlen(text, charset);
    for (int i = 0; i < end;) {
        // Stepping by whole characters keeps the test from being applied to the middle of a
        // multi-byte one; the first match ends the scan.
        int n = 1;
        if (IsArabicPresentationForm(code_at(text + i, charset, &n)))
            return 1;
        i += n;
    }
    return 0;
}

int FontRenderer::get_text_width(const char* text, char charset)
{
    if (!text)
        return 0;
    fr::MaybeLock hold(&mutex, true);
    return fr::clamp32(measure(text, charset, mystrlen(text, charset)));
}

// Returns how many bytes of text belong on the first line, break character included. It adds up
// glyph advances until a newline or the width ends the line. Only lock == 1 asks for the mutex
// here: count_lines already has it and passes 0.
int FontRenderer::fit_line(const char* text, char charset, unsigned width, int flags, char lock)
{
    if (!text)
        return 0;
    fr::MaybeLock hold(&mutex, lock == 1);
    const int end = mystrlen(text, charset);
    int position = 0, found = -1, space_mark = -1, cjk_mark = -1;
    int64_t sum = 0;
    while (position < end) {
        int n = 1;
        const unsigned code = code_at(text + position, charset, &n);
        // A newline that ends the line takes no room: a line that just fits keeps it.
        if (code == kNewline && (flags & (FR_MULTILINE | FR_WRAP_NEWLINE))) {
            found = position + n;
            break;
        }
        sum += glyph_advance(code);
        // A line exactly as wide as the width still fits. With advances of 10, width 45 and
        // one-byte text "ab cd", the sum reaches 50 at d, position 4: FR_BREAK_SPACE alone goes
        // back to 3, after the space, while FR_MULTILINE cuts at 4. FR_BREAK_CJK cuts right before
        // a CJK character that overflows, and otherwise prefers the last space, then the last CJK
        // character.
        if (sum > int64_t{width}) {
            const int either = space_mark >= 0 ? space_mark : cjk_mark >= 0 ? cjk_mark : position;
            if (flags & FR_MULTILINE)
                found = position;
            else if (flags & FR_BREAK_CJK)
                found = IsCJKChar(code) ? position : either;
            else if ((flags & FR_BREAK_SPACE) && (flags & FR_WRAP_NEWLINE))
                found = either;
            else if (flags & FR_BREAK_SPACE)
                found = space_mark >= 0 ? space_mark : position;
            else
                found = position;
            break;
        }
        // Both marks lie after their character, so a space stays on the line it ends and the next
        // line starts with the word. They are set after the width test, so a character that
        // overflows is never a mark.
        if (IsCJKChar(code))
            cjk_mark = position + n;
        if (code == 0x20 || code == 0x09)
            space_mark = position + n;
        position += n;
    }
    // When nothing ended the line, position is the whole text. The result is 0 for empty text or
    // when the very first character is wider than the width; callers that loop must handle that 0
    // or they would not advance.
    return found > 0 ? found : position;
}

int FontRenderer::count_lines(const char* text, char charset, unsigned width, int flags)
{
    // Null and empty text have 0 lines. A final newline that ends a line opens no further one
    // here, unlike the newline split in draw_multiline, which adds an empty last line.
    if (!text)
        return 0;
    const int end = mystrlen(text, charset);
    fr::MaybeLock hold(&mutex, true);
    int lines = 0;
    for (int offset = 0; offset < end; ++lines) {
        int m = fit_line(text + offset, charset, width, flags, 0);
        if (m <= 0)  // a character wider than the width takes a line of its own
            code_at(text + offset, charset, &m);
        offset += m;
    }
    return lines;
}

void FontRenderer::render_lines(DG_SURFACE_HANDLE surface, int top, int left, int bottom, int right, int fg, int bg,
                                const char* text, char charset, int flags, int, TextDrawInfo* info, int start_line)
{
    Box box;
    if (text && face_ok && scaled_box(top, left, bottom, right, &box))
        draw_multiline(surface, box, fg, bg, text, charset, flags, info, start_line, false);
}

void FontRenderer::render_wrapped(DG_SURFACE_HANDLE surface, int top, int left, int bottom, int right, int fg,
                                  int bg, const char* text, char charset, int flags, int, TextDrawInfo* info,
                                  int start_line)
{
    Box box;
    if (text && face_ok && scaled_box(top, left, bottom, right, &box))
        draw_multiline(surface, box, fg, bg, text, charset, flags, info, start_line, true);
}

// Both multi-line forms, measured in surface pixels: lines split at newline units, or by
// fit_line at the box's width. Lines before start_line are not drawn and take no room.
void FontRenderer::draw_multiline(DG_SURFACE_HANDLE surface, const Box& box, int fg, int bg, const char* text,
                                  char charset, int flags, TextDrawInfo* info, int start_line, bool wrap)
{
    struct Line {
        int start, drawn, length;  // first byte to draw, bytes drawn (without the line ending), bytes taken
    };
    const int u = unit_of(charset);
    const int end = mystrlen(text, charset);
    // Both x edges belong to the box: x0 = 10 and x1 = 109 give a width of 100. The width is
    // capped because fit_line takes 32 bits.
    const uint64_t box_width = static_cast<uint64_t>(box.x1 - box.x0 + 1);
    const unsigned width = box_width > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(box_width);
    auto ends_with_newline = [&](int start, int length) {
        int n = 1;
        return length >= u && code_at(text + start + length - u, charset, &n) == kNewline;
    };
    // Strips a newline and a carriage return right before it: "ab\r\n" goes from 4 bytes to 2, or
    // from 8 to 4 in UTF-16. A carriage return without a newline after it stays. The length tests
    // keep the look back from reading before the line's start.
    auto without_ending = [&](int start, int length) {
        int n = 1;
        if (ends_with_newline(start, length)) {
            length -= u;
            if (length >= u && code_at(text + start + length - u, charset, &n) == kReturn)
                length -= u;
        }
        return length;
    };
    std::vector<Line> lines;
    if (!wrap) {
        int start = 0, i = 0;
        while (i < end) {
            int n = 1;
            const unsigned code = code_at(text + i, charset, &n);
            i += n;
            if (code == kNewline) {
                lines.push_back({start, without_ending(start, i - start), i - start});
                start = i;
            }
        }
        // The rest after the last newline is a line even when empty: "a\n" gives two lines, and
        // empty text gives one.
        lines.push_back({start, end - start, end - start});
    } else {
        for (int offset = 0; offset < end;) {
            int m = fit_line(text + offset, charset, width, flags, 0);
            if (m <= 0) {
                int n = 1;
                if (code_at(text + offset, charset, &n) != kNewline)
                    return;  // a character wider than the box: nothing is drawn
                // A newline whose glyph alone is wider than the box still takes a line, so the
                // loop moves past it.
                m = n;
            }
            // A line that begins with a newline (plain word wrap measures newlines like any
            // character) draws what follows it; a final newline is not drawn either.
            int n = 1, first = offset, rest = m;
            if (code_at(text + offset, charset, &n) == kNewline) {
                first += n;
                rest -= n;
            }
            lines.push_back({first, rest > 0 ? without_ending(first, rest) : 0, m});
            offset += m;
        }
    }
    const int64_t line_height = ascent - descent;
    const int64_t height = box.y1 - box.y0;
    // Vertical placement counts only lines from start_line on. With height 100, line height 30 and
    // two lines, centering starts at 20 and bottom alignment at 40.
    const int64_t shown = static_cast<int64_t>(lines.size()) - start_line;
    int64_t y = 0;
    if (flags & FR_VALIGN_CENTER)
        y = (height - line_height * shown) >> 1;
    else if (flags & FR_VALIGN_BOTTOM)
        y = height - line_height * shown;
    const int inner = flags & ~(FR_MULTILINE | FR_WRAP | FR_WRAP_NEWLINE | FR_VALIGN_CENTER | FR_VALIGN_BOTTOM);
    // One buffer serves all lines. The two extra bytes hold the zeros that end a line in both
    // 8-bit and UTF-16 text, even when that line is the whole text.
    std::vector<char> copy(static_cast<size_t>(end) + 2);
    for (size_t index = 0; index < lines.size(); ++index) {
        const Line& line = lines[index];
        if (static_cast<int64_t>(index) >= start_line) {
            // Text taller than the box can start above it: five lines of 30 centered in 100 start
            // at -25, so the first is skipped and drawing begins at 5.
            if (y >= 0) {
                // The break also skips the info update below, so a line starting at or past the
                // bottom is not reported as consumed.
                if (box.y0 + y >= box.y1)
                    break;
                if (line.drawn > 0) {
                    memcpy(copy.data(), text + line.start, static_cast<size_t>(line.drawn));
                    copy[line.drawn] = 0;
                    copy[line.drawn + 1] = 0;
                    Box one = box;
                    one.y0 = box.y0 + y;
                    render_line(surface, one, fg, bg, copy.data(), charset, inner, nullptr);
                }
                // Empty lines count too, since they take up height.
                if (info)
                    ++info->lines;
            }
            y += line_height;
        }
        // Wrapped text adds up the bytes taken, skipped lines included; newline-split text stores
        // the start of the last line reached. For "a\nb\nc" split at newlines with room for two
        // lines, the wrapped form adds 4 and the other stores 2. Neither counter is cleared here,
        // so the caller sets the starting values.
        if (info)
            info->bytes = wrap ? info->bytes + line.length : line.start;
    }
}
