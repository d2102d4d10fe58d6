// The state-stack entries of a builder: each owns a DOM container that
// collects what is painted while it is on top; popping an entry finishes it
// into the container below. Kinds: 0 graphics state, 1 clip, 2 transparency
// group or soft mask, 3 page group, 4 text object, 5 Type 3 glyph procedure
// painted in place, 6 annotation appearance, 7 marked content.
//
// Threads: one builder, on the interpreter thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "domcolor.h"
#include "domform.h"
#include "domfunction.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "glyphsclusters.h"
#include "kplgeometry.h"
#include "kplrcobject.h"
#include "tulnorvo.h"
#include "vmtypes.h"

struct VmContext;
struct GsState;
struct ShapeObj;
struct ColourRecord;

namespace TulnOrvo {

class CDomDevice;
class CDomDvInstance;
class CPath;

enum EDomDvStateKind : int32_t {
    eDomDvGState = 0,
    eDomDvClipState = 1,
    eDomDvTransGroupState = 2,
    eDomDvPageGroupState = 3,
    eDomDvTextState = 4,
    eDomDvBuildcharType3GlyphState = 5,
    eDomDvAnnotationAppearanceState = 6,
    eDomDvMarkedContentState = 7,
};

class IDomDvState : public virtual KPL::IRCObject {
public:
    // Ends the entry and hands what its container collected to the parent.
    virtual void finishInto(const KPL::shared_ptr<KPL::IDOMNode>& parent) = 0;
    virtual int32_t getKind() const = 0;
    // True while the container has no child.
    virtual bool isEmpty();
    // A new reference to the container; error 2 when the entry has none.
    virtual KPL::shared_ptr<KPL::IDOMNode> getContainer() = 0;
};

class IDomDvGState : public IDomDvState {
public:
    virtual int32_t getGStateId() const = 0;
    virtual int32_t getGStateLevel() const = 0;
    virtual void setGStateId(int32_t id) = 0;
    virtual KPL::shared_ptr<IDomDvGState> makeCopy() const = 0;
};

class IDomDvClipState : public IDomDvGState {
public:
    virtual ShapeObj* getClipShape() const = 0;
};

class IDomDvTransGroupState : public IDomDvState {
public:
    virtual void setTransferFunction(const KPL::shared_ptr<KPL::IDOMFunction>& function) = 0;
    virtual void setBackdropColour(const KPL::shared_ptr<KPL::IDOMColor>& colour) = 0;
    virtual void setSoftMaskNumber(int32_t number) = 0;
    virtual void setGroupColourSpace(const ColourRecord* colour) = 0;
    virtual void setGroupXObjectReference(int32_t objectNumber, int32_t generation) = 0;
    virtual KPL::CTransformMatrix<double> getGroupMatrix() const = 0;
};

// The marked-content record of the interpreter (BMC, BDC, MP, DP): its
// operator's system-name index, its tag and its properties (or VM_NULL).
struct DomDvMarkedContentRecord {
    int32_t op = 0;
    VmValue tag = 0;
    VmValue properties = 0;
};

// The text entry (kind 4): the runs of one text object, merged where they
// continue each other, and the marked content that ends or begins inside it.
class IDomDvTextState : public IDomDvState {
public:
    virtual bool isContinuation() const = 0;
    virtual void beginInvisible() = 0;
    virtual void endInvisible() = 0;
    virtual bool isMarkedContentEndDeferred() const = 0;
    virtual void deferMarkedContentEnd() = 0;
    // False without a deferred begin.
    virtual bool takeDeferredMarkedContent(DomDvMarkedContentRecord& record) = 0;
    virtual void deferMarkedContentBegin(const DomDvMarkedContentRecord* record) = 0;
    virtual KPL::shared_ptr<IDomDvTextState> makeContinuation() = 0;
    virtual void addGlyphRun(const KPL::shared_ptr<KPL::IDOMFont>& font,
                             const KPL::shared_ptr<KPL::IGlyphsClusters>& clusters, bool sideways,
                             const KPL::shared_ptr<KPL::IDOMBrush>& brush, const KPL::CTransformMatrix<double>& m,
                             const KPL::PointTmpl<double>& origin, const KPL::PointTmpl<double>& endPoint) = 0;
    virtual void moveContentTo(const KPL::shared_ptr<IDomDvState>& state) = 0;
};

// Marked content (kind 7) survives a restore as a continuation.
class IDomDvMarkedContentState : public IDomDvState {
public:
    virtual KPL::shared_ptr<IDomDvMarkedContentState> makeContinuation() = 0;
};

// An annotation's appearance (kind 6): a DOM form, and the builder's base
// matrix to go back to at its end.
class IDomDvAnnotationAppearanceState : public IDomDvState {
public:
    virtual KPL::shared_ptr<KPL::IDOMForm> getAppearanceNode() const = 0;
    virtual KPL::CTransformMatrix<double> getSavedMatrix() const = 0;
};

// A Type 3 glyph procedure painted in place (kind 5).
class IDomDvBuildcharType3GlyphState : public IDomDvState {};

// The interpreter's description of a transparency group (control 0x14003).
struct DomDvGroupDescription {
    int32_t colourSpace;  // family in the low 5 bits; bit 7: a calibrated space follows
    int32_t profileIndex;
    int32_t flags;        // bit 0 knockout, 1 isolated, 2 page group, 3 soft mask, 7 plain page group
};

// Kinds 0 and 1: what a graphics-state entry and a clip entry share (the
// template is instanced over the two interfaces in domdvstatestack.cpp).
template <class Base>
class CDomDvGStateCommon : public Base {
public:
    KPL::shared_ptr<KPL::IDOMNode> getContainer() override;
    int32_t getGStateId() const override;
    int32_t getGStateLevel() const override;
    void setGStateId(int32_t id) override;

protected:
    // Binds the entry to a graphics state: a fresh container, its serial and level.
    void initCommon(CDomDvInstance* builder, const GsState* gs);

