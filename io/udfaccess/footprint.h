// footprint.h: the blocks a volume on the disc uses, walked from all of its descriptors.
#ifndef IO_UDFACCESS_FOOTPRINT_H
#define IO_UDFACCESS_FOOTPRINT_H

#include "disc_slot.h"

#include <vector>

// Appends to *out every block the descriptors of the session at `start` reach: each ISO9660
// descriptor set (primary, supplementary and enhanced: Joliet), both path tables of each (and
// the optional ones), every folder and file extent of every ISO9660 tree with its Rock Ridge
// continuation areas, the boot catalogue, the UDF sequences the anchor names (but those at 32
// and 48, which a sync's switch replaces), the integrity extent and the anchors at the volume's
// end. Blocks 16 on of the descriptor set and the anchor at 256 are the switch's own and are
// not added. The UDF tree's blocks come from the slot's tree (TreeExtents).
void VolumeFootprint(DvdDisc* disc, uint32_t start, std::vector<BlockExtent>* out);

#endif
