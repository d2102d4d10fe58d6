// Filter frames: an IImageFrame made over another frame (its source) that
// changes the rows on their way through. Frames are pulled: the consumer asks
// for rows in order and the filter asks its source for the rows it needs, once
// each, top to bottom.
//
// Each filter has a creation record derived from CImageFilterClassParams
// (factory, source, then its parameters), a class derived from
// CImageFilterFrame, and one creation function named after it
// (createCropperImageFrame and so on) built on createFilterFrame:
//
//   bool createCropperImageFrame(IKPLClassFactory* f, const shared_ptr<IImageFrame>& source,
//                                const Rect& r, shared_ptr<IImageFrame>& out) {
//       CImageCropperFilterClassParams record(f, source, r);
//       return createFilterFrame<CImageCropperFilter>("KPL::createCropperImageFrame", record, out);
//   }
//
// A filter that would change nothing may hand back its source frame instead.
#pragma once

#include <cstdint>

#include "kplerror.h"
#include "kplimageframe.h"

namespace KPL {

// The base of every filter's creation record; built on the stack by the
// creation function, read only by the filter's init.
class CImageFilterClassParams : public CClassParams {
public:
    CImageFilterClassParams() = default;
    CImageFilterClassParams(IKPLClassFactory* f, shared_ptr<IImageFrame> s) : factory(f), source(std::move(s)) {}
    IKPLClassFactory* factory = nullptr;  // not counted
    shared_ptr<IImageFrame> source;
};

// The shared part of every filter frame. init:
//   1. a record of another type: warning "No params! (or incorrect type)";
//   2. no source or no factory: warning "Missing source image frame or factory!"
//      (refuseMissingSourceOrFactory: some filters refuse without a warning);
//   3. the filter's own checks and set-up (setUp, which warns for itself);
//   4. keeps the factory and the source.
// Each false answer is reported under initName(). An SDK error raised inside
// init makes it answer false, except the panic code, which passes.
// Getters a filter does not override forward to the source; without a source
// they raise error 1028 with noSourceText(). Filters are never cloned.
class CImageFilterFrame : public IImageFrame {
public:
    bool init(const CClassParams& record) final;
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    uint32_t getWidth() const override { return source()->getWidth(); }
    uint32_t getHeight() const override { return source()->getHeight(); }
    uint8_t getBPC() const override { return source()->getBPC(); }
    shared_ptr<IDOMColorSpace> getColorSpace() const override;
    int32_t getExtraChannelType() const override { return source()->getExtraChannelType(); }
    double getXResolution() const override { return source()->getXResolution(); }
    double getYResolution() const override { return source()->getYResolution(); }
    uint32_t getRawBytesPerRow() const override { return source()->getRawBytesPerRow(); }
    void readScanLine(uint8_t* buffer, uint64_t size) override { source()->readScanLine(buffer, size); }
    bool isRandomAccess() const override { return source()->isRandomAccess(); }

protected:
    // The filter's own record, or null for a record of another type.
    virtual const CImageFilterClassParams* castRecord(const CClassParams& record) const = 0;
    // Checks and set-up from the filter's own record; warns (reportFailure)
    // and answers false on failure. The source is not kept yet.
    virtual bool setUp(const CImageFilterClassParams& record) = 0;
    // The qualified name of the filter's init, such as "KPL::CImageCropperFilter::init".
    virtual const char* initName() const = 0;
    // Parameter 1 of error 1028 without a source ("... has no source frame").
    virtual const char* noSourceText() const = 0;
    // The answer to a record without source or factory: the warning
    // "Missing source image frame or factory!" by default; filters that
    // refuse such a record silently, or in words of their own, say so here.
    virtual bool refuseMissingSourceOrFactory(const CImageFilterClassParams& record) const;
    // The source file that errors name ("common\\libpack\\...").
    virtual const char* errorPlace() const = 0;

    // The source frame; error 1028 when there is none.
    const shared_ptr<IImageFrame>& source() const;
    bool hasSource() const { return bool(m_source); }
    IKPLClassFactory* factory() const { return m_factory; }
    // Reports message under initName() and answers false.
    bool reportFailure(const char* message) const;

private:
    IKPLClassFactory* m_factory = nullptr;
    shared_ptr<IImageFrame> m_source;
};

// Reports "Could not create frame!" under function (never raises).
void reportFrameCreationFailure(const char* function) noexcept;

// The creation idiom of the filters: a new F in out (replacing what out held),
// initialised with the record; false after the warning "Could not create
// frame!" under function when init refuses. out keeps the object either way.
template <class F>
bool createFilterFrame(const char* function, const CImageFilterClassParams& record, shared_ptr<IImageFrame>& out) {
    shared_ptr<F> frame = makeObject<F>();
    out = frame;
    if (!frame->init(record)) {
        reportFrameCreationFailure(function);
        return false;
    }
    return true;
}

}  // namespace KPL
