// vcd_reader.h: a Value Change Dump reader of the tests' own, written from the format: header
// sections, one-bit $var declarations, then time lines and scalar value changes.
#ifndef TESTS_PERFLOG_VCD_READER_H
#define TESTS_PERFLOG_VCD_READER_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct Vcd {
    std::vector<std::string> references;                 // in declaration order
    std::vector<uint64_t> times;                         // every time line, in file order
    // Per reference: (time, value) for the initial values and every change, in file order.
    std::map<std::string, std::vector<std::pair<uint64_t, char>>> changes;
    std::map<std::string, std::string> header;           // $date, $version, $timescale: text
};

// Reads text; on a malformed file answers false with *error saying where.
bool read_vcd(const std::string& text, Vcd* vcd, std::string* error);

// The changes with repeats of the same value dropped: what a waveform shows.
std::map<std::string, std::vector<std::pair<uint64_t, char>>> waveforms(const Vcd& vcd);

#endif
