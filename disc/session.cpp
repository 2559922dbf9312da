// session.cpp: disc-probe's "session" command: a scripted disc session through the disc API
// (open, folders, files, links, deletion, sync, close, finalisation, listing), one step a line.
#include "disc_api.h"
#include "probe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs a script of disc commands on one device in two passes: the lines are all parsed and checked
// first, then the steps are carried out in order. Session holds the slot and disc pointer that
// dvdDiscOpen hands back; the other steps work on them, so an open must come first, and again
// after a close. A step that returns false ends the run with 1, and a disc still open at the end
// is closed. Step output and step failures go to standard output, a line that cannot be read to
// standard error.
struct Session {
    const char* device;
    int slot = -1;
    DvdDisc* disc = nullptr;

    // Returns false in every case, so a caller can report and fail in one expression. It prints
    // dvdLastError as it stands, so call it before another API call can change that.
    bool failed(const char* what)
    {
        printf("  failed: %s (error %d)\n", what, static_cast<int>(dvdLastError));
        return false;
    }

    bool needSlot()
    {
        if (slot >= 0)
            return true;
        printf("  failed: no disc open\n");
        return false;
    }

    bool open(bool fresh)
    {
        // Checked before the call, because a second open would overwrite slot and lose hold of the
        // disc already open.
        if (slot >= 0) {
            printf("  failed: a disc is already open\n");
            return false;
        }
        slot = dvdDiscOpen(device, fresh ? 1 : 0, &disc);
        if (slot < 0)
            return failed("dvdDiscOpen");
        printf("  slot %d: profile 0x%x, capacity %u, %s, file systems:%s%s%s\n", slot, disc->profile & 0xFFFF,
               disc->capacity, disc->appendable ? "appendable" : "read only", (disc->fsFlags & 1) ? " ISO9660" : "",
               (disc->fsFlags & 2) ? " UDF" : "", disc->fsFlags ? "" : " none");
        return true;
    }

    bool mkdir(const std::string& path)
    {
        DvdFile* f = dvdFileOpen(slot, path.c_str(), "d", 0, 0, 0, 0);
        if (!f)
            return failed("dvdFileOpen");
        dvdFileClose(f);
        return true;
    }

    // The text and a newline, padded with zeros to whole sectors (the file API's unit).
    bool write(const std::string& path, uint32_t block, const std::string& text)
    {
        std::string data = text + "\n";
        // Rounds up to the next multiple of 2048: "hello" and its newline are 6 bytes and become
        // 2048, while 2048 characters of text become 4096. The newline means even an empty text
        // fills one sector.
        data.resize((data.size() + 2047) / 2048 * 2048, '\0');
        DvdFile* f = dvdFileOpen(slot, path.c_str(), "w", block, 0, 0, 0);
        if (!f)
            return failed("dvdFileOpen");
        if (dvdFileWrite(data.data(), static_cast<uint32_t>(data.size()), f) != data.size()) {
            // Reported before the close, so the error number printed is the one the write left.
            failed("dvdFileWrite");
            dvdFileClose(f);
            return false;
        }
        // The write counts as done only if the close succeeds too.
        if (dvdFileClose(f) < 0)
            return failed("dvdFileClose");
        return true;
    }

    // The file up to its first zero byte.
    bool cat(const std::string& path)
    {
        DvdFile* f = dvdFileOpen(slot, path.c_str(), "r", 0, 0, 0, 0);
        if (!f)
            return failed("dvdFileOpen");
        std::vector<char> data(f->node->len);
        // An empty file skips the read and passes the check below with 0 bytes of 0.
        uint32_t got = data.empty() ? 0 : dvdFileRead(data.data(), static_cast<uint32_t>(data.size()), f);
        bool ok = got == data.size();
        dvdFileClose(f);
        if (!ok)
            return failed("dvdFileRead");
        std::string text(data.begin(), data.end());
        // Cuts off the zero padding that write adds. strnlen stops at the vector's size, so a file
        // with no zero byte is printed whole.
        text.resize(strnlen(text.c_str(), text.size()));
        fputs(text.c_str(), stdout);
        if (!text.empty() && text.back() != '\n')
            putchar('\n');
        return true;
    }

    bool closeSlot()
    {
        int rc = dvdDiscClose(slot);
        // Cleared even when the close fails, so that the end of runSession does not close the same
        // slot twice.
        slot = -1;
        disc = nullptr;
        return rc < 0 ? failed("dvdDiscClose") : true;
    }
};

bool number(const std::string& s, uint32_t* out)
{
    // Nine digits at most keep the value within 999999999, which fits 32 bits, so stoul cannot
    // overflow. Signs, spaces and an empty word are refused as well.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 9)
        return false;
    *out = static_cast<uint32_t>(std::stoul(s));
    return true;
}

