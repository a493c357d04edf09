// Packs: order and stability of equal keys, access by index and key, nearest search ties,
// ownership of objects and keys, notification nesting, the enumeration guard, and the tree's
// red-black and count invariants under random use.
#include "Packs.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <thread>

using testsupport::messageOf;

namespace {

// An object that counts the live instances and may carry a tag.
class Tracked : public TObject {
public:
    // The counter is held by reference and written again in the destructor, so it must outlive the
    // objects. That is why the tests declare it before the pack.
    explicit Tracked(int& alive, int tag = 0) : alive_(alive), tag(tag) { ++alive_; }
    ~Tracked() override { --alive_; }
    int& alive_;
    int tag;
};

const QString kBadIndex = QStringLiteral("Недопустимый номер элемента в дереве");
// The \r belongs to the message, and the tests compare the whole text.
const QString kEnumGuard = QStringLiteral("Удаление элементов из дерева невозможно,\rпока выполняется метод Enumerate");

// Reaches the root without access to it: starts at the lowest node and climbs the parent links
// until the next parent is the sentinel. An empty pack has no first node and gives nullptr.
TPackNode* rootOf(const TCustomPack& pack)
{
    TPackNode* n = pack.FirstNode();
    if (!n)
        return nullptr;
    while (n->Parent->Count != 0) // the sentinel counts 0
        n = n->Parent;
    return n;
}

// Black height of the subtree, checking colours, counts and key order; -1 on a violation.
int checkSubtree(const TCustomPack& pack, const TPackNode* n, std::string& why)
{
    // The sentinel stands for a missing child, ends the recursion and adds 1 to the height. A
    // black node without children therefore has height 2 and a red one height 1.
    if (n->Count == 0)
        return 1;
    const TPackNode* l = n->Left;
    const TPackNode* r = n->Right;
    // The comma operator stores the reason in why and then returns -1. A child may be the sentinel
    // here, so the sentinel has to be black.
    if (n->Red && (l->Red || r->Red))
        return why = "red node with red child", -1;
    if (n->Count != l->Count + r->Count + 1)
        return why = "bad subtree count", -1;
    // The sentinel is skipped, since no parent link or key order is asked of it. Equal keys pass
    // on both sides, because duplicates may end up in either subtree after rotations. The
    // comparison covers a node and its direct child; order across deeper levels shows when a test
    // compares the whole sequence.
    if (l->Count && (l->Parent != n || pack.CompareKeys(l->Key(), n->Key()) > 0))
        return why = "left link or order", -1;
    if (r->Count && (r->Parent != n || pack.CompareKeys(r->Key(), n->Key()) < 0))
        return why = "right link or order", -1;
    // Both sides are checked before either result is looked at, so when both fail, why holds the
    // reason from the right one.
    const int hl = checkSubtree(pack, l, why);
    const int hr = checkSubtree(pack, r, why);
    if (hl < 0 || hr < 0)
        return -1;
    if (hl != hr)
        return why = "black heights differ", -1;
    // A red node adds nothing to the height, so the equality above compares black nodes alone.
    return hl + (n->Red ? 0 : 1);
}

::testing::AssertionResult treeIsValid(const TCustomPack& pack)
{
    const TPackNode* root = rootOf(pack);
    // A pack without a root is valid if it also reports no entries; otherwise the links to its
    // nodes have been lost.
    if (!root)
        return pack.Count() == 0 ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "lost root";
    std::string why;
    if (root->Red)
        return ::testing::AssertionFailure() << "red root";
    // The recursive check proves that the counts agree with each other; this ties them to the
    // number the pack reports.
    if (root->Count != pack.Count())
        return ::testing::AssertionFailure() << "root count " << root->Count << " vs " << pack.Count();
    if (checkSubtree(pack, root, why) < 0)
        return ::testing::AssertionFailure() << why;
    return ::testing::AssertionSuccess();
}

// Copies the keys out during the walk, so the result stays usable after the pack changes. The
// callback gets the key as an untyped pointer to the stored int32_t.
std::vector<int> valuesOf(TIntegerPack& pack, bool descending = false)
{
    std::vector<int> v;
    pack.Enumerate(nullptr, descending,
                   [&](const void* key, TObject*, void*) { v.push_back(*static_cast<const int32_t*>(key)); });
    return v;
}

} // namespace

