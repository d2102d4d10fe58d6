// The PostScript calculator executor: runs a program (an executable PDF array
// of numbers, booleans, procedures and operator objects) on an operand stack
// of stored objects.
//
// A stack and an executor serve one evaluation at a time. Stack faults raise
// error 99 from "controller\\cpsexec"; operands of the wrong stored form raise
// 129 from "tulnorvo\\pdfobjects-storedobject". A program is bounded: nested
// procedures go at most kMaxNesting deep, one run executes at most
// kMaxOperations objects and the stack holds at most kMaxDepth entries
// (each error 99), so a program that contains itself cannot run away.
#pragma once

#include <cstdint>
#include <vector>

#include "kplobject.h"
#include "pdfstoredobject.h"

namespace KPL {

class IOutputStream;

class CPSExecStack : public virtual IKPLObject {
public:
    static constexpr CClassID classID{0x4F52564F, 0x43505358, 0x53544B31, 0x00000001};
    static constexpr uint32_t kMaxDepth = 65536;
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CPSExecStack() { m_items.reserve(100); }
    CClassID getClassID() const override { return classID; }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    uint32_t size() const { return uint32_t(m_items.size()); }
    void clear() { m_items.clear(); }
    // "Stack is empty" when empty.
    TulnOrvo::CStoredObject& top();
    // n places below the top (0 is the top); "Accessing element that is not in the stack".
    TulnOrvo::CStoredObject& at(int64_t n);
    void push(const TulnOrvo::CStoredObject& o);
    void push(TulnOrvo::CStoredObject&& o);
    TulnOrvo::CStoredObject pop();
    int32_t popInt();
    bool popBool();
    TulnOrvo::CStoredObject popObject() { return pop(); }
    void pushInt(int32_t v);
    void pushReal(float v);
    void pushBool(bool v);
    // Each of the top n items moves j places toward the top (j > 0) or the
    // bottom, wrapping within them; n of 0 changes nothing.
    void roll(int32_t n, int32_t j);

private:
    std::vector<TulnOrvo::CStoredObject> m_items;
};

class CPSObjectExecClassParams : public CClassParams {
public:
    shared_ptr<CPSExecStack> stack;
    IKPLClassFactory* factory = nullptr;
    bool trace = false;
    shared_ptr<IOutputStream> traceStream;  // each executed object written as PostScript
};

class CPSObjectExec : public virtual IKPLObject {
public:
    static constexpr CClassID classID{0x4F52564F, 0x43505358, 0x45584543, 0x00000001};
    static constexpr uint32_t kMaxNesting = 100;
    static constexpr uint64_t kMaxOperations = uint64_t(1) << 22;
    static shared_ptr<IKPLObject> createObject(const CClassParams* record, IKPLClassFactory* factory);

    CClassID getClassID() const override { return classID; }
    // Takes its own record (a stack is required).
    bool init(const CClassParams& record) override;
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }

    CPSExecStack& stack() { return *m_stack; }
    // Executes every element of an executable array in order; the operation
    // budget starts afresh.
    void run(const shared_ptr<TulnOrvo::IPDFObject>& program);
    // Operands are pushed, operators performed.
    void execute(const TulnOrvo::CStoredObject& object);
    // One operator by id (1 to 42).
    void executeOperator(int32_t id);
    // The calculator operator name of an id, or null.
    static const char* operatorName(int32_t id);

private:
    void runNested(TulnOrvo::IPDFObject* program);
    [[noreturn]] void operatorError(int32_t id);

    shared_ptr<CPSExecStack> m_stack;
    IKPLClassFactory* m_factory = nullptr;
    bool m_trace = false;
    shared_ptr<IOutputStream> m_traceStream;
    uint32_t m_nesting = 0;
    uint64_t m_operations = 0;
};

// Enters the stack and executor classes into the factory.
void registerCalculatorClasses(IKPLClassFactory* factory);

}  // namespace KPL
