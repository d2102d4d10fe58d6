// Messages: progress and diagnostics delivered to subscribers. The SDK writes
// no log file; producers post messages and subscribers receive them.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "kplerror.h"
#include "kplobject.h"
#include "kplvector.h"

namespace KPL {

// Message class identifiers are 75f3370a b3e14251 aa7efe94 followed by the type.
constexpr CClassID messageClassID(uint32_t type) { return CClassID(0x75f3370a, 0xb3e14251, 0xaa7efe94, type); }

class CMessageClassParams : public CClassParams {};

// A message: its type and whether it was initialised from its record.
class CMessage : public IKPLObject {
public:
    explicit CMessage(uint32_t type) : m_type(type) {}
    uint32_t getType() const { return m_type; }
    bool isInitialised() const { return m_initialised; }

    CClassID getClassID() const override { return messageClassID(m_type); }
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

protected:
    // Takes the fields of a record of the message's own kind; false otherwise.
    virtual bool initFrom(const CClassParams& record) { return dynamic_cast<const CMessageClassParams*>(&record); }
    bool m_initialised = false;

private:
    uint32_t m_type;
};

// Type 1005: a request for a document's page content, answered by a producer.
class CVDXGetMessageClassParams : public CMessageClassParams {
public:
    uint32_t documentIndex = 0;
    uint32_t pageIndex = 0;
    uint32_t flag = 0;
    uint32_t requestKind = 0;
};

class CVDXGetMessage : public CMessage {
public:
    static constexpr uint32_t kType = 1005;
    // The creator registered for messageClassID(kType) by registerFoundationClasses.
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);
    // kFailed: the producer could not make what was asked; error says why
    // and the producer goes on serving other requests.
    enum Status : uint32_t { kUnanswered = 0, kAnswered = 1, kNotFound = 2, kFailed = 3 };

    CVDXGetMessage() : CMessage(kType) {}
    CVDXGetMessageClassParams request;
    // The producer fills result, domIds or error first, then publishes the status
    // with answer(); the asking thread reads getStatus() and, once it is not
    // kUnanswered, the other fields.
    void answer(uint32_t value) { status.store(value, std::memory_order_release); }
    uint32_t getStatus() const { return status.load(std::memory_order_acquire); }
    std::atomic<uint32_t> status{kUnanswered};
    shared_ptr<IKPLObject> result;
    CKPLVector<uint64_t> domIds;
    std::optional<CKPLError> error;

protected:
    bool initFrom(const CClassParams& record) override;
};

using KPLMessageCallback = void (*)(void* user, CMessage& message);

class ILiteMessageHandler : public virtual IRCObject {
public:
    // Makes a message of a type from a creation record: the class the handler's
    // class factory has for messageClassID(type), else a plain CMessage of the
    // type; empty when the record is refused.
    virtual shared_ptr<CMessage> createMessage(uint32_t type, const CClassParams* record) = 0;
    virtual void subscribe(uint32_t type, KPLMessageCallback callback, void* user) = 0;
    virtual void unsubscribe(uint32_t type, KPLMessageCallback callback, void* user) = 0;
    // Delivers synchronously, in subscription order; a null or uninitialised
    // message only reports a warning.
    virtual void postMessage(CMessage* message) = 0;
};

class IMessageHandler : public ILiteMessageHandler {};

// Handlers making messages through the factory (not counted: it outlives the
// handler, as a session's factory does); without one, through a factory with
// the foundation's classes.
shared_ptr<ILiteMessageHandler> createLiteMessageHandler(IKPLClassFactory* factory = nullptr);
shared_ptr<IMessageHandler> createMessageHandler(IKPLClassFactory* factory = nullptr);

}  // namespace KPL
