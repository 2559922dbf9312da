// fuzz_cgi.cpp: the CGI layer's text handling over arbitrary bytes: URL decoding, the
// encode-then-decode round trip, and the multipart boundary window.
#include "pordix.h"
#include "upload.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    pordix_decode_url(text);
    std::optional<std::string> back = pordix_decode_url(pordix_encode_url(text));
    if (!back || *back != text)
        abort();  // every text must survive encoding and decoding unchanged

    // The boundary window: the first bytes name the marker, the rest fill the ring.
    if (size >= 2) {
        size_t marker_len = 1 + data[0] % 40;
        if (size >= 1 + marker_len) {
            std::string marker(reinterpret_cast<const char*>(data + 1), marker_len);
            std::string ring(marker_len + 2, '\0');
            for (size_t i = 0; i < ring.size() && 1 + marker_len + i < size; i++)
                ring[i] = static_cast<char>(data[1 + marker_len + i]);
            size_t safe = 0;
            pordix_check_end_boundary(reinterpret_cast<const unsigned char*>(ring.data()), data[0] % ring.size(),
                                      marker, safe);
        }
    }
    return 0;
}
