// The PCL5 DOM device (see orvodevice.h).
#include "orvodevice.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "domclassids.h"
#include "domcolor.h"
#include "dompath.h"
#include "domcolorspace.h"
#include "kplerror.h"
#include "kplhash.h"
#include "kplimageframe.h"
#include "orvoimage.h"
#include "orvopaint.h"
#include "orvoticket.h"
#include "colourconverter.h"
#include "transformstate.h"
#include "tulnorvo.h"
#include "pcl5scan.h"
#include "progressmonitor.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\orvo\\orvodevice";

// A row holds a code, the upright width and height in points, and an amount that 7.2e-5 turns into
// points (250000 gives 18). Order matters where lengths tie: the length search keeps the earlier
// row.
const Pcl5PageSizeRow kSizes[] = {
    {2, 612, 792, 250000},     {26, 595.2755905511812, 841.8897637795276, 236667},
    {3, 612, 1008, 250000},    {1, 522, 756, 250000},
    {27, 841.68, 1190.4, 236667}, {102, 792, 1224, 250000},
    {25, 420.96, 595.2, 236667},  {24, 298, 420, 236667},
    {91, 459.21, 649.13, 236667}, {90, 311.81, 623.62, 236667},
    {6, 792, 1224, 250000},    {72, 419.53, 566.93, 236667},
    {46, 727.2, 1029.6, 196667},  {45, 518.4, 727.2, 196667},
    {101, 350, 700, 250000},
};

// The index of a name is its media code, so the order must not change. Only the first thirteen are
// searched; 13 is the code of a name not found.
const char* const kMediaNames[] = {"plain", "bond", "special", "glossy", "transparency", "recycled", "thick",
                                   "envelope", "postcard", "thin", "label", "preprinted", "letterhead", ""};

// Case is folded for ASCII letters only, whatever the locale: "Glossy" gives 3.
int32_t mediaCodeOf(const std::string& name) {
    if (name.empty()) return 13;
    std::string lower = name;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    for (int32_t i = 0; i < 13; ++i)
        if (lower == kMediaNames[i]) return i;
    return 13;
}

// Being noreturn lets functions with a result, such as parsePageDeviceBoolean, end in a call to
// this.
[[noreturn]] void fail(const char* message, int line) { pcl5Fail(message, kPlace, line); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Page units to DOM units (1/96 inch).
constexpr double kDom = 96.0 / 7200.0;

}  // namespace

// The rows are static: the caller borrows them and must not free them.
const Pcl5PageSizeRow* pcl5PageSizes(size_t& count) {
    count = sizeof kSizes / sizeof kSizes[0];
    return kSizes;
}

COrvoDevice::COrvoDevice(KPL::IKPLClassFactory* factory, const KPL::shared_ptr<IProgressMonitor>& monitor)
    : m_factory(factory),
      m_pageTick(monitor ? monitor->getProgressTick() : nullptr),
      // The conversion may be stopped; the page it converts is counted once, here.
      m_converterMonitor(monitor ? IProgressMonitor::create(monitor->getAbort()) : nullptr) {
    // This test comes before the brushes and the first page, which are all created through the
    // factory.
    if (!factory) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    m_black = grayBrush(0);
    m_white = grayBrush(1);
    // The whole value must be the number: no blanks before it.
    if (const char* v = std::getenv("ORVO_PCL5_MAX_TRIVIAL_IMAGE_PIXELS"); v && *v && !isSpace(*v)) {
        char* end = nullptr;
        const long long n = std::strtoll(v, &end, 10);
        // Trailing text or a negative number leaves the limit as it was; a number too large for 32
        // bits, such as 5000000000, becomes UINT32_MAX.
        if (end && *end == '\0' && n >= 0) m_maxTrivialPixels = uint32_t(std::min<long long>(n, UINT32_MAX));
    }
    beginPage(m_width, m_height);
}