TEST(Packs, EmptyPack)
{
    int changes = 0; // outlives the pack, whose destruction may still report
    TIntegerPack pack;
    pack.OnChange = [&](TObject*) { ++changes; };
    EXPECT_EQ(pack.FirstNode(), nullptr);
    EXPECT_EQ(pack.LastNode(), nullptr);
    EXPECT_EQ(pack.FindNode(1, false), nullptr);
    EXPECT_EQ(pack.FindNode(1, true), nullptr);
    EXPECT_EQ(pack.IndexOf(1), -1);
    // GetNode reports a bad index by an exception, unlike FirstNode and FindNode, which answer an
    // empty pack with nullptr.
    EXPECT_EQ(messageOf([&] { pack.GetNode(0); }), kBadIndex);
    pack.Clear();
    // Clearing a pack that is already empty is not a change and must stay silent.
    EXPECT_EQ(changes, 0);
    TStringPack strings(true);
    // An empty pack gives the same text as a pack holding one empty string, so the text alone
    // cannot tell the two apart.
    EXPECT_EQ(strings.CommaText(), QStringLiteral("\"\""));
    EXPECT_EQ(strings.FirstString(), QString());
}

TEST(Packs, EqualKeysKeepTheirOrderOfAddition)
{
    int alive = 0;
    TIntegerPack pack(true);
    const int keys[] = {5, 3, 5, 5};
    // The tag is the position in the order of addition: the key 3 comes second and gets tag 1, the
    // three 5s get 0, 2 and 3. The walk must therefore give 1, 0, 2, 3.
    for (int i = 0; i < 4; ++i)
        pack.AddObject(keys[i], new Tracked(alive, i), true);
    EXPECT_EQ(valuesOf(pack), (std::vector<int>{3, 5, 5, 5}));
    std::vector<int> tags;
    pack.Enumerate(nullptr, false,
                   [&](const void*, TObject* obj, void*) { tags.push_back(static_cast<Tracked*>(obj)->tag); });
    EXPECT_EQ(tags, (std::vector<int>{1, 0, 2, 3}));

    TIntegerPack unique;
    for (int k : keys)
        unique.Add(k, false);
    EXPECT_EQ(valuesOf(unique), (std::vector<int>{3, 5}));
    // An ignored duplicate leaves its object with the caller.
    Tracked extra(alive);
    EXPECT_EQ(unique.AddObject(5, &extra, false), nullptr);
}

TEST(Packs, RemoveAllAnnouncesOnce)
{
    int changes = 0; // outlives the pack, whose destruction may still report
    TIntegerPack pack;
    for (int k : {5, 3, 5, 5})
        pack.Add(k, true);
    // The handler is set after the pack is filled, so the additions are not counted.
    pack.OnChange = [&](TObject* sender) {
        EXPECT_EQ(sender, &pack);
        ++changes;
    };
    EXPECT_FALSE(pack.Remove(7, true));
    EXPECT_EQ(changes, 0);
    // Three entries with the key 5 go in one call, yet the handler runs once; the failed removal
    // before it did not run it at all.
    EXPECT_TRUE(pack.Remove(5, true));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(valuesOf(pack), (std::vector<int>{3}));
    EXPECT_TRUE(pack.Remove(3, false));
    EXPECT_EQ(changes, 2);
}

TEST(Packs, UpdateNesting)
{
    int changes = 0; // outlives the pack, whose destruction may still report
    TIntegerPack pack;
    pack.OnChange = [&](TObject*) { ++changes; };
    // A call without its pair raises an error and must leave the nesting level usable, since the
    // same pack goes on to be nested below.
    EXPECT_EQ(messageOf([&] { pack.EndUpdate(); }),
              QStringLiteral("Метод EndUpdate нельзя вызывать без\rпредшествующего парного вызова BeginUpdate"));
    pack.BeginUpdate();
    pack.BeginUpdate();
    pack.Add(1, false);
    pack.Add(2, false);
    // The inner EndUpdate only lowers the level. The outer one announces, once for both additions.
    pack.EndUpdate();
    EXPECT_EQ(changes, 0);
    pack.EndUpdate();
    EXPECT_EQ(changes, 1);
    // A bracket announces only if something changed inside it, so this one ends without a call.
    pack.BeginUpdate();
    pack.Add(2, false); // ignored duplicate: no change
    pack.EndUpdate();
    EXPECT_EQ(changes, 1);
    pack.Add(3, false);
    EXPECT_EQ(changes, 2);
}

