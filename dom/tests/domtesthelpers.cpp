#include "domtesthelpers.h"

#include "domgroup.h"

namespace KPL::test {

std::atomic<int64_t> CTestPath::s_live{0};

bool CTestPath::init(const CClassParams& record) {
    const auto* d = dynamic_cast<const Data*>(&record);
    if (!d) return false;
    m_data = *d;
    return true;
}

bool CTestPath::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    shared_ptr<IKPLObject> made;
    if (factory) factory->createInstance(made, kClassID, nullptr);
    out = made;
    if (!out || !out->init(m_data)) return false;
    auto* n = dynamic_cast<IDOMNode*>(out.get());
    return n && n->copyNodeProperties(this);
}

namespace {
shared_ptr<IKPLObject> createTestPath(const CClassParams*, IKPLClassFactory*) { return makeDOMNode<CTestPath>(); }
}  // namespace

shared_ptr<IKPLClassFactory> makeFactory() {
    shared_ptr<IKPLClassFactory> f = createClassFactory();
    registerDOMClasses(f.get());
    f->registerClass(CTestPath::kClassID, &createTestPath);
    return f;
}

shared_ptr<IKPLClassFactory> makeEmptyFactory() { return createClassFactory(); }

shared_ptr<IDOMPathNode> makePath(const RectTmpl<double>& bounds, shared_ptr<IDOMBrush> fill,
                                  shared_ptr<IDOMBrush> stroke, shared_ptr<IDOMBrush> mask) {
    auto p = makeObject<CDOMNodeSingle<CTestPath>>();
    p->m_data.bounds = bounds;
    p->m_data.fill = std::move(fill);
    p->m_data.stroke = std::move(stroke);
    p->m_data.mask = std::move(mask);
    return p;
}

shared_ptr<IDOMGroup> makeGroup(IKPLClassFactory* f, const CTransformMatrix<double>& m) {
    return IDOMGroup::create(f, m, nullptr);
}

shared_ptr<IDOMColorSpace> makeSpace(int32_t type, uint8_t count, std::optional<std::pair<float, float>> range) {
    return makeObject<CTestColorSpace>(type, count, range);
}

void expectKPLError(const std::function<void()>& fn, int code, const char* parameter, const char* place, int line) {
    try {
        fn();
    } catch (const IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), code);
        if (parameter) {
            EXPECT_EQ(toUTF8SysString(e.getParameter(0)), parameter);
        }
        if (place) {
            EXPECT_STREQ(e.getPlace(), place);
        }
        if (line >= 0) {
            EXPECT_EQ(e.getLine(), line);
        }
        return;
    }
    ADD_FAILURE() << "expected SDK error " << code;
}

std::vector<IDOMNode*> childrenOf(const IDOMNode* node) {
    std::vector<IDOMNode*> out;
    for (shared_ptr<IDOMNode> c = node->getFirstChild(); c; c = c->getNextSibling()) out.push_back(c.get());
    return out;
}

}  // namespace KPL::test