// Returns a stream that reads the bytes back. With a session that has a temporary store they are
// LZ4-compressed onto the end of a shared temporary object; otherwise they go to a memory stream.
// The running total therefore counts compressed bytes in the first case and plain bytes in the
// second.
KPL::shared_ptr<KPL::IInputStream> COrvoDevice::storeImageData(const uint8_t* bytes, size_t length) {
    if (length > size_t(INT32_MAX)) fail("Image too large", __LINE__);
    m_largestStoredBlock = std::max(m_largestStoredBlock, length);
    auto* session = dynamic_cast<KPL::ISession*>(m_factory);
    KPL::shared_ptr<KPL::IKPLTempStore> store = session ? session->getTempStore() : nullptr;
    if (!store) {
        m_storedImageBytes += length;
        return KPL::IInputStream::createFromMemory(m_factory, bytes, int32_t(length), true, false);
    }
    constexpr int64_t kObjectBytes = 0x500000;
    // Blocks share one object until it has passed 5 MiB, then a new one is begun. The size is
    // tested before the block is written, so a large block can take the object well beyond that.
    if (!m_imageWriter || m_imageWriter->getLength() > kObjectBytes) {
        m_imageObject = store->createTempObject();
        m_imageWriter = m_imageObject ? m_imageObject->createWriter() : nullptr;
        if (!m_imageWriter || !m_imageWriter->tryOpen()) fail("Failed to write image data to temporary storage", __LINE__);
    }
    // The start is noted before compression, since the block is later found again by this offset
    // and its compressed length.
    const int64_t start = m_imageWriter->getLength();
    if (start < 0 || !m_imageWriter->setPos(start)) fail("Failed to seek to image store location", __LINE__);
    KPL::shared_ptr<KPL::IOutputStream> lz4 = KPL::IOutputStream::createToLz4Compressed(m_factory, m_imageWriter, false);
    if (!lz4) fail("Failed to write image data to temporary storage", __LINE__);
    lz4->open();
    // The data goes out in pieces of at most 1 MiB: 2.5 MiB makes two full pieces and a half one.
    // A short write counts as a failure.
    for (size_t done = 0; done < length;) {
        const uint32_t chunk = uint32_t(std::min<size_t>(length - done, size_t(1) << 20));
        if (lz4->write(bytes + done, chunk) != int32_t(chunk)) fail("Failed to write image data to temporary storage", __LINE__);
        done += chunk;
    }
    // The end can be measured only after the compressor is closed and the writer flushed; before
    // that the last compressed bytes may be missing from the length.
    lz4->close();
    m_imageWriter->flush();
    const int64_t end = m_imageWriter->getLength();
    m_storedImageBytes += uint64_t(end - start);
    KPL::shared_ptr<KPL::IRAInputStream> reader = m_imageObject->createReader();
    // The subfile bounds the reader to this block, so that decompression cannot run on into the
    // block stored after it.
    KPL::shared_ptr<KPL::IInputStream> part =
        reader ? KPL::IInputStream::createSubfile(m_factory, reader, start, end - start) : nullptr;
    KPL::shared_ptr<KPL::IInputStream> data = part ? KPL::IInputStream::createFromLz4Compressed(m_factory, part) : nullptr;
    if (!data) fail("Failed to write image data to temporary storage", __LINE__);
    return data;
}

COrvoDevice::~COrvoDevice() = default;

// The painter is made at first use. beginPage leaves it alone, so its graphics state carries over
// from page to page.
COrvoPainter& COrvoDevice::painter() {
    if (!m_painter) m_painter = std::make_unique<COrvoPainter>(*this);
    return *m_painter;
}

// Gray runs from 0 for black to 1 for white, and the brush is opaque.
KPL::shared_ptr<KPL::IDOMBrush> COrvoDevice::grayBrush(double gray) {
    KPL::shared_ptr<KPL::IDOMColorSpace> space = KPL::IDOMColorSpaceDeviceGray::create(m_factory);
    KPL::shared_ptr<KPL::IDOMBrush> brush = KPL::IDOMSolidColorBrush::create(
        m_factory, KPL::IDOMColor::createWith1Component(m_factory, space, 1.0, gray), 1.0f);
    if (!brush) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    return brush;
}

// Splits the set-up text into names, words, strings and dictionary marks. "<</Duplex
// true>>setpagedevice" gives "<<", "/Duplex", "true", ">>" and "setpagedevice". Strings lose their
// parentheses, so (true) and true come out alike. A backslash makes the next character literal,
// inside a string or outside.
void COrvoDevice::tokenizePageDevice(std::string_view text, std::vector<std::string>& tokens) {
    tokens.clear();
    std::string current;
    bool inString = false, escaped = false;
    // Ends a bare word if one is open; nothing is added between two separators.
    auto emit = [&] {
        if (!current.empty()) tokens.push_back(current);
        current.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (escaped) {
            current += c;
            escaped = false;
            continue;
        }
        if (c == '\\') {
            escaped = true;
            continue;
        }
        if (inString) {
            if (c == ')') {
                // Pushed directly and not through emit, so that an empty string still yields a
                // token and the pairs of key and value stay aligned.
                tokens.push_back(current);
                current.clear();
                inString = false;
            } else if (c == '(') {
                fail("setpagedevice: unexpected nested string", __LINE__);
            } else {
                current += c;
            }
            continue;
        }
        if (c == '(') {
            emit();
            inString = true;
        } else if (c == '<' || c == '>') {
            emit();
            // Angle brackets count only in pairs; the second one is stepped over below.
            if (i + 1 >= text.size() || text[i + 1] != c)
                fail(c == '<' ? "setpagedevice: dictionary tokenising error - expected '<<'"
                              : "setpagedevice: dictionary tokenising error - expected '>>'",
                     __LINE__);
            tokens.push_back(c == '<' ? "<<" : ">>");
            ++i;
        } else if (c == '/') {
            emit();
            // The slash stays in the token, which is how keys are matched later, and it ends the
            // word before it even without a blank.
            current.assign(1, '/');
        } else if (isSpace(c)) {
            emit();
        } else {
            current += c;
        }
    }
    if (escaped || inString) fail("setpagedevice dangling escape or string", __LINE__);
    emit();
}

