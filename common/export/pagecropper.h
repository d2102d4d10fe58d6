// The page cropper: makes one of a fixed page's boxes the page itself. The
// page takes the box's size, its content moves into one group that puts the
// box's top-left corner at the origin and (by default) clips to the box, and
// the four boxes are cleared. It changes the fixed page node in place and
// never walks into the content; any other node passes unchanged.
//
// A chosen box that is not set falls back to the crop box, then to the whole
// page; the box is cut to the page. A box wholly outside the page is refused
// (error 16 "Width cannot be negative" or "Height cannot be negative") and
// the page stays exactly as it was.
//
// Threads: one call at a time. Errors (place "transforms\\pagecropper"): 15
// an abort, 16 no node or page, 2 no SDK object, a box selector outside 0 to
// 3, a node of the page type that is not a fixed page, a transformed content
// that is not the page's own.
#pragma once

#include <cstdint>

#include "transform.h"

namespace TulnOrvo {

class ITulnOrvo;

class IPageCropperTransform : public ITransform {
public:
    enum ECropBox : int32_t { eCropBox = 0, eArtBox = 1, eTrimBox = 2, eBleedBox = 3 };

    // 0 to 3 (ECropBox); another value is error 2 and keeps the old one.
    virtual void setCropBoxType(int32_t type) = 0;
    // Non-zero clips the content to the box (the default).
    virtual void setClipToBox(int32_t clip) = 0;

    static KPL::shared_ptr<IPageCropperTransform> create(const KPL::shared_ptr<ITulnOrvo>& sdk,
                                                         const KPL::shared_ptr<IAbort>& abort);
};

}  // namespace TulnOrvo
