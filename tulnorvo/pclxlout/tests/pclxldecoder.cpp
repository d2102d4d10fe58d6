/*
 * Decodes a whole job held in memory in one pass over its tags. Values collect in an attribute map
 * until an operator arrives; the operator checks that map and the current state, updates the job
 * or the open page, and the map is emptied for the next one. The state moves inward from session
 * to source, page and image and back out the same way, which enforces the nesting. The first
 * failure ends the pass and returns the pages finished so far with the reason in error, so a
 * caller must look at error before it relies on pages.
 */
#include "pclxldecoder.h"

#include <cstring>
#include <map>
#include <set>

namespace TulnOrvo::test {

namespace {

// One attribute value with the tag it was sent under. y is used by pairs alone; a double holds
// every 16-bit and 32-bit integer and every float exactly.
struct Value {
    uint8_t type = 0;
    double x = 0, y = 0;
};

}  // namespace

CPCLXLJob decodePCLXL(const std::string& bytes) {
    CPCLXLJob job;
    size_t pos = 0;
    // pos is already past the tag being handled, so the offset reported lies after the byte that
    // was refused.
    auto fail = [&](const std::string& why) {
        job.error = why + " at byte " + std::to_string(pos);
        return job;
    };
    const std::string header = ") HP-PCL XL;2;";
    // Input shorter than the header compares unequal and fails here too. What follows the second
    // semicolon, up to the line end, is not examined.
    if (bytes.compare(0, header.size(), header) != 0) return fail("no little-endian stream header");
    const size_t eol = bytes.find('\n');
    if (eol == std::string::npos || eol > 256) return fail("header without line end");
    pos = eol + 1;
    auto need = [&](size_t n) { return pos + n <= bytes.size(); };
    // Does no bounds check of its own: need must have passed for the same count. The uint8_t cast
    // stops bytes from 0x80 up being sign-extended where char is signed.
    auto rd = [&](size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint64_t(uint8_t(bytes[pos + i])) << (8 * i);
        pos += n;
        return v;
    };
    auto real = [&] {
        const uint32_t bits = uint32_t(rd(4));
        float f;
        std::memcpy(&f, &bits, 4);
        return double(f);
    };

    // kPage holds both before and after the image; a nonzero page.width tells the two apart.
    enum State { kNone, kSession, kSource, kPage, kImage, kDone } state = kNone;
    std::map<uint8_t, Value> attributes;
    Value pending;
    bool havePending = false;
    CPCLXLPage page;
    uint32_t nextLine = 0;
    // Exactly these attributes (and only these) for each operator.
    auto expect = [&](std::set<uint8_t> required, std::set<uint8_t> optional = {}) {
        for (uint8_t a : required)
            if (!attributes.count(a)) return false;
        for (const auto& [a, v] : attributes)
            if (!required.count(a) && !optional.count(a)) return false;
        return true;
    };
    // Compares x alone, so it suits single values. Testing count first keeps operator[] from
    // inserting an entry.
    auto is = [&](uint8_t a, uint8_t type, double x) {
        return attributes.count(a) && attributes[a].type == type && attributes[a].x == x;
    };
    while (pos < bytes.size()) {
        const uint8_t tag = uint8_t(bytes[pos++]);
        if (tag >= 0xC0 && tag <= 0xD5) {
            if (havePending) return fail("two values without an attribute");
            // Bytes per element, so a pair takes twice as many: 0xD3 reads 2 * 2 = 4 bytes. Tags
            // in the range but not listed are refused.
            static const std::map<uint8_t, int> sizes = {{0xC0, 1}, {0xC1, 2}, {0xC2, 4}, {0xC3, 2}, {0xC4, 4},
                                                          {0xC5, 4}, {0xD0, 1}, {0xD1, 2}, {0xD2, 4}, {0xD3, 2},
                                                          {0xD4, 4}, {0xD5, 4}};
            const auto size = sizes.find(tag);
            if (size == sizes.end()) return fail("unknown data type");
            const int n = size->second, count = tag >= 0xD0 ? 2 : 1;
            if (!need(size_t(n) * count)) return fail("value past the end");
            pending = Value{tag};
            for (int i = 0; i < count; ++i) {
                double v;
                if (tag == 0xC5 || tag == 0xD5) {
                    v = real();
                } else if (tag == 0xC3 || tag == 0xD3) {
                    // The narrowing cast restores the sign: FF FF is read as -1, not 65535.
                    v = double(int16_t(rd(2)));
                } else if (tag == 0xC4 || tag == 0xD4) {
                    v = double(int32_t(rd(4)));
                } else {
                    v = double(rd(size_t(n)));
                }
                (i ? pending.y : pending.x) = v;
            }
            havePending = true;
            continue;
        }
        if (tag == 0xF8) {
            if (!havePending || !need(1)) return fail("attribute without value");
            const uint8_t id = uint8_t(bytes[pos++]);
            // Overwriting the earlier value would hide a writer that sends an attribute twice.
            if (attributes.count(id)) return fail("attribute given twice");
            attributes[id] = pending;
            havePending = false;
            continue;
        }
        if (havePending) return fail("value without attribute");
        switch (tag) {
        case 0x41:  // BeginSession
            // ErrorReport (0x8F) may be left out. expect runs before the direct lookups, so those
            // find entries that exist; both axes must have the same resolution.
            if (state != kNone || !expect({0x89, 0x86}, {0x8F}) || !is(0x86, 0xC0, 0) ||
                attributes[0x89].type != 0xD1 || attributes[0x89].x != attributes[0x89].y)
                return fail("bad BeginSession");
            job.resolution = uint32_t(attributes[0x89].x);
            state = kSession;
            break;
        case 0x48:  // OpenDataSource
            if (state != kSession || !expect({0x88, 0x82}) || !is(0x88, 0xC0, 0) || !is(0x82, 0xC0, 1))
                return fail("bad OpenDataSource");
            state = kSource;
            break;
        case 0x43:  // BeginPage
            if (state != kSource || !expect({0x28, 0x2F, 0x30}) || !is(0x28, 0xC0, 0) || !is(0x30, 0xC0, 0) ||
                attributes[0x2F].type != 0xD5)
                return fail("bad BeginPage");
            page = CPCLXLPage{};
            page.mediaWidth = float(attributes[0x2F].x);
            page.mediaHeight = float(attributes[0x2F].y);
            state = kPage;
            break;
        case 0x6A:  // SetColorSpace
            if (state != kPage || !expect({0x03}) || !is(0x03, 0xC0, 2)) return fail("bad SetColorSpace");
            break;
        case 0x6B:  // SetCursor
            if (state != kPage || !expect({0x4C}) || attributes[0x4C].type != 0xD3) return fail("bad SetCursor");
            break;
        case 0xB0: {  // BeginImage
            // A nonzero width means the page already had its image, so a second one is refused.
            if (state != kPage || page.width || !expect({0x64, 0x62, 0x6C, 0x6B, 0x67}) || !is(0x64, 0xC0, 0) ||
                !is(0x62, 0xC0, 2) || attributes[0x6C].type != 0xC1 || attributes[0x6B].type != 0xC1 ||
                attributes[0x67].type != 0xD1)
                return fail("bad BeginImage");
            page.width = uint32_t(attributes[0x6C].x);
            page.height = uint32_t(attributes[0x6B].x);
            if (!page.width || !page.height) return fail("empty image");
            page.rgb.assign(size_t(page.width) * page.height * 3, 0);
            nextLine = 0;
            state = kImage;
            break;
        }
        case 0xB1: {  // ReadImage
            if (state != kImage || !expect({0x6D, 0x63, 0x65}) || attributes[0x6D].type != 0xC1 ||
                attributes[0x63].type != 0xC1 || attributes[0x65].type != 0xC0)
                return fail("bad ReadImage");
            const uint32_t start = uint32_t(attributes[0x6D].x), rows = uint32_t(attributes[0x63].x);
            const int mode = int(attributes[0x65].x);
            if (start != nextLine || !rows || uint64_t(start) + rows > page.height) return fail("bad block lines");
            if (mode != 0 && mode != 1) return fail("unknown compression");
            // Five bytes are the data tag and its 32-bit length.
            if (!need(5) || uint8_t(bytes[pos]) != 0xFA) return fail("ReadImage without data");
            ++pos;
            const size_t length = size_t(rd(4));
            if (!need(length)) return fail("image data past the end");
            const size_t padded = (size_t(page.width) * 3 + 3) & ~size_t(3);
            std::vector<uint8_t> out(padded * rows);
            size_t i = pos, o = 0;
            const size_t end = pos + length;
            if (mode == 0) {
                if (length != out.size()) return fail("uncompressed block of the wrong size");
                std::memcpy(out.data(), bytes.data() + pos, length);
                o = length;
            } else {
                // A control byte below 128 copies the next c + 1 bytes, one above 128 repeats the
                // next byte 257 - c times, and 128 does nothing. FE 00 gives 257 - 254 = 3 zeros.
                while (i < end) {
                    const uint8_t c = uint8_t(bytes[i++]);
                    if (c < 128) {
                        const size_t n = size_t(c) + 1;
                        if (i + n > end || o + n > out.size()) return fail("bad RLE literal");
                        std::memcpy(out.data() + o, bytes.data() + i, n);
                        i += n;
                        o += n;
                    } else if (c > 128) {
                        const size_t n = 257 - size_t(c);
                        // A run needs one more input byte, so it is refused when the control byte
                        // ends the block.
                        if (i >= end || o + n > out.size()) return fail("bad RLE run");
                        std::memset(out.data() + o, bytes[i++], n);
                        o += n;
                    }
                }
            }
            // Overruns were refused inside the loop, so this catches a block that decodes to too
            // few bytes.
            if (o != out.size()) return fail("block of the wrong decoded size");
            // Copies the pixels of each row and leaves the padding behind, so rgb is tightly
            // packed.
            for (uint32_t r = 0; r < rows; ++r)
                std::memcpy(page.rgb.data() + size_t(start + r) * page.width * 3, out.data() + r * padded,
                            size_t(page.width) * 3);
            pos = end;
            nextLine = start + rows;
            break;
        }
        case 0xB2:  // EndImage
            if (state != kImage || !expect({}) || nextLine != page.height) return fail("bad EndImage");
            state = kPage;
            break;
        case 0x44:  // EndPage
            // A page without an image still has width 0 and is refused.
            if (state != kPage || !expect({}) || !page.width) return fail("bad EndPage");
            job.pages.push_back(std::move(page));
            page = CPCLXLPage{};
            state = kSource;
            break;
        case 0x49:  // CloseDataSource
            if (state != kSource || !expect({})) return fail("bad CloseDataSource");
            state = kSession;
            break;
        case 0x42:  // EndSession
            if (state != kSession || !expect({})) return fail("bad EndSession");
            // No operator accepts kDone, so a second session in the same bytes fails.
            state = kDone;
            break;
        default:
            return fail("unknown tag or operator");
        }
        attributes.clear();
    }
    // Reached with another state when the bytes stop early, even at a clean operator boundary.
    if (state != kDone) return fail("job ends inside a session");
    return job;
}

}  // namespace TulnOrvo::test