TEST(Packs, NearestSearchAndTies)
{
    struct Case {
        std::vector<int> added;
        int key;
        int expected;
    };
    // The nearest key wins by distance: 14 is 4 away from 10 and 6 from 20. On a tie the result
    // depends on the shape of the tree, and so on the order of addition. In the last two rows one
    // distance does not fit 32 bits: from 1 it is 2147483646 up to the maximum but 2147483649 down
    // to the minimum, so a 32-bit subtraction would overflow and could pick the wrong end.
    const Case cases[] = {
        {{10, 20}, 14, 10},
        {{10, 20}, 16, 20},
        {{10, 20}, 15, 10}, // descent ends at 20: its neighbour 10 wins the tie
        {{20, 10}, 15, 20}, // descent ends at 10: its neighbour 20 wins the tie
        {{10, 20}, 5, 10},
        {{10, 20}, 25, 20},
        {{10, 20}, 20, 20},
        {{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
         1,
         std::numeric_limits<int32_t>::max()},
        {{std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()},
         -2,
         std::numeric_limits<int32_t>::min()},
    };
    for (const auto& c : cases) {
        TIntegerPack pack;
        for (int k : c.added)
            pack.Add(k, false);
        EXPECT_EQ(TIntegerPack::NodeValue(pack.FindNode(c.key, true)), c.expected) << c.key;
        // The exact search must find a node just where the nearest key equals the one asked for,
        // as in the row that looks for 20.
        EXPECT_EQ(pack.FindNode(c.key, false) != nullptr, c.key == c.expected) << c.key;
    }
}

TEST(Packs, RandomUseKeepsInvariantsAndMatchesMultiset)
{
    // The seed is fixed, so a failing run can be repeated with the same standard library.
    std::mt19937 rng(12345);
    // With 301 possible keys and 6000 steps, duplicates are frequent, which brings equal keys into
    // rotations and deletions.
    std::uniform_int_distribution<int> keyDist(0, 300);
    TIntegerPack pack;
    std::multiset<int> model;
    for (int step = 0; step < 6000; ++step) {
        const int key = keyDist(rng);
        // Half of the steps add, a quarter remove by key and a quarter delete by index, so the
        // pack tends to grow while deletions keep reshaping it.
        switch (rng() % 4) {
        case 0:
        case 1:
            pack.Add(key, true);
            model.insert(key);
            break;
        case 2: {
            const bool removed = pack.Remove(key, false);
            const auto it = model.find(key);
            EXPECT_EQ(removed, it != model.end());
            // Erasing by iterator drops one entry, as Remove without "all" does; erasing by value
            // would drop every equal key from the model.
            if (it != model.end())
                model.erase(it);
            break;
        }
        default:
            // An empty model has no valid index, and the modulo below would divide by zero.
            if (!model.empty()) {
                const int index = static_cast<int>(rng() % model.size());
                const int value = pack.GetValue(index);
                EXPECT_EQ(value, *std::next(model.begin(), index));
                pack.Delete(index);
                // The model holds bare values, so it does not matter which of several equal
                // entries is erased.
                model.erase(model.find(value));
            }
            break;
        }
        if (step % 500 == 0) {
            // The check visits the whole tree, so it runs at intervals. It uses ASSERT because
            // further steps on a broken tree would only hide the first fault.
            ASSERT_TRUE(treeIsValid(pack)) << step;
        }
    }
    ASSERT_TRUE(treeIsValid(pack));
    ASSERT_EQ(pack.Count(), static_cast<int>(model.size()));
    int i = 0;
    for (int v : model) {
        EXPECT_EQ(pack.GetValue(i), v);
        // With duplicates, IndexOf may name any of the equal entries, so the test compares the key
        // found there and not the index itself.
        const int index = pack.IndexOf(v);
        ASSERT_GE(index, 0);
        EXPECT_EQ(pack.GetValue(index), v) << "IndexOf gives a position holding the key";
        ++i;
    }
    // Distinct keys: IndexOf is exactly the position.
    TIntegerPack distinct;
    // 7919 and 500 have no common factor, so the products modulo 500 give each number from 0 to
    // 499 once, in scattered order: 0, 419, 338 and so on. Without duplicates, each key equals its
    // position.
    for (int k = 0; k < 500; ++k)
        distinct.Add((k * 7919) % 500, false);
    for (int k = 0; k < 500; ++k)
        EXPECT_EQ(distinct.IndexOf(k), k);
    EXPECT_EQ(valuesOf(distinct, true).front(), 499);
    // Neighbour walks cover every entry both ways.
    int forward = 0, backward = 0;
    for (TPackNode* n = distinct.FirstNode(); n; n = distinct.NextNode(n))
        ++forward;
    for (TPackNode* n = distinct.LastNode(); n; n = distinct.PrevNode(n))
        ++backward;
    EXPECT_EQ(forward, 500);
    EXPECT_EQ(backward, 500);
}

TEST(Packs, IndexErrors)
{
    TIntegerPack pack;
    pack.Add(1, false);
    // The indexes lie just below the range, at Count itself and far above it.
    for (int index : {-1, 1, 100})
        EXPECT_EQ(messageOf([&] { pack.GetValue(index); }), kBadIndex) << index;
    EXPECT_EQ(messageOf([&] { pack.Delete(1); }), kBadIndex);
    // The refused Delete must leave the entry in place.
    EXPECT_EQ(pack.Count(), 1);
}

TEST(Packs, OwnedObjectsAreFreedWhereverTheirNodeSits)
{
    int alive = 0;
    {
        TIntegerPack pack(true);
        // The tag repeats the key, so the loop over the nodes can later tell whether an object is
        // still attached to its own key.
        for (int k = 0; k < 200; ++k)
            pack.AddObject(k, new Tracked(alive, k), false);
        // Inner nodes (two children), leaves and the root all go.
        for (int k = 0; k < 200; k += 3) {
            // The tree is checked after each removal, so a failure points at the deletion that
            // caused it.
            ASSERT_TRUE(pack.Remove(k, false));
            ASSERT_TRUE(treeIsValid(pack));
        }
        // One object must go with each removed entry: an object left behind makes alive larger
        // than Count, one freed too many makes it smaller.
        EXPECT_EQ(alive, pack.Count());
        for (TPackNode* n = pack.FirstNode(); n; n = pack.NextNode(n))
            EXPECT_EQ(static_cast<Tracked*>(n->Obj)->tag, TIntegerPack::NodeValue(n))
                << "objects travel with their keys";
        pack.Clear();
        EXPECT_EQ(alive, 0);
        // Filling the pack again shows that it still works after Clear, and leaves objects for the
        // destructor to free at the end of the block.
        for (int k = 0; k < 50; ++k)
            pack.AddObject(k, new Tracked(alive), true);
    }
    EXPECT_EQ(alive, 0) << "destruction frees the rest";
}

TEST(Packs, ClearAndDestructionFreeOwnedObjectsInKeyOrder)
{
    // An object that logs its tag when freed.
    class Logged : public TObject {
    public:
        explicit Logged(std::vector<int>& log) : log_(log) {}
        ~Logged() override { log_.push_back(tag); }
        int tag = 0;

    private:
        std::vector<int>& log_;
    };
    constexpr int n = 40;
    for (const bool byDestruction : {false, true}) {
        // The log is declared outside the pack's block, because the objects still write to it
        // while the pack is being destroyed.
        std::vector<int> log;
        // Keys run against the objects' addresses, so no order of memory stands in for them.
        std::vector<Logged*> objects;
        for (int i = 0; i < n; ++i)
            objects.push_back(new Logged(log));
        std::sort(objects.begin(), objects.end());
        {
            TIntegerPack pack(true);
            for (int i = 0; i < n; ++i) {
                // The first object in the sorted list gets the key 39 and the last gets 0. Freeing
                // by address would log 39 down to 0, so an ascending log can only come from
                // following the keys.
                objects[size_t(i)]->tag = n - 1 - i;
                pack.AddObject(n - 1 - i, objects[size_t(i)], false);
            }
            if (!byDestruction) {
                pack.Clear();
                EXPECT_EQ(pack.Count(), 0);
            }
        }
        std::vector<int> ascending(n);
        std::iota(ascending.begin(), ascending.end(), 0);
        EXPECT_EQ(log, ascending) << (byDestruction ? "destruction" : "Clear");
    }
}

TEST(Packs, DestructionSwallowsTheChangeHandlersException)
{
    int alive = 0;
    int announced = 0;
    {
        TStringPack pack(true, true);
        pack.AddObject(QStringLiteral("a"), new Tracked(alive), false);
        pack.AddObject(QStringLiteral("b"), new Tracked(alive), false);
        // The handler is set after the additions, so the single call counted below comes from
        // destruction.
        pack.OnChange = [&](TObject*) {
            ++announced;
            // Destructors do not let exceptions out by default; one that escaped would end the
            // program through std::terminate. The pack therefore has to contain it and still free
            // both objects.
            throw EAbort();
        };
    }
    EXPECT_EQ(announced, 1) << "the final Clear is still announced";
    EXPECT_EQ(alive, 0);
}

TEST(Packs, ObjectPackOwningKeysHoldsOneObjectTwice)
{
    int alive = 0;
    auto* shared = new Tracked(alive);
    auto* other = new Tracked(alive);
    // The keys are the objects themselves and this pack owns them, so an object held by two
    // entries may be freed only when its last entry goes.
    TObjectPack pack(true, false);
    pack.Add(shared, true);
    pack.Add(other, false);
    pack.Add(shared, true);
    EXPECT_EQ(pack.Count(), 3);
    EXPECT_TRUE(pack.Remove(shared, true)); // one entry per call
    EXPECT_EQ(pack.Count(), 2);
    EXPECT_EQ(alive, 2) << "the object lives while another entry holds it";
    // Removing the second entry of shared frees it: alive drops from 2 to 1, and other stays.
    EXPECT_TRUE(pack.Remove(shared, true));
    EXPECT_EQ(alive, 1);
    EXPECT_FALSE(pack.Contains(shared));
    pack.Add(other, true);
    pack.Clear(); // two entries, one object: freed once
    EXPECT_EQ(alive, 0);

    // Reading a key out leaves the caller's previous value alone.
    auto* kept = new Tracked(alive);
    TObjectPack owning(true, false);
    owning.Add(kept, false);
    Tracked callerValue(alive);
    TObject* out = &callerValue;
    // GetKey overwrites the pointer but must not free what it pointed to, here an object on the
    // stack.
    owning.GetKey(owning.FirstNode(), &out);
    EXPECT_EQ(out, kept);
    owning.Add(new Tracked(alive), false);
    // Entries are ordered by address, so either of the two owned objects may be at index 0. Only
    // the count is checked: three are alive before the call and two after it, one of them
    // callerValue. From here on kept may point to a freed object and must not be used.
    owning.Delete(0); // runs the deferred releases
    EXPECT_EQ(alive, 2) << "the deleted key goes; the caller's previous value is untouched";
    owning.Clear();

    // Without owned keys "all" removes every entry and frees nothing.
    Tracked a(alive), b(alive);
    TObjectPack plain(false, false);
    plain.Add(&a, true);
    plain.Add(&b, true);
    plain.Add(&a, true);
    // The entries follow the addresses of the objects, and the order in which a and b lie on the
    // stack is not fixed, so the expected first entry is worked out.
    EXPECT_EQ(plain.First(), std::min<TObject*>(&a, &b));
    // Unlike the pack that owns its keys, this one removes both entries of a in a single call,
    // leaving b alone.
    EXPECT_TRUE(plain.Remove(&a, true));
    EXPECT_EQ(plain.Count(), 1);
    EXPECT_EQ(plain.GetItem(0), &b);
}

TEST(Packs, DestructorThatTouchesThePackDuringDeletion)
{
    // An owned object that removes another entry from the pack when freed.
    class Linked : public TObject {
    public:
        Linked(TIntegerPack& pack, int partner) : pack_(pack), partner_(partner) {}
        // The destructor calls back into the pack while the pack is still busy with a removal.
        ~Linked() override { pack_.Remove(partner_, false); }
        TIntegerPack& pack_;
        int partner_;
    };
    TIntegerPack pack(true);
    // k ^ 1 pairs the keys 0 and 1, 2 and 3, and so on, each pointing at the other.
    for (int k = 0; k < 64; ++k)
        pack.AddObject(k, new Linked(pack, k ^ 1), false);
    // Freeing the object of 10 removes 11, whose object then asks to remove 10 again. That last
    // call must find nothing, or the same object would be freed twice, so 64 entries become 62.
    pack.Remove(10, false);
    EXPECT_FALSE(pack.Contains(11));
    EXPECT_EQ(pack.Count(), 62);
    EXPECT_TRUE(treeIsValid(pack));
    // Clear meets the same re-entry, with destructors asking to remove partners while the pack is
    // being emptied.
    pack.Clear();
    EXPECT_EQ(pack.Count(), 0);
}

TEST(Packs, EnumerationGuardsDeletionAndClear)
{
    int alive = 0;
    TIntegerPack pack(true);
    for (int k = 0; k < 10; ++k)
        pack.AddObject(k, new Tracked(alive), false);
    struct Case {
        const char* name;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"Delete", [&] { pack.Delete(0); }},
        {"Remove", [&] { pack.Remove(3, true); }},
        {"DeleteNode", [&] { pack.DeleteNode(pack.LastNode()); }},
        {"Clear", [&] { pack.Clear(); }},
    };
    for (const auto& c : cases) {
        QString seen;
        EXPECT_THROW(pack.Enumerate(nullptr, false,
                                    [&](const void*, TObject*, void*) {
                                        // messageOf turns the guard's error into text, so the
                                        // callback keeps running. The EAbort thrown next leaves
                                        // the walk at its first entry and must pass through
                                        // Enumerate to the caller.
                                        seen = messageOf(c.act);
                                        throw EAbort();
                                    }),
                     EAbort)
            << c.name;
        EXPECT_EQ(seen, kEnumGuard) << c.name;
        EXPECT_EQ(pack.Count(), 10) << c.name;
        // The count of running walks must fall back to 0 even when an exception ends the walk;
        // otherwise all later deletions would be refused.
        EXPECT_EQ(pack.EnumerateCount(), 0) << c.name;
    }
    // Adding during a walk is allowed and touches no freed memory.
    int visited = 0;
    pack.Enumerate(nullptr, false, [&](const void* key, TObject*, void*) {
        ++visited;
        // The new keys, 100 to 109, sort behind the current one, so the walk may reach them. The
        // limit keeps them from adding more, and the pack ends with 20 entries.
        if (*static_cast<const int32_t*>(key) < 10)
            pack.AddObject(100 + *static_cast<const int32_t*>(key), new Tracked(alive), false);
    });
    EXPECT_EQ(pack.Count(), 20);
    // Whether the walk also visits the added entries is left open; the ten original ones are
    // required.
    EXPECT_GE(visited, 10);
    EXPECT_TRUE(treeIsValid(pack));
    pack.Delete(0); // allowed again
    EXPECT_EQ(pack.Count(), 19);
    pack.Clear();
    EXPECT_EQ(alive, 0);
}