// The whole token must be a decimal number: "12pt" fails. Values outside 32 bits are clamped, so
// "3000000000" gives INT32_MAX.
int32_t COrvoDevice::parsePageDeviceInteger(const std::string& token) {
    if (token.empty()) fail("Invalid integer in setpagedevice", __LINE__);
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(token.c_str(), &end, 10);
    if (end == token.c_str()) fail("Invalid integer in setpagedevice", __LINE__);
    if (*end != '\0') fail("Extra data after integer in setpagedevice token", __LINE__);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return int32_t(v);
}

// The words are matched exactly, so "True" is an error.
bool COrvoDevice::parsePageDeviceBoolean(const std::string& token) {
    if (token.empty()) fail("Invalid bool in setpagedevice", __LINE__);
    if (token == "true") return true;
    if (token == "false") return false;
    fail("Invalid boolean value in setpagedevice", __LINE__);
}

// Expects "<<", pairs of key and value, ">>" and the operator. Each value is stored as its pair is
// read, and the page is made again once at the end.
void COrvoDevice::setPageDevice(std::string_view text) {
    std::vector<std::string> t;
    tokenizePageDevice(text, t);
    const size_t n = t.size();
    // Three tokens are the least that let the first, the last and the one before it be tested as
    // separate tokens; an empty dictionary has just those.
    if (n <= 2) fail("setpagedevice insufficient tokens", __LINE__);
    if (t[0] != "<<") fail("setpagedevice does not open with a dictionary", __LINE__);
    // The last token is tested first: a dictionary without the operator names the operator.
    if (t[n - 1] != "setpagedevice") fail("setpagedevice does not end with setpagedevice", __LINE__);
    if (t[n - 2] != ">>") fail("setpagedevice does not close its dictionary", __LINE__);
    // Three fixed tokens and two for each pair always make an odd count.
    if (n % 2 == 0) fail("setpagedevice incorrect number of tokens", __LINE__);
    // Stops before the closing mark: with five tokens only the pair at 1 and 2 is read. A key
    // matched by no branch is passed over without an error.
    for (size_t i = 1; i + 2 < n; i += 2) {
        const std::string& key = t[i];
        const std::string& value = t[i + 1];
        if (key == "/PCL5PageSize") {
            m_pageSize = parsePageDeviceInteger(value);
        } else if (key == "/PCLOrientation") {
            const int32_t o = parsePageDeviceInteger(value);
            // Values 1 and 3 are the landscape ones throughout this device.
            if (o < 0 || o > 3) fail("Out of range PCL orientation", __LINE__);
            m_orientation = o;
        } else if (key == "/PCL5PaperSource") {
            const int32_t s = parsePageDeviceInteger(value);
            if (s < 0) fail("Out of range PCL paper source", __LINE__);
            // A source of 0 is accepted but keeps the source already set.
            if (s != 0) m_paperSource = s;
        } else if (key == "/PCL5MediaType") {
            char* end = nullptr;
            errno = 0;
            // The value may be a code or a name. "4" gives code 4 and "transparency"; "20" gives
            // code 20 with "20" as its name; "Glossy" keeps its spelling and gets code 3; "-1" is
            // treated as a name and gets code 13.
            const long long v = value.empty() ? -1 : std::strtoll(value.c_str(), &end, 10);
            // A number of 0 or more, clamped as the set-up's integers are, is a code.
            if (!value.empty() && end && *end == '\0' && end != value.c_str() && v >= 0) {
                m_mediaType = int32_t(std::min<long long>(v, INT32_MAX));
                m_mediaName = m_mediaType <= 13 ? kMediaNames[m_mediaType] : std::to_string(m_mediaType);
            } else {
                m_mediaName = value;
                m_mediaType = mediaCodeOf(value);
            }
        } else if (key == "/Duplex") {
            m_duplex = parsePageDeviceBoolean(value);
        } else if (key == "/Tumble") {
            m_tumble = parsePageDeviceBoolean(value);
        } else if (key == "/PCL5PageLength") {
            m_pageLength = parsePageDeviceInteger(value);
        } else if (key == "/PCL5CustomPageWidth") {
            m_customWidth = parsePageDeviceInteger(value);
        } else if (key == "/PCL5CustomPageHeight") {
            m_customHeight = parsePageDeviceInteger(value);
        } else if (key == "/PCL5VMI") {
            const char* start = value.c_str();
            char* end = nullptr;
            const double v = value.empty() ? 0 : std::strtod(start, &end);
            // The whole token must be a number, as for integers; an empty one is refused too.
            if (value.empty() || !end || *end != '\0' || end == start) fail("Invalid float in setpagedevice", __LINE__);
            m_vmi = v;
        }
    }
    // The geometry waits for the last pair because the size can depend on orientation, length and
    // VMI, which may come in any order. The open page is replaced, and marks already on it go with
    // it.
    updatePageGeometry();
}

