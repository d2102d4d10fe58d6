/*
 * Parses a PCL5 byte stream strictly and rebuilds each page's raster as 8-bit RGB, so the bytes
 * can be compared with known pixels. decodePCL5 reads one command at a time and keeps page, raster
 * and row state in locals; row data goes through unpackBits or deltaRow into a seed row that
 * carries over to the next row. Size, orientation, registration and resolution must precede the
 * raster start, because the placement on the sheet is computed there. A page joins the job at its
 * form feed. sheetImage then lays a decoded page on its whole sheet.
 */
#include "pcl5decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace TulnOrvo::test {

namespace {

// Cursor over the job's bytes. It holds a reference, so the string must outlive it. peek goes
// through uint8_t, which keeps a 0xFF byte (255) distinct from the -1 that means the end.
struct Reader {
    const std::string& s;
    size_t pos = 0;
    bool atEnd() const { return pos >= s.size(); }
    int peek() const { return atEnd() ? -1 : uint8_t(s[pos]); }
};

// Method 2 into row; false on a count that passes the end of data.
bool unpackBits(const uint8_t* data, size_t n, std::vector<uint8_t>& row, size_t& reach) {
    size_t i = 0, o = 0;
    while (i < n) {
        // 2 means three literal bytes follow; 254 means 257 - 254 = 3 copies of the next byte; 128
        // matches neither branch and is passed over. Output beyond the row's length is dropped
        // while the input is still consumed.
        const uint8_t c = data[i++];
        if (c < 128) {
            const size_t count = size_t(c) + 1;
            if (i + count > n) return false;
            for (size_t k = 0; k < count && o < row.size(); ++k) row[o++] = data[i + k];
            i += count;
        } else if (c > 128) {
            if (i >= n) return false;
            const size_t count = 257 - size_t(c);
            for (size_t k = 0; k < count && o < row.size(); ++k) row[o++] = data[i];
            ++i;
        }
    }
    // Counts the bytes written, not the row's size; the caller needs it to find the widest row
    // when no source width was given. Bytes past it keep what the caller put there, which is why
    // the caller clears the row first.
    reach = o;
    return true;
}

// Method 3 over the seed row in place.
bool deltaRow(const uint8_t* data, size_t n, std::vector<uint8_t>& row, size_t& reach) {
    size_t i = 0, o = 0;
    while (i < n) {
        const uint8_t c = data[i++];
        // The top three bits hold the count less one, the low five the offset from the end of the
        // previous replacement. 0x41 is count 2 + 1 = 3 and offset 1: skip one byte, replace
        // three.
        const size_t count = size_t(c >> 5) + 1;
        size_t offset = c & 31;
        // An offset of 31 goes on in further bytes, each added, until one is not 255: 31, 255, 4
        // gives 290, and 31, 0 gives exactly 31.
        if (offset == 31) {
            uint8_t more;
            do {
                if (i >= n) return false;
                more = data[i++];
                offset += more;
            } while (more == 255);
        }
        o += offset;
        if (i + count > n) return false;
        // Positions past the row are skipped one by one, but o still advances, so it can pass the
        // row's end; hence the clamp on reach below.
        for (size_t k = 0; k < count; ++k)
            if (o + k < row.size()) row[o + k] = data[i + k];
        i += count;
        o += count;
    }
    reach = std::min(o, row.size());
    return true;
}

// Clips the widest reach so far to the seed's length, so that a row copied out of the seed cannot
// run past it.
size_t reachOfSeed(const std::vector<uint8_t>& seed, size_t widest) { return std::min(widest, seed.size()); }

// Page sizes: code, width and height in points, and the portrait logical
// page's offset from the sheet's left edge (and as far from its right) in
// millionths of an inch.
struct Sheet {
    int code;
    double width, height;
    int offset;
};
// Times 100 the extents become 1/7200 inch: code 2 is 61200 wide, or 2550 pixels at 300 dpi. Its
// offset of 250000 becomes 1800 units, or 75 pixels.
const Sheet kSheets[] = {
    {1, 522, 756, 250000},     {2, 612, 792, 250000},     {3, 612, 1008, 250000},
    {6, 792, 1224, 250000},    {25, 420.96, 595.2, 236667}, {26, 595.2755905511812, 841.8897637795276, 236667},
    {27, 841.68, 1190.4, 236667}, {72, 419.53, 566.93, 236667}, {80, 279, 540, 250000},
};

// Answers null for a code outside the table. The page size command uses that to reject a code, the
// raster start to get the sheet's dimensions.
const Sheet* sheetOf(int code) {
    for (const Sheet& s : kSheets)
        if (s.code == code) return &s;
    return nullptr;
}

}  // namespace

