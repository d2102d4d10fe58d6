// The IJPDS record parser and its collators (see ijpparser.h).
#include "ijpparser.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "domclassids.h"
#include "domjobtk.h"
#include "kplerror.h"
#include "xpsnamespaces.h"

namespace TulnOrvo {

namespace {

// Turns a job's records into pages in two passes. While scanning, parseRecord applies the records
// that shape the job (RIP selection, fonts, fixed files, page sizes) at once and stores the
// drawing records in the selected RIP's current page. When a page start completes a position,
// processRecords returns with the pages a collator has put together. Later renderPage runs a
// page's stored records through the same parseRecord with scanning off, and these draw on its
// raster. Both passes use m_current, m_rips and m_position, and the font serial saved with each
// stored record lets the replay pick the glyphs defined when that record was read.
const char* const kPlace = "tulnorvo\\ijpdsin\\ijpparser";
// 64 MiB for the bytes of one bitmap, tested before the buffer is allocated, because the sides
// come straight from 16-bit record fields: 65535 by 65535 dots would ask for about 512 MiB.
constexpr uint64_t kMaxBitmapBytes = uint64_t(64) << 20;

// Record numbers are big-endian whatever the host: bytes 01 2C give 300. There is no length check
// here, so the caller has to know that both bytes are there.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// The bytes are widened before the shift: a first byte of 0x80 or more, shifted by 24 as an int,
// would overflow.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A field of the record, zero beyond its length.
uint32_t field8(const uint8_t* record, uint32_t offset) {
    // A short record reads as if padded with zeros. This also keeps bytes that a longer record
    // left in the same buffer from being taken for this record's fields.
    return offset < ijpRecordLength(record) ? record[offset] : 0;
}
// All or nothing: if just the first of the two bytes lies inside the record the result is 0, not
// half a number. For a record of 5 bytes, field16(record, 4) is 0.
uint32_t field16(const uint8_t* record, uint32_t offset) {
    return offset + 2 <= ijpRecordLength(record) ? be16(record + offset) : 0;
}
uint32_t field32(const uint8_t* record, uint32_t offset) {
    return offset + 4 <= ijpRecordLength(record) ? be32(record + offset) : 0;
}

// Marked noreturn so that callers may use what they have just checked without an else branch. The
// record position is added further out, in the catch blocks of processRecords and renderPage.
[[noreturn]] void fail(const char* text, int line) { raiseIJPError(text, kPlace, line); }
[[noreturn]] void badArguments(int line) { KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, line); }

// Positions are summed in 64 bits and then held at the int32 limits, since repeated steps down a
// page could otherwise run into signed overflow.
int32_t clampToInt32(int64_t v) {
    return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

// --- Parameters --------------------------------------------------------------------

KPL::shared_ptr<IJPConfig> IJPConfig::create() { return KPL::makeObject<IJPConfig>(); }

// Reads a leading decimal number and does not fail: leading space and one sign are accepted,
// reading stops at the first other character, and text without digits gives 0. So " 12ab" is 12
// and "-3,4" is -3.
int64_t IJPConfig::readInteger(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(uint8_t(text[i]))) ++i;
    bool negative = false;
    // i steps past a plus sign as well as a minus; only the minus sets the flag.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // From 2^40 on further digits are dropped, which keeps the value below about 1.1e13 and
        // out of reach of an overflow. A longer number is therefore cut short, not refused.
        if (value < (int64_t(1) << 40)) value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

// Empty text is true, so a key given without a value switches its option on. Apart from the two
// exact lower-case words the text is read as a number: "1" and "-1" are true, while "0" is false
// and so is "yes", which has no digits.
bool IJPConfig::readBoolean(const std::string& text) {
    if (text.empty() || text == "true") return true;
    if (text == "false") return false;
    return readInteger(text) != 0;
}

std::string IJPConfig::getString(const std::string& key, const std::string& otherwise) const {
    auto it = m_values.find(key);
    return it == m_values.end() ? otherwise : it->second;
}

// The fallback serves an absent key only. A key present with empty text is true even where
// otherwise is false.
bool IJPConfig::getBoolean(const std::string& key, bool otherwise) const {
    auto it = m_values.find(key);
    return it == m_values.end() ? otherwise : readBoolean(it->second);
}

int64_t IJPConfig::getInteger(const std::string& key, int64_t otherwise) const {
    auto it = m_values.find(key);
    return it == m_values.end() ? otherwise : readInteger(it->second);
}

// Keeps a slot for each piece between commas, so later entries do not move up over a gap: "3,,1"
// gives 3, 0, 1. An absent key gives an empty list, a key with empty text a list of one 0.
std::vector<int64_t> IJPConfig::getIntegerList(const std::string& key) const {
    std::vector<int64_t> out;
    auto it = m_values.find(key);
    if (it == m_values.end()) return out;
    const std::string& v = it->second;
    size_t start = 0;
    while (true) {
        const size_t comma = v.find(',', start);
        out.push_back(readInteger(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        // After a trailing comma start equals the text's size, which substr accepts: "1," gives 1
        // and 0.
        start = comma + 1;
    }
    return out;
}

// --- Pages -------------------------------------------------------------------------

KPL::shared_ptr<IParsedPage> IParsedPage::create(KPL::IKPLClassFactory* factory, uint32_t width, uint32_t height,
                                                 uint16_t resolutionX, uint16_t resolutionY) {
    KPL::shared_ptr<IParsedPage> p = KPL::makeObject<IParsedPage>();
    p->width = width;
    p->height = height;
    p->resolutionX = resolutionX;
    p->resolutionY = resolutionY;
    // Scanning puts the page's drawing records here and renderPage reads them back. A blank page
    // leaves its store empty and so renders without marks.
    p->store = CIJPFixedFile::create(factory);
    return p;
}

// Carries size, resolution, RIP and the two "set" flags over, so a page whose records give no size
// keeps that of the page before it. The stored records, the start record and the drawing state are
// not copied; startPage fills in what the new page needs.
KPL::shared_ptr<IParsedPage> IParsedPage::createNext(KPL::IKPLClassFactory* factory, const IParsedPage& previous) {
    KPL::shared_ptr<IParsedPage> p =
        create(factory, previous.width, previous.height, previous.resolutionX, previous.resolutionY);
    p->inputPageNumber = previous.inputPageNumber;
    p->ripNumber = previous.ripNumber;
    p->ownerRip = previous.ownerRip;
    p->widthSet = previous.widthSet;
    p->heightSet = previous.heightSet;
    return p;
}

void IParsedPage::moveTo(int32_t x, int32_t y) {
    positionX = x;
    positionY = y;
    widenExtents();
}

// The extents are the furthest point reached, measured from the page's corner and not from the
// origin, and they do not shrink while the page is drawn: origin 100 and position 50 reach 150,
// and a move back to 0 leaves 150. fitToContent sizes open sides by them.
void IParsedPage::widenExtents() {
    extentX = std::max(extentX, clampToInt32(int64_t(originX) + positionX));
    extentY = std::max(extentY, clampToInt32(int64_t(originY) + positionY));
}

// --- Collators ---------------------------------------------------------------------

namespace {

// Interleaves the RIPs by input page: with RIPs 0 and 1 and two positions ready, the order is page
// 0 of RIP 0, page 0 of RIP 1, page 1 of RIP 0, page 1 of RIP 1. Positions beyond the smallest
// count wait for a later call.
class CollateByPage : public ICompletedPagesCollator {
public:
    void collect(IJPPages& pages, uint32_t& positions, bool) override {
        uint32_t largest = 0, smallest = 0;
        available(largest, smallest);
        // Ended pages stay in their RIP's list after they are handed out, so the lists are indexed
        // from the start of the job and this is the offset of the first position still to collate.
        const uint32_t first = m_parser->positionsConsumed();
        uint32_t output = m_parser->pagesHandedOut();
        for (uint32_t p = 0; p < smallest; ++p) {
            for (const auto& [rip, enabled] : m_requested) {
                // A negative slot has to be ruled out first, as the cast would turn it into a huge
                // index. The RIP's present state is asked as well as the list's, because a job
                // control record may have changed it since init.
                if (rip < 0 || !enabled || !m_parser->rip(uint32_t(rip)).enabled) continue;
                const IJPPages& ended = m_parser->rip(uint32_t(rip)).endedPages;
                KPL::shared_ptr<IParsedPage> page;
                if (first + p < ended.size()) {
                    page = ended[first + p];
                    // ripNumber names the RIP in the finished raster's identity. ownerRip, which
                    // picks the fonts and fixed files for the replay, is left alone.
                    page->ripNumber = rip;
                } else {
                    // A RIP that is short of pages still fills its slot, so the other RIPs' pages
                    // keep their places within the position.
                    page = blankPage(int32_t(first + p));
                }
                page->inputPageNumber = int32_t(first + p);
                if (m_debug)
                    std::fprintf(stderr, "CollateByPage: InputPage %3d, RIP %d, OutputPage %3d\n", int(first + p),
                                 int(page->ripNumber), int(output));
                ++output;
                pages.push_back(page);
            }
        }
        std::fflush(stderr);
        // Counts input positions and not output pages, since it advances the offset into the RIPs'
        // lists: two RIPs with three positions give 6 pages but 3 here.
        positions = smallest;
    }
};

// Makes one page of each position by laying the RIPs' pages side by side or one below the other.
// Only the joined size is worked out here; the parts keep their records and are drawn by
// renderStitched.
class CollateByPageStitchedRIPS : public ICompletedPagesCollator {
public:
    void collect(IJPPages& pages, uint32_t& positions, bool) override {
        uint32_t largest = 0, smallest = 0;
        available(largest, smallest);
        const uint32_t first = m_parser->positionsConsumed();
        uint32_t output = m_parser->pagesHandedOut();
        const uint32_t turns = m_parser->ripTurns();
        const bool horizontal = m_parser->stitchHorizontal();
        for (uint32_t p = 0; p < smallest; ++p) {
            KPL::shared_ptr<IParsedPage> joined = IParsedPage::create(m_parser->factory(), 0, 0, 0, 0);
            joined->stitched = true;
            joined->horizontal = horizontal;
            // The rotation goes on the joined page and not on the parts. renderPage turns a page
            // by its own turns and renderStitched then turns the drawn part by these, so setting
            // both would turn it twice.
            joined->turns = turns;
            joined->begun = true;
            joined->inputPageNumber = int32_t(first + p);
            std::string rips;
            // Summed in 64 bits, because the sides of several parts can add up to more than 32
            // bits hold.
            uint64_t w = 0, h = 0;
            for (const auto& [rip, enabled] : m_requested) {
                if (rip < 0 || !enabled || !m_parser->rip(uint32_t(rip)).enabled) continue;
                const IJPPages& ended = m_parser->rip(uint32_t(rip)).endedPages;
                KPL::shared_ptr<IParsedPage> part;
                if (first + p < ended.size()) {
                    part = ended[first + p];
                    part->ripNumber = rip;
                } else {
                    part = blankPage(int32_t(first + p));
                }
                part->inputPageNumber = int32_t(first + p);
                uint64_t pw = part->width, ph = part->height;
                uint16_t rx = part->resolutionX, ry = part->resolutionY;
                // An odd number of quarter turns swaps the sides and the resolutions with them:
                // 2550 by 3300 at 600 by 300 counts as 3300 by 2550 at 300 by 600.
                if (turns & 1) {
                    std::swap(pw, ph);
                    std::swap(rx, ry);
                }
                // Sides add up along the join and the largest counts across it: two parts of 2550
                // by 3300 give 5100 by 3300 side by side, or 2550 by 6600 one below the other.
                if (horizontal) {
                    w += pw;
                    h = std::max(h, ph);
                } else {
                    w = std::max(w, pw);
                    h += ph;
                }
                joined->resolutionX = std::max(joined->resolutionX, rx);
                joined->resolutionY = std::max(joined->resolutionY, ry);
                joined->parts.push_back(part);
                char number[16];
                // A part made by blankPage appears in the list as -1.
                std::snprintf(number, sizeof number, "%3d, ", int(part->ripNumber));
                rips += number;
            }
            // Held at the limit instead of wrapping round to a small number, so that the raster
            // size test in renderStitched still sees a huge page as huge.
            joined->width = uint32_t(std::min<uint64_t>(w, UINT32_MAX));
            joined->height = uint32_t(std::min<uint64_t>(h, UINT32_MAX));
            if (m_debug)
                std::fprintf(stderr, "CollateByPageStitchedRIPS: InputPage %3d, RIP %s, OutputPage %3d\n",
                             int(first + p), rips.c_str(), int(output));
            ++output;
            pages.push_back(joined);
        }
        std::fflush(stderr);
        positions = smallest;
    }
};

// Makes one page of each position with the requested RIPs as its colour planes. Unlike the other
// collators it keeps a blank part for a requested slot that is disabled or invalid, because
// renderComposite takes the plane from the part's index. With the RIP order 3,-1,5,6 the second
// part is blank, and RIPs 5 and 6 remain third and fourth.
class CollateByPageComposite : public ICompletedPagesCollator {
public:
    void collect(IJPPages& pages, uint32_t& positions, bool) override {
        uint32_t largest = 0, smallest = 0;
        available(largest, smallest);
        const uint32_t first = m_parser->positionsConsumed();
        for (uint32_t p = 0; p < smallest; ++p) {
            KPL::shared_ptr<IParsedPage> joined = IParsedPage::create(m_parser->factory(), 0, 0, 0, 0);
            joined->composite = true;
            joined->begun = true;
            joined->inputPageNumber = int32_t(first + p);
            for (const auto& [rip, enabled] : m_requested) {
                KPL::shared_ptr<IParsedPage> part;
                if (rip >= 0 && enabled && m_parser->rip(uint32_t(rip)).enabled &&
                    first + p < m_parser->rip(uint32_t(rip)).endedPages.size()) {
                    part = m_parser->rip(uint32_t(rip)).endedPages[first + p];
                    part->ripNumber = rip;
                } else {
                    part = blankPage(int32_t(first + p));
                }
                part->inputPageNumber = int32_t(first + p);
                // Planes lie on top of each other from the top left corner, so the largest side
                // counts and nothing is added up.
                joined->width = std::max(joined->width, part->width);
                joined->height = std::max(joined->height, part->height);
                joined->resolutionX = std::max(joined->resolutionX, part->resolutionX);
                joined->resolutionY = std::max(joined->resolutionY, part->resolutionY);
                joined->parts.push_back(part);
            }
            pages.push_back(joined);
        }
        positions = smallest;
    }
};

// Hands out one RIP's positions in a row before going on to the next RIP. That needs the final
// page counts, so collectCompletedPages holds it back until no more pages can follow. Shorter RIPs
// are filled up with blanks to the largest count: 3 pages in RIP 0 and 2 in RIP 1 give six pages,
// the last one blank.
class CollateByRIP : public ICompletedPagesCollator {
public:
    void collect(IJPPages& pages, uint32_t& positions, bool) override {
        uint32_t largest = 0, smallest = 0;
        available(largest, smallest);
        const uint32_t first = m_parser->positionsConsumed();
        uint32_t output = m_parser->pagesHandedOut();
        for (const auto& [rip, enabled] : m_requested) {
            if (rip < 0 || !enabled || !m_parser->rip(uint32_t(rip)).enabled) continue;
            const IJPPages& ended = m_parser->rip(uint32_t(rip)).endedPages;
            const uint32_t from = output;
            for (uint32_t p = 0; p < largest; ++p) {
                KPL::shared_ptr<IParsedPage> page;
                if (first + p < ended.size()) {
                    page = ended[first + p];
                    page->ripNumber = rip;
                } else {
                    page = blankPage(int32_t(first + p));
                }
                page->inputPageNumber = int32_t(first + p);
                // These are single pages, so each carries the rotation itself and renderPage turns
                // it once it is drawn.
                page->turns = m_parser->ripTurns();
                pages.push_back(page);
                ++output;
            }
            // Without positions the upper ends of both ranges, output - 1 and first + largest - 1,
            // would fall below their starts.
            if (m_debug && largest)
                std::fprintf(stderr, "CollateByRIP: OutputPage %3d .. %3d, RIP %2d, InputPage %3d .. %3d\n",
                             int(from), int(output - 1), int(rip), int(first), int(first + largest - 1));
        }
        std::fflush(stderr);
        positions = largest;
    }
};

}  // namespace

// Builds the list of requested RIPs once, when the first pages are collected, from the enabled
// bits as they stand then. It therefore has to run after the job control record; in ordinal order
// a RIP enabled later is not added.
void ICompletedPagesCollator::init(CIJPParser& parser) {
    m_parser = &parser;
    m_requested.clear();
    const IJPConfig& c = parser.parameters();
    std::string order = c.getString("riporder", "ordinal");
    // The cast keeps bytes above 127 from reaching tolower as negative values, for which it is
    // undefined.
    for (char& ch : order) ch = char(std::tolower(uint8_t(ch)));
    if (order == "ordinal") {
        for (uint32_t i = 0; i < 16; ++i)
            if (parser.rip(i).enabled) m_requested.emplace_back(int32_t(i), true);
    } else if (order == "fromjob") {
        // Uses the order of selection that selectRip noted; entries it did not reach still hold
        // their own index. Disabled RIPs stay in as disabled slots, which counts for the composite
        // collator, where a slot is a plane.
        for (uint32_t i = 0; i < 16; ++i) {
            const int32_t r = parser.ripOrder()[i];
            m_requested.emplace_back(r, parser.rip(uint32_t(r)).enabled);
        }
    } else {
        for (int64_t v : c.getIntegerList("riporder")) {
            // A RIP number outside the job's 16 is a disabled slot.
            if (v >= 16) v = -1;
            // The list 2,20,0 becomes slot 2 on, slot -1 off, slot 0 on. A RIP that is listed but
            // disabled in the job is still marked as requested here; the collect methods ask the
            // RIP itself.
            m_requested.emplace_back(int32_t(std::max<int64_t>(v, -1)), v >= 0);
        }
    }
    m_debug = c.getBoolean("debugcollator");
}

// Counts the positions waiting in the enabled RIPs beyond those already consumed. largest is the
// maximum; smallest is the minimum over the RIPs that have any, with the last enabled RIP counted
// even at zero. Counts of 2, 0, 3 give a smallest of 2, while 2, 3, 0 give 0 and hold the pages
// back.
void ICompletedPagesCollator::available(uint32_t& largest, uint32_t& smallest) const {
    largest = 0;
    smallest = 0;
    bool any = false;
    int32_t last = -1;
    for (uint32_t i = 0; i < 16; ++i)
        if (m_parser->rip(i).enabled) last = int32_t(i);
    for (uint32_t i = 0; i < 16; ++i) {
        const CIJPParser::RipState& r = m_parser->rip(i);
        if (!r.enabled) continue;
        const uint32_t ended = uint32_t(r.endedPages.size());
        // A RIP can have ended fewer pages than were consumed, because blanks stood in for the
        // missing ones. The test keeps the unsigned difference from wrapping.
        const uint32_t n = ended > m_parser->positionsConsumed() ? ended - m_parser->positionsConsumed() : 0;
        largest = std::max(largest, n);
        // A RIP with nothing available is passed over while a later enabled RIP follows.
        if (n == 0 && int32_t(i) != last) continue;
        // The first counted RIP sets the value outright; a minimum taken with the initial 0 would
        // stay 0.
        smallest = any ? std::min(smallest, n) : n;
        any = true;
    }
}

// Stands in for a page that a RIP does not have. If no requested RIP has ended a page yet, both
// sides are 0 and the resolution falls back to 300.
KPL::shared_ptr<IParsedPage> ICompletedPagesCollator::blankPage(int32_t) const {
    // The largest sides and resolutions of the requested RIPs' first pages.
    uint32_t w = 0, h = 0;
    uint16_t rx = 0, ry = 0;
    for (const auto& [rip, enabled] : m_requested) {
        if (rip < 0 || m_parser->rip(uint32_t(rip)).endedPages.empty()) continue;
        const IParsedPage& p = *m_parser->rip(uint32_t(rip)).endedPages.front();
        w = std::max(w, p.width);
        h = std::max(h, p.height);
        rx = std::max(rx, p.resolutionX);
        ry = std::max(ry, p.resolutionY);
    }
    if (!rx) rx = 300;
    if (!ry) ry = 300;
    KPL::shared_ptr<IParsedPage> page = IParsedPage::create(m_parser->factory(), w, h, rx, ry);
    page->begun = true;
    // Keeps fitToContent from shortening a page without marks: 3300 rows at 300 to the inch would
    // otherwise become 150.
    page->heightSet = true;
    page->ripNumber = -1;
    return page;
}

void ICompletedPagesCollator::dumpState() {
    if (!m_debug) return;
    for (uint32_t i = 0; i < 16; ++i) {
        const CIJPParser::RipState& r = m_parser->rip(i);
        if (r.enabled) std::fprintf(stderr, "Collator: RIP %2d, pages %4d\n", int(i), int(r.pagesEnded));
    }
    for (const auto& [rip, enabled] : m_requested)
        if (rip >= 0 && enabled) std::fprintf(stderr, "Collator: ReqRIP %2d, enable %s \n", int(rip), "true");
    std::fflush(stderr);
}

// --- Parser ------------------------------------------------------------------------

KPL::shared_ptr<CIJPParser> CIJPParser::create(KPL::IKPLClassFactory* factory,
                                               const KPL::shared_ptr<KPL::IInputStream>& input,
                                               const KPL::shared_ptr<IJPConfig>& parameters) {
    if (!factory || !input) badArguments(__LINE__);
    KPL::shared_ptr<CIJPParser> p = KPL::makeObject<CIJPParser>();
    p->m_factory = KPL::shared_ptr<KPL::IKPLClassFactory>(factory);
    p->m_parameters = parameters ? parameters : IJPConfig::create();
    p->m_bundle = IJPDataBundle::create(factory, IJPStream::create(factory, input, false));
    for (uint32_t i = 0; i < 16; ++i) {
        p->m_rips[i].number = uint8_t(i);
        // Each RIP starts with a page that exists but has not begun. Size and resolution records
        // that come before the first page start are applied to it and createNext carries them on,
        // while endPage does not file it. 2550 by 3300 at 300 to the inch is 8.5 by 11 inches.
        p->m_rips[i].currentPage = IParsedPage::create(factory, 2550, 3300, 300, 300);
        p->m_rips[i].currentPage->ownerRip = int32_t(i);
        // The default order, overwritten from the front as selectRip sees selections.
        p->m_ripOrder[i] = int32_t(i);
    }
    p->m_trace = p->m_parameters->getBoolean("dumprecord");
    p->m_pagePrintTicket = p->createPagePrintTicket();
    p->m_resourceDirectory = p->m_parameters->getString("resourcedirectory");
    return p;
}

// Builds a ticket whose one parameter here is PageCopies, set to 1 in the maker's own namespace.
// Failure at any step raises an error, so a parser does not come out of create with a half-built
// ticket.
KPL::shared_ptr<KPL::IDOMJobTk> CIJPParser::createPagePrintTicket() {
    KPL::IKPLClassFactory* f = m_factory.get();
    KPL::shared_ptr<KPL::IDOMJobTk> ticket = KPL::createInstance<KPL::IDOMJobTk>(f, KPL::DOMClassID::CDOMJobTk);
    KPL::IDOMJobTkContent::Data record;
    record.contentKind = 4;
    record.version = 1.0;
    record.contentInteger = 1;
    KPL::shared_ptr<KPL::IDOMJobTkContent> content =
        KPL::createInstance<KPL::IDOMJobTkContent>(f, KPL::DOMClassID::CDOMJobTkContent);
    if (!ticket || !content || !content->init(record)) KPL::throwKPLError(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace, __LINE__);
    ticket->setContent(content);
    // Has to come before the two lookups below, which check that the standard namespaces are
    // present.
    content->addStandardNamespaces();
    if (!content->findNamespaceByUri(KPL::DOMNames::PrintSchemaFrameworkURI) ||
        !content->findNamespaceByUri(KPL::DOMNames::PrintSchemaKeywordsURI))
        fail("InternalError: Failed to retrieve standard job ticket namespaces", __LINE__);
    const KPL::shared_ptr<KPL::IKPLNamespace> orvo =
        content->createNamespace("orvo", KPL::kXPSMakerPrintTicketNamespace);
    if (!orvo) fail("InternalError: Failed to create page print ticket", __LINE__);
    content->setParameterInit(orvo, u"PageCopies", KPL::PValue(int32_t(1)));
    return ticket;
}

bool CIJPParser::isComplete() {
    KPL::CKPLLock l(m_lock);
    return m_done;
}

// -1 stands for no RIP selected yet. Records run out of a fixed file are not traced, as
// runFixedFileRecords suppresses the trace while it runs them.
void CIJPParser::trace(const uint8_t* record) {
    if (m_trace && !m_suppressTrace) ijpWriteTrace(record, m_current ? int32_t(m_current->number) : -1);
}

// Raises an error where the pointer would be null, so callers use the result unchecked. Some call
// it for that check alone, before they trace or change anything.
CIJPParser::RipState& CIJPParser::currentRip() {
    if (!m_current) fail("RIP has not been selected", __LINE__);
    return *m_current;
}

// Record 9 leaves its RIP without a page, so a page, size or drawing record scanned for that RIP
// afterwards ends here with an error.
IParsedPage& CIJPParser::currentPage() {
    RipState& r = currentRip();
    if (!r.currentPage) fail("RIP has no current page", __LINE__);
    return *r.currentPage;
}

// Reads records until a page start completes a position or the input ends, then appends the pages
// that are ready. The result is true while the job may hold more. The call that returns false may
// still have added pages, so the caller has to look at them either way; calls after that add none.
bool CIJPParser::processRecords(IJPPages& pages) {
    if (!m_bundle) {
        KPL::CKPLError e(KPL::KPL_ERR_IJPDS, kPlace, __LINE__);
        e.setParameterInt64(0, 2);
        throw e;
    }
    KPL::CKPLLock l(m_lock);
    if (m_done) return false;
    IJPStream& stream = *m_bundle->stream();
    bool result = false;
    uint8_t buffer[kIJPRecordBufferSize];
    try {
        while (true) {
            bool read = false;
            // A record that defineFont read but could not use comes before anything new from the
            // stream.
            if (m_pending) {
                // Cleared before the record is parsed: it may itself define a font, and that can
                // leave another pending record behind.
                m_pending = false;
                read = true;
                // The position travels with the pending record, since the stream has already moved
                // past it.
                m_position = m_pendingPosition;
                std::memcpy(buffer, m_pendingRecord, ijpRecordLength(m_pendingRecord));
            }
            uint8_t* record = buffer;
            if (!read) {
                // Set again once the header is in. An error while the header is read reports the
                // position known before it, a later one the position of the record itself.
                m_position = stream.recordPosition();
                if (!stream.readRecordHeader(buffer)) break;
                m_position = stream.recordPosition();
                // The body goes straight into the current page's store: a stored record is copied once.
                if (m_current && m_current->currentPage && m_current->currentPage->store) {
                    // The header is already in buffer, so its four bytes are copied in front of
                    // the body. A record that is applied at once is not committed to the page;
                    // storeRecord does that for those the page keeps.
                    record = m_current->currentPage->store->reserve(ijpRecordLength(buffer));
                    std::memcpy(record, buffer, 4);
                }
                if (!stream.readRecordBody(record)) break;
            }
            if (!parseRecord(record, true, nullptr)) {
                result = true;
                break;
            }
        }
    } catch (KPL::CKPLError& e) {
        // Adds the position to the parser's own errors and leaves other errors as they are; a
        // negative position means that it is not known.
        if (e.getErrorCode() == KPL::KPL_ERR_IJPDS && m_position >= 0) e.setParameterInt64(1, m_position);
        throw;
    }
    // result also says whether more pages may follow: true after a completed position, false once
    // the input has ended.
    collectCompletedPages(pages, result);
    if (!result || stream.isExhausted()) {
        // The last pages of the job are handed out once the end is known.
        if (result) collectCompletedPages(pages, false);
        m_done = true;
        return false;
    }
    return true;
}

// Entry i of positions and of serials belongs to the i-th stored record. renderPage walks all
// three with one index, so a record must not be stored without them.
void CIJPParser::storeRecord(const uint8_t* record) {
    IParsedPage& page = currentPage();
    uint8_t* room = page.store->reserved();
    // A record read by processRecords usually lies in the store already and only needs committing.
    // One that came through the pending buffer lies elsewhere and is copied in first.
    if (room != record) {
        const uint32_t length = ijpRecordLength(record);
        room = page.store->reserve(length);
        std::memcpy(room, record, length);
    }
    page.store->commit(room);
    page.positions.push_back(m_position);
    page.serials.push_back(m_fontSerial);
}

// Serves both passes. With scanning set, records that shape the job act at once and page records
// are stored. Without it, replayed is the page to draw on and must not be null for page records.
// False is returned only while scanning, for a page start that completes a position.
bool CIJPParser::parseRecord(uint8_t* record, bool scanning, IParsedPage* replayed) {
    if (!record) fail("Record pointer is required.", __LINE__);
    const uint32_t code = record[3];
    const uint32_t length = ijpRecordLength(record);
    switch (code) {
    // These have no effect on the pages; they are traced while scanning and otherwise passed over.
    case 10:
    case 34:
    case 37:
        if (scanning) trace(record);
        return true;
    case 35:
        // Also while a page is replayed: the records after it use that RIP's fixed files.
        selectRip(record);
        return true;
    // The definition goes on in the records that follow in the job's stream, and defineFixedFiles
    // reads them all before it returns. A record replayed from a page, fixed file or resource has
    // no such stream behind it.
    case 1:
        if (!scanning) fail("Record is only valid during scanning.", __LINE__);
        defineFixedFiles(record);
        return true;
    case 19:
    case 46:
    case 47:
        if (!scanning) fail("Record is only valid during scanning.", __LINE__);
        defineFont(record);
        return true;
    // These change the RIPs or a page's size, which have to be settled before the page's raster is
    // made, so the replay refuses them.
    case 36:
    case 38:
    case 58:
    case 59:
    case 9:
        if (!scanning) fail("Record is only valid during scanning.", __LINE__);
        if (code == 36) {
            trace(record);
            jobControl(record);
        } else if (code == 38) {
            setPrintHeads(record);
        } else if (code == 58) {
            currentRip();
            trace(record);
            // Record 58 gives the length in 16 bits and needs a Y resolution; record 59 gives it
            // in 32 bits and does not ask for one.
            setPageLength(field16(record, 4), true);
        } else if (code == 59) {
            currentRip();
            trace(record);
            setPageLength(field32(record, 4), false);
        } else {
            trace(record);
            RipState& r = currentRip();
            if (!r.currentPage) fail("RIP has no current page", __LINE__);
            endPage(r);
            // The page now lives in endedPages, if it had begun. With no current page, records
            // that follow for this RIP raise an error instead of adding to a page that may be
            // rendered already.
            r.currentPage = nullptr;
        }
        return true;
    case 5:
    case 17:
        if (scanning) {
            // Has to come before startPage, which replaces the current page: the record is stored
            // in the page it ends, while the page it begins gets a copy in startRecord.
            storeRecord(record);
            // Turns "a position is complete" into false, which stops the loop in processRecords.
            return !startPage(record);
        } else {
            // The record closes the page it is stored in: the page's own start state is restored.
            IParsedPage& page = *replayed;
            trace(record);
            // The page's content begins again: from its origin, drawing in mode 1.
            page.moveTo(0, 0);
            page.raster->setCombineMode(1);
            page.userOutputSignals = uint16_t(be16(page.startRecord + 10));
            page.currentFixedFile = page.startRecord[14];
            // Record 15 goes on in a fixed file where the last run left it, so a page start has to
            // set the files back to their first record.
            if (page.ownerRip >= 0) rewindFixedFiles(m_rips[page.ownerRip]);
            page.lineStepX = 0;
            page.lineStepY = page.startRecord[13];
            page.lineStepSet = true;
            selectFont(page, page.startRecord[12]);
        }
        return true;
    // The marks of a page. While scanning they are only stored; in the replay they leave this
    // switch and are carried out by the second one.
    case 11:
    case 12:
    case 43:
    case 44:
    case 33:
    case 39:
    case 40:
    case 41:
    case 52:
    case 62:
    case 14:
    case 15:
    case 63:
        if (scanning) {
            storeRecord(record);
            return true;
        }
        break;
    default:
        fail("Unimplemented control code.", __LINE__);
    }

    // The executing pass: the marks of the page.
    IParsedPage& page = *replayed;
    trace(record);
    switch (code) {
    case 33:
        // The coordinates are signed 16-bit numbers relative to the origin: FF F6 is -10, left of
        // it or above it.
        page.moveTo(int16_t(field16(record, 4)), int16_t(field16(record, 6)));
        break;
    case 52:
        page.originX = page.positionX;
        page.originY = page.positionY;
        page.moveTo(0, 0);
        break;
    case 39: drawBox(page, record); break;
    case 40: page.raster->setCombineMode(field8(record, 4)); break;
    case 41: drawBitmap(page, record, 10, 0); break;
    // The data begin at byte 10 with no coding here, and at byte 16 in record 62, whose field at
    // byte 10 names the coding.
    case 62: drawBitmap(page, record, 16, field16(record, 10)); break;
    case 14: callFixedFile(page, record); break;
    // Continues in the page's current fixed file without rewinding it, unlike record 14.
    case 15: runFixedFileRecords(page, page.currentFixedFile, field8(record, 4), field8(record, 5)); break;
    case 63: runResource(page, record); break;
    case 11:
    case 44:
        selectFont(page, field8(record, 4));
        page.lineStepX = 0;
        page.lineStepY = int32_t(field8(record, 5));
        page.lineStepSet = true;
        // Record 11 carries text behind its six-byte head. Record 44 only sets the font and the
        // line step.
        if (code == 11 && length > 6) drawTextLine(page, record + 6, length - 6);
        break;
    // Records 12 and 43: text from byte 4 on, in the font and with the line step already set.
    default:
        if (length > 4) drawTextLine(page, record + 4, length - 4);
        break;
    }
    return true;
}

void CIJPParser::selectRip(const uint8_t* record) {
    const uint32_t id = field8(record, 4);
    if (id >= 16) fail("Bad ripNum", __LINE__);
    // Notes the order of selection for the "fromjob" order. Noting stops after m_highestEnabled +
    // 1 selections, so with 3 as the highest enabled RIP the first four count.
    if (m_nextOrderIndex <= m_highestEnabled && m_nextOrderIndex < 16) m_ripOrder[m_nextOrderIndex++] = int32_t(id);
    // Set before the trace, which prints the number of the selected RIP.
    m_current = &m_rips[id];
    trace(record);
}

// Each job control record replaces the whole set of enabled RIPs. One too short to hold the mask
// reads as 0 and disables all 16.
void CIJPParser::jobControl(const uint8_t* record) {
    m_highestEnabled = -1;
    m_enabledCount = 0;
    const uint32_t mask = field16(record, 15);
    for (uint32_t i = 0; i < 16; ++i) {
        // The mask's top bit is RIP 0: C000 enables RIPs 0 and 1.
        m_rips[i].enabled = (mask >> (15 - i)) & 1;
        if (m_rips[i].enabled) {
            ++m_enabledCount;
            m_highestEnabled = int32_t(i);
        }
    }
}

// Files the current page with the RIP's ended pages if it had begun, and tells whether the RIP has
// any ended page. The page a RIP is created with has not begun, so its first page start files
// nothing and gets false. The caller has to make sure that there is a current page.
bool CIJPParser::endPage(RipState& rip) {
    IParsedPage& page = *rip.currentPage;
    if (!rip.endedPages.empty() && !page.begun) fail("Invalid state on endpage", __LINE__);
    // The page is drawn later, perhaps after its fonts have been given new characters. Freezing
    // makes those open a new set, so the ended page still finds its own.
    for (auto& [number, font] : rip.fonts)
        if (font) font->freezeGlyphs();
    if (page.begun) {
        // Refused while the record that set the size is known, not when the page is drawn.
        if (IRaster::strideOf(page.width) * page.height > kIJPMaxRasterBytes)
            fail("Page raster too large", __LINE__);
        rip.endedPages.push_back(rip.currentPage);
        ++rip.pagesEnded;
    }
    return !rip.endedPages.empty();
}

bool CIJPParser::startPage(const uint8_t* record) {
    trace(record);
    RipState& r = currentRip();
    const bool any = endPage(r);
    bool complete = false;
    // Once by-RIP collation is in force no position counts as complete before the end of the job,
    // and scanning runs straight through.
    if (!m_collateByRip && any) {
        // Counts the enabled RIPs that have an ended page beyond the consumed positions. With RIPs
        // 0 and 1 enabled, the start of RIP 0's second page ends its first and ready is 1; when
        // RIP 1 gets there too, ready is 2 and the position is complete.
        int32_t ready = 0;
        for (const RipState& s : m_rips)
            if (s.enabled && s.endedPages.size() > m_positionsConsumed) ++ready;
        complete = ready == m_enabledCount;
    }
    KPL::shared_ptr<IParsedPage> next = IParsedPage::createNext(m_factory.get(), *r.currentPage);
    next->begun = true;
    // Copies no more than startRecord holds. The page's replay takes its first font, line step and
    // fixed file from this copy.
    std::memcpy(next->startRecord, record, std::min<size_t>(ijpRecordLength(record), sizeof next->startRecord));
    next->userOutputSignals = uint16_t(field16(record, 10));
    next->currentFixedFile = field8(record, 14);
    r.currentPage = next;
    rewindFixedFiles(r);
    return complete;
}

// Sets the resolution, takes the width from the jets of the print heads and rescales the height,
// so that a change of Y resolution keeps the page's length.
void CIJPParser::setPrintHeads(const uint8_t* record) {
    currentRip();
    trace(record);
    const uint32_t length = ijpRecordLength(record);
    const uint32_t heads = field16(record, 8);
    // Each head has an 8-byte entry from byte 10 on, with its jet count in the first two bytes.
    // Two heads of 1280 jets make a page 2560 dots wide.
    uint64_t jets = 0;
    // Heads beyond the record's end are not there.
    for (uint32_t h = 0; h < heads && 10 + uint64_t(h) * 8 + 2 <= length; ++h) jets += field16(record, 10 + h * 8);
    const uint32_t rx = field16(record, 4), ry = field16(record, 6);
    // Refused before the page is touched, so a bad record does not leave it half changed.
    if (rx == 0 || ry == 0) fail("Either resolution cannot be 0", __LINE__);
    IParsedPage& page = currentPage();
    // Has to be read before resolutionY changes. A length of 1056 units at 600 rows to the inch
    // becomes 600 * 1056 / 96 = 6600 rows.
    const double heightUnits = page.heightUnits();
    page.resolutionX = uint16_t(rx);
    page.resolutionY = uint16_t(ry);
    page.width = uint32_t(jets);
    // Tells fitToContent to leave the width alone.
    page.widthSet = true;
    // The limit is applied before the cast, because a double beyond the range of uint32_t has no
    // defined conversion.
    page.height = uint32_t(std::min(double(UINT32_MAX), ry * heightUnits / 96));
}

void CIJPParser::setPageLength(uint32_t length, bool checkResolution) {
    IParsedPage& page = currentPage();
    if (checkResolution && page.resolutionY == 0) fail("Y resolution cannot be 0", __LINE__);
    page.height = length;
    page.heightSet = true;
}

void CIJPParser::drawBox(IParsedPage& page, const uint8_t* record) {
    const uint32_t height = field16(record, 4), width = field16(record, 6);
    const bool filled = field8(record, 8) != 0;
    page.raster->drawSolid(int64_t(page.originX) + page.positionX, int64_t(page.originY) + page.positionY, width,
                           height, filled);
    // The position moves to the row under the box while X stays, so the next mark follows below
    // it.
    page.positionY = clampToInt32(int64_t(page.positionY) + height);
    page.widenExtents();
}

void CIJPParser::BitmapLoader::init(uint32_t w, uint32_t h, uint32_t codingValue) {
    width = w;
    height = h;
    coding = codingValue;
    // Coded data come as 32-bit words, so those rows are padded to 4 bytes; plain rows are padded
    // to 2. 33 dots take 8 bytes coded and 6 plain.
    rowBytes = coding == 1 ? (w + 31) / 32 * 4 : h ? (w + 15) / 16 * 2 : 0;
    const uint64_t total = uint64_t(rowBytes) * h;
    if (total > kMaxBitmapBytes) fail("Bitmap too large", __LINE__);
    // Filled with zeros, so data that end early leave the remaining bits clear.
    bits.assign(size_t(total), 0);
    written = 0;
    row = column = 0;
    initialized = true;
}

// Appends data behind what is already written, so a character spread over several records is
// loaded by one call for each. Without grow, data beyond the bitmap's end are dropped.
void CIJPParser::BitmapLoader::load(const uint8_t* data, uint32_t count) {
    if (count == 0) return;
    if (!initialized) raiseIJPError("Invalid state. Buffer not initialized", "tulnorvo\\ijpdsin\\ijpfont", __LINE__);
    // Grows to whole rows: with 4 bytes a row, 12 bytes allocated, 10 written and 5 arriving, 15
    // bytes need 4 rows and the buffer becomes 16. Coded data cannot grow this way, because their
    // strips run the full height and that has to be known from the start.
    if (grow && coding != 1 && rowBytes && written + count > bits.size()) {
        const uint64_t rows = (uint64_t(written) + count + rowBytes - 1) / rowBytes;
        if (rows * rowBytes > kMaxBitmapBytes) fail("Bitmap too large", __LINE__);
        bits.resize(size_t(rows * rowBytes), 0);
        height = uint32_t(rows);
    }
    if (coding != 1) {
        const size_t n = std::min<size_t>(count, bits.size() - written);
        if (n) std::memcpy(bits.data() + written, data, n);
        written += n;
        return;
    }
    // Run-length coded 32-bit words fill vertical strips 32 dots wide, top to bottom, left to right.
    auto put = [&](const uint8_t* word) {
        // With 64 dots by 2 rows a row has 8 bytes, and four words go to offsets 0, 8, 4 and 12.
        std::memcpy(&bits[size_t(row) * rowBytes + column], word, 4);
        written += 4;
        if (++row >= height) {
            row = 0;
            column += 4;
        }
    };
    // Coded rows are a multiple of 4 bytes and put fills the buffer without gaps, so while four
    // bytes are left the strip position lies inside it.
    auto room = [&] { return bits.size() - written >= 4; };
    for (uint32_t at = 0; at + 4 <= count && room();) {
        const uint8_t* word = data + at;
        at += 4;
        // The word 0x80 is an escape, followed by a count and a value: 80, 3, FFFFFFFF writes
        // three words of ones. With a count of 0 it stands for itself, and no value follows.
        if (be32(word) != 0x80) {
            put(word);
            continue;
        }
        // An escape cut off by the end of the data is dropped. It is not carried over to the next
        // call, so a sequence has to lie within one record.
        if (at + 4 > count) break;
        const uint32_t repeat = be32(data + at);
        at += 4;
        if (repeat == 0) {
            put(word);
            continue;
        }
        if (at + 4 > count) break;
        const uint8_t* value = data + at;
        at += 4;
        // The count can be as large as 32 bits allow; the test for room ends the loop when the
        // bitmap is full.
        for (uint32_t k = 0; k < repeat && room(); ++k) put(value);
    }
}

KPL::shared_ptr<IRaster> CIJPParser::BitmapLoader::raster(uint32_t resolutionX, uint32_t resolutionY) const {
    KPL::shared_ptr<IRaster> r = IRaster::create(width, height, resolutionX, resolutionY, false);
    uint8_t* to = r->getBuffer();
    // The raster may pad its rows differently from the loader, and the smaller stride stays inside
    // both buffers.
    const uint32_t copy = std::min(rowBytes, r->getStride());
    for (uint32_t y = 0; copy && y < height; ++y)
        std::memcpy(to + size_t(y) * r->getStride(), bits.data() + size_t(y) * rowBytes, copy);
    // The dots went straight into the buffer and not through a drawing method, so the mark is set
    // by hand.
    r->setMarked(true);
    return r;
}

// Only the value 1 for algorithm means run-length coding; data with any other value are loaded as
// plain rows.
void CIJPParser::drawBitmap(IParsedPage& page, const uint8_t* record, uint32_t dataOffset, uint32_t algorithm) {
    const uint32_t length = ijpRecordLength(record);
    // A record ending where its data begins is a blank bitmap of its size.
    if (length < dataOffset) fail("Data pointer is required.", __LINE__);
    const uint32_t height = field16(record, 4), width = field16(record, 6);
    BitmapLoader loader;
    loader.init(width, height, algorithm);
    loader.load(record + dataOffset, length - dataOffset);
    KPL::shared_ptr<IRaster> bitmap = loader.raster(page.resolutionX, page.resolutionY);
    page.raster->drawRaster(int64_t(page.originX) + page.positionX, int64_t(page.originY) + page.positionY, *bitmap);
    page.positionY = clampToInt32(int64_t(page.positionY) + height);
    page.widenExtents();
}

// --- Fonts and text ------------------------------------------------------------------

void CIJPParser::defineFont(const uint8_t* record) {
    trace(record);
    // Each font definition gets a new serial. Stored records and glyphs are tagged with it, which
    // lets the replay tell the definitions made before a record from those made after it.
    ++m_fontSerial;
    // A copy padded with zeros, so that buildCharacter can read its bytes directly even when the
    // record was short.
    uint8_t definition[24] = {};
    std::memcpy(definition, record, std::min<size_t>(ijpRecordLength(record), sizeof definition));
    const bool raster = record[3] == 19;
    // Drops a character that an earlier definition left unfinished.
    m_builder = CharacterBuilder();
    IJPStream& stream = *m_bundle->stream();
    uint8_t buffer[kIJPRecordBufferSize];
    // The characters follow their font's definition, so they are read here until another kind of
    // record turns up. That one is kept as the pending record for processRecords.
    while (true) {
        m_position = stream.recordPosition();
        if (!stream.readRecordHeader(buffer)) return;
        m_position = stream.recordPosition();
        if (!stream.readRecordBody(buffer)) return;
        const uint32_t code = buffer[3];
        if (code == 10 || code == 34) continue;
        // A RIP may be selected between characters; those after it go into the new RIP's fonts.
        if (code == 35) {
            selectRip(buffer);
            continue;
        }
        // Character record 20 belongs to font record 19, and 48 and 61 belong to 46 and 47. A
        // character of the other kind ends the definition and then fails in parseRecord, which
        // does not know its code.
        if ((raster && code == 20) || (!raster && (code == 48 || code == 61))) {
            buildCharacter(definition, buffer);
            continue;
        }
        m_pending = true;
        m_pendingPosition = m_position;
        std::memcpy(m_pendingRecord, buffer, ijpRecordLength(buffer));
        return;
    }
}

// Collects a character from one or more records in m_builder. With the last one it makes the
// glyph's raster and adds it to the current RIP's font of that number, creating the font at its
// first character. Option bit 0x40 says that the character goes on in the next record; planned
// size and offsets come from the first.
void CIJPParser::buildCharacter(const uint8_t* definition, const uint8_t* record) {
    trace(record);
    RipState& rip = currentRip();
    const uint32_t length = ijpRecordLength(record);
    const uint32_t code = record[3];
    const bool raster = code == 20;
    uint32_t id = 0, options = 0, dataOffset = 0;
    uint32_t width = 0, height = 0, coding = 0;
    if (raster) {
        const uint32_t segments = field8(record, 6), flags = field8(record, 7);
        if (flags & 0x80) fail("CDR equivalent bit not yet supported", __LINE__);
        // Also keeps the division by the row size below from dividing by zero.
        if (segments == 0) fail("Stride cannot be 0.", __LINE__);
        const uint32_t last = flags & 0x3F;
        // With 4 segments, a last of 5 gives 64 - 16 + 5 = 53 dots, 20 gives 84 and 0 gives 112.
        width = last == 0 ? 16 * segments + 48 : last <= 16 ? 16 * segments - 16 + last : 16 * segments + last;
        // The record has no height field, so it follows from the length: 88 bytes with 4 segments
        // hold 80 bytes of data at 8 a row, 10 rows.
        height = length > 8 ? (length - 8) / (2 * segments) : 0;
        id = field8(record, 4);
        options = flags;
        dataOffset = 8;
    } else {
        id = field16(record, 4);
        options = field8(record, 6);
        width = field16(record, 8);
        height = field16(record, 10);
        dataOffset = code == 61 ? 36 : 28;
        coding = code == 61 ? field16(record, 30) : 0;
    }
    // A record ending where its data begins is a character without rows of data.
    if (length < dataOffset) fail("Data pointer is required.", __LINE__);
    IParsedPage& page = currentPage();
    if (!m_builder.started) {
        m_builder.started = true;
        m_builder.glyph = IJPGlyph();
        m_builder.glyph.width = int32_t(width);
        m_builder.glyph.height = int32_t(height);
        m_builder.glyph.code2 = uint16_t(id);
        if (!raster) {
            m_builder.glyph.xOffset = int32_t(field32(record, 12));
            m_builder.glyph.yOffset = int32_t(field32(record, 16));
            m_builder.glyph.xEscapement = int32_t(field32(record, 20));
            m_builder.glyph.yEscapement = int32_t(field32(record, 24));
        }
        if (raster) {
            // Raster rows are 2 bytes a segment: the 16-bit rows of the loader.
            m_builder.loader.init(16 * field8(record, 6), height, 0);
            // The row size stays that of the segments while the width may be larger, as in 112
            // dots over rows of 64. The copy below takes the smaller stride, so such a glyph gets
            // no data for its right part.
            m_builder.loader.width = width;
        } else {
            m_builder.loader.init(width, height, coding);
        }
    }
    // A continued character may need more rows than its first record announced. The flag has to be
    // set before load and stays on for the records that follow.
    if (options & 0x40) m_builder.loader.grow = true;
    m_builder.loader.load(record + dataOffset, length - dataOffset);
    // The character continues in the next record.
    if (options & 0x40) {
        m_builder.glyph.continued = 1;
        return;
    }
    IJPGlyph glyph = m_builder.glyph;
    BitmapLoader& loader = m_builder.loader;
    // Later records may have added rows to the loader, and the glyph's height has to follow.
    glyph.height = std::max(glyph.height, int32_t(loader.height));
    KPL::shared_ptr<IRaster> bitmap = IRaster::create(loader.width, loader.height, page.resolutionX,
                                                      page.resolutionY, false);
    uint8_t* to = bitmap->getBuffer();
    const uint32_t copy = std::min(loader.rowBytes, bitmap->getStride());
    // Rows without bytes (a bitmap of no width) copy nothing.
    for (uint32_t y = 0; copy && y < loader.height; ++y)
        std::memcpy(to + size_t(y) * bitmap->getStride(), loader.bits.data() + size_t(y) * loader.rowBytes, copy);
    bitmap->setMarked(true);
    glyph.bitmap = bitmap;
    // The next record starts a new character. loader refers into m_builder and must not be used
    // from here on; glyph is a copy.
    m_builder = CharacterBuilder();

    // The two kinds of definition keep the font's number and rotation at different places: bytes 9
    // and 8 for record 19, bytes 13 and 12 for the others.
    const uint32_t number = raster ? definition[9] : definition[13];
    const uint32_t rotation = raster ? definition[8] : definition[12];
    glyph.value = int32_t(rotation);
    auto found = rip.fonts.find(number);
    if (found != rip.fonts.end() && found->second) {
        // Added under the present serial. Text is looked up with the serial of its own record, so
        // that pages read earlier can be kept to the glyphs of their time.
        found->second->addGlyph(uint16_t(id), m_fontSerial, glyph);
        return;
    }
    KPL::shared_ptr<IIJPFont> font;
    if (raster) {
        font = IIJPFont::create(m_factory.get(), int64_t(m_fontSerial), page.resolutionX, page.resolutionY, 16,
                                rip.number, int32_t(number), 0, definition[7], rotation);
    } else {
        font = IIJPFont::create(m_factory.get(), int64_t(m_fontSerial), page.resolutionX, page.resolutionY,
                                definition[3] == 46 ? 32 : 33, rip.number, int32_t(number),
                                int32_t(be32(definition + 4)), int32_t(be32(definition + 8)), rotation);
    }
    rip.fonts[number] = font;
    // One glyph for every code: turned once, shared by all.
    if (!raster && (id & 0x8000)) {
        const IJPGlyph kept = font->addGlyph(0, m_fontSerial, glyph);
        for (uint32_t c = 1; c < 256; ++c) font->addGlyph(uint16_t(c), m_fontSerial, kept);
    } else if (raster && id == 0) {
        // Id 0 in a raster font fills codes 1 to 255; code 0 itself gets no glyph here.
        const IJPGlyph kept = font->addGlyph(1, m_fontSerial, glyph);
        for (uint32_t c = 2; c < 256; ++c) font->addGlyph(uint16_t(c), m_fontSerial, kept);
    } else {
        font->addGlyph(uint16_t(id), m_fontSerial, glyph);
    }
}

void CIJPParser::selectFont(IParsedPage& page, uint32_t number) {
    page.fontNumber = number;
    page.font = nullptr;
    if (page.ownerRip < 0) return;
    const RipState& rip = m_rips[page.ownerRip];
    auto it = rip.fonts.find(number);
    // A font defined after the page was read is not the page's.
    if (it != rip.fonts.end() && it->second && it->second->firstSerial() <= page.fontSerial) page.font = it->second;
    // Glyphs added from here on open a new set, so those the page drew stay.
    if (it != rip.fonts.end() && it->second) it->second->freezeGlyphs();
}

// Draws one line along the font's rotation, then moves the position to the start of the next line.
// r counts quarter turns: 0 runs right, 1 down, 2 left and 3 up.
void CIJPParser::drawTextLine(IParsedPage& page, const uint8_t* codes, uint32_t length) {
    if (!page.font || !codes || length == 0) return;
    const IIJPFont& font = *page.font;
    const uint32_t r = font.rotation();
    const int64_t startX = int64_t(page.originX) + page.positionX, startY = int64_t(page.originY) + page.positionY;
    // For upright text this ends up as the lowest glyph edge, from which the line step is taken: a
    // line at row 100 with glyphs 30 high and no offset reaches 130, and a step of 10 puts the
    // next line at 140.
    int64_t far = (r & 1) ? startX : startY;
    const uint32_t step = font.codeBytes();
    // Glyphs are turned by the font's rotation and the page raster's own.
    const int32_t turns = (page.raster->addRotation(int32_t(r)) % 4 + 4) % 4;
    int64_t px = startX, py = startY;
    // With two-byte codes an odd byte at the end is dropped.
    for (uint32_t at = 0; at + step <= length; at += step) {
        const uint16_t code = step == 2 ? be16(codes + at) : codes[at];
        const IJPGlyph* g = font.getGlyph(code, page.fontSerial);
        // A code without a glyph takes no room on the line.
        if (!g) continue;
        int64_t f = g->width, across = 0;
        // The advance is the glyph's width, unless a proportional font gives the glyph an
        // escapement in either direction.
        if (font.proportional() && (g->xEscapement || g->yEscapement)) {
            f = g->xEscapement;
            across = g->yEscapement;
        }
        const int64_t w = g->width, h = g->height, ox = g->xOffset, oy = g->yOffset;
        if (g->bitmap) {
            int64_t x = 0, y = 0, e = 0;
            // The glyph's offset turns with the line, and taking off w or h leads to the top left
            // corner that drawRaster draws from. At 500, 500 with offset 2, 3 and a size of 20 by
            // 30, one quarter turn gives x = 500 - 3 - 30 = 467 and y = 502.
            switch (r) {
            case 0: x = px + ox, y = py + oy, e = py + oy + h; break;
            case 1: x = px - oy - h, y = py + ox, e = px - oy - h; break;
            case 2: x = px - ox - w, y = py - oy - h, e = py - oy - h; break;
            default: x = px + oy, y = py - ox - w, e = px + oy + h; break;
            }
            // The ready-turned raster is used when its rotation matches; otherwise the bitmap is
            // rotated anew for this one mark.
            if (g->turned && g->turns == turns) {
                page.raster->drawRaster(x, y, *g->turned);
            } else {
                page.raster->drawRaster(x, y, *g->bitmap->rotated(turns));
            }
            far = std::max(far, e);
        }
        switch (r) {
        case 0: px += f, py += across; break;
        case 1: px -= across, py += f; break;
        case 2: px -= f, py -= across; break;
        default: px += across, py -= f; break;
        }
    }
    // The position then stays at the start of the line just drawn.
    if (page.noLineStep) return;
    // A step from the page start or from records 11 and 44 goes before the font's own escapement.
    const int64_t sx = page.lineStepSet ? page.lineStepX : font.xEscapement();
    const int64_t sy = page.lineStepSet ? page.lineStepY : font.yEscapement();
    int64_t nx = 0, ny = 0;
    switch (r) {
    case 0: nx = startX + sx, ny = far + sy; break;
    case 1: nx = far - sy, ny = startY + sx; break;
    case 2: nx = startX - sx, ny = far - sy; break;
    default: nx = far + sy, ny = startY - sx; break;
    }
    // nx and ny are measured from the page's corner, the position from the origin, so the origin
    // is taken off again.
    page.positionX = clampToInt32(nx - page.originX);
    page.positionY = clampToInt32(ny - page.originY);
    page.widenExtents();
}

// --- Fixed files and external resources --------------------------------------------

void CIJPParser::rewindFixedFiles(RipState& rip) {
    for (auto& [number, store] : rip.fixedFiles)
        if (store) store->seek(0);
}

// Each call is paired with the decrement at the end of runFixedFileRecords or runResource.
void CIJPParser::enterNesting(RipState& rip) {
    // A fixed file or resource that runs itself would otherwise recurse until the stack is gone.
    if (rip.nesting >= kMaxNesting) fail("Fixed file nesting too deep", __LINE__);
    ++rip.nesting;
}

// Reads records from the job's stream into a new store until record 2 closes the definition or the
// input ends. They are stored without being parsed and take effect when a page runs them.
void CIJPParser::defineFixedFiles(const uint8_t* record) {
    RipState& rip = currentRip();
    // The definition counts as a level of nesting while it is read.
    ++rip.nesting;
    trace(record);
    IJPStream& stream = *m_bundle->stream();
    uint32_t number = field16(record, 4);
    KPL::shared_ptr<CIJPFixedFile> store = CIJPFixedFile::create(m_factory.get());
    rip.fixedFiles[number] = store;
    if (rip.currentPage) rip.currentPage->currentFixedFile = number;
    uint8_t buffer[kIJPRecordBufferSize];
    while (true) {
        m_position = stream.recordPosition();
        bool read = stream.readRecordHeader(buffer);
        if (read) {
            m_position = stream.recordPosition();
            read = stream.readRecordBody(buffer);
        }
        if (!read) {
            --rip.nesting;
            return;
        }
        const uint32_t code = buffer[3];
        trace(buffer);
        if (code == 2) {
            --rip.nesting;
            return;
        }
        // Another record 1 ends the present file and opens the next, so one closing record ends
        // the whole series and the nesting is not raised again.
        if (code == 1) {
            number = field16(buffer, 4);
            store = CIJPFixedFile::create(m_factory.get());
            rip.fixedFiles[number] = store;
            if (rip.currentPage) rip.currentPage->currentFixedFile = number;
            continue;
        }
        const uint32_t length = ijpRecordLength(buffer);
        uint8_t* room = store->reserve(length);
        std::memcpy(room, buffer, length);
        store->commit(room);
    }
}

// Passes over skip records and then runs count of them, going on from where the file was last
// left. A count of 255 means all that remain. callFixedFile rewinds the file first.
void CIJPParser::runFixedFileRecords(IParsedPage& page, uint32_t number, uint32_t skip, uint32_t count) {
    RipState& rip = currentRip();
    auto it = rip.fixedFiles.find(number);
    if (it == rip.fixedFiles.end() || !it->second) fail("Fixed file does not exist", __LINE__);
    const KPL::shared_ptr<CIJPFixedFile> store = it->second;
    enterNesting(rip);
    // The old value is kept because this may run inside another fixed file, whose remaining
    // records have to stay untraced as well.
    const bool suppressed = m_suppressTrace;
    m_suppressTrace = true;
    for (uint32_t i = 0; i < skip; ++i)
        if (!store->next()) fail("Cannot read record from fixed file", __LINE__);
    // Asked after the skip: 255 with a skip of 2 on a rewound file of 10 records runs 8.
    if (count == 255) count = store->remaining();
    uint8_t record[kIJPRecordBufferSize];
    auto run = [&] {
        const uint8_t* stored = store->next();
        if (!stored) fail("Cannot read record from fixed file", __LINE__);
        // parseRecord takes a writable record, so it gets a copy and the stored one remains as it
        // is for the next run.
        std::memcpy(record, stored, ijpRecordLength(stored));
        parseRecord(record, false, &page);
    };
    for (uint32_t i = 0; i < count; ++i) run();
    // A single record left over runs too: of 6 records a count of 5 runs all 6, while a count of 4
    // leaves two and runs 4.
    if (store->remaining() == 1) run();
    m_suppressTrace = suppressed;
    --rip.nesting;
}

// RFF and RSRC are traced by the executing pass before they come here.
void CIJPParser::callFixedFile(IParsedPage& page, const uint8_t* record) {
    RipState& rip = currentRip();
    const uint32_t file = field8(record, 7);
    // Record 15 then goes on in this file.
    page.currentFixedFile = file;
    if (file >= rip.fixedFiles.size()) fail("Bad fixed file number.", __LINE__);
    auto it = rip.fixedFiles.find(file);
    if (it == rip.fixedFiles.end() || !it->second) fail("Bad fixed file.", __LINE__);
    it->second->seek(0);
    runFixedFileRecords(page, file, field8(record, 4), field8(record, 5));
}

void CIJPParser::runResource(IParsedPage& page, const uint8_t* record) {
    const uint32_t length = ijpRecordLength(record);
    std::string name;
    // The name starts at byte 8 and ends at a zero byte or with the record.
    for (uint32_t i = 8; i < length && record[i]; ++i) name.push_back(char(record[i]));
    const std::string path = m_resourceDirectory + (m_resourceDirectory.empty() ? "" : "/") + name;
    // Resources are read only inside the resource directory: no absolute name, no ".." segment.
    bool outside = name.empty() || name[0] == '/';
    // Looks at each piece between slashes: "a/../b" is refused, "a..b" is not. The bound includes
    // the size itself, so the piece behind a trailing slash is looked at as well.
    for (size_t start = 0; !outside && start <= name.size();) {
        const size_t slash = name.find('/', start);
        const size_t end = slash == std::string::npos ? name.size() : slash;
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) outside = true;
        start = end + 1;
    }
    const std::string refused = "Cannot open external resource file" + path;
    KPL::shared_ptr<KPL::IInputStream> input;
    // A refused name leaves input null, so it ends in the same error as a file that cannot be
    // opened.
    if (!outside) input = KPL::IInputStream::createFromFile(m_factory.get(), path);
    if (!input) fail(refused.c_str(), __LINE__);
    KPL::shared_ptr<IJPStream> stream;
    // An error raised while the stream is set up is replaced by the parser's own.
    try {
        stream = IJPStream::create(m_factory.get(), input, true);
    } catch (const KPL::IKPLError&) {
        stream = nullptr;
    }
    if (!stream) fail("Cannot create IJPDS input stream", __LINE__);
    RipState& rip = currentRip();
    enterNesting(rip);
    // Each level has its own buffer, since a record run here may call a fixed file or another
    // resource while this loop is still reading.
    uint8_t buffer[kIJPRecordBufferSize];
    while (stream->readRecordHeader(buffer) && stream->readRecordBody(buffer)) parseRecord(buffer, false, &page);
    --rip.nesting;
}

// Draws the parts one after another through renderPage and copies each, turned, into the joined
// raster. A part's raster is given up again before the next part is drawn, and the part is marked
// as not rendered.
void CIJPParser::renderStitched(IParsedPage& page) {
    if (IRaster::strideOf(page.width) * page.height > kIJPMaxRasterBytes) fail("Page raster too large", __LINE__);
    if (!page.raster) page.raster = IRaster::create(page.width, page.height, page.resolutionX, page.resolutionY, false);
    IRaster& joined = *page.raster;
    joined.setCombineMode(0);
    int64_t at = 0;
    for (const KPL::shared_ptr<IParsedPage>& part : page.parts) {
        // renderPage keeps an existing raster, so it is dropped here to get a new one of the
        // part's present size.
        part->raster = nullptr;
        renderPage(*part);
        KPL::shared_ptr<IRaster> drawn = ijpRotated(part->raster, page.turns);
        part->raster = nullptr;
        part->rendered = false;
        int64_t x = 0, y = 0;
        if (page.horizontal) {
            x = at;
            // Turned half round, parts stand on the bottom edge.
            if (page.turns == 2) y = int64_t(joined.getHeight()) - drawn->getHeight();
            // Advances by the size drawn and not the size the collator summed, since fitToContent
            // may have resized the part.
            at += drawn->getWidth();
        } else {
            y = at;
            // With one quarter turn the parts stand on the right edge: a part 3000 wide on a page
            // 3300 wide starts at 300.
            if (page.turns == 1) x = int64_t(joined.getWidth()) - drawn->getWidth();
            at += drawn->getHeight();
        }
        // Each part draws through its view of the joined raster.
        ISubRasterStitched::create(page.raster, int32_t(std::min<int64_t>(x, INT32_MAX)),
                                   int32_t(std::min<int64_t>(y, INT32_MAX)), drawn->getWidth(), drawn->getHeight())
            ->drawRaster(0, 0, *drawn);
    }
    joined.setCombineMode(1);
    // The joined page belongs to no single RIP, hence -1.
    joined.setIdentity(page.inputPageNumber, -1, 0);
    page.rendered = true;
}

void CIJPParser::fitToContent(IParsedPage& page) {
    // A side the job left open ends half an inch past the furthest mark, when
    // that is more than an inch inside the page or past its edge.
    auto fitted = [](uint32_t size, int32_t extent, uint32_t resolution) {
        const int64_t reached = std::max(extent, 0);
        // At 300 to the inch and a size of 3300, an extent of 1500 leaves 6 inches and gives 1500
        // + 150 = 1650. An extent of 3100 leaves 0.67 inch and the size stays; an extent of 3400
        // lies past the edge and gives 3550.
        const double spare = (double(size) - double(reached)) / resolution;
        if (spare <= 1.0 && spare >= 0) return size;
        return uint32_t(std::min(double(UINT32_MAX), resolution * 0.5 + double(reached)));
    };
    // A side that a record set is kept, and so is one without a resolution, which could not be
    // turned into inches.
    const uint32_t width = page.widthSet || page.resolutionX == 0 ? page.width
                                                                  : fitted(page.width, page.extentX, page.resolutionX);
    const uint32_t height = page.heightSet || page.resolutionY == 0
                                ? page.height
                                : fitted(page.height, page.extentY, page.resolutionY);
    if (width == page.width && height == page.height) return;
    page.width = width;
    page.height = height;
    page.raster = page.raster->resized(width, height);
}

void CIJPParser::renderComposite(IParsedPage& page) {
    if (!page.raster || !page.raster->isIndexed())
        page.raster = IRaster::createIndexed(page.width, page.height, page.resolutionX, page.resolutionY);
    IRaster& joined = *page.raster;
    joined.getPixels();
    // The first four parts are the page's C, M, Y and K.
    for (size_t j = 0; j < page.parts.size() && j < 4; ++j) {
        IParsedPage& part = *page.parts[j];
        part.raster = nullptr;
        renderPage(part);
        const KPL::shared_ptr<IRaster> drawn = part.raster;
        part.raster = nullptr;
        part.rendered = false;
        if (drawn->isBlank()) continue;
        // Part 0 sets bit 8, part 1 bit 4, part 2 bit 2 and part 3 bit 1, so a dot with ink from
        // the first and the last part becomes 9.
        const uint8_t bit = uint8_t(8 >> j);
        // A part that grew beyond the joined page while it was fitted is cut at the page's edge.
        const uint32_t w = std::min(drawn->getWidth(), joined.getWidth());
        // Below its drawn rows a part of paper has no ink to give.
        const uint32_t h = std::min(drawn->isFilled() ? drawn->getHeight() : drawn->getDrawnRows(), joined.getHeight());
        uint8_t* to = joined.getBufferForRows(h);
        for (uint32_t y = 0; y < h; ++y) {
            uint8_t* line = to + size_t(y) * joined.getStride();
            for (uint32_t x = 0; x < w; ++x)
                if (drawn->dot(x, y)) line[x] |= bit;
        }
    }
    joined.setMarked(true);
    joined.setIdentity(page.inputPageNumber, -1, 0);
    page.rendered = true;
}

// Draws a page by running its stored records again. Composite and stitched pages go to their own
// methods, which come back here for each part, so the lock is taken again by the same thread and
// has to allow that. It also keeps a scan on another thread out while m_current and m_position are
// in use.
void CIJPParser::renderPage(IParsedPage& page) {
    KPL::CKPLLock l(m_lock);
    if (page.composite) {
        renderComposite(page);
        return;
    }
    if (page.stitched) {
        renderStitched(page);
        return;
    }
    // Fixed file and resource records work on the current RIP, so the page's owner has to be
    // selected first.
    if (page.ownerRip >= 0 && page.ownerRip < 16) m_current = &m_rips[page.ownerRip];
    // A failed render leaves no nesting behind for the next.
    for (RipState& r : m_rips) r.nesting = 0;
    // An error inside a fixed file can have left the trace suppressed.
    m_suppressTrace = false;
    if (!page.raster) page.raster = IRaster::create(page.width, page.height, page.resolutionX, page.resolutionY, false);
    page.raster->setIdentity(page.inputPageNumber, page.ripNumber, page.userOutputSignals);
    page.raster->setMarked(false);
    page.raster->setCombineMode(1);
    // The extents are cleared as well, or marks from an earlier render would count when the page
    // is fitted.
    page.originX = page.originY = page.positionX = page.positionY = page.extentX = page.extentY = 0;
    page.currentFixedFile = page.startRecord[14];
    if (page.ownerRip >= 0 && page.ownerRip < 16) rewindFixedFiles(m_rips[page.ownerRip]);
    page.lineStepX = 0;
    page.lineStepY = page.startRecord[13];
    page.lineStepSet = true;
    page.font = nullptr;
    // Has to be set before selectFont, which compares it with the font's first serial. A page
    // without stored records uses 0.
    page.fontSerial = page.serials.empty() ? 0 : page.serials.front();
    if (page.ownerRip >= 0) selectFont(page, page.startRecord[12]);
    page.store->seek(0);
    uint32_t index = 0;
    try {
        while (const uint8_t* stored = page.store->next()) {
            m_position = index < page.positions.size() ? page.positions[index] : -1;
            // Text draws with the glyphs that were defined when its record was read.
            if (index < page.serials.size()) page.fontSerial = page.serials[index];
            ++index;
            uint8_t record[kIJPRecordBufferSize];
            std::memcpy(record, stored, ijpRecordLength(stored));
            parseRecord(record, false, &page);
        }
    } catch (KPL::CKPLError& e) {
        if (e.getErrorCode() == KPL::KPL_ERR_IJPDS && m_position >= 0) e.setParameterInt64(1, m_position);
        throw;
    }
    // Comes before the turn, because the extents are measured on the unturned page.
    fitToContent(page);
    if (page.turns) {
        KPL::shared_ptr<IRaster> turned = ijpRotated(page.raster, page.turns);
        page.raster = turned;
    }
    // Set a second time: fitting or turning may have put another raster in place, and a page start
    // in the records may have changed the signals.
    page.raster->setIdentity(page.inputPageNumber, page.ripNumber, page.userOutputSignals);
    page.rendered = true;
}

// Runs once, when pages are first collected. A bad "collation" or "riprotate" value is therefore
// reported then and not when the parser is created.
void CIJPParser::createCollator() {
    const IJPConfig& c = *m_parameters;
    const std::string collation = c.getString("collation", "bypage");
    if (collation != "bypage" && collation != "byrip") badArguments(__LINE__);
    const int64_t rotate = c.getInteger("riprotate", 0);
    if (rotate != 0 && rotate != 90 && rotate != 180 && rotate != 270) badArguments(__LINE__);
    // Clockwise quarter turns: 90 degrees is three of them, 270 one.
    m_ripTurns = uint32_t((4 - rotate / 90) % 4);
    m_stitchHorizontal = c.getBoolean("stitchhorizontal");
    KPL::shared_ptr<ICompletedPagesCollator> made;
    // "cmyk" goes before the other choices, so "byrip" and "stitch" have no effect with it;
    // "byrip" in turn goes before "stitch".
    if (c.getString("ripsetup") == "cmyk") {
        made = KPL::makeObject<CollateByPageComposite>();
    } else if (collation == "byrip") {
        made = KPL::makeObject<CollateByRIP>();
        // From here on startPage stops reporting completed positions and collectCompletedPages
        // waits for the end of the job.
        m_collateByRip = true;
    } else if (c.getBoolean("stitch")) {
        made = KPL::makeObject<CollateByPageStitchedRIPS>();
    } else {
        made = KPL::makeObject<CollateByPage>();
    }
    made->init(*this);
    // Assigned last, so an error in init does not leave a collator without its RIP list in place.
    m_collator = made;
}

void CIJPParser::collectCompletedPages(IJPPages& pages, bool morePagesMayFollow) {
    if (!m_collator) createCollator();
    if (m_collateByRip && morePagesMayFollow) return;
    IJPPages ready;
    uint32_t positions = 0;
    m_collator->collect(ready, positions, morePagesMayFollow);
    if (!morePagesMayFollow) m_collator->dumpState();
    // The counters move on after collect, which uses the old values as the start of its input
    // positions and output numbers.
    m_positionsConsumed += positions;
    m_pagesHandedOut += uint32_t(ready.size());
    pages.insert(pages.end(), ready.begin(), ready.end());
}

}  // namespace TulnOrvo
