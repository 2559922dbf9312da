// vcd_reader.cpp: the tests' VCD reader: tokens separated by white space; "$keyword ... $end"
// sections in the header; "#time" lines that never go back and "<value><identifier>" changes.
#include "vcd_reader.h"

#include <sstream>

// Results are added to *vcd without clearing it, so the caller passes an empty one. After a
// failure it holds what was read up to that point; *error is written only then.
bool read_vcd(const std::string& text, Vcd* vcd, std::string* error)
{
    std::istringstream in(text);
    std::vector<std::string> tokens;
    for (std::string token; in >> token;)
        tokens.push_back(token);
    std::map<std::string, std::string> ids;  // identifier -> reference
    size_t i = 0;
    // Captures i by reference, so the message names the token where reading stopped, or only its
    // index at the end of the text.
    auto fail = [&](const std::string& what) {
        *error = what + " at token " + std::to_string(i) + (i < tokens.size() ? " '" + tokens[i] + "'" : "");
        return false;
    };
    // Header: sections up to $enddefinitions.
    bool defined = false;
    while (i < tokens.size() && !defined) {
        const std::string keyword = tokens[i++];
        std::vector<std::string> body;
        while (i < tokens.size() && tokens[i] != "$end")
            body.push_back(tokens[i++]);
        // Tested before stepping over $end, so a section cut off by the end of the text is
        // reported.
        if (i == tokens.size())
            return fail("section " + keyword + " without $end");
        ++i;
        if (keyword == "$var") {
            // A reference with a space in it would give five words and be refused here.
            if (body.size() != 4 || body[0] != "wire" || body[1] != "1")
                return fail("$var is not one one-bit wire with one reference");
            if (ids.count(body[2]))
                return fail("identifier " + body[2] + " declared twice");
            ids[body[2]] = body[3];
            vcd->references.push_back(body[3]);
        } else if (keyword == "$date" || keyword == "$version" || keyword == "$timescale") {
            std::string joined;
            for (const std::string& word : body)
                joined += (joined.empty() ? "" : " ") + word;
            vcd->header[keyword] = joined;
        } else if (keyword == "$enddefinitions") {
            defined = true;
        } else if (keyword != "$scope" && keyword != "$upscope" && keyword != "$comment") {
            return fail("unknown section " + keyword);
        }
    }
    if (!defined)
        return fail("no $enddefinitions");
    // Changes ahead of the first time line count as time 0.
    uint64_t now = 0;
    for (; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        // The dump keywords are only brackets; the values between them are read as ordinary
        // changes.
        if (token == "$dumpvars" || token == "$end" || token == "$dumpall" || token == "$dumpon" || token == "$dumpoff")
            continue;
        if (token[0] == '#') {
            size_t used = 0;
            uint64_t time;
            try {
                time = std::stoull(token.substr(1), &used);
            } catch (...) {
                return fail("bad time");
            }
            // stoull stops at the first non-digit, so the length check catches a token such as
            // #12x: two characters used, but four in the token.
            if (used + 1 != token.size() || time < now || (!vcd->times.empty() && time < vcd->times.back()))
                return fail("time goes back or is malformed");
            now = time;
            vcd->times.push_back(time);
            continue;
        }
        // For 1001 the value is 1 and the identifier 001.
        std::string id = token.substr(1);
        if (std::string("01xzXZ").find(token[0]) == std::string::npos || !ids.count(id))
            return fail("not a change of a declared wire");
        vcd->changes[ids[id]].emplace_back(now, token[0]);
    }
    return true;
}

// A value is kept only if it differs from the last one kept, so 0, 1, 1, 0 becomes 0, 1, 0. Both
// edges of a pulse within one time stay.
std::map<std::string, std::vector<std::pair<uint64_t, char>>> waveforms(const Vcd& vcd)
{
    std::map<std::string, std::vector<std::pair<uint64_t, char>>> shown;
    for (const auto& [reference, changes] : vcd.changes)
        for (const auto& change : changes)
            if (shown[reference].empty() || shown[reference].back().second != change.second)
                shown[reference].push_back(change);
    return shown;
}