TEST(Packs, DoublePackOrdersNaNLast)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    TDoublePack pack;
    // NaN compares false with everything, itself included, so plain comparisons would break the
    // tree's order. The pack has to place it after infinity and treat all NaNs as equal. -0.0 and
    // 0.0 are equal keys, both kept because duplicates are allowed.
    for (double v : {2.0, nan, -1.0, inf, nan, 0.5, -inf, -0.0, 0.0})
        pack.AddObject(v, nullptr, true);
    ASSERT_TRUE(treeIsValid(pack));
    std::vector<double> order;
    pack.Enumerate([&](double key, TObject*, void*) { order.push_back(key); }, nullptr, false);
    ASSERT_EQ(order.size(), 9u);
    const double expected[] = {-inf, -1.0, 0.0, 0.0, 0.5, 2.0, inf};
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(order[i], expected[i]) << i;
    EXPECT_TRUE(std::isnan(order[7]) && std::isnan(order[8]));
    EXPECT_TRUE(pack.Contains(nan));
    EXPECT_EQ(pack.IndexOf(2.0), 5);
    // Both NaN entries go in one call, which takes the count from 9 to 7.
    EXPECT_TRUE(pack.Remove(nan, true));
    EXPECT_EQ(pack.Count(), 7);
    // 1.4 is 0.6 from 2.0 and 0.9 from 0.5, while 1.0 is nearer to 0.5. NaN has no distance to
    // anything and gets the last entry, now inf. 1e300 gets 2.0, because inf is infinitely far
    // away.
    EXPECT_EQ(TDoublePack::NodeValue(pack.FindNode(1.4, true)), 2.0);
    EXPECT_EQ(TDoublePack::NodeValue(pack.FindNode(1.0, true)), 0.5);
    EXPECT_EQ(TDoublePack::NodeValue(pack.FindNode(nan, true)), inf);
    EXPECT_EQ(TDoublePack::NodeValue(pack.FindNode(1e300, true)), 2.0);
}

