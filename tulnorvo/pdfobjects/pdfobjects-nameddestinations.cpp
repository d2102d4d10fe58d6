// Named destinations: one entry of the Dests dictionary or name tree, its
// key decoded for display, its value in a store of its own and, when one
// could be made, its DOM page target.
#include "kplerror.h"
#include "kplobject.h"
#include "kplstring.h"
#include "objectstore.h"
#include "pdfdocencoding.h"
#include "pdfinteractive.h"
#include "pdfobjectstore.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\pdfobjects-nameddestinations";
[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }

// The key as display text: a text string (UTF-16 with its mark, else
// PDFDocEncoding; UTF-8 with its mark only when allowed), or error 19.
KPL::KPLSysString decodeKey(std::string_view raw, bool fromNameTree, bool utf8Allowed) {
    // A Dests-dictionary key is a name, whose bytes are usually UTF-8 already.
    if (!fromNameTree && KPL::isValidUTF8(raw)) return KPL::sysStr(raw);
    KPL::KPLString wide;
    if (!KPL::pdfTextStringToU16String(raw, wide, fromNameTree && utf8Allowed))
        fail(KPL::KPL_ERR_INVALID_UNICODE, __LINE__);
    return U16StringToUTF8String(wide);
}

class CNamedDestination : public INamedDestination, private INamedDestinationPrivate {
public:
    CNamedDestination(const KPL::shared_ptr<ITulnOrvo>& root, std::string_view rawName,
                      const KPL::shared_ptr<IPDFObjectStore>& store,
                      const KPL::shared_ptr<KPL::IDOMPageRectTarget>& target, bool fromNameTree, bool utf8Allowed)
        : m_root(root),
          m_store(store),
          m_fromNameTree(fromNameTree),
          m_rawName(KPL::sysStr(rawName)),
          m_utf8Allowed(utf8Allowed),
          m_target(target) {
        if (!m_root) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (!m_store) {
            KPL::shared_ptr<CObjectStore> made =
                KPL::makeObject<CObjectStore>(static_cast<KPL::IKPLClassFactory*>(m_root.get()),
                                              KPL::generateUniqueID());
            made->setRoot(IPDFArray::create(0, false), nullptr);
            m_store = made;
        }
        m_name = decodeKey(rawName, fromNameTree, utf8Allowed);
    }

    KPL::shared_ptr<INamedDestination> clone() const override {
        KPL::shared_ptr<KPL::IDOMPageRectTarget> target;
        if (m_target) {
            if (!m_root) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            try {
                target = KPL::cloneAs<KPL::IDOMPageRectTarget>(m_target, static_cast<KPL::IKPLClassFactory*>(m_root.get()));
            } catch (const KPL::IKPLError&) {
                fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            }
        }
        const KPL::shared_ptr<IPDFObjectStore> store = m_store->clone();
        if (m_fromNameTree) return createFromNameTree(m_root, m_rawName, store, target, m_utf8Allowed);
        return create(m_root, m_rawName, store, target);
    }
    const KPL::KPLSysString& getName() const override { return m_name; }
    KPL::shared_ptr<KPL::IDOMPageRectTarget> getTarget() const override { return m_target; }

    bool isFromNameTree() const override { return m_fromNameTree; }
    KPL::KPLSysString getRawName() const override { return m_rawName; }
    KPL::shared_ptr<IPDFObjectStore> getObjectStore() const override { return m_store->clone(); }

private:
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IPDFObjectStore> m_store;
    bool m_fromNameTree;
    KPL::KPLSysString m_name;
    KPL::KPLSysString m_rawName;
    bool m_utf8Allowed;
    KPL::shared_ptr<KPL::IDOMPageRectTarget> m_target;

    friend const INamedDestinationPrivate* TulnOrvo::namedDestinationPrivate(const INamedDestination* destination);
};

}  // namespace

const INamedDestinationPrivate* namedDestinationPrivate(const INamedDestination* destination) {
    const auto* d = dynamic_cast<const CNamedDestination*>(destination);
    return d ? static_cast<const INamedDestinationPrivate*>(d) : nullptr;
}

KPL::shared_ptr<INamedDestination> INamedDestination::create(const KPL::shared_ptr<ITulnOrvo>& root,
                                                             std::string_view rawName,
                                                             const KPL::shared_ptr<IPDFObjectStore>& store,
                                                             const KPL::shared_ptr<KPL::IDOMPageRectTarget>& target) {
    if (!root || !store) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return KPL::makeObject<CNamedDestination>(root, rawName, store, target, false, false);
}

KPL::shared_ptr<INamedDestination> INamedDestination::createFromNameTree(
    const KPL::shared_ptr<ITulnOrvo>& root, std::string_view rawName, const KPL::shared_ptr<IPDFObjectStore>& store,
    const KPL::shared_ptr<KPL::IDOMPageRectTarget>& target, bool utf8Allowed) {
    if (!root || (!store && !target)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return KPL::makeObject<CNamedDestination>(root, rawName, store, target, true, utf8Allowed);
}

}  // namespace TulnOrvo