// How many words follow each command (write: its path and block; the rest is its text).
bool wellFormed(const std::string& cmd, const std::vector<std::string>& args)
{
    static const struct {
        const char* name;
        size_t words;
    } kShapes[] = {{"mkdir", 1}, {"link", 2}, {"delete", 1}, {"cat", 1}, {"list", 0}, {"sync", 0},
                   {"close", 0}, {"finalise", 0}};
    if (cmd == "open")
        return args.empty() || (args.size() == 1 && args[0] == "fresh");
    if (cmd == "write")
        return args.size() >= 2;
    // The word count must match exactly: "link" with one path is refused, and so is a command
    // missing from the table.
    for (const auto& k : kShapes)
        if (cmd == k.name)
            return args.size() == k.words;
    return false;
}

// One step of a script: its line, command, words and (write) block and text.
struct Step {
    std::string line, cmd, text;
    std::vector<std::string> args;
    uint32_t block = 0;
};

}  // namespace

int runSession(const char* device, FILE* script)
{
    // The whole script is read first: a line that is no step runs nothing.
    std::vector<Step> steps;
    char* buf = nullptr;
    size_t size = 0;
    // getline grows buf as needed and reuses it, so it is freed once, after the loop or on the
    // early return. lineNo also counts blank and comment lines, so the message matches the script.
    for (int lineNo = 1; getline(&buf, &size, script) >= 0; lineNo++) {
        Step st;
        st.line = buf;
        // Takes off both characters of a CR LF ending, which would otherwise end up in the text of
        // a write.
        while (!st.line.empty() && (st.line.back() == '\n' || st.line.back() == '\r'))
            st.line.pop_back();
        std::istringstream in(st.line);
        std::string arg;
        in >> st.cmd;
        if (st.cmd.empty() || st.cmd[0] == '#')
            continue;
        if (st.cmd == "write") {
            // write PATH BLOCK TEXT: the text is the rest of the line, spaces kept.
            for (int i = 0; i < 2 && in >> arg; i++)
                st.args.push_back(arg);
            std::getline(in, st.text);
            // Only the one space that separates BLOCK from TEXT goes; further leading spaces
            // belong to the text.
            if (!st.text.empty() && st.text[0] == ' ')
                st.text.erase(0, 1);
        } else {
            while (in >> arg)
                st.args.push_back(arg);
        }
        // wellFormed has to come first: it makes sure a write has two words before args[1] is
        // read.
        if (!wellFormed(st.cmd, st.args) || (st.cmd == "write" && !number(st.args[1], &st.block))) {
            fprintf(stderr, "disc-probe: script line %d: cannot read \"%s\"\n", lineNo, st.line.c_str());
            free(buf);
            return 2;
        }
        steps.push_back(st);
    }
    free(buf);
    Session s{device};
    int rc = 0;
    for (const Step& st : steps) {
        if (rc)
            break;
        const std::string& cmd = st.cmd;
        const std::string& line = st.line;
        const std::vector<std::string>& args = st.args;
        printf("> %s\n", line.c_str());
        // Flushed before the step runs, so its line is out ahead of anything the step sends to
        // standard error.
        fflush(stdout);
        // In the branches with "== 0 || s.failed(...)", failed runs only when the call did not
        // return 0, and its false becomes the step's result.
        bool ok;
        const std::string a = args.empty() ? "" : args[0];
        const std::string b = args.size() > 1 ? args[1] : "";
        // open is tested first as the one command allowed without a disc. needSlot then guards the
        // branches after it, and since wellFormed let only known commands through, the last else
        // can only be finalise.
        if (cmd == "open")
            ok = s.open(a == "fresh");
        else if (!s.needSlot())
            ok = false;
        else if (cmd == "mkdir")
            ok = s.mkdir(a);
        else if (cmd == "write")
            ok = s.write(a, st.block, st.text);
        else if (cmd == "link")
            ok = dvdFileLink(s.slot, a.c_str(), b.c_str()) == 0 || s.failed("dvdFileLink");
        else if (cmd == "delete")
            ok = dvdFileDelete(s.slot, a.c_str()) == 0 || s.failed("dvdFileDelete");
        else if (cmd == "cat")
            ok = s.cat(a);
        else if (cmd == "list") {
            printTree(&s.disc->rootNode, "/");
            ok = true;
        } else if (cmd == "sync")
            ok = dvdDiscSync(s.slot) == 0 || s.failed("dvdDiscSync");
        else if (cmd == "close")
            ok = s.closeSlot();
        else
            ok = dvdDiscFinalize(s.slot) == 0 || s.failed("dvdDiscFinalize");
        fflush(stdout);
        if (!ok)
            rc = 1;
    }
    // A disc left open goes out as a close would write it.
    if (s.slot >= 0) {
        printf("> close (end of the script)\n");
        // closeSlot stands left of the && so that it runs after a failed step too; rc is already 1
        // in that case and stays so.
        if (!s.closeSlot() && rc == 0)
            rc = 1;
    }
    return rc;
}