TEST(Packs, StringPackOrderAndCommaText)
{
    TStringPack sensitive(true);
    TStringPack insensitive(false);
    // Six spellings give six entries when case matters. Without case, B and A repeat keys that are
    // already there and are ignored, which leaves four.
    for (const char* s : {"b", "B", "a", "ab", "Я", "A"}) {
        sensitive.AddObject(QString::fromUtf8(s), nullptr, false);
        insensitive.AddObject(QString::fromUtf8(s), nullptr, false);
    }
    EXPECT_EQ(sensitive.CommaText(), QStringLiteral("A,B,a,ab,b,Я"));
    EXPECT_EQ(insensitive.CommaText(), QStringLiteral("a,ab,b,Я")) << "first spelling of each key stays";
    EXPECT_TRUE(insensitive.Contains(QStringLiteral("AB")));
    EXPECT_EQ(insensitive.IndexOf(QStringLiteral("AB")), 1);

    struct Case {
        std::vector<const char*> keys;
        const char* text;
    };
    // A lone empty key is written as a pair of quotes, but among others it becomes an empty field,
    // hence the leading comma in the last row. Delimiters, blanks, tabs and quotes make a key
    // quoted, and a quote inside it is doubled.
    const Case cases[] = {
        {{""}, "\"\""},
        {{"x"}, "x"},
        {{"a b", "c", "d"}, "\"a b\",c,d"},
        {{"q\"t", "x,y", "tab\there", ""}, ",\"q\"\"t\",\"tab\there\",\"x,y\""},
    };
    for (const auto& c : cases) {
        TStringPack pack(true);
        for (const char* k : c.keys)
            pack.AddObject(QString::fromUtf8(k), nullptr, false);
        EXPECT_EQ(pack.CommaText(), QString::fromUtf8(c.text)) << c.text;
    }

    TStringPack custom(true);
    custom.Delimiter = u';';
    custom.QuoteChar = u'\'';
    // With these settings "b;c" needs quotes and "a,b" does not. CommaText reverses that, since it
    // uses a comma and double quotes whatever the pack is set to.
    custom.SetStrings(QStringList{QStringLiteral("b;c"), QStringLiteral("a,b")}, {}, false);
    EXPECT_EQ(custom.GetDelimitedText(), QStringLiteral("a,b;'b;c'"));
    EXPECT_EQ(custom.CommaText(), QStringLiteral("\"a,b\",b;c"));
    EXPECT_EQ(custom.Delimiter, u';') << "restored after CommaText";
    EXPECT_EQ(custom.QuoteChar, u'\'');
    custom.SetStrings(nullptr, false);
    EXPECT_EQ(custom.Count(), 0);

    // Only the delimiter's low byte is looked for: U+012C quotes a comma, not itself.
    TStringPack wide(true);
    wide.Delimiter = QChar(0x012C);
    int alive = 0;
    Tracked first(alive, 1), second(alive, 2);
    TObject* const objects[] = {&first, &second};
    // Objects are matched to the strings by position before sorting. "a,b" sorts ahead of U+012C,
    // so its object must be found at index 0.
    wide.SetStrings(QStringList{QStringLiteral("a,b"), QString(QChar(0x012C))}, objects, false);
    EXPECT_EQ(wide.GetDelimitedText(), QStringLiteral("\"a,b\"") + QChar(0x012C) + QChar(0x012C));
    EXPECT_EQ(wide.GetObject(0), &first) << "objects come with their strings";
}

