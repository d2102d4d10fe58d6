// PCL5 print environments (see pcl5env.h).
#include "pcl5env.h"

#include <cstdio>

#include "orvodevice.h"
#include "pcl5scan.h"

namespace TulnOrvo {

namespace {

// Holds a job's print settings as a stack of links and carries them to and from the output device.
// push and pop move whole links between m_below and m_top, so code that refers to m_top sees the
// new values in place. A link carries slevel, macroNestLevel and linkType beside its settings, and
// the stack methods test what they need of these before they change anything, ending in fail on a
// mismatch. pcl5SendEnvironmentToDevice writes the requested set-up out;
// pcl5SetEnvironmentFromDevice reads the applied one back and reports what the caller still has to
// redo.
const char* const kPlace = "tulnorvo\\pcl5in\\dvrpcl5\\src\\pcl5state";

[[noreturn]] void fail(const char* message, int line) { pcl5Fail(message, kPlace, line); }

const char* const kBadLink = "Unexpected PCL5PrintEnvironmentLink values ";

// An overlay prints over the page as it is set up now.
void copyPageGeometry(PageCtrlInfo& to, const PageCtrlInfo& from) {
    // Margins, text length, vmi and hmi are not in this list, so an overlay starts with the
    // default environment's values for them.
    to.page_size = from.page_size;
    to.print_direction = from.print_direction;
    to.orientation = from.orientation;
    to.paper_source = from.paper_source;
    to.media_type = from.media_type;
    to.physical_width = from.physical_width;
    to.physical_length = from.physical_length;
    to.printable_left = from.printable_left;
    to.printable_top = from.printable_top;
    to.printable_right = from.printable_right;
    to.printable_bottom = from.printable_bottom;
    to.portrait_offset = from.portrait_offset;
    to.landscape_offset = from.landscape_offset;
    to.logical_width = from.logical_width;
    to.logical_length = from.logical_length;
}

}  // namespace

// Assigning a fresh record also releases the stored seed rows and sets reader to null; the reader
// itself is not freed, as the record does not own it.
void raster_init_info(RasterGraphicsInfo& info) { info = RasterGraphicsInfo(); }

void raster_copy_dimensions(RasterGraphicsInfo* target, const RasterGraphicsInfo* source, bool copy) {
    // Tested before the copy flag, so a null record is an error even when nothing is to be copied.
    if (!target || !source) pcl5Fail("RasterGraphicsInfo is NULL", "tulnorvo\\pcl5in\\dvrpcl5\\src\\pcl5raster", __LINE__);
    if (!copy) return;
    // The effective sizes stay out of the copy: the target keeps its own effWidth and effHeight.
    target->width = source->width;
    target->widthSet = source->widthSet;
    target->height = source->height;
    target->heightSet = source->heightSet;
    target->destWidth = source->destWidth;
    target->destWidthSet = source->destWidthSet;
    target->destHeight = source->destHeight;
    target->destHeightSet = source->destHeightSet;
}

void raster_free_seed_rows(RasterGraphicsInfo& info) {
    for (RasterGraphicsInfo::SeedRow& row : info.seedRows) {
        // Swapping with an empty vector gives the memory back, which clear() would not do.
        std::vector<uint8_t>().swap(row.bytes);
        row.size = 0;
    }
}

// The defaults first sit in m_top with the link's initial values (slevel 0, nest level -1, type
// 2), which is what push demands for eWorking. The push then moves them to the bottom and leaves a
// working copy on top.
CPcl5PrintEnvironments::CPcl5PrintEnvironments(const Pcl5PrintEnvironment& defaults) {
    m_top.env = defaults;
    // Default, working and four macro levels: the links below the top never move.
    m_below.reserve(6);
    push(eWorking);
}

// Allowed only while the working environment lies directly on the default, so no macro's settings
// can become the defaults.
void CPcl5PrintEnvironments::setDefaultsFromCurrent() {
    if (m_below.size() != 1 || m_top.linkType != 3) fail("Unexpected MPE type", __LINE__);
    // Only the settings are copied. The bottom link keeps its type 2 and levels, which reset
    // checks.
    m_below.front().env = m_top.env;
}

// Builds the new link as a copy, adjusts it, and only then touches the stack. A first macro call
// takes the working link (slevel 1, nest level 0, type 3) to slevel 2, nest level 1, type 4.
void CPcl5PrintEnvironments::push(int32_t reason) {
    if (reason < 0 || reason > 2) fail("Unexpected MPE save reason", __LINE__);
    const Pcl5EnvironmentLink& t = m_top;
    if (t.linkType > 9 || t.macroNestLevel > 3) fail(kBadLink, __LINE__);
    const bool fromDefault = t.linkType == 2 && t.macroNestLevel == -1 && t.slevel == 0 && reason == eWorking;
    const bool fromWorking = t.linkType == 3 && t.macroNestLevel == 0 && t.slevel == 1 && reason != eWorking;
    // An overlay's slevel is counted from the default's 0 and so is 1; this test therefore refuses
    // any push on top of an overlay.
    const bool fromMacro = t.linkType > 3 && t.macroNestLevel > 0 && t.slevel > 1 && reason != eWorking;
    if (!fromDefault && !fromWorking && !fromMacro) fail(kBadLink, __LINE__);
    Pcl5EnvironmentLink n = reason == eOverlay ? m_below.front() : t;
    if (reason == eOverlay) {
        n.env.job.copies = 1;
        copyPageGeometry(n.env.page, t.env.page);
        // The macro ids come with the caller, as for a call.
        n.env.macro = t.env.macro;
    }
    n.slevel += 1;
    if (reason == eWorking) {
        n.linkType = 3;
        n.macroNestLevel = 0;
    } else {
        if (n.linkType > 6) fail(kBadLink, __LINE__);
        if (reason == eMacroCall) {
            n.linkType += 1;
            n.macroNestLevel += 1;
        } else {
            n.linkType = 7;
            n.macroNestLevel = 1;
        }
    }
    // n is already a full copy, so the old top can be moved away here. t refers to m_top and must
    // not be read after this line.
    m_below.push_back(std::move(m_top));
    m_top = std::move(n);
}

CPcl5PrintEnvironments::PopResult CPcl5PrintEnvironments::popResult() const {
    const Pcl5EnvironmentLink& t = m_top;
    if (t.linkType <= 3 || t.macroNestLevel <= 0 || m_below.empty()) fail("Unexpected MPE type ", __LINE__);
    const PageCtrlInfo& p = m_below.back().env.page;
    const PageCtrlInfo& tp = t.env.page;
    PopResult result;
    // A link of type 7 reports no change at all, whatever its page values are. For other types a
    // geometry change hides a top margin change, since setting up the page again covers both.
    if (t.linkType != 7) {
        if (p.physical_width != tp.physical_width || p.physical_length != tp.physical_length ||
            p.orientation != tp.orientation || p.print_direction != tp.print_direction ||
            p.logical_length != tp.logical_length || p.logical_width != tp.logical_width)
            result.pageChanged = true;
        else if (p.top_margin != tp.top_margin)
            result.topMarginChanged = true;
    }
    return result;
}

CPcl5PrintEnvironments::PopResult CPcl5PrintEnvironments::pop() {
    // The comparison needs both links, so it has to run before the top is overwritten; its checks
    // also guarantee that m_below has a link to take.
    const PopResult result = popResult();
    // The media type a macro selected stays.
    const int32_t mediaType = m_top.env.page.media_type;
    m_top = std::move(m_below.back());
    m_below.pop_back();
    m_top.env.page.media_type = mediaType;
    return result;
}

void CPcl5PrintEnvironments::reset() {
    if (m_below.empty()) fail("Print environments list is empty ", __LINE__);
    const Pcl5EnvironmentLink& w = m_top;
    const Pcl5EnvironmentLink& d = m_below.front();
    if (w.linkType != 3) fail("Unexpected MPE type", __LINE__);
    if (w.macroNestLevel != 0) fail("Unexpected macro nest level", __LINE__);
    if (w.slevel != 1) fail("Unexpected print environment link slevel", __LINE__);
    if (d.linkType != 2) fail("Unexpected MPE type", __LINE__);
    if (d.macroNestLevel != -1) fail("Unexpected macro nest level", __LINE__);
    if (d.slevel != 0) fail("Unexpected print environment link slevel", __LINE__);
    // The link's own numbers stay as they are, and unlike pop this takes the media type from the
    // environment below as well.
    m_top.env = d.env;
}

bool pcl5PageInfoRotate(PageCtrlInfo& p, int32_t degrees) {
    // The remainder of a negative number is negative in C++, hence the added 360: from direction
    // 90 to 0 gives -90, then 270.
    const int32_t delta = (((degrees - p.print_direction) % 360) + 360) % 360;
    if (delta != 90 && delta != 180 && delta != 270) return false;
    // The old values are read first because the assignments below overwrite fields that later ones
    // depend on. below is the space under the text area: 84168 - 3600 - 76968 = 3600 with the
    // default page.
    const int32_t w = p.logical_width, l = p.logical_length, t = p.top_margin, tl = p.text_length;
    const int32_t lm = p.left_margin, rm = p.right_margin, below = (l - t) - tl;
    if (delta == 180) {
        p.top_margin = below;
        p.left_margin = w - rm;
        p.right_margin = w - lm;
    } else {
        // For a quarter turn the sides change places and the old text width becomes the text
        // length. The default page turned by 90 gets width 84168, length 56112, text length 56112,
        // top margin 0, left margin 3600 and right margin 84168 - 3600 = 80568.
        p.logical_width = l;
        p.logical_length = w;
        p.text_length = rm - lm;
        p.top_margin = delta == 90 ? lm : w - rm;
        p.left_margin = delta == 90 ? below : t;
        p.right_margin = delta == 90 ? l - t : l - below;
    }
    p.max_text_length = p.logical_length - p.top_margin;
    return true;
}

std::string pcl5PageSetupString(const Pcl5PrintEnvironment& env) {
    char text[512];
    const int n = std::snprintf(text, sizeof text,
                                " << /PCL5PageSize %d     /PCLOrientation %d     /PCL5PaperSource %d     "
                                "/PCL5MediaType %d     /Duplex %s     /Tumble %s >> setpagedevice ",
                                int(env.page.page_size), int(env.page.orientation), int(env.page.paper_source),
                                int(env.page.media_type), env.job.duplex_requested ? "true" : "false",
                                env.job.binding_requested == 2 ? "true" : "false");
    // snprintf returns the length the full text needs, so a value of 512 or more means it was cut
    // off; a truncated set-up string must not reach the device.
    if (n < 0 || n >= int(sizeof text)) fail("Buffer overrun setting PCL MPE", __LINE__);
    return std::string(text, size_t(n));
}

bool pcl5SendEnvironmentToDevice(COrvoDevice& device, const Pcl5PrintEnvironment& env) {
    // Comes before the comparison, so a marked page is an error even if the device already
    // matches.
    if (device.pageMarked()) fail("Expected the page to be empty", __LINE__);
    if (device.duplex() == (env.job.duplex_requested == 1) && device.tumble() == (env.job.binding_requested == 2) &&
        device.pageSize() == env.page.page_size && device.orientation() == env.page.orientation &&
        device.mediaType() == env.page.media_type && device.paperSource() == env.page.paper_source)
        return false;
    device.setPageDevice(pcl5PageSetupString(env));
    return true;
}

Pcl5DeviceReadBack pcl5SetEnvironmentFromDevice(const COrvoDevice& device, Pcl5PrintEnvironment& env, int32_t reason,
                                                bool passthrough) {
    if (reason < 0 || reason > 4) fail("Unknown reason for set_MPE_from_device", __LINE__);
    // Reasons 1 and 2 require passthrough; the flag is not tested for the other reasons.
    if ((reason == 1 || reason == 2) && !passthrough) fail("Contradictory passthrough modes", __LINE__);
    PageCtrlInfo& g = env.page;
    JobCtrlInfo& j = env.job;
    Pcl5DeviceReadBack r;
    if (reason <= 3) g.page_size = device.pageSize();
    const double width = device.widthPoints(), height = device.heightPoints();
    if (width > 0 && height > 0) {
        // Points become hundredths of a point, rounded to nearest: 595.2 by 841.68 gives 59520 by
        // 84168, the default physical size. A side of zero or less leaves the stored size alone.
        const int32_t w = int32_t(width * 100 + 0.5), h = int32_t(height * 100 + 0.5);
        // A landscape-shaped sheet is not taken.
        if (h >= w && (w != g.physical_width || h != g.physical_length)) {
            g.physical_width = w;
            g.physical_length = h;
            r.sizeChanged = true;
        }
    }
    const int32_t orientation = device.orientation();
    // A value outside 0 to 3 is ignored and the stored orientation stays.
    if (orientation >= 0 && orientation <= 3 && orientation != g.orientation) {
        g.orientation = orientation;
        r.orientationChanged = true;
    }
    // Reasons 0 and 1 ask for the logical page even when nothing differs; the others do so only
    // after a change of size or orientation.
    r.logicalPage = reason <= 1 || r.sizeChanged || r.orientationChanged;
    r.logicalPageFull = reason < 2;
    r.resetMargins = reason == 3;
    j.duplex = device.duplex() ? 1 : 0;
    j.binding = !device.duplex() ? 0 : device.tumble() ? 2 : 1;
    g.media_type = device.mediaType();
    g.paper_source = device.paperSource();
    if (reason <= 1) {
        // At a start the device's state also becomes the requested one, so later set-ups begin
        // from what is really applied. For other reasons the requests are kept.
        j.duplex_requested = j.duplex;
        j.binding_requested = j.binding;
    }
    return r;
}

}  // namespace TulnOrvo