// A negative code leaves the choice to the page length. Either way the open page is replaced by a
// new one.
void COrvoDevice::setPageSize(int32_t code) {
    m_pageSize = code;
    updatePageGeometry();
}

// The length picks the sheet only while the page size code is negative; the open page is replaced
// even when it does not.
void COrvoDevice::setPageLength(int32_t lines) {
    m_pageLength = lines;
    updatePageGeometry();
}

// Picks the shortest sheet that holds the page length, or -1 if no length is set or the VMI is not
// positive. The VMI counts 1/48 inch: 60 lines at VMI 8 need 60 * 8 / 48 * 72 = 720 points, and in
// portrait code 45 with 727.2 is the closest fit.
int32_t COrvoDevice::selectPageSizeByLength() const {
    if (m_pageLength == -1 || !(m_vmi > 0)) return -1;
    const double required = double(m_pageLength) * (double(m_vmi) / 48.0) * 72.0;
    const Pcl5PageSizeRow* fit = nullptr;
    const Pcl5PageSizeRow* longest = nullptr;
    const bool landscape = m_orientation == 1 || m_orientation == 3;
    for (const Pcl5PageSizeRow& row : kSizes) {
        // Code 101 takes its size from the custom fields, so the size in its row must not compete
        // here.
        if (row.code == 101) continue;
        const double length = landscape ? row.width : row.height;
        const auto lengthOf = [&](const Pcl5PageSizeRow* r) { return landscape ? r->width : r->height; };
        // The comparisons are strict, so the first of two equal rows wins: for 1200 points in
        // portrait, code 102 is taken before code 6.
        if (length >= required && (!fit || length < lengthOf(fit))) fit = &row;
        if (!longest || length > lengthOf(longest)) longest = &row;
    }
    if (fit) return fit->code;
    // Nothing is long enough, so the longest sheet has to do.
    if (longest) return longest->code;
    fail("No page sizes found when selecting by logical size!", __LINE__);
}

// Works out the sheet from the size code, or from the page length if the code is negative, and
// opens a page of that size. If neither gives a code, the present size, offsets and margins stay.
void COrvoDevice::updatePageGeometry() {
    if (!m_page) fail("Expected a page to be open", __LINE__);
    double w = m_width, h = m_height;
    int32_t code = m_pageSize < 0 ? selectPageSizeByLength() : m_pageSize;
    // Custom sizes are in tenths of a point: 6120 means 612 points. The margins come to about 12
    // points.
    if (code == 101) {
        w = m_customWidth / 10.0;
        h = m_customHeight / 10.0;
        m_offsets[0] = m_offsets[1] = 18;
        m_offsets[2] = m_offsets[3] = 0;
        for (double& m : m_margins) m = 166667 * 7.2e-5;
    } else if (code >= 0) {
        bool found = false;
        for (const Pcl5PageSizeRow& row : kSizes) {
            if (row.code != code) continue;
            w = row.width;
            h = row.height;
            m_offsets[0] = m_offsets[1] = row.offset * 7.2e-5;
            m_offsets[2] = m_offsets[3] = 0;
            for (double& m : m_margins) m = row.margin * 7.2e-5;
            found = true;
            break;
        }
        // A code outside the table goes to the resolver, which works in 1/96 inch: 612 points are
        // passed as 816. It starts from the present size, so values it does not change come back
        // as they were. The offsets and margins are not touched here.
        if (!found && m_pageSizeResolver) {
            double dw = w * 96 / 72, dh = h * 96 / 72;
            m_pageSizeResolver->resolvePageSize(KPL::PValue(code), dw, dh);
            w = dw * 72 / 96;
            h = dh * 72 / 96;
        }
    }
    // Written as a negated test so that NaN is caught as well. The upper limit of 14400 points is
    // 200 inches.
    if (!(w > 0) || !(h > 0) || w > 14400 || h > 14400) {
        // A custom size the sheet cannot have keeps the previous sheet.
        w = m_width;
        h = m_height;
    }
    beginPage(w, h);
}