TEST(Packs, StringKeysSurviveDeletionMoves)
{
    TStringPack pack(true);
    // The numbers are padded to four digits, so the order of the texts equals the order of the
    // numbers.
    for (int i = 0; i < 300; ++i)
        pack.AddObject(QStringLiteral("key %1").arg(i, 4, 10, QLatin1Char('0')), nullptr, false);
    for (int i = 0; i < 300; i += 2)
        ASSERT_TRUE(pack.Remove(QStringLiteral("key %1").arg(i, 4, 10, QLatin1Char('0')), false));
    ASSERT_TRUE(treeIsValid(pack));
    // With the even numbers gone, position i holds 2 * i + 1. Reading the full text of each key
    // shows that no string was damaged or swapped while the deletions rearranged the nodes.
    for (int i = 0; i < 150; ++i)
        EXPECT_EQ(pack.GetString(i), QStringLiteral("key %1").arg(2 * i + 1, 4, 10, QLatin1Char('0')));
    QStringList seen;
    pack.Enumerate(nullptr, true, [&](const QString& s, void*) { seen.append(s); });
    EXPECT_EQ(seen.front(), QStringLiteral("key 0299"));
}

TEST(Packs, RecordPacks)
{
    EXPECT_EQ(messageOf([] { TRecordPack bad(0); }), QStringLiteral("Размер записи должен быть положительным"));
    // Without a comparison function, records are ordered byte by byte. The expected order assumes
    // a little-endian machine, where the lowest byte of an int32_t comes first.
    TRecordPack bytes(4);
    for (int32_t v : {1, 256, 2})
        bytes.Add(&v, false);
    int32_t out = 0;
    bytes.GetRecord(bytes.FirstNode(), &out);
    EXPECT_EQ(out, 256) << "memory order: 00 01 00 00 before 01 00 00 00";

    struct Rec {
        int32_t id;
        double weight;
    };
    // The function compares ids alone, so neither the weight nor the padding bytes of Rec affect
    // the order. Subtraction works as long as the difference of two ids fits 32 bits.
    TRecordPack records(sizeof(Rec), [](const void* a, const void* b, int32_t& result) {
        result = static_cast<const Rec*>(a)->id - static_cast<const Rec*>(b)->id;
    });
    for (int id : {3, 1, 2}) {
        const Rec r{id, id * 0.5};
        records.Add(&r, false);
    }
    // The probe carries a different weight but is found by its id. GetRecord then returns the
    // stored record with weight 2 * 0.5 = 1.0, not the probe's 0.
    const Rec probe{2, 0};
    ASSERT_NE(records.FindNode(&probe), nullptr);
    Rec found{};
    records.GetRecord(records.FindNode(&probe), &found);
    EXPECT_EQ(found.weight, 1.0);
    EXPECT_TRUE(records.Remove(&probe, false));
    EXPECT_FALSE(records.Contains(&probe));
}

