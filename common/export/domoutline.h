// The outline (bookmarks) of a fixed document: a tree of entries, each with
// a description, a language, a target, a colour, a style and an open state.
// Outlines are not page nodes and are not drawn. They report failure by
// returning false or null, raising no errors of their own; no locks.
#pragma once

#include <cstdint>
#include <string>

#include "domcolor.h"
#include "domtarget.h"
#include "kplobject.h"
#include "kpltree.h"

namespace KPL {

class IDOMOutlineEntry : public virtual IKPLObject {
public:
    struct Data : CClassParams {
        std::u16string language = u"und";
        std::u16string description;
        shared_ptr<IDOMTarget> target;
        shared_ptr<IDOMColor> color;
        int32_t style = 0;  // as the document gives them (PDF: 1 italic, 2 bold)
        bool open = true;
        shared_ptr<IRCObject> associatedObject;
    };
    // Null without a factory.
    static shared_ptr<IDOMOutlineEntry> create(IKPLClassFactory* factory, const Data* data = nullptr);

    virtual bool getLanguage(std::u16string& out) const = 0;
    virtual bool setLanguage(std::u16string_view language) = 0;
    virtual bool getDescription(std::u16string& out) const = 0;
    virtual bool setDescription(std::u16string_view description) = 0;
    virtual bool getTarget(shared_ptr<IDOMTarget>& out) const = 0;
    virtual bool setTarget(const shared_ptr<IDOMTarget>& target) = 0;
    // False when there is no colour.
    virtual bool getColor(shared_ptr<IDOMColor>& out) const = 0;
    virtual bool setColor(const shared_ptr<IDOMColor>& color) = 0;
    virtual int32_t getStyle() const = 0;
    virtual bool setStyle(int32_t style) = 0;
    virtual bool isOpen() const = 0;
    virtual void setOpen(bool open) = 0;
    // False, out untouched, when there is none.
    virtual bool getAssociatedObject(shared_ptr<IRCObject>& out) const = 0;
    virtual bool setAssociatedObject(const shared_ptr<IRCObject>& object) = 0;
    virtual int32_t getType() const = 0;  // 21
};

using IDOMOutlineTreeNode = IKPLTreeNode<shared_ptr<IDOMOutlineEntry>>;
using IDOMOutlineTree = IKPLTree<shared_ptr<IDOMOutlineEntry>>;

// An outline node: children are outline nodes; a child may be removed only
// when it carries an entry and no ancestor's entry is closed.
class IDOMOutlineNode : public virtual IDOMOutlineTreeNode {
public:
    static shared_ptr<IDOMOutlineNode> create(IKPLClassFactory* factory);
    virtual bool hasEntry() const = 0;
    // True unless the entry of some ancestor is closed.
    virtual bool isEditable() const = 0;
    // Shown: every ancestor's entry is open.
    virtual bool isVisible() const = 0;
};

class IDOMOutline : public virtual IKPLObject {
public:
    struct Data : CClassParams {
        std::u16string language;
    };
    // Made with its tree and a root that carries no entry; null without a factory.
    static shared_ptr<IDOMOutline> create(IKPLClassFactory* factory, const Data* data = nullptr);

    virtual bool getLanguage(std::u16string& out) const = 0;
    virtual bool setLanguage(std::u16string_view language) = 0;
    virtual shared_ptr<IDOMOutlineTree> getTree() const = 0;
    virtual int32_t getType() const = 0;  // 20
};

void registerDOMOutlineClasses(IKPLClassFactory* factory);

}  // namespace KPL