// Opens an empty page and drops the open one without queuing it; finishPage must have queued it
// first if it is to be kept. The size is given in points and the DOM page is made in 1/96 inch:
// 612 becomes 816.
void COrvoDevice::beginPage(double widthPoints, double heightPoints) {
    KPL::shared_ptr<KPL::IDOMFixedPage> page =
        KPL::IDOMFixedPage::create(m_factory, widthPoints * 96.0 / 72.0, heightPoints * 96.0 / 72.0);
    if (!page) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    // A run still open belonged to the page dropped.
    m_glyphs = CGlyphsAccumulator::create(m_factory);
    // Text clips belong to the glyph run just discarded and must go with it.
    m_textClips.clear();
    // An image still pending belonged to the page dropped.
    m_pendingImage.reset();
    // The sheet stays upright; a landscape page is shown turned a quarter.
    if (m_orientation == 1 || m_orientation == 3) page->setProperty("Rotate", KPL::PValue(int32_t(90)));
    // The member changes only after the new page was created, so a failed creation leaves the old
    // page in place.
    m_page = page;
    m_width = widthPoints;
    m_height = heightPoints;
    m_marked = false;
    // Every sheet starts in colour; finishPage converts it only if this was cleared in the
    // meantime.
    m_colorPage = true;
}

// Completes the open page, queues it with its ticket and opens another of the same size. A page
// without marks is queued too, since m_marked is not looked at here.
void COrvoDevice::finishPage() {
    if (!m_page) fail("Expected a page to be open", __LINE__);
    // Pending text must be on the page before it is copied or queued; beginPage would throw it
    // away.
    flushGlyphs();
    if (!m_colorPage) {
        // A page that ends in monochrome print mode is handed over in gray.
        KPL::shared_ptr<KPL::IDOMFixedPage> copy = KPL::objectCast<KPL::IDOMFixedPage>(m_page->cloneDeep(m_factory));
        // The conversion runs on a deep copy, and its result then takes the place of the page.
        if (!copy) KPL_THROW(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace);
        KPL::shared_ptr<IColorConverterTransform> converter =
            IColorConverterTransform::create(KPL::shared_ptr<ITulnOrvo>(dynamic_cast<ITulnOrvo*>(m_factory)),
                                             m_converterMonitor);
        if (!converter) fail("Unable to create color converter transform", __LINE__);
        converter->setTargetColorSpace(KPL::IDOMColorSpaceDeviceGray::create(m_factory));
        KPL::shared_ptr<KPL::IDOMNode> out;
        bool changed = false;
        converter->transform(out, copy, &changed, true, CTransformState());
        m_page = KPL::objectCast<KPL::IDOMFixedPage>(out);
        // A result that is missing or is not a fixed page leaves the cast null and ends here.
        if (!m_page) KPL_THROW(KPL::KPL_ERR_OUT_OF_MEMORY, kPlace);
    }
    // The ticket is attached after the conversion, so that it sits on the page that is handed
    // over. It reflects the settings at the end of the page, not those at its start.
    KPL::shared_ptr<KPL::IDOMJobTk> ticket = buildPcl5PageTicket(m_factory, ticketState());
    m_page->setJobTicket(ticket);
    // Pages and tickets are kept in two queues matched by position: whatever adds to one or takes
    // from it must do the same to the other. The angle stored is the page's own, as the
    // orientation may change before the page is taken.
    m_completed.emplace_back(m_page, m_orientation == 1 || m_orientation == 3 ? 90 : 0);
    m_completedTickets.push_back(ticket);
    if (m_pageTick) m_pageTick->tickPage();
    beginPage(m_width, m_height);
}

