/*
 * Creates messages by type and delivers them to subscribed callbacks. A handler asks its factory
 * for the class registered for the type and falls back to a plain message, then initialises it
 * from the record if there is one. Posting refuses a message that is not initialised and otherwise
 * calls the matching subscribers in order of subscription, on the posting thread.
 */
#include "kplmessage.h"

#include <vector>

#include "kplerror.h"
#include "kpllock.h"

namespace KPL {

bool CMessage::init(const CClassParams& record) {
    if (!initFrom(record)) return false;
    m_initialised = true;
    return true;
}

bool CVDXGetMessage::initFrom(const CClassParams& record) {
    const auto* r = dynamic_cast<const CVDXGetMessageClassParams*>(&record);
    if (!r) return false;
    request = *r;
    return true;
}

namespace {

// The factory of handlers made without one: the foundation's classes.
IKPLClassFactory* foundationFactory() {
    // Kept until the process exits, because handlers store only a raw pointer to their factory.
    static const shared_ptr<IKPLClassFactory> factory = createClassFactory();
    return factory.get();
}

class CLiteMessageHandler : public IMessageHandler {
public:
    explicit CLiteMessageHandler(IKPLClassFactory* factory) : m_factory(factory ? factory : foundationFactory()) {}

    shared_ptr<CMessage> createMessage(uint32_t type, const CClassParams* record) override {
        shared_ptr<IKPLObject> made;
        shared_ptr<CMessage> m;
        // The record is held back here so that init runs once, further down, for registered
        // classes and plain messages alike.
        if (m_factory->createInstance(made, messageClassID(type), nullptr)) {
            m = objectCast<CMessage>(std::move(made));
            if (!m) return shared_ptr<CMessage>();  // not a message class
        } else {
            m = makeObject<CMessage>(type);
        }
        if (record && !m->init(*record)) return shared_ptr<CMessage>();
        return m;
    }

    void subscribe(uint32_t type, KPLMessageCallback callback, void* user) override {
        if (!callback) return;
        CKPLLock l(m_lock);
        m_subscribers.push_back({type, callback, user});
    }

    void unsubscribe(uint32_t type, KPLMessageCallback callback, void* user) override {
        CKPLLock l(m_lock);
        for (size_t i = 0; i < m_subscribers.size(); ++i) {
            // Removes one matching entry per call. A callback subscribed twice with the same user
            // is called twice for each message and needs two calls to be removed.
            const Sub& s = m_subscribers[i];
            if (s.type == type && s.callback == callback && s.user == user) {
                m_subscribers.erase(m_subscribers.begin() + long(i));
                return;
            }
        }
    }

    void postMessage(CMessage* message) override {
        if (!message) {
            reportWarningMessage("KPL::CLiteMessageHandler::postMessage", "clitemessagehandler: NULL message given");
            return;
        }
        if (!message->isInitialised()) {
            reportWarningMessage("KPL::CLiteMessageHandler::postMessage",
                                 "clitemessagehandler: message not initialised");
            return;
        }
        std::vector<Sub> subs;
        {
            CKPLLock l(m_lock);
            // Callbacks run on this copy without the lock, so they may subscribe, unsubscribe or
            // post. One added during a post misses that message; one removed meanwhile may still
            // be called, so its user data must stay valid until then.
            subs = m_subscribers;
        }
        for (const Sub& s : subs)
            if (s.type == message->getType()) s.callback(s.user, *message);
    }

private:
    struct Sub {
        uint32_t type;
        KPLMessageCallback callback;
        void* user;
    };
    IKPLClassFactory* m_factory;
    CKPLCriticalSection m_lock;
    std::vector<Sub> m_subscribers;
};

}  // namespace

// The record is not used here; the factory passes it to init after creation, which fails if it is
// not a CVDXGetMessageClassParams.
shared_ptr<IKPLObject> CVDXGetMessage::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CVDXGetMessage>();
}

// Both functions make the same class but separate objects, so a subscriber to a session's lite
// handler does not receive what is posted to its other handler.
shared_ptr<ILiteMessageHandler> createLiteMessageHandler(IKPLClassFactory* factory) {
    return makeObject<CLiteMessageHandler>(factory);
}
shared_ptr<IMessageHandler> createMessageHandler(IKPLClassFactory* factory) {
    return makeObject<CLiteMessageHandler>(factory);
}

}  // namespace KPL