    VmContext* m_ctx = nullptr;
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<KPL::IDOMGroup> m_container;
    int32_t m_serial = 0;
    int32_t m_level = -1;
};

class CDomDvGState : public CDomDvGStateCommon<IDomDvGState> {
public:
    static KPL::shared_ptr<CDomDvGState> create(CDomDvInstance* builder, const GsState* gs);

    void finishInto(const KPL::shared_ptr<KPL::IDOMNode>& parent) override;
    int32_t getKind() const override { return eDomDvGState; }
    KPL::shared_ptr<IDomDvGState> makeCopy() const override;
};

class CDomDvClipState : public CDomDvGStateCommon<IDomDvClipState> {
public:
    ~CDomDvClipState() override;
    static KPL::shared_ptr<CDomDvClipState> create(CDomDvInstance* builder, const GsState* gs,
                                                   const KPL::shared_ptr<CPath>& path, ShapeObj* shape);

    void finishInto(const KPL::shared_ptr<KPL::IDOMNode>& parent) override;
    int32_t getKind() const override { return eDomDvClipState; }
    KPL::shared_ptr<IDomDvGState> makeCopy() const override;
    ShapeObj* getClipShape() const override;

private:
    // Moves the clip onto a lone node (a clone of the container's only
    // child); false when it cannot.
    bool pushClipIntoNode(const KPL::shared_ptr<KPL::IDOMNode>& node);

    ShapeObj* m_shape = nullptr;  // counted
    KPL::shared_ptr<KPL::IDOMCharPathGroup> m_charPathGroup;
};

// Kinds 2 and 3.
class CDomDvTransGroupState : public IDomDvTransGroupState {
public:
    static KPL::shared_ptr<CDomDvTransGroupState> create(CDomDvInstance* builder,
                                                         const DomDvGroupDescription* description);

    void finishInto(const KPL::shared_ptr<KPL::IDOMNode>& parent) override;
    int32_t getKind() const override { return m_pageGroup ? eDomDvPageGroupState : eDomDvTransGroupState; }
    KPL::shared_ptr<KPL::IDOMNode> getContainer() override;
    void setTransferFunction(const KPL::shared_ptr<KPL::IDOMFunction>& function) override;
    void setBackdropColour(const KPL::shared_ptr<KPL::IDOMColor>& colour) override;
    void setSoftMaskNumber(int32_t number) override;
    void setGroupColourSpace(const ColourRecord* colour) override;
    void setGroupXObjectReference(int32_t objectNumber, int32_t generation) override;
    KPL::CTransformMatrix<double> getGroupMatrix() const override { return m_groupMatrix; }

    bool isSoftMask() const { return m_softMask; }
    // A soft mask whose group a forced restore closes never ended: it is
    // dropped, neither placed nor made the pending mask.
    void abandon() { m_abandoned = true; }
    // Raises the internal error of a calibrated space that has not arrived.
    void checkColourSpaceArrived() const;

    // The group matrix of the content being executed (a form XObject's
    // Matrix), asked of the PDF reader: 1 read, 0 none, -1 unreadable.
    static int (*contentGroupMatrix)(VmContext* ctx, float (&matrix)[6]);

private:
    KPL::shared_ptr<CDomDevice> m_device;
    KPL::shared_ptr<KPL::IDOMGroup> m_container;
    bool m_softMask = false;
    bool m_alphaMask = false;
    bool m_pageGroup = false;
    bool m_plainPageGroup = false;
    bool m_waitingForColourSpace = false;
    bool m_abandoned = false;
    KPL::CTransformMatrix<double> m_groupMatrix;
    KPL::shared_ptr<KPL::IDOMFunction> m_transfer;
    KPL::shared_ptr<KPL::IDOMColor> m_backdrop;
    int32_t m_softMaskNumber = 0;
    int32_t m_objectNumber = -1;
    int32_t m_generation = -1;
};

}  // namespace TulnOrvo