// The ticket is still taken from its queue and then dropped, which keeps both queues in step.
KPL::shared_ptr<KPL::IDOMFixedPage> COrvoDevice::takeCompletedPage(int32_t* rotate) {
    KPL::shared_ptr<KPL::IDOMJobTk> ticket;
    return takeCompletedPage(rotate, ticket);
}

// Hands over pages in the order they were finished. With none waiting it returns null and leaves
// the angle and the ticket as the caller had them.
KPL::shared_ptr<KPL::IDOMFixedPage> COrvoDevice::takeCompletedPage(int32_t* rotate,
                                                                   KPL::shared_ptr<KPL::IDOMJobTk>& ticket) {
    if (m_completed.empty()) return nullptr;
    KPL::shared_ptr<KPL::IDOMFixedPage> page = m_completed.front().first;
    if (rotate) *rotate = m_completed.front().second;
    m_completed.pop_front();
    ticket = m_completedTickets.front();
    m_completedTickets.pop_front();
    return page;
}

int32_t COrvoDevice::mediaTypeCode(const std::string& name) { return mediaCodeOf(name); }

// Does not choose the sheet again by itself: a new VMI counts at the next geometry update. Zero is
// allowed and switches off the choice by page length.
void COrvoDevice::setVMI(double vmi) {
    if (vmi < 0) fail("Negative vertical motion index encountered", __LINE__);
    m_vmi = vmi;
}

void COrvoDevice::getLogicalPageOffsets(double offsets[4]) const {
    const bool landscape = m_orientation == 1 || m_orientation == 3;
    // The offsets are stored for the upright sheet. In landscape i ^ 1 swaps 0 with 1 and 2 with
    // 3, so a, b, c, d is returned as b, a, d, c.
    for (int i = 0; i < 4; ++i) offsets[i] = m_offsets[landscape ? i ^ 1 : i];
}

// The margins are in points and, unlike the offsets, are not swapped for landscape.
void COrvoDevice::getPrintableMargins(double margins[4]) const { std::copy_n(m_margins, 4, margins); }

// The name is kept as written, while an unknown one gets code 13.
void COrvoDevice::setMediaTypeName(const std::string& name) {
    m_mediaType = mediaCodeOf(name);
    m_mediaName = name;
}

