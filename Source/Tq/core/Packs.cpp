// Packs: the red-black tree engine with subtree counts and the typed packs over it.
#include "Packs.h"
#include "ScopeCleanup.h"

#include <QScopeGuard>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_set>

namespace {

const QString SBadIndex = QStringLiteral("Недопустимый номер элемента в дереве");
const QString SEndUpdateWithoutBegin =
    QStringLiteral("Метод EndUpdate нельзя вызывать без\rпредшествующего парного вызова BeginUpdate");
const QString SDeleteWhileEnumerating =
    QStringLiteral("Удаление элементов из дерева невозможно,\rпока выполняется метод Enumerate");
const QString SRecordSizeNotPositive = QStringLiteral("Размер записи должен быть положительным");
const QString SOutOfMemory = QStringLiteral("Недостаточно памяти");

// Restores a counter however the scope ends.
class CounterGuard {
public:
    // The counter is held by reference and must outlive the guard. Enumerate relies on it: without
    // the guard, a throwing callback would leave the pack refusing deletions.
    explicit CounterGuard(int32_t& counter) : counter_(counter) { ++counter_; }
    ~CounterGuard() { --counter_; }
    CounterGuard(const CounterGuard&) = delete;
    CounterGuard& operator=(const CounterGuard&) = delete;

private:
    int32_t& counter_;
};

// The two links as values. Rotation, neighbour search and both fixups take a side as a parameter,
// so each mirrored pair of cases is written once.
constexpr TPackNode* TPackNode::*kLeft = &TPackNode::Left;
constexpr TPackNode* TPackNode::*kRight = &TPackNode::Right;

template <class T>
int32_t sign(T a, T b)
{
    // Compares instead of subtracting, as a difference of two distant values could overflow and
    // change sign.
    return a < b ? -1 : (b < a ? 1 : 0);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TCustomPack

TCustomPack::TCustomPack(bool ownsObjects) : root_(nil()), ownsObjects_(ownsObjects)
{
    // The sentinel stands for every absent child and for the root's parent. Being black with Count
    // 0, it lets the code read the colour or count of a child without testing for its absence
    // first.
    sentinel_.Parent = sentinel_.Left = sentinel_.Right = nil();
    sentinel_.Count = 0;
    sentinel_.Red = false;
}

// Virtual calls made here no longer reach a derived class, so a concrete pack has to call
// DestroyEntries in its own destructor while its FreeKey can still be dispatched.
TCustomPack::~TCustomPack()
{
    // The concrete packs clear themselves; what is left here had no key operations to run.
    if (ownsObjects_ && count_ > 0) {
        // The objects are listed first and the pack emptied before the first delete, so a
        // destructor that looks at the pack finds no entries.
        std::vector<TObject*> objects;
        for (TPackNode* n = FirstNode(); n; n = NextNode(n))
            if (n->Obj)
                objects.push_back(n->Obj);
        root_ = nil();
        count_ = 0;
        for (TObject* obj : objects)
            delete obj;
    }
}

// Only as fine as CompareKeys: if that returns just -1, 0 or 1, different keys are all at distance
// 1 and a nearest search ends in a tie. Numeric packs override this.
double TCustomPack::KeyDistance(const void* key1, const void* key2) const
{
    return std::fabs(static_cast<double>(CompareKeys(key1, key2)));
}

// Copies a key out to a caller's variable. It is separate from AssignKey because an owning pack's
// AssignKey also disposes of what the destination held.
void TCustomPack::CopyKey(void* dest, const void* source) { AssignKey(dest, source); }

void TCustomPack::FreeKey(void*) {}

// Cleans the slot of an unlinked node whose key was copied to another node. Unlike FreeKey it must
// not release an object the key points to, since the other node now holds it.
void TCustomPack::ReleaseMovedKey(void*) {}

// Prepares raw node memory before AssignKey, for key types such as QString whose assignment needs
// a constructed destination.
void TCustomPack::InitKey(void*) {}

bool TCustomPack::ObjectStillHeld(TObject*) const { return false; }

void TCustomPack::DoChange()
{
    if (OnChange)
        OnChange(this);
}

// Only queues the object. Its destructor may call back into this pack, so deletion waits until
// releaseDisposed runs on a consistent tree.
void TCustomPack::DisposeObject(TObject* obj)
{
    if (obj)
        disposed_.push_back(obj);
}

void TCustomPack::releaseDisposed()
{
    // A destructor may change this pack again; it then releases its own list.
    while (!disposed_.empty()) {
        // Taking the list out first means that objects queued by a nested change go to a fresh
        // list instead of the one being walked.
        const std::vector<TObject*> list = std::exchange(disposed_, {});
        // In the order of the entries, as the walk met them; an object held twice goes once.
        std::unordered_set<TObject*> freed;
        // The set is skipped for a single object. ObjectStillHeld is asked only now, when the
        // removed entries have left the tree, so it sees just the remaining ones.
        for (TObject* obj : list)
            if ((list.size() == 1 || freed.insert(obj).second) && !ObjectStillHeld(obj))
                delete obj;
    }
}

void TCustomPack::checkNotEnumerating() const
{
    if (enumerateCount_ > 0)
        throw EPackError(SDeleteWhileEnumerating);
}

TPackNode* TCustomPack::extreme(TPackNode* x, Link side) const
{
    while (x->*side != nil())
        x = x->*side;
    return x;
}

// The in-order neighbour on the given side (Right: the next node); null past the end.
TPackNode* TCustomPack::neighbour(const TPackNode* node, Link side, Link other) const
{
    if (!node)
        return nullptr;
    if (node->*side != nil())
        return extreme(node->*side, other);
    // With no subtree on that side, climb until the step up comes from the other side. In a tree
    // with root 2 and children 1 and 3, the next node after 1 is 2, while from 3 the climb passes
    // the root and gives null.
    TPackNode* p = node->Parent;
    while (p != nil() && node == p->*side) {
        node = p;
        p = p->Parent;
    }
    return p == nil() ? nullptr : p;
}

TPackNode* TCustomPack::FirstNode() const { return root_ == nil() ? nullptr : extreme(root_, kLeft); }

TPackNode* TCustomPack::LastNode() const { return root_ == nil() ? nullptr : extreme(root_, kRight); }

TPackNode* TCustomPack::NextNode(const TPackNode* node) const { return neighbour(node, kRight, kLeft); }

TPackNode* TCustomPack::PrevNode(const TPackNode* node) const { return neighbour(node, kLeft, kRight); }

// x's child on side up takes x's place and x becomes its child on side down (down = Left is
// the left rotation); the two subtree counts that change follow.
void TCustomPack::rotate(TPackNode* x, Link down, Link up)
{
    // y must be a real node, not the sentinel. The in-order sequence stays as it was; only the
    // shape changes.
    TPackNode* y = x->*up;
    x->*up = y->*down;
    if (y->*down != nil())
        (y->*down)->Parent = x;
    y->Parent = x->Parent;
    if (x->Parent == nil())
        root_ = y;
    else if (x == x->Parent->Left)
        x->Parent->Left = y;
    else
        x->Parent->Right = y;
    y->*down = x;
    x->Parent = y;
    // y now spans what x spanned, while x has lost y and y's outer subtree. If x had Count 6 and
    // that outer subtree 2, x is left with 6 - 1 - 2 = 3.
    y->Count = x->Count;
    x->Count = x->Count - 1 - (y->*up)->Count;
}

TPackNode* TCustomPack::Add(const void* key, TObject* obj, bool allowDuplicates)
{
    // One descent finds the free place and, without duplicates, the equal key that Contains
    // would meet: both follow the same path, equal keys going right.
    TPackNode* parent = nil();
    bool left = false;
    for (TPackNode* x = root_; x != nil();) {
        const int32_t c = CompareKeys(key, x->Key());
        // A refused duplicate returns null before anything is allocated or reported, and obj stays
        // with the caller.
        if (c == 0 && !allowDuplicates)
            return nullptr;
        parent = x;
        left = c < 0;
        x = left ? x->Left : x->Right;
    }
    // Node and key share one block. The sum is made in 64 bits because a large record size plus
    // the node header could exceed the int32_t that Alloc takes.
    const int64_t nodeSize = int64_t(sizeof(TPackNode)) + KeySize();
    if (nodeSize > std::numeric_limits<int32_t>::max())
        throw EOutOfMemory(SOutOfMemory);
    auto* z = static_cast<TPackNode*>(heap_.Alloc(static_cast<int32_t>(nodeSize)));
    z->Left = z->Right = nil();
    // The order matters: AssignKey may read or release the old content of the slot, so the slot
    // must be initialised first.
    InitKey(z->Key());
    AssignKey(z->Key(), key);
    z->Obj = obj;
    z->Red = true;
    z->Count = 1;
    z->Parent = parent;
    if (parent == nil())
        root_ = z;
    else if (left)
        parent->Left = z;
    else
        parent->Right = z;
    // The ancestors' counts must be right before insertFixup, because rotate derives the new
    // counts from the existing ones.
    for (TPackNode* p = parent; p != nil(); p = p->Parent)
        ++p->Count;
    ++count_;
    insertFixup(z);
    // Reported last, so that a handler reading the pack finds it balanced and fully counted.
    Changed();
    return z;
}

void TCustomPack::insertFixup(TPackNode* z)
{
    // A red node under a red parent is the one rule an insertion can break. A red parent is not
    // the root, so the grandparent is a real node.
    while (z != root_ && z->Parent->Red) {
        TPackNode* parent = z->Parent;
        TPackNode* grand = parent->Parent;
        // near: the side of grand that holds parent.
        const Link near = parent == grand->Left ? kLeft : kRight;
        const Link far = near == kLeft ? kRight : kLeft;
        TPackNode* uncle = grand->*far;
        // Red uncle: the grandparent passes its black to both children, which keeps black heights
        // equal, and the conflict may reappear two levels up.
        if (uncle->Red) {
            parent->Red = false;
            uncle->Red = false;
            grand->Red = true;
            z = grand;
            continue;
        }
        // z is an inner grandchild. Rotating the parent makes it an outer one, the only shape the
        // final rotation can repair.
        if (z == parent->*far) {
            z = parent;
            rotate(z, near, far);
        }
        // Recolour, then lift the parent over the grandparent, which ends the loop. Adding 10, 20,
        // 30 in turn leaves 20 as the black root with 10 and 30 red below it.
        z->Parent->Red = false;
        z->Parent->Parent->Red = true;
        rotate(z->Parent->Parent, far, near);
    }
    // The root may be a new node or may have been painted red by the uncle case. Blackening it
    // lengthens all paths alike.
    root_->Red = false;
}

void TCustomPack::DeleteNode(TPackNode* n)
{
    if (!n)
        return;
    // Comes before the first modification, so a refused deletion leaves the tree as it was.
    checkNotEnumerating();
    // y is the node that is really unlinked: n itself if it lacks a child, otherwise its
    // successor, which has no left child. Either way y has at most one child, x, to put in its
    // place.
    TPackNode* y = (n->Left == nil() || n->Right == nil()) ? n : extreme(n->Right, kLeft);
    TPackNode* x = y->Left != nil() ? y->Left : y->Right;
    // Done even when x is the sentinel, because deleteFixup climbs from x through Parent.
    x->Parent = y->Parent;
    // As in Add, the counts are corrected before any rotation. When y is n's successor, this path
    // passes through n as well.
    for (TPackNode* p = y->Parent; p != nil(); p = p->Parent)
        --p->Count;
    if (y->Parent == nil())
        root_ = x;
    else if (y == y->Parent->Left)
        y->Parent->Left = x;
    else
        y->Parent->Right = x;

    // Queued before n->Obj can be overwritten by the object of y below.
    if (ownsObjects_)
        DisposeObject(n->Obj);
    if (y == n) {
        FreeKey(n->Key());
    } else {
        // n keeps its place and colour and takes over y's entry.
        AssignKey(n->Key(), y->Key());
        n->Obj = y->Obj;
        ReleaseMovedKey(y->Key());
    }
    // Unlinking a red node changes no black height; a black one leaves the paths through x one
    // short.
    if (!y->Red)
        deleteFixup(x);

    // Unlinked nodes stay in heap_ until the pack becomes empty, when the whole heap is released
    // at once.
    if (--count_ == 0) {
        root_ = nil();
        sentinel_.Parent = nil();
        heap_.Clear();
    }
    // Runs after the tree and heap are settled, as the destructors of the objects may use this
    // pack.
    releaseDisposed();
    Changed();
}

void TCustomPack::deleteFixup(TPackNode* x)
{
    // Paths through x lack one black node. The loop moves the shortage up until a red node can
    // absorb it, a rotation settles it, or the root is reached, where it affects all paths
    // equally.
    while (x != root_ && !x->Red) {
        TPackNode* parent = x->Parent;
        // near: x's side of parent; w is x's sibling.
        const Link near = x == parent->Left ? kLeft : kRight;
        const Link far = near == kLeft ? kRight : kLeft;
        // The sibling is a real node, because its side has at least one black node more than x's.
        // So the side test above also works when x is the sentinel.
        TPackNode* w = parent->*far;
        // A red sibling has black children. Rotating it above the parent gives x a black sibling
        // and lets the cases below apply.
        if (w->Red) {
            w->Red = false;
            parent->Red = true;
            rotate(parent, near, far);
            w = parent->*far;
        }
        // Neither nephew is red: painting w red makes its side equally short, and the shortage
        // passes to the parent.
        if (!(w->*near)->Red && !(w->*far)->Red) {
            w->Red = true;
            x = parent;
            continue;
        }
        // Only the near nephew is red; this rotation moves a red node to the far side, where the
        // last step needs it.
        if (!(w->*far)->Red) {
            (w->*near)->Red = false;
            w->Red = true;
            rotate(w, far, near);
            w = parent->*far;
        }
        // w takes over the parent's place and colour, the parent goes down black to x's side, and
        // the far nephew turns black to replace w. Both sides are level again, so x is set to the
        // root to end the loop.
        w->Red = parent->Red;
        parent->Red = false;
        (w->*far)->Red = false;
        rotate(parent, near, far);
        x = root_;
    }
    x->Red = false;
}

bool TCustomPack::Remove(const void* key, bool all)
{
    TPackNode* n = FindNode(key, false);
    if (!n)
        return false;
    if (!all) {
        DeleteNode(n);
        return true;
    }
    // Groups the deletions into one change report. The key must not point into a node of this
    // pack, since the first deletion may clear or overwrite that slot.
    BeginUpdate();
    const auto end = OnScopeExit([this] { EndUpdate(); });
    DeleteNode(n);
    // Each pass searches from the root again, because a deletion may have moved entries between
    // nodes and rotated the tree.
    while (Remove(key, false)) {
    }
    return true;
}

void TCustomPack::Delete(int32_t index) { DeleteNode(GetNode(index)); }

void TCustomPack::clearEntries()
{
    // Detach the tree first: objects freed afterwards find the pack empty and consistent.
    std::vector<TPackNode*> stack;
    // In-order walk with its own stack. Node memory stays valid until heap_.Clear, so Right can
    // still be read after FreeKey has run.
    for (TPackNode* x = root_; x != nil() || !stack.empty();) {
        if (x != nil()) {
            stack.push_back(x);
            x = x->Left;
            continue;
        }
        x = stack.back();
        stack.pop_back();
        if (ownsObjects_)
            DisposeObject(x->Obj);
        FreeKey(x->Key());
        x = x->Right;
    }
    root_ = nil();
    sentinel_.Parent = nil();
    count_ = 0;
    heap_.Clear();
    releaseDisposed();
}

void TCustomPack::Clear()
{
    // Clearing an empty pack reports no change.
    if (count_ == 0)
        return;
    // The running walk still reads the nodes that clearing would release.
    checkNotEnumerating();
    clearEntries();
    Changed();
}

// Called from the destructors of the concrete packs, where FreeKey still resolves to their own
// version. There is no check for a running enumeration, because a destructor must not throw.
void TCustomPack::DestroyEntries() noexcept
{
    if (count_ == 0)
        return;
    clearEntries();
    try {
        Changed();
    } catch (...) {
        // A pack being destroyed cannot pass on what its change handler raised.
    }
}

TPackNode* TCustomPack::FindNode(const void* key, bool nearest) const
{
    // An exact match is the first equal key met from the root; among duplicates that need not be
    // the first in order.
    TPackNode* e = nullptr;
    int32_t last = 0;
    for (TPackNode* x = root_; x != nil();) {
        e = x;
        last = CompareKeys(key, x->Key());
        if (last == 0)
            return x;
        x = last < 0 ? x->Left : x->Right;
    }
    if (!nearest || !e)
        return nullptr;
    // The key lies between e and its neighbour on the side the descent left by; on a tie the
    // neighbour wins.
    TPackNode* other = last < 0 ? PrevNode(e) : NextNode(e);
    if (!other)
        return e;
    // With 10 as root, 20 as its right child and key 15, the descent ends at 20 and the neighbour
    // is 10. Both are 5 away, so 10 is returned.
    return KeyDistance(e->Key(), key) >= KeyDistance(key, other->Key()) ? other : e;
}

int32_t TCustomPack::IndexOf(const void* key) const
{
    TPackNode* x = root_;
    if (x == nil())
        return -1;
    // r is the number of entries before x. In a tree of 10, 20, 30 with root 20 it starts at 1;
    // going right to 30 adds 0 + 1 and gives 2, going left to 10 subtracts 0 + 1 and gives 0.
    int32_t r = x->Left->Count;
    for (;;) {
        const int32_t c = CompareKeys(key, x->Key());
        if (c == 0)
            return r;
        if (c < 0) {
            x = x->Left;
            if (x == nil())
                return -1;
            r -= x->Right->Count + 1;
        } else {
            x = x->Right;
            if (x == nil())
                return -1;
            r += x->Left->Count + 1;
        }
    }
}

TPackNode* TCustomPack::GetNode(int32_t index) const
{
    // This check is what keeps the descent below from reaching the sentinel, as that loop has no
    // test for it.
    if (index < 0 || index >= count_)
        throw EPackError(SBadIndex);
    TPackNode* x = root_;
    for (;;) {
        const int32_t l = x->Left->Count;
        if (index == l)
            return x;
        if (index < l) {
            x = x->Left;
        } else {
            // The index becomes relative to the right subtree by skipping x and its left subtree.
            // Index 2 under root 20 with one entry on the left becomes 0 below the right child.
            index -= l + 1;
            x = x->Right;
        }
    }
}

void TCustomPack::GetKey(const TPackNode* node, void* key)
{
    // For a null node the caller's key is left untouched, so a default set beforehand survives.
    if (node)
        CopyKey(key, node->Key());
}

void TCustomPack::Enumerate(void* data, bool descending, const TPackEnumProc& callback)
{
    if (!callback)
        return;
    // Blocks deletion and clearing during the walk, also when enumerations are nested. Adding
    // stays possible, and whether a new entry is visited depends on where it lands.
    CounterGuard guard(enumerateCount_);
    // The second subtree is read after the callback returns (it may have added entries).
    const auto walk = [&](const auto& self, TPackNode* x) -> void {
        if (x == nil())
            return;
        self(self, descending ? x->Right : x->Left);
        callback(x->Key(), x->Obj, data);
        self(self, descending ? x->Left : x->Right);
    };
    walk(walk, root_);
}

void TCustomPack::BeginUpdate()
{
    // Only the outermost call resets the flag; a nested one must keep changes already recorded.
    if (updateCount_ == 0)
        changed_ = false;
    ++updateCount_;
}

void TCustomPack::EndUpdate()
{
    if (updateCount_ == 0)
        throw EPackError(SEndUpdateWithoutBegin);
    // Any number of changes in the batch gives one event. The counter is already zero when it
    // fires, so a change made by the handler raises the event again at once.
    if (--updateCount_ == 0 && changed_) {
        changed_ = false;
        DoChange();
    }
}

void TCustomPack::Changed()
{
    if (updateCount_ > 0)
        changed_ = true;
    else
        DoChange();
}

// ---------------------------------------------------------------------------------------------
// TIntegerPack

TIntegerPack::TIntegerPack(bool ownsObjects) : TValuePack(ownsObjects) {}

TIntegerPack::~TIntegerPack() { DestroyEntries(); }

TPackNode* TIntegerPack::AddObject(int32_t value, TObject* obj, bool allowDuplicates)
{
    // The address of the parameter is enough, because AssignKey copies the value into the node.
    return TCustomPack::Add(&value, obj, allowDuplicates);
}

int32_t TIntegerPack::CompareKeys(const void* key1, const void* key2) const
{
    return sign(*static_cast<const int32_t*>(key1), *static_cast<const int32_t*>(key2));
}

double TIntegerPack::KeyDistance(const void* key1, const void* key2) const
{
    // Subtracts as doubles, since the distance between the extreme int32_t values, 4294967295,
    // does not fit the integer type.
    return std::fabs(double(*static_cast<const int32_t*>(key1)) - double(*static_cast<const int32_t*>(key2)));
}

void TIntegerPack::AssignKey(void* dest, const void* source) { std::memcpy(dest, source, sizeof(int32_t)); }

// ---------------------------------------------------------------------------------------------
// TDoublePack

TDoublePack::TDoublePack(bool ownsObjects) : TValuePack(ownsObjects) {}

TDoublePack::~TDoublePack() { DestroyEntries(); }

TPackNode* TDoublePack::AddObject(double value, TObject* obj, bool allowDuplicates)
{
    return TCustomPack::Add(&value, obj, allowDuplicates);
}

int32_t TDoublePack::CompareKeys(const void* key1, const void* key2) const
{
    const double a = *static_cast<const double*>(key1);
    const double b = *static_cast<const double*>(key2);
    // NaN sorts last and equals NaN: an unordered key must still have one place.
    const bool nanA = std::isnan(a);
    const bool nanB = std::isnan(b);
    if (nanA || nanB)
        return nanA == nanB ? 0 : (nanA ? 1 : -1);
    // NaN is already dealt with, so the last case can only be a > b. The values 0.0 and -0.0 count
    // as one key.
    return a < b ? -1 : (a == b ? 0 : 1);
}

double TDoublePack::KeyDistance(const void* key1, const void* key2) const
{
    const double a = *static_cast<const double*>(key1);
    const double b = *static_cast<const double*>(key2);
    const bool nanA = std::isnan(a);
    const bool nanB = std::isnan(b);
    // An infinite distance makes a search near an ordinary number prefer a numeric neighbour to a
    // NaN key.
    if (nanA || nanB)
        return nanA == nanB ? 0.0 : std::numeric_limits<double>::infinity();
    const double d = std::fabs(a - b);
    return std::isnan(d) ? 0.0 : d; // equal infinities
}

void TDoublePack::AssignKey(void* dest, const void* source) { std::memcpy(dest, source, sizeof(double)); }

void TDoublePack::Enumerate(const TDoublePackEnumProc& proc, void* data, bool descending)
{
    // Tested here because the lambda passed on is never empty, so the check in the base method
    // would not notice a missing proc.
    if (!proc)
        return;
    TCustomPack::Enumerate(data, descending, [&](const void* key, TObject* obj, void* d) {
        proc(*static_cast<const double*>(key), obj, d);
    });
}

// ---------------------------------------------------------------------------------------------
// TPointerPack

TPointerPack::TPointerPack(bool ownsObjects) : TValuePack(ownsObjects) {}

TPointerPack::~TPointerPack() { DestroyEntries(); }

TPackNode* TPointerPack::AddObject(void* p, TObject* obj, bool allowDuplicates)
{
    return TCustomPack::Add(&p, obj, allowDuplicates);
}

int32_t TPointerPack::ComparePointers(const void* a, const void* b) const
{
    // Compared as integers, as the built-in order of unrelated pointers is unspecified. The
    // resulting order follows addresses and can differ from run to run.
    return sign(reinterpret_cast<intptr_t>(a), reinterpret_cast<intptr_t>(b));
}

int32_t TPointerPack::CompareKeys(const void* key1, const void* key2) const
{
    return ComparePointers(*static_cast<void* const*>(key1), *static_cast<void* const*>(key2));
}

void TPointerPack::AssignKey(void* dest, const void* source) { std::memcpy(dest, source, sizeof(void*)); }

void TPointerPack::Enumerate(bool descending, const TPointerPackEnumProc& callback)
{
    if (!callback)
        return;
    TCustomPack::Enumerate(nullptr, descending, [&](const void* key, TObject* obj, void*) {
        callback(*static_cast<void* const*>(key), obj);
    });
}

// ---------------------------------------------------------------------------------------------
// TObjectPack

TObjectPack::TObjectPack(bool ownsKeys, bool ownsObjects) : TCustomPack(ownsObjects), ownsKeys_(ownsKeys) {}

TObjectPack::~TObjectPack() { DestroyEntries(); }

TPackNode* TObjectPack::AddObject(TObject* item, TObject* obj, bool allowDuplicates)
{
    return TCustomPack::Add(&item, obj, allowDuplicates);
}

// With owned keys just one entry goes even if all is set. Removing the last entry of an item
// deletes it, and the repeated lookup would still search with that pointer. After this call the
// caller must not assume the item exists.
bool TObjectPack::Remove(TObject* item, bool all) { return TCustomPack::Remove(&item, all && !ownsKeys_); }

int32_t TObjectPack::ComparePointers(const void* a, const void* b) const
{
    return sign(reinterpret_cast<intptr_t>(a), reinterpret_cast<intptr_t>(b));
}

int32_t TObjectPack::CompareKeys(const void* key1, const void* key2) const
{
    return ComparePointers(*static_cast<TObject* const*>(key1), *static_cast<TObject* const*>(key2));
}

void TObjectPack::AssignKey(void* dest, const void* source)
{
    auto& slot = *static_cast<TObject**>(dest);
    // The object being replaced is queued, which is how DeleteNode releases n's key. If the slot
    // receives the same object again, ObjectStillHeld finds it in the tree and it is not deleted.
    if (ownsKeys_)
        DisposeObject(slot);
    slot = *static_cast<TObject* const*>(source);
}

// Plain copy without disposal: the destination is a caller's variable, and its old content is not
// the pack's to release. Ownership stays with the pack.
void TObjectPack::CopyKey(void* dest, const void* source)
{
    *static_cast<TObject**>(dest) = *static_cast<TObject* const*>(source);
}

void TObjectPack::FreeKey(void* key)
{
    if (ownsKeys_)
        DisposeObject(*static_cast<TObject**>(key));
}

bool TObjectPack::ObjectStillHeld(TObject* obj) const
{
    // A key object held by several entries lives until the last of them goes.
    return ownsKeys_ && Contains(obj);
}

// ---------------------------------------------------------------------------------------------
// TStringPack

TStringPack::TStringPack(bool caseSensitive, bool ownsObjects) : TValuePack(ownsObjects), caseSensitive_(caseSensitive)
{}

TStringPack::~TStringPack() { DestroyEntries(); }

TPackNode* TStringPack::AddObject(const QString& s, TObject* obj, bool allowDuplicates)
{
    return TCustomPack::Add(&s, obj, allowDuplicates);
}

// Returns the difference of the first unequal code units, not just a sign, so the inherited
// KeyDistance can grade how far two strings are apart.
int32_t TStringPack::CompareKeys(const void* key1, const void* key2) const
{
    const QString& a = *static_cast<const QString*>(key1);
    const QString& b = *static_cast<const QString*>(key2);
    const char16_t* pa = reinterpret_cast<const char16_t*>(a.constData());
    const char16_t* pb = reinterpret_cast<const char16_t*>(b.constData());
    const qsizetype n = std::min(a.size(), b.size());
    if (caseSensitive_) {
        for (qsizetype i = 0; i < n; ++i)
            if (pa[i] != pb[i])
                return int32_t(pa[i]) - int32_t(pb[i]);
    } else {
        // Folds only a..z; other letters, Cyrillic among them, stay case sensitive in this mode as
        // well.
        const auto upper = [](char16_t c) -> int32_t { return c >= u'a' && c <= u'z' ? c - 32 : c; };
        for (qsizetype i = 0; i < n; ++i) {
            const int32_t ca = upper(pa[i]);
            const int32_t cb = upper(pb[i]);
            if (ca != cb)
                return ca - cb;
        }
    }
    // If one string begins with the other, the shorter sorts first. The difference is clamped
    // because narrowing a 64-bit length could change its sign.
    const qsizetype d = a.size() - b.size();
    return d < 0 ? static_cast<int32_t>(std::max<qsizetype>(d, -std::numeric_limits<int32_t>::max()))
                 : static_cast<int32_t>(std::min<qsizetype>(d, std::numeric_limits<int32_t>::max()));
}

// The slot is raw memory, so the string is constructed in place; assigning to it before that would
// be undefined.
void TStringPack::InitKey(void* slot) { new (slot) QString(); }

void TStringPack::AssignKey(void* dest, const void* source)
{
    *static_cast<QString*>(dest) = *static_cast<const QString*>(source);
}

void TStringPack::FreeKey(void* key)
{
    // An empty string holds no memory, so the slot needs no destructor afterwards.
    static_cast<QString*>(key)->clear();
}

// After the move both slots share one text; clearing this one drops its reference and leaves the
// other intact.
void TStringPack::ReleaseMovedKey(void* key) { static_cast<QString*>(key)->clear(); }

void TStringPack::Enumerate(void* data, bool descending, const TStringPackEnumProc& callback)
{
    if (!callback)
        return;
    TCustomPack::Enumerate(data, descending,
                           [&](const void* key, TObject*, void* d) { callback(*static_cast<const QString*>(key), d); });
}

void TStringPack::SetStrings(const QStringList* list, bool allowDuplicates)
{
    // Clear and each addition report their own change, so a caller wanting a single event has to
    // wrap the call in BeginUpdate and EndUpdate.
    Clear();
    if (!list)
        return;
    for (const QString& s : *list)
        AddObject(s, nullptr, allowDuplicates);
}

void TStringPack::SetStrings(const QStringList& list, std::span<TObject* const> objects, bool allowDuplicates)
{
    // In a pack that owns its objects this deletes the ones held so far, so the span must not
    // contain any of them.
    Clear();
    // Strings beyond the end of objects get null. If a string is refused as a duplicate, its
    // object is not stored and stays with the caller.
    for (qsizetype i = 0; i < list.size(); ++i)
        AddObject(list[i], i < qsizetype(objects.size()) ? objects[size_t(i)] : nullptr, allowDuplicates);
}

QString TStringPack::GetDelimitedText() const
{
    // A pair of quotes stands for an empty pack and also for a pack with one empty string, so the
    // text cannot tell them apart.
    const QString emptyText(2, QuoteChar);
    if (Count() == 0 || (Count() == 1 && FirstString().isEmpty()))
        return emptyText;
    const char16_t quote = QuoteChar.unicode();
    // Only the low byte of the delimiter takes part in the scan.
    const char16_t delimiterByte = char16_t(Delimiter.unicode() & 0xFF);
    QString result;
    for (TPackNode* n = FirstNode(); n; n = NextNode(n)) {
        const QString& s = n->KeyAs<QString>();
        // An empty string among others needs no quotes and leaves nothing between delimiters: ""
        // and "a" joined by a comma give ,a as the text.
        const bool needsQuotes = std::any_of(s.cbegin(), s.cend(), [&](QChar ch) {
            const char16_t c = ch.unicode();
            return c <= 32 || c == quote || c == delimiterByte;
        });
        if (needsQuotes) {
            result += QuoteChar;
            for (QChar ch : s) {
                result += ch;
                // A quote inside the string is doubled, so a reader can tell it from the closing
                // one.
                if (ch == QuoteChar)
                    result += ch;
            }
            result += QuoteChar;
        } else {
            result += s;
        }
        result += Delimiter;
    }
    // Removes the delimiter after the last entry; the pack is not empty here, so there is one.
    result.chop(1);
    return result;
}

QString TStringPack::CommaText()
{
    const QChar oldDelimiter = Delimiter;
    const QChar oldQuote = QuoteChar;
    Delimiter = u',';
    QuoteChar = u'"';
    // The members are changed only for the duration of the call, and the guard restores them even
    // if building the text throws.
    const auto restore = qScopeGuard([&] {
        Delimiter = oldDelimiter;
        QuoteChar = oldQuote;
    });
    return GetDelimitedText();
}

// ---------------------------------------------------------------------------------------------
// TRecordPack

namespace {

// Called from the initialiser list, so a bad size throws before the pack exists and before any
// node size is computed from it.
int32_t checkedRecordSize(int32_t recordSize)
{
    if (recordSize < 1)
        throw EPackError(SRecordSizeNotPositive);
    return recordSize;
}

} // namespace

TRecordPack::TRecordPack(int32_t recordSize, TRecordCompareEvent onCompare)
    : TValuePack(false), recordSize_(checkedRecordSize(recordSize)), onCompare_(std::move(onCompare))
{}

TRecordPack::~TRecordPack() { DestroyEntries(); }

int32_t TRecordPack::CompareKeys(const void* key1, const void* key2) const
{
    // The event replaces the byte comparison entirely and must give a consistent order, or entries
    // become unreachable. If it leaves result alone, the records count as equal.
    if (onCompare_) {
        int32_t result = 0;
        onCompare_(key1, key2, result);
        return result;
    }
    // Compares raw bytes, padding included, so it does not follow numeric order: on a
    // little-endian machine 256 (bytes 00 01) sorts before 1 (bytes 01 00).
    const int c = std::memcmp(key1, key2, static_cast<size_t>(recordSize_));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Copies bytes only, so records must not hold members that need a copy constructor or destructor,
// such as QString.
void TRecordPack::AssignKey(void* dest, const void* source)
{
    std::memmove(dest, source, static_cast<size_t>(recordSize_));
}
