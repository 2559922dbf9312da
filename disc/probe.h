// probe.h: what disc-probe's two files share: the tree printer and the scripted session.
#ifndef DISC_PROBE_H
#define DISC_PROBE_H

#include "disc_slot.h"

#include <cstdio>
#include <string>

// Prints the folders and files under dir, one a line, each path after prefix.
void printTree(const UdfNode* dir, const std::string& prefix);

// Runs the script's steps on the device: 0 when every step worked, 1 after the first that
// failed, 2 on a line that is no step.
int runSession(const char* device, FILE* script);

#endif