// Turns a pattern cell into a DOM image and stores it in the record. Images are cached under a
// hash, so a cell used again does not build a second one.
KPL::shared_ptr<KPL::IDOMImage> COrvoDevice::makePatternImage(Pcl5PaintRecord& record, const uint8_t* bytes,
                                                              size_t length, uint8_t bitsPerComponent,
                                                              uint32_t rowLength,
                                                              const KPL::shared_ptr<KPL::IDOMColorSpace>& space,
                                                              uint32_t colours, bool wrap) {
    if (record.kind != 4) {
        KPL::CKPLError e(KPL::KPL_ERR_GENERAL, kPlace, __LINE__);
        e.setParameterUTF8(0, "Invalid pattern type");
        throw e;
    }
    // The sizes come from a job: checked before the bytes are read.
    const uint64_t size = uint64_t(rowLength) * uint64_t(record.height > 0 ? record.height : 0);
    // The size was multiplied in 64 bits, so large dimensions cannot wrap round and pass. The
    // upper bound matters further on, where the byte count is narrowed to 32 bits for the hash and
    // the stream.
    if (!space || record.width <= 0 || record.height <= 0 || rowLength == 0 || (size && !bytes) || length < size ||
        size > uint64_t(INT32_MAX))
        KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    // The key mixes dimensions, resolutions, colour space, bytes, depth and colour count. The same
    // cell at another resolution must get an image of its own, because the raw image carries the
    // resolution.
    uint64_t key = 0;
    const int32_t dims[4] = {record.width, record.height, record.xResolution, record.yResolution};
    KPL::hashData64(dims, sizeof dims, &key);
    auto* hashable = dynamic_cast<KPL::IDOMHashable*>(space.get());
    uint64_t spaceHash = 0;
    // The colour space enters the key by its own hash, not by its address; a space that cannot
    // supply one is refused.
    if (!hashable || !hashable->computeHash(spaceHash)) {
        KPL::CKPLError e(KPL::KPL_ERR_GENERAL, kPlace, __LINE__);
        e.setParameterUTF8(0, "Unable to calculate colorspace hash");
        throw e;
    }
    KPL::hashValue64(spaceHash, &key);
    KPL::hashData64(bytes, uint32_t(size), &key);
    KPL::hashValue64(uint32_t(bitsPerComponent), &key);
    uint32_t lo = uint32_t(key), hi = uint32_t(key >> 32);
    KPL::hashLittle2(nullptr, 0, &lo, &hi);
    key = (uint64_t(hi) << 32) | lo;
    const uint8_t count[4] = {uint8_t(colours), 0, 0, 0};
    KPL::hashData64(count, sizeof count, &key);
    KPL::shared_ptr<KPL::IDOMImage> image;
    if (!m_patternImages.find(key, image)) {
        // Rows are packed to whole bytes for the image.
        const uint64_t packed = (uint64_t(record.width) * bitsPerComponent * space->getNumComponents() + 7) / 8;
        // A row 10 pixels wide with one bit and one component packs into (10 + 7) / 8 = 2 bytes,
        // and any padding after them is skipped. A packed row longer than the source row would
        // read into the next one.
        if (packed == 0 || packed > rowLength) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
        std::vector<uint8_t> pixels(size_t(packed) * size_t(record.height));
        for (int32_t y = 0; y < record.height; ++y)
            std::copy_n(bytes + size_t(y) * rowLength, size_t(packed), pixels.begin() + ptrdiff_t(size_t(y) * packed));
        // Brings each byte into the range of the colours. With 4 colours a plain 4 becomes 0 and 5
        // becomes 1; with wrap 0 is kept apart, so 4 becomes 1 and 5 becomes 2. The test for more
        // than one colour avoids a remainder by zero.
        if (colours != 0)
            for (uint8_t& v : pixels)
                v = uint8_t(wrap && colours > 1 ? (v == 0 ? 0 : (v - 1) % (colours - 1) + 1) : v % colours);
        // A raw image carries the cell's resolutions; a factory without a session gets a PCL image.
        if (auto* session = dynamic_cast<KPL::ISession*>(m_factory)) {
            KPL::shared_ptr<KPL::IImageFrameWriter> writer;
            image = KPL::IDOMRawImage::create(KPL::shared_ptr<KPL::ISession>(session), writer, space,
                                              uint32_t(record.width), uint32_t(record.height), bitsPerComponent,
                                              double(record.xResolution), double(record.yResolution),
                                              KPL::eImageExtraChannelNone, nullptr, nullptr);
            // The writer is handed back through the reference argument, so both results have to be
            // tested before rows are written.
            if (!image || !writer) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
            for (int32_t y = 0; y < record.height; ++y) writer->writeScanLine(pixels.data() + size_t(y) * packed);
            writer->flush();
        } else {
            // The narrowing holds: a packed row is no longer than a source row, and the source was
            // limited to INT32_MAX bytes.
            KPL::shared_ptr<KPL::IInputStream> data =
                KPL::IInputStream::createFromMemory(m_factory, pixels.data(), int32_t(pixels.size()), true, false);
            if (!data) KPL_THROW(2603, kPlace);
            image = KPL::IDOMPCLImage::create(m_factory, data, space, bitsPerComponent, uint32_t(record.width),
                                              uint32_t(record.height), 1, 0);
        }
        if (!image) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
        // Added only once the image is complete, so a failed attempt leaves nothing in the cache.
        m_patternImages.add(key, image, 1);
    }
    // Set for a cached image as well as a new one.
    record.image = image;
    return image;
}

// The count goes into the tickets of pages finished from now on; those already queued keep theirs.
void COrvoDevice::setCopies(int32_t copies) {
    if (copies == 0) fail("Invalid number of copies", __LINE__);
    m_copies = copies;
}

// A copy of the settings, used for the page ticket and as the starting point for the PJL
// attributes.
Pcl5PageTicketState COrvoDevice::ticketState() const {
    Pcl5PageTicketState s;
    s.copies = m_copies;
    s.duplex = m_duplex;
    s.tumble = m_tumble;
    s.paperSource = m_paperSource;
    s.outputBin = m_outputBin;
    s.mediaType = m_mediaType;
    s.mediaName = m_mediaName;
    return s;
}

// The present settings go in and come back out, so an attribute the PJL leaves alone keeps its
// value. A field added to ticketState has to be copied back here too, or its change is lost.
void COrvoDevice::applyPjlAttributes(const IPJLParser& pjl) {
    Pcl5PageTicketState s = ticketState();
    applyPcl5PjlAttributes(pjl, s);
    m_copies = s.copies;
    m_duplex = s.duplex;
    m_tumble = s.tumble;
    m_paperSource = s.paperSource;
    m_outputBin = s.outputBin;
    m_mediaType = s.mediaType;
    m_mediaName = s.mediaName;
}