TEST(Packs, PointerPackEnumeratesPointersAndObjects)
{
    // Elements of one array have ascending addresses, which makes the order of the pointers known.
    // The cells are never read, so they need no values.
    int cells[3];
    int alive = 0;
    TPointerPack pack(true);
    pack.AddObject(&cells[2], new Tracked(alive, 2), false);
    pack.Add(&cells[0], false);
    pack.AddObject(&cells[1], new Tracked(alive, 1), false);
    std::vector<void*> order;
    pack.Enumerate(true, [&](void* p, TObject*) { order.push_back(p); });
    EXPECT_EQ(order, (std::vector<void*>{&cells[2], &cells[1], &cells[0]}));
    EXPECT_TRUE(pack.Remove(&cells[1], false));
    EXPECT_EQ(alive, 1);
    EXPECT_EQ(pack.IndexOf(&cells[2]), 1);
}

TEST(Packs, SeparatePacksMayChangeOnSeparateThreads)
{
    // Both threads start from the same seed and run the same steps, so the packs must end up
    // equal. State shared between packs without protection could show as a broken tree or as
    // different contents.
    auto churn = [](TIntegerPack* pack) {
        std::mt19937 rng(7);
        for (int i = 0; i < 20000; ++i) {
            pack->Add(static_cast<int32_t>(rng() % 1000), true);
            if (i % 3 == 0)
                pack->Remove(static_cast<int32_t>(rng() % 1000), false);
        }
    };
    TIntegerPack a, b;
    std::thread t1(churn, &a), t2(churn, &b);
    t1.join();
    t2.join();
    EXPECT_TRUE(treeIsValid(a));
    EXPECT_TRUE(treeIsValid(b));
    EXPECT_EQ(valuesOf(a), valuesOf(b));
}

TEST(Packs, HeapIsReleasedWhenThePackEmpties)
{
    TIntegerPack pack;
    for (int k = 0; k < 1000; ++k)
        pack.Add(k, false);
    // The test needs nodes spread over several blocks, otherwise the release at the end would
    // prove little.
    EXPECT_GT(pack.Heap().BlockCount(), 1);
    for (int k = 0; k < 999; ++k)
        pack.Remove(k, false);
    EXPECT_GT(pack.Heap().AllocatedBytes(), 0) << "deleted nodes stay until the pack empties";
    // Removing the last entry must give all blocks back, without a call to Clear.
    pack.Remove(999, false);
    EXPECT_EQ(pack.Heap().BlockCount(), 0);
    EXPECT_EQ(pack.Heap().AllocatedBytes(), 0);
}
