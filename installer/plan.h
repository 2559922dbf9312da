// plan.h: the plan of one installation: every region of the flash device the run writes,
// every region it keeps, and the areas no installation touches, checked as a whole before
// the flash is marked. Writes are then held to the extents of the plan.
#ifndef INSTALLER_PLAN_H
#define INSTALLER_PLAN_H

#include <cstdint>
#include <string>
#include <vector>

enum class ExtentKind {
    Write,     // written by this run
    Keep,      // holds what the run keeps (an upgrade's partitions, the package it reads)
    Reserved,  // never written by an installation (boot area, reserved area)
};

struct PlanExtent {
    std::string what;  // "kernel image", "kept etc partition", ...
    uint64_t offset;
    uint64_t length;
    ExtentKind kind;
};

class InstallPlan {
public:
    InstallPlan() = default;
    explicit InstallPlan(uint64_t device_size) : device_size_(device_size) {}

    void add(const std::string& what, uint64_t offset, uint64_t length, ExtentKind kind);
    // Moves a planned write (a jffs2 image whose size is known only once built); false when
    // the plan has no write of that name.
    bool move(const std::string& what, uint64_t offset, uint64_t length);

    // The whole plan: every write inside the device and within 32-bit offsets, none
    // reaching a reserved or kept region, no two writes overlapping, no arithmetic that
    // wraps. True, or false with the first problem found in *problem and its write's name
    // in *culprit.
    bool check(std::string* problem, std::string* culprit = nullptr) const;

    // Whether [offset, offset + length) lies within the planned write of that name.
    bool covers(const std::string& what, uint64_t offset, uint64_t length) const;

    // The planned write of that name, or null.
    const PlanExtent* find(const std::string& what) const;

    const std::vector<PlanExtent>& extents() const { return extents_; }
    uint64_t device_size() const { return device_size_; }

private:
    uint64_t device_size_ = 0;
    std::vector<PlanExtent> extents_;
};

// The installer's two uses of a plan. Checks the whole plan before the flash is marked:
// 0, or INSTALL_FAILED after printing the problem and setting the error reason.
int refuse_unsound_plan(const InstallPlan& plan);
// Whether a write lies within its planned extent; if not, prints where it would have gone.
bool write_within_plan(const InstallPlan& plan, const char* what, uint64_t offset, uint64_t length);

#endif
