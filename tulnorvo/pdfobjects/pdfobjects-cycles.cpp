// Cycles of PDF containers: marking the members when an insertion closes a
// cycle, and freeing a cycle once nothing outside it holds its members.
#include <mutex>
#include <unordered_map>
#include <vector>

#include "pdfobjectsimpl.h"

namespace TulnOrvo {
namespace pdfimpl {

namespace {

// Containers one search for the inserted container's way back may look at;
// a larger reach is taken to close a cycle.
constexpr size_t kSearchLimit = size_t(1) << 16;
// Containers one release may look at; a cycle reaching more is left alone.
constexpr size_t kCollectLimit = size_t(1) << 12;

// Set while a release frees a cycle: the members it lets go are not searched again.
thread_local bool t_freeing = false;

using Guard = std::lock_guard<KPL::CKPLSpinLock>;

}  // namespace

const CContainerBase* containerOf(const IPDFObject* object) noexcept {
    if (!object || !isContainerKind(object->getType())) return nullptr;
    return dynamic_cast<const CContainerBase*>(object);
}

void markHeld(const IPDFObject& object) noexcept {
    if (const CContainerBase* c = containerOf(&object)) c->markHeld();
}

void noteCycle(const IPDFObject& container, const IPDFObject* value) {
    const CContainerBase* target = containerOf(&container);
    const CContainerBase* start = containerOf(value);
    if (!target || !start) return;
    if (start == target) {
        target->markOnCycle();
        return;
    }
    if (!target->wasHeld()) return;

    // Breadth first from the value, under one container's lock at a time; a
    // reference keeps each container found alive while the search runs.
    struct Node {
        KPL::shared_ptr<IPDFObject> object;
        const CContainerBase* container;
        std::vector<uint32_t> children;  // kTarget for the target itself
    };
    constexpr uint32_t kTarget = UINT32_MAX;
    std::vector<Node> nodes;
    std::unordered_map<const CContainerBase*, uint32_t> index;
    nodes.push_back({KPL::shared_ptr<IPDFObject>(const_cast<IPDFObject*>(value)), start, {}});
    index.emplace(start, 0);
    bool found = false;
    bool tooFar = false;
    for (size_t i = 0; i < nodes.size() && !tooFar; ++i) {
        std::vector<KPL::shared_ptr<IPDFObject>> held;
        {
            Guard g(nodes[i].container->elementLock());
            for (const CStoredObject& e : nodes[i].container->elementWords())
                if (IPDFObject* o = e.peekObject(); containerOf(o)) held.emplace_back(o);
        }
        for (KPL::shared_ptr<IPDFObject>& o : held) {
            const CContainerBase* c = containerOf(o.get());
            if (c == target) {
                found = true;
                nodes[i].children.push_back(kTarget);
                continue;
            }
            auto [it, fresh] = index.emplace(c, uint32_t(nodes.size()));
            if (fresh) {
                if (nodes.size() >= kSearchLimit) {
                    tooFar = true;
                    break;
                }
                nodes.push_back({std::move(o), c, {}});
            }
            nodes[i].children.push_back(it->second);
        }
    }
    if (tooFar) {
        target->markOnCycle();
        start->markOnCycle();
        return;
    }
    if (!found) return;
    // The members of the new cycle: the containers on a way from the value back to the target.
    std::vector<std::vector<uint32_t>> holders(nodes.size());
    std::vector<uint32_t> queue;
    std::vector<bool> onCycle(nodes.size(), false);
    for (uint32_t n = 0; n < nodes.size(); ++n) {
        for (uint32_t c : nodes[n].children) {
            if (c == kTarget) {
                if (!onCycle[n]) {
                    onCycle[n] = true;
                    queue.push_back(n);
                }
            } else {
                holders[c].push_back(n);
            }
        }
    }
    for (size_t q = 0; q < queue.size(); ++q)
        for (uint32_t h : holders[queue[q]])
            if (!onCycle[h]) {
                onCycle[h] = true;
                queue.push_back(h);
            }
    target->markOnCycle();
    for (uint32_t n : queue) nodes[n].container->markOnCycle();
}

bool releaseCycleMember(const CContainerBase& root) noexcept {
    if (t_freeing) return false;
    // Everything the container reaches, each locked (try only: a container
    // that another thread is using is held by that thread, so it stays).
    struct Member {
        const CContainerBase* container;
        int32_t internal = 0;  // references from the element words of members
        bool live = false;
        std::vector<uint32_t> children;
    };
    std::vector<Member> members;
    std::unordered_map<const CContainerBase*, uint32_t> index;
    size_t locked = 0;
    auto unlockAll = [&] {
        for (size_t i = 0; i < locked; ++i) members[i].container->elementLock().unlock();
        locked = 0;
    };
    try {
        if (!root.elementLock().try_lock()) return false;
        members.push_back({&root, 0, false, {}});
        locked = 1;
        index.emplace(&root, 0);
        for (size_t i = 0; i < members.size(); ++i) {
            for (const CStoredObject& e : members[i].container->elementWords()) {
                const CContainerBase* c = containerOf(e.peekObject());
                if (!c) continue;
                auto [it, fresh] = index.emplace(c, uint32_t(members.size()));
                if (fresh) {
                    if (members.size() >= kCollectLimit || !c->elementLock().try_lock()) {
                        unlockAll();
                        return false;
                    }
                    members.push_back({c, 0, false, {}});
                    locked = members.size();
                }
                ++members[it->second].internal;
                members[i].children.push_back(it->second);
            }
        }
        // Held from outside the members (the caller's reference to the root
        // is the one being released): live, and so is all they reach.
        std::vector<uint32_t> queue;
        for (uint32_t m = 0; m < members.size(); ++m) {
            const int32_t outside = members[m].container->referenceCount() - members[m].internal - (m == 0 ? 1 : 0);
            if (outside > 0) {
                members[m].live = true;
                queue.push_back(m);
            }
        }
        for (size_t q = 0; q < queue.size(); ++q)
            for (uint32_t c : members[queue[q]].children)
                if (!members[c].live) {
                    members[c].live = true;
                    queue.push_back(c);
                }
        // Everything here is reached from the root: a live root keeps it all.
        if (members[0].live) {
            unlockAll();
            return false;
        }
        // Nothing outside holds the root: take the container words out of
        // every member no one else holds, which frees them once let go.
        // (Room first: the members must not be let go while they are locked.)
        std::vector<CStoredObject> taken;
        size_t words = 0;
        for (const Member& m : members)
            if (!m.live) words += m.children.size();
        taken.reserve(words);
        for (const Member& m : members) {
            if (m.live) continue;
            for (CStoredObject& e : m.container->elementWords())
                if (containerOf(e.peekObject())) taken.push_back(std::move(e));
        }
        unlockAll();
        t_freeing = true;
        root.dropReference();
        taken.clear();
        t_freeing = false;
        return true;
    } catch (...) {
        unlockAll();
        t_freeing = false;
        return false;
    }
}

}  // namespace pdfimpl
}  // namespace TulnOrvo
