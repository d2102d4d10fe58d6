// The text entry of one text object (BT to ET) and the one way glyphs nodes
// are made. Runs are collected into the entry's container; a run that starts
// where the last one ended, painted alike, extends the last glyphs node
// instead of making one of its own. At its end the entry's glyphs go into the
// parent directly, split into single glyphs, or inside a knockout group.
//
// Threads: the builder's, on the interpreter thread.
#pragma once

#include <cstdint>

#include "domdvstate.h"
#include "pdfobjectaccessor.h"

namespace TulnOrvo {

// A glyphs node of em size 1 and origin (0, 0) placed by the render
// transform: scale (1, -1), then translation by the origin, then m.
KPL::shared_ptr<KPL::IDOMGlyphs> createGlyphsNode(CDomDvInstance* builder, const KPL::shared_ptr<KPL::IDOMFont>& font,
                                                  const KPL::shared_ptr<KPL::IGlyphsClusters>& clusters, bool sideways,
                                                  const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                                                  const KPL::CTransformMatrix<double>& m,
                                                  const KPL::PointTmpl<double>& origin, bool charPath, bool invisible);

class CDomDvTextState : public IDomDvTextState {
public:
    // A marked-content begin met after a deferred end: replayed at ET.
    class CDeferredMarkedContentPush {
    public:
        void clear() {
            pending = false;
            op = 0;
            tag.release();
            properties.release();
        }
        bool pending = false;
        int32_t op = 0;
        CTulnPtr<object> tag;
        CTulnPtr<object> properties;
    };

    static KPL::shared_ptr<CDomDvTextState> create(CDomDvInstance* builder, bool continuation);
    ~CDomDvTextState() override;

    void finishInto(const KPL::shared_ptr<KPL::IDOMNode>& parent) override;
    int32_t getKind() const override { return eDomDvTextState; }
    KPL::shared_ptr<KPL::IDOMNode> getContainer() override;

    bool isContinuation() const override { return m_continuation; }
    void beginInvisible() override;
    void endInvisible() override;
    bool isInvisible() const { return m_invisible; }
    bool isMarkedContentEndDeferred() const override;
    void deferMarkedContentEnd() override;
    bool takeDeferredMarkedContent(DomDvMarkedContentRecord& record) override;
    void deferMarkedContentBegin(const DomDvMarkedContentRecord* record) override;
    KPL::shared_ptr<IDomDvTextState> makeContinuation() override;
    void addGlyphRun(const KPL::shared_ptr<KPL::IDOMFont>& font, const KPL::shared_ptr<KPL::IGlyphsClusters>& clusters,
                     bool sideways, const KPL::shared_ptr<KPL::IDOMBrush>& brush,
                     const KPL::CTransformMatrix<double>& m, const KPL::PointTmpl<double>& origin,
                     const KPL::PointTmpl<double>& endPoint) override;
    void moveContentTo(const KPL::shared_ptr<IDomDvState>& state) override;

    // Ends the pending run: its node takes the clusters merged into it.
    void flushPendingRun();

private:
    struct CRun {
        KPL::shared_ptr<KPL::IDOMFont> font;
        KPL::CTransformMatrix<double> matrix;
        KPL::CTransformMatrix<double> inverse;
        KPL::PointTmpl<double> origin{0, 0};
        KPL::PointTmpl<double> endPoint{0, 0};
        bool sideways = false;
        int32_t blendMode = 1;
        bool alphaIsShape = false;
        float fillOpacity = 1.0f;
        KPL::shared_ptr<KPL::IDOMBrush> softMask;
        uint64_t brushHash = 0;
        bool invisible = false;
    };

    void finishKnockoutGroup(const KPL::shared_ptr<KPL::IDOMNode>& parent);
    void finishSplitGlyphs(const KPL::shared_ptr<KPL::IDOMNode>& parent);
    bool findCommonCompositing(bool& alphaIsShape, int32_t& blendMode, float& opacity);
    // False when the node has an opacity mask.
    static bool readGlyphsCompositing(const KPL::IDOMGlyphs& glyphs, bool& alphaIsShape, int32_t& blendMode,
                                      float& opacity);
    void moveChildrenTo(const KPL::shared_ptr<KPL::IDOMNode>& parent);
    bool needsRendering(const KPL::shared_ptr<KPL::IDOMNode>& node) const;

    CDomDvInstance* m_builder = nullptr;
    KPL::shared_ptr<CDomDevice> m_device;
    bool m_continuation = false;
    bool m_endDeferred = false;
    KPL::shared_ptr<KPL::IDOMNode> m_recordedLastChild;
    CDeferredMarkedContentPush m_deferredPush;
    bool m_knockout = false;
    bool m_invisible = false;
    KPL::shared_ptr<KPL::IDOMTransparencyGroup> m_container;
    KPL::shared_ptr<KPL::IDOMGlyphs> m_pendingNode;
    bool m_clustersUnchanged = false;
    KPL::shared_ptr<KPL::IGlyphsClusters> m_pendingClusters;
    CRun m_run;
};

}  // namespace TulnOrvo