// Copies the page's raster onto a white sheet at sheetX, sheetY. Both may be negative when the
// registration moves the raster off the sheet, so each pixel is tested against the edges before it
// is copied.
std::vector<uint8_t> sheetImage(const CPCL5Page& page) {
    std::vector<uint8_t> sheet(size_t(page.sheetWidth) * page.sheetHeight * 3, 0xFF);
    // Mimics a printer cutting rows at the logical page's right edge: for code 2 at 300 dpi
    // without registration that is pixel 2475 of 2550, and the columns beyond stay white.
    const int64_t right = std::min<int64_t>(page.logicalRight, page.sheetWidth);
    for (uint32_t y = 0; y < page.height; ++y) {
        const int64_t sy = page.sheetY + y;
        if (sy < 0 || sy >= int64_t(page.sheetHeight)) continue;
        for (uint32_t x = 0; x < page.width; ++x) {
            const int64_t sx = page.sheetX + x;
            if (sx < 0 || sx >= right) continue;
            std::memcpy(&sheet[(size_t(sy) * page.sheetWidth + size_t(sx)) * 3], &page.rgb[(size_t(y) * page.width + x) * 3],
                        3);
        }
    }
    return sheet;
}

// Returns the job with its pages, or at the first departure from the accepted commands and order,
// the pages finished so far with error set. Anything unknown is an error rather than being skipped
// as a printer might do.
CPCL5Job decodePCL5(const std::string& bytes) {
    CPCL5Job job;
    Reader r{bytes};
    CPCL5Page page;
    uint32_t sourceWidth = 0, sourceHeight = 0, resolution = 75;
    // Raster presentation: 3 (the default) runs rows along the sheet's width,
    // 0 along the logical page.
    uint32_t presentation = 3;
    bool configured = false, inRaster = false, marked = false, fixedHeight = true, fixedWidth = true;
    std::vector<std::vector<uint8_t>> rows;
    size_t widest = 0, reach = 0;
    int method = 0;
    uint32_t y = 0;
    // Offset registration in 1/7200 inch; it lasts until the next reset.
    double leftRegistration = 0, topRegistration = 0;
    // A page size or orientation brings back the default top margin; rasters
    // are read under a top margin of 0 only.
    bool topMarginZero = false;
    std::vector<uint8_t> seed;
    // Returns a copy of the job, so callers write "return fail(...)". The position given is the
    // reader's, usually just past the byte that was refused.
    auto fail = [&](const std::string& why) {
        job.error = why + " at byte " + std::to_string(r.pos);
        return job;
    };
    // Closes the page in hand. Pixels and raster size are cleared, but size code and orientation
    // stay in page and so hold for the next page until a command changes them.
    auto startPage = [&] {
        if (!marked) return;
        job.pages.push_back(page);
        page.rgb.clear();
        page.width = page.height = 0;
        marked = false;
    };
    while (!r.atEnd()) {
        const int c = r.peek();
        ++r.pos;
        if (c == '\f') {
            if (inRaster) return fail("form feed in raster");
            if (!marked) return fail("form feed without a page");
            startPage();
            continue;
        }
        if (c != 0x1b) return fail("byte outside a command");
        if (r.atEnd()) return fail("escape at the end");
        const int p = r.peek();
        ++r.pos;
        if (p == 'E') {
            // marked stays set from the raster start until the form feed, so a reset, like the end
            // of the job, is accepted only after the last page was ejected.
            if (inRaster || marked) return fail("reset inside a page");
            leftRegistration = topRegistration = 0;
            topMarginZero = false;
            continue;
        }
        if (p < '!' || p > '/') return fail("unknown two-byte command");
        if (r.atEnd()) return fail("no group");
        const char group = char(r.peek());
        ++r.pos;
        if (group < '`' || group > '~') return fail("bad group character");
        // Reads the parameters of one combined sequence: a lower-case terminator keeps the same
        // prefix and group for another value, an upper-case one ends it. "&l1o2A" is thus handled
        // as &lO with 1, then &lA with 2.
        for (;;) {
            // Value: optional sign, digits, optional fraction.
            bool negative = false, digits = false;
            if (r.peek() == '+' || r.peek() == '-') {
                negative = r.peek() == '-';
                ++r.pos;
            }
            uint64_t value = 0;
            while (r.peek() >= '0' && r.peek() <= '9') {
                value = value * 10 + uint64_t(r.peek() - '0');
                // Tested after each digit, so the 64-bit value cannot overflow however many digits
                // follow.
                if (value > 0xFFFFFFFFull) return fail("value too large");
                digits = true;
                ++r.pos;
            }
            double fraction = 0;
            if (r.peek() == '.') {
                ++r.pos;
                for (double scale = 0.1; r.peek() >= '0' && r.peek() <= '9'; scale /= 10, ++r.pos)
                    fraction += (r.peek() - '0') * scale;
            }
            (void)digits;
            const int term = r.peek();
            if (term < 0) return fail("command without terminator");
            ++r.pos;
            const bool last = term >= '@' && term <= '^';
            if (!last && !(term >= '`' && term <= '~')) return fail("bad parameter character");
            // Folds a parameter character to its terminator form, 'o' (111) to 'O' (79), so that
            // one key serves both spellings.
            const char kind = char(last ? term : term - 32);
            const std::string key = std::string(1, char(p)) + group + kind;
            const bool signedValue = key == "&lU" || key == "&lZ";
            if (negative && value && !signedValue) return fail("negative value");
            if (key == "&lA") {
                // The clamp to 1000, a code not in the table, keeps a huge value from wrapping to
                // a valid code when narrowed to int.
                if (!sheetOf(int(std::min<uint64_t>(value, 1000)))) return fail("unknown page size");
                page.sizeCode = int(value);
                topMarginZero = false;
            } else if (key == "&lO") {
                if (value > 1) return fail("reverse orientation");
                page.landscape = value == 1;
                topMarginZero = false;
            } else if (key == "&lE" || key == "&aL") {
                if (value != 0) return fail("nonzero margin");
                // A zero top margin counts only if it comes after the size and orientation, since
                // both clear the flag. The left margin leaves the flag as it was.
                if (key != "&aL") topMarginZero = key == "&lE";
            } else if (key == "&lU" || key == "&lZ") {
                // Decipoints; out of range values are ignored.
                const double decipoints = (double(value) + fraction) * (negative ? -1 : 1);
                if (decipoints >= -32767 && decipoints <= 32767)
                    (key == "&lU" ? leftRegistration : topRegistration) = decipoints * 10;
            } else if (key == "&uD") {
                if (value == 0) return fail("unit of measure of 0");
            } else if (key == "*vN" || key == "*vO") {
                if (value > 1) return fail("bad transparency mode");
            } else if (key == "*tJ") {
                if (value > 15) return fail("bad render algorithm");
            } else if (key == "*pX" || key == "*pY") {
                if (value != 0) return fail("cursor away from the origin");
            } else if (key == "*tR") {
                if (value != 75 && value != 100 && value != 150 && value != 200 && value != 300 && value != 600)
                    return fail("bad resolution");
                resolution = uint32_t(value);
            } else if (key == "*vW") {
                if (value != 6 || r.pos + 6 > bytes.size()) return fail("bad image configuration size");
                const uint8_t* d = reinterpret_cast<const uint8_t*>(bytes.data() + r.pos);
                if (d[0] != 0 || d[1] != 3 || d[3] != 8 || d[4] != 8 || d[5] != 8)
                    return fail("not RGB direct by pixel at 8 bits");
                // The six bytes are binary and must be stepped over here, or they would be parsed
                // as the next parameter.
                r.pos += 6;
                configured = true;
            } else if (key == "*rF") {
                if (inRaster || (value != 0 && value != 3)) return fail("bad raster presentation");
                presentation = uint32_t(value);
            } else if (key == "*rS") {
                sourceWidth = uint32_t(value);
            } else if (key == "*rT") {
                sourceHeight = uint32_t(value);
            } else if (key == "*rA") {
                if (inRaster || !configured || value > 3) return fail("raster start out of order");
                // This reader lays rows along the logical page only.
                if (page.landscape && presentation != 0) return fail("landscape raster along the sheet");
                // Without a source width the raster is as wide as its widest row.
                const uint32_t width = sourceWidth ? sourceWidth : 65535;
                fixedWidth = sourceWidth != 0;
                if (uint64_t(width) * std::max<uint32_t>(sourceHeight, 1) > (uint64_t(1) << 28))
                    return fail("raster too large");
                inRaster = true;
                marked = true;
                fixedHeight = sourceHeight != 0;
                page.width = width;
                page.height = sourceHeight;
                page.resolution = resolution;
                const Sheet* sheet = sheetOf(page.sizeCode);
                if (!sheet) return fail("raster without a page size");
                if (!topMarginZero) return fail("raster under the default top margin");
                // 1/7200 inch to pixels.
                auto px = [&](double units) { return int64_t(std::llround(units * resolution / 7200.0)); };
                const double offset = sheet->offset * 7200.0 / 1e6;
                if (page.landscape) {
                    // The sheet turned a quarter: the logical page's left edge
                    // is the upright sheet's bottom one, its top the sheet's
                    // left; the registration moves it along the upright sheet.
                    page.sheetWidth = uint32_t(px(sheet->height * 100));
                    page.sheetHeight = uint32_t(px(sheet->width * 100));
                    page.sheetX = px(offset - topRegistration);
                    page.sheetY = px(leftRegistration);
                    page.logicalRight = px(sheet->height * 100 - offset - topRegistration);
                } else {
                    page.sheetWidth = uint32_t(px(sheet->width * 100));
                    page.sheetHeight = uint32_t(px(sheet->height * 100));
                    page.sheetX = px(offset + leftRegistration);
                    page.sheetY = px(topRegistration);
                    page.logicalRight = px(sheet->width * 100 - offset + leftRegistration);
                }
                // With a known width and height the whole raster starts white, so rows that are
                // skipped or not sent stay white. With no height the buffer grows row by row; with
                // no width it is built at the raster end.
                page.rgb.assign(fixedWidth ? size_t(width) * sourceHeight * 3 : 0, 0xFF);
                seed.assign(size_t(width) * 3, 0);
                rows.clear();
                widest = 0;
                y = 0;
            } else if (key == "*bM") {
                if (value != 0 && value != 2 && value != 3) return fail("unknown compression method");
                method = int(value);
            } else if (key == "*bY") {
                if (!inRaster || value > 65535) return fail("bad row offset");
                // Skipped rows also clear the seed, so a delta row after them builds on zeros and
                // not on the last row sent.
                std::fill(seed.begin(), seed.end(), 0);
                reach = 0;
                y += uint32_t(value);
            } else if (key == "*bW") {
                if (!inRaster) return fail("row outside raster");
                if (r.pos + value > bytes.size()) return fail("row data past the end");
                const uint8_t* d = reinterpret_cast<const uint8_t*>(bytes.data() + r.pos);
                size_t got = 0;
                if (method == 0) {
                    // Methods 0 and 2 describe a whole row, so the old seed is wiped first; a
                    // short row therefore ends in zero bytes, which are black in RGB.
                    std::fill(seed.begin(), seed.end(), 0);
                    got = std::min<size_t>(value, seed.size());
                    std::memcpy(seed.data(), d, got);
                } else if (method == 2) {
                    std::fill(seed.begin(), seed.end(), 0);
                    if (!unpackBits(d, size_t(value), seed, got)) return fail("bad PackBits row");
                } else {
                    if (!deltaRow(d, size_t(value), seed, got)) return fail("bad delta row");
                    // A delta row keeps the seed's bytes it does not replace, so it reaches at
                    // least as far as the row before. An empty one repeats that row in full.
                    got = std::max(got, reach);
                }
                reach = got;
                r.pos += size_t(value);
                if (fixedHeight && y >= page.height) return fail("more rows than the raster height");
                if (!fixedHeight) {
                    if (y >= 65535) return fail("raster too tall");
                    page.height = y + 1;
                }
                if (fixedWidth) {
                    // Rows passed over by a row offset are filled with white as the buffer grows
                    // to y + 1 rows.
                    if (!fixedHeight) page.rgb.resize(size_t(page.width) * page.height * 3, 0xFF);
                    std::memcpy(page.rgb.data() + size_t(y) * seed.size(), seed.data(), seed.size());
                } else {
                    widest = std::max(widest, reach);
                    // widest counts bytes, not pixels, so this bounds the bytes that the collected
                    // rows may come to.
                    if (uint64_t(rows.size() + 1) * std::max<size_t>(widest, 1) > (uint64_t(1) << 28))
                        return fail("raster too large");
                    rows.resize(size_t(y) + 1);
                    rows[y].assign(seed.begin(), seed.begin() + std::ptrdiff_t(reachOfSeed(seed, widest)));
                }
                ++y;
            } else if (key == "*rC" || key == "*rB") {
                if (!inRaster) return fail("raster end without start");
                inRaster = false;
                if (!fixedWidth) {
                    // Rounds up to whole pixels: a widest row of 7 bytes makes a raster 3 pixels
                    // wide. Shorter rows and rows not sent are left white on their right or
                    // throughout.
                    page.width = uint32_t((widest + 2) / 3);
                    if (!page.width || !page.height) return fail("raster without rows");
                    page.rgb.assign(size_t(page.width) * page.height * 3, 0xFF);
                    for (size_t i = 0; i < rows.size(); ++i)
                        std::memcpy(page.rgb.data() + i * page.width * 3, rows[i].data(),
                                    std::min(rows[i].size(), size_t(page.width) * 3));
                }
            } else {
                return fail("unknown command " + key);
            }
            if (last) break;
        }
    }
    // Catches a job cut short, whether within a raster or before the form feed of its last page.
    if (inRaster || marked) return fail("job ends inside a page");
    return job;
}

}  // namespace TulnOrvo::test
