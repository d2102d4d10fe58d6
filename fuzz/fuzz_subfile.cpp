// Subfile streams and the PDF subfile with its "endstream" check. A 6-byte
// header chooses:
//   0  bits 0-1 the kind: subfile over a random-access source, over a
//      sequential source, PDF subfile, subfile of a subfile; bits 2-3 and 4-5
//      how offset and length are scaled: as they are, times 256, 2^63-1 less
//      the value, the value plus the data size
//   1-2  offset, 3-4  length (little-endian)
//   5  the source kind of a sequential source, the read pattern; for the PDF
//      subfile, bit 7 puts 70000 filler bytes at the end of the range, so that
//      the search for "endstream" runs over more than one block
// The remaining bytes are the source's data.
#include <cstdint>
#include <vector>

#include "fuzzcommon.h"

using namespace KPL;

namespace {

int64_t scaled(unsigned how, uint32_t v, size_t dataSize) {
    switch (how & 3) {
        case 0:
            return v;
        case 1:
            return int64_t(v) * 256;
        case 2:
            return INT64_MAX - v;
        default:
            return int64_t(v) + int64_t(dataSize);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const uint8_t control = data[0];
    const size_t dataSize = size - 6;
    const int64_t offset = scaled(control >> 2, uint32_t(data[1] | (data[2] << 8)), dataSize);
    const int64_t length = scaled(control >> 4, uint32_t(data[3] | (data[4] << 8)), dataSize);
    const uint8_t extra = data[5];
    std::vector<uint8_t> padded;
    if ((control & 3) == 2 && (extra & 0x80) && offset >= 0 && length >= 0) {
        const uint64_t end = uint64_t(offset) + uint64_t(length);
        const size_t at = end < dataSize ? size_t(end) : dataSize;
        padded.assign(data + 6, data + 6 + at);
        padded.insert(padded.end(), 70000, 'x');
        padded.insert(padded.end(), data + 6 + at, data + size);
    }
    fuzz::Sources sources(padded.empty() ? data + 6 : padded.data(), padded.empty() ? dataSize : padded.size());
    fuzz::guarded([&] {
        shared_ptr<IInputStream> s;
        switch (control & 3) {
            case 0:
                s = IInputStream::createSubfile(fuzz::factory(), sources.make(fuzz::SourceKind::Memory), offset, length);
                break;
            case 1: {
                uint8_t bits = extra & 3;
                if (bits == 0) bits = 1;  // a sequential source
                s = IInputStream::createSubfile(fuzz::factory(), sources.fromBits(bits), offset, length);
                break;
            }
            case 2: {
                shared_ptr<IRAInputStream> source = objectCast<IRAInputStream>(sources.make(fuzz::SourceKind::Memory));
                shared_ptr<IRAInputStream> pdf;
                CPDFSubfileStream::create(pdf, fuzz::factory(), source, offset, length);
                s = pdf;
                break;
            }
            default: {
                shared_ptr<IInputStream> outer =
                    IInputStream::createSubfile(fuzz::factory(), sources.make(fuzz::SourceKind::Memory), offset, length);
                s = IInputStream::createSubfile(fuzz::factory(), outer, extra, length / 2);
                break;
            }
        }
        fuzz::exercise(s, extra);
    });
    return 0;
}
