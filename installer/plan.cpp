// plan.cpp: the installation plan and its one check.
#include "plan.h"

#include "installer.h"

#include <cinttypes>
#include <cstdio>

namespace {

// The end shown is the first byte after the extent: offset 0x1000 with length 0x200 gives
// "0x1000-0x1200". The sum is not tested here, so check() rules out wrapping extents before it
// formats one.
std::string range(const PlanExtent& e)
{
    char text[64];
    snprintf(text, sizeof text, "0x%" PRIx64 "-0x%" PRIx64, e.offset, e.offset + e.length);
    return text;
}

// offset + length into end; false when the sum does not fit 64 bits.
bool end_of(uint64_t offset, uint64_t length, uint64_t& end)
{
    return !__builtin_add_overflow(offset, length, &end);
}

bool wraps(const PlanExtent& e)
{
    uint64_t end;
    return !end_of(e.offset, e.length, end);
}

// Ends are exclusive, so extents that only touch do not overlap: 0x0 with length 0x100 ends at
// 0x100, where the next may start. An empty extent overlaps nothing. Both sums must be known not
// to wrap.
bool overlap(const PlanExtent& a, const PlanExtent& b)
{
    return a.length != 0 && b.length != 0 && a.offset < b.offset + b.length && b.offset < a.offset + a.length;
}

}  // namespace

void InstallPlan::add(const std::string& what, uint64_t offset, uint64_t length, ExtentKind kind)
{
    extents_.push_back({what, offset, length, kind});
}

// Changes the first Write extent of that name and tests nothing, so a check() made earlier no
// longer vouches for the plan.
bool InstallPlan::move(const std::string& what, uint64_t offset, uint64_t length)
{
    for (PlanExtent& e : extents_) {
        if (e.kind == ExtentKind::Write && e.what == what) {
            e.offset = offset;
            e.length = length;
            return true;
        }
    }
    return false;
}

// problem must not be null, culprit may be; both are left untouched when the plan holds.
bool InstallPlan::check(std::string* problem, std::string* culprit) const
{
    auto refuse = [&](const PlanExtent& e, const std::string& text) {
        *problem = text;
        if (culprit)
            *culprit = e.what;
        return false;
    };
    // Kept and reserved extents are tested too, because the sums in the second pass rely on it.
    for (const PlanExtent& e : extents_) {
        if (wraps(e))
            return refuse(e, e.what + " at offset " + std::to_string(e.offset) + " with length " +
                                 std::to_string(e.length) + " wraps");
    }
    for (size_t i = 0; i < extents_.size(); i++) {
        const PlanExtent& w = extents_[i];
        if (w.kind != ExtentKind::Write || w.length == 0)
            continue;
        // An end of exactly 4 GiB passes: 0xFFFFF000 + 0x1000 = 0x100000000. The 64-bit 1 keeps
        // that limit from wrapping to 0.
        const uint64_t end = w.offset + w.length;
        // Table fields hold 32-bit offsets and lengths.
        if (end > device_size_ || end > UINT32_MAX + uint64_t{1})
            return refuse(w, w.what + " at " + range(w) + " ends past the flash");
        for (size_t j = 0; j < extents_.size(); j++) {
            const PlanExtent& o = extents_[j];
            if (j == i || !overlap(w, o))
                continue;
            if (o.kind == ExtentKind::Reserved)
                return refuse(w, w.what + " at " + range(w) + " reaches the " + o.what + " at " + range(o));
            if (o.kind == ExtentKind::Keep)
                return refuse(w, w.what + " at " + range(w) + " would overwrite the " + o.what + " at " + range(o));
            // Of two clashing writes, the one added later is named as the culprit.
            if (j > i)
                return refuse(o, o.what + " at " + range(o) + " overlaps the " + w.what + " at " + range(w));
        }
    }
    return true;
}

// The range may end exactly where the planned extent ends, but not a byte later. Kept and reserved
// extents never match, since find() returns only writes.
bool InstallPlan::covers(const std::string& what, uint64_t offset, uint64_t length) const
{
    const PlanExtent* e = find(what);
    uint64_t end;
    return e && !wraps(*e) && end_of(offset, length, end) && offset >= e->offset && end <= e->offset + e->length;
}

const PlanExtent* InstallPlan::find(const std::string& what) const
{
    for (const PlanExtent& e : extents_) {
        if (e.kind == ExtentKind::Write && e.what == what)
            return &e;
    }
    return nullptr;
}

int refuse_unsound_plan(const InstallPlan& plan)
{
    std::string problem, culprit;
    if (plan.check(&problem, &culprit))
        return 0;
    printf("ERROR: %s!\n", problem.c_str());
    set_error_reason("No space for %s!", culprit.c_str());
    return INSTALL_FAILED;
}

// Only reports: the caller must skip the write on false, and no error reason is set here.
bool write_within_plan(const InstallPlan& plan, const char* what, uint64_t offset, uint64_t length)
{
    if (plan.covers(what, offset, length))
        return true;
    printf("ERROR: %s at 0x%llx (0x%llx bytes) lies outside the installation plan!\n", what,
           static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
    return false;
}