// Takes corners in page units of 1/7200 inch, in any order: 7200 becomes 96 DOM units. The node
// goes straight onto the page, so the painter's raster operation and transparency play no part.
void COrvoDevice::fillRectangle(double x0, double y0, double x1, double y1, double gray) {
    if (!m_page) fail("Expected a page to be open", __LINE__);
    // Text set earlier has to reach the page first, or it would end up above the rectangle.
    flushGlyphs();
    KPL::CDOMRectPathGeometryData data;
    data.factory = m_factory;
    data.corner0 = KPL::PointTmpl<double>(std::min(x0, x1) * kDom, std::min(y0, y1) * kDom);
    data.corner1 = KPL::PointTmpl<double>(std::max(x0, x1) * kDom, std::max(y0, y1) * kDom);
    data.closed = true;
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry =
        KPL::createInstance<KPL::IDOMPathGeometry>(m_factory, KPL::DOMClassID::CDOMRectPathGeometry, &data);
    if (!geometry) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    // Black and white use the shared brushes, and values outside 0 to 1 fall to the nearer of
    // them.
    KPL::shared_ptr<KPL::IDOMBrush> brush = gray <= 0 ? m_black : gray >= 1 ? m_white : grayBrush(gray);
    KPL::shared_ptr<KPL::IDOMPathNode> node = KPL::IDOMPathNode::createFilled(
        m_factory, geometry, brush, KPL::CTransformMatrix<double>(), nullptr, 1.0f, KPL::kDOMBlendModeNormal, 0);
    if (!node) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    m_page->appendChild(node);
    m_marked = true;
}

// The origin and the two edge vectors are in page units: xx = 7200 and yy = 3600 with no skew give
// a picture 96 by 48 DOM units. The current fill brush goes along as the paint for the raster
// operation.
void COrvoDevice::drawImage(const KPL::shared_ptr<KPL::IDOMImage>& image, double ox, double oy, double xx, double xy,
                            double yx, double yy) {
    if (!m_page) fail("Expected a page to be open", __LINE__);
    flushGlyphs();
    if (!image) KPL_THROW(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace);
    // The unit square carries the image; the matrix places it.
    placeImage(image, KPL::CTransformMatrix<double>(xx * kDom, xy * kDom, yx * kDom, yy * kDom, ox * kDom, oy * kDom),
               painter().state().getFillBrush());
}

// The unit square images, stencils and cells are placed through.
KPL::shared_ptr<KPL::IDOMPathGeometry> COrvoDevice::unitSquare() const {
    KPL::CDOMRectPathGeometryData rect;
    rect.factory = m_factory;
    rect.corner0 = KPL::PointTmpl<double>(0, 0);
    rect.corner1 = KPL::PointTmpl<double>(1, 1);
    rect.closed = true;
    // The result is not tested here; placeImage checks it for null.
    return KPL::createInstance<KPL::IDOMPathGeometry>(m_factory, KPL::DOMClassID::CDOMRectPathGeometry, &rect);
}

// Fills the unit square with the image and lets the placement matrix give it size and position. It
// neither tests for an open page nor flushes pending text: the caller does both first, as
// drawImage does.
void COrvoDevice::placeImage(const KPL::shared_ptr<KPL::IDOMImage>& image,
                             const KPL::CTransformMatrix<double>& placement,
                             const KPL::shared_ptr<KPL::IDOMBrush>& paint) {
    KPL::shared_ptr<KPL::IDOMPathGeometry> geometry = unitSquare();
    if (!geometry) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    // The brush's own matrix stays the identity, since the placement on the node already moves the
    // image; setting both would apply it twice.
    KPL::shared_ptr<KPL::IDOMBrush> brush =
        KPL::IDOMImageBrush::create(m_factory, image, KPL::RectTmpl<double>(0, 0, -1, -1), KPL::RectTmpl<double>(0, 0, 1, 1),
                                    KPL::CTransformMatrix<double>(), 1.0f, 0, {}, nullptr, nullptr);
    if (!brush) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    // This plain, opaque node is only the input for applyRopToImage; what that returns is added to
    // the page.
    KPL::shared_ptr<KPL::IDOMPathNode> node = KPL::IDOMPathNode::createFilled(
        m_factory, geometry, brush, placement, nullptr, 1.0f, KPL::kDOMBlendModeNormal, 0);
    if (!node) KPL_THROW(KPL::KPL_ERR_DOM_CREATE, kPlace);
    // Source transparency, the paint and the raster operation apply to images too.
    m_page->appendChild(painter().applyRopToImage(node, paint, placement));
    m_marked = true;
}

}  // namespace TulnOrvo
