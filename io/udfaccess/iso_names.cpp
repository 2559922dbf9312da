// iso_names.cpp: the ISO9660 identifiers of a folder's children, each listed apart by the
// readers. The layout sizes records and path tables by them and the writer records them, so
// both take them from here.
#include "cfg.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

constexpr char kVersion[] = ";1";

// The name 7-Zip lists for an identifier: without a ";1" at its end, then without one
// trailing ".".
std::string sevenZipForm(const std::string& id)
{
    std::string s = id;
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, kVersion) == 0)
        s.resize(s.size() - 2);
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    return s;
}

// The name isoinfo's users and this library's reader list: without a version suffix (";" and
// digits at the end), then without the "." of an empty extension before it.
std::string versionForm(const std::string& id)
{
    size_t cut = id.size();
    while (cut > 0 && id[cut - 1] >= '0' && id[cut - 1] <= '9')
        cut--;
    if (cut == id.size() || cut < 2 || id[cut - 1] != ';')
        return id;
    std::string s = id.substr(0, cut - 1);
    if (s.size() > 1 && s.back() == '.')
        s.pop_back();
    return s;
}

// A form no reader can list as a name of its own: empty, or naming the folder or its parent.
bool unlistable(const std::string& form) { return form.empty() || form == "." || form == ".."; }

// The forms every reader lists, one set per reader: two identifiers are one path where any
// reader lists them alike.
struct Listed {
    std::unordered_set<std::string> seven, version;

    bool free(const std::string& id) const
    {
        std::string s = sevenZipForm(id), v = versionForm(id);
        return !unlistable(s) && !unlistable(v) && !seven.count(s) && !version.count(v);
    }
    bool claim(const std::string& id)
    {
        if (!free(id))
            return false;
        seven.insert(sevenZipForm(id));
        version.insert(versionForm(id));
        return true;
    }
};

// Up to 10^digits - 1, saturated.
uint64_t lastCount(size_t digits)
{
    uint64_t v = 1;
    for (size_t i = 0; i < digits; i++) {
        if (v > UINT64_MAX / 10)
            return UINT64_MAX;
        v *= 10;
    }
    return v - 1;
}

// One child's name as recorded where it is not numbered: characters above 0xFF narrowed to "_".
struct Wanted {
    std::string stem;              // the narrowed name
    std::vector<uint32_t> lost;    // its characters no reader shows as they are, ascending
    bool file = false;
    bool plain = false;            // every reader lists it as the name itself

    std::string id() const { return file ? stem + kVersion : stem; }
};

Wanted wanted(const UdfNode* c)
{
    Wanted w;
    w.file = c->type != kNodeDirectory;
    bool wide = false;
    for (uint32_t i = 0; i + 1 < c->id_len; i += 2) {
        if (c->id[i]) {
            wide = true;
            w.lost.push_back(i / 2);
            w.stem += '_';
        } else {
            w.stem += static_cast<char>(c->id[i + 1]);
        }
    }
    std::string id = w.id();
    std::string seven = sevenZipForm(id), version = versionForm(id);
    w.plain = !wide && seven == w.stem && version == w.stem && !unlistable(w.stem);
    // Both forms are prefixes of the identifier: what lies past the shorter one (a version
    // suffix, a trailing dot) is lost, and so is every ";", which could end a version once
    // digits follow it.
    size_t shown = std::min({seven.size(), version.size(), w.stem.size()});
    if (unlistable(seven) || unlistable(version))
        shown = 0;
    for (uint32_t i = 0; i < w.stem.size(); i++)
        if (w.stem[i] == ';' || i >= shown)
            w.lost.push_back(i);
    std::sort(w.lost.begin(), w.lost.end());
    w.lost.erase(std::unique(w.lost.begin(), w.lost.end()), w.lost.end());
    return w;
}

// The stem with the count written in decimal, `digits` wide (zeros first), over the lost
// characters; digits beyond them are inserted after the last lost character while the stem
// stays within the tree's longest name, and replace its nearest other characters past that.
// Nothing lost remains: no ";" and no trailing ".", so every reader lists the result as it is.
bool numbered(const Wanted& w, size_t digits, uint64_t count, std::string* out)
{
    if (w.lost.empty())
        return false;  // a name listed as it is has nothing to number
    const size_t extra = digits - w.lost.size();
    const size_t room = w.stem.size() < kMaxNameChars ? kMaxNameChars - w.stem.size() : 0;
    const size_t inserted = std::min(extra, room);
    size_t replaced = extra - inserted;
    std::vector<bool> slot(w.stem.size(), false);
    for (uint32_t at : w.lost)
        slot[at] = true;
    const size_t last = w.lost.back();
    for (size_t i = last; replaced > 0 && i-- > 0;)
        if (!slot[i]) {
            slot[i] = true;
            replaced--;
        }
    for (size_t i = last + 1; replaced > 0 && i < slot.size(); i++)
        if (!slot[i]) {
            slot[i] = true;
            replaced--;
        }
    if (replaced > 0)
        return false;
    std::string text = std::to_string(count);
    if (text.size() > digits)
        return false;
    text.insert(0, digits - text.size(), '0');
    std::string s;
    size_t next = 0;
    for (size_t i = 0; i < w.stem.size(); i++) {
        s += slot[i] ? text[next++] : w.stem[i];
        if (i == last)
            for (size_t k = 0; k < inserted; k++)
                s += text[next++];
    }
    *out = w.file ? s + kVersion : s;
    return true;
}

}  // namespace

std::vector<std::string> IsoIdentifiers(const UdfNode* dir)
{
    std::vector<Wanted> children;
    for (const UdfNode* c = dir->child; c; c = c->sibling)
        children.push_back(wanted(c));
    std::vector<std::string> ids(children.size());
    Listed listed;
    // Names every reader lists as they are keep them: being distinct names, they are listed
    // apart.
    for (size_t i = 0; i < children.size(); i++)
        if (children[i].plain) {
            ids[i] = children[i].id();
            listed.claim(ids[i]);
        }
    // The rest in list order: the narrowed name where no reader lists it already, else the
    // first count free. Counts run on from where the last child of the same stem and lost
    // characters stopped, widening by a digit whenever a width is used up, so they never run
    // out and a folder of many alike names costs one pass.
    std::unordered_map<std::string, std::pair<size_t, uint64_t>> resume;
    for (size_t i = 0; i < children.size(); i++) {
        const Wanted& w = children[i];
        if (w.plain)
            continue;
        ids[i] = w.id();
        if (listed.claim(ids[i]))
            continue;
        std::string key = w.stem;
        for (uint32_t at : w.lost)
            key += '\0' + std::to_string(at);
        auto& [digits, count] = resume.try_emplace(key, w.lost.size(), 1).first->second;
        for (;;) {
            if (count > lastCount(digits)) {
                digits++;
                count = lastCount(digits - 1) + 1;
            }
            std::string id;
            // Unreachable: a name numbered has characters lost and room for more digits than
            // counts could ever be tried.
            if (!numbered(w, digits, count++, &id))
                break;
            if (listed.claim(id)) {
                ids[i] = id;
                break;
            }
        }
    }
    return ids;
}
