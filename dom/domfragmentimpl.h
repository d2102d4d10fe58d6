/*
 * Declares two container nodes, a fragment and a tile, which wrap a record and take their bounds
 * from their children. Their getBounds ignores both flags and so answers transformed and
 * untransformed requests alike. The integer rectangle from getRect is separate: it is the stored
 * one, which for a tile can grow as addNode appends nodes.
 */
#pragma once

#include "dombounds.h"
#include "domfragment.h"

namespace KPL {

class CDOMFragment : public IDOMFragment, public CChildrenOnlyBounds {
public:
    static const CClassID& classID() { return DOMClassID::CDOMFragment; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getNodeType() const override { return eDOMFragmentNode; }
    RectTmpl<double> getBounds(bool, bool) const override { return getChildrenBounds(this); }

    const SpanVector& getSpans() const override { return m_data.spans; }
    const ValueVector& getValues() const override { return m_data.values; }
    shared_ptr<IRCObject> getObject() const override { return m_data.object; }
    // Gives the record's rectangle as it stands, even an empty one, so true does not mean that
    // there is an area.
    bool getRect(RectTmpl<int>& out) const override {
        out = m_data.rect;
        return true;
    }

private:
    Data m_data;
};

class CDOMTile : public IDOMTile, public CChildrenOnlyBounds {
public:
    static const CClassID& classID() { return DOMClassID::CDOMTile; }
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID(); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override;
    int32_t getNodeType() const override { return eDOMTileNode; }
    RectTmpl<double> getBounds(bool, bool) const override { return getChildrenBounds(this); }

    bool addNode(const shared_ptr<IDOMNode>& node) override;
    // Refers to the tile's own list, so nodes added later show up in it.
    const NodeList& getNodes() const override { return m_data.nodes; }
    bool getRect(RectTmpl<int>& out) const override {
        out = m_data.rect;
        return true;
    }

private:
    Data m_data;
};

}  // namespace KPL
