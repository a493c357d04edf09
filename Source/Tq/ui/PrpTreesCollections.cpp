// The property tree: the collections of rows.
#include "PrpTrees.h"
#include "PrpTreesParts.h"

#include <QScopeGuard>

using namespace PrpTreesParts;

// ---- collections ----------------------------------------------------------------------------------------------

TProperties::TProperties(TProperty* ownerRow) : OwnerRow(ownerRow) {}
TProperties::~TProperties() = default;

// Asks the root at the top of the chain, so nested collections share one converter. The r != this
// test keeps a root that reaches this version from asking itself again; the result is then null,
// which the conversions below take as "no conversion".
IPropertiesCoordinates* TProperties::GetCoordinates() const
{
    const TRootProperties* r = GetRoot();
    return r && r != this ? r->GetCoordinates() : nullptr;
}

// Expands to a whole method body: the root's answer, or def when the top of the chain is not a
// TRootProperties or is this very object.
#define KELVO_ROOT_OR(call, def)                                                                                       \
    const TRootProperties* r = GetRoot();                                                                              \
    return r && r != this ? r->call() : (def)

QString TProperties::GetXAxisName() const { KELVO_ROOT_OR(GetXAxisName, QStringLiteral("X")); }
QString TProperties::GetYAxisName() const { KELVO_ROOT_OR(GetYAxisName, QStringLiteral("Y")); }
QString TProperties::GetCoordinateUnit() const { KELVO_ROOT_OR(GetCoordinateUnit, SMeter); }
QString TProperties::GetSheetUnit() const { KELVO_ROOT_OR(GetSheetUnit, SMillimeter); }
QString TProperties::GetLengthUnit() const { KELVO_ROOT_OR(GetLengthUnit, SMeter); }
QString TProperties::GetAreaUnit() const { KELVO_ROOT_OR(GetAreaUnit, SMeter + SSquare); }
int TProperties::GetPrecision() const { KELVO_ROOT_OR(GetPrecision, 2); }
#undef KELVO_ROOT_OR

// Throws on an index outside 0..Count()-1, so callers never get null for a bad position. The
// collection keeps ownership of the returned row.
TProperty* TProperties::Items(int index) const
{
    if (index < 0 || index >= Count())
        throw Exception(QStringLiteral("Индекс списка вне границ (%1)").arg(index));
    return rows_[std::size_t(index)].get();
}

int TProperties::IndexOf(const TProperty* row) const
{
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].get() == row)
            return int(i);
    return -1;
}

// Climbs from the collection to its owner row and on to the collection holding that row, until
// there is no owner row or that row has no Owner. The result is null when the topmost collection
// is not a TRootProperties, so callers must test it.
TRootProperties* TProperties::GetRoot() const
{
    const TProperties* c = this;
    while (c->OwnerRow && c->OwnerRow->Owner)
        c = c->OwnerRow->Owner;
    return dynamic_cast<TRootProperties*>(const_cast<TProperties*>(c));
}

TTreeProperties* TProperties::GetTreeRoot() const { return dynamic_cast<TTreeProperties*>(GetRoot()); }

// The update count lives only in the tree root, so a batch begun there holds for the collections
// at every depth. Without a tree root the answer is false.
bool TProperties::IsUpdating() const
{
    const TTreeProperties* t = GetTreeRoot();
    return t && t->UpdateCount() > 0;
}

TModelPoint TProperties::PointToDisplay(const TModelPoint& point) const
{
    IPropertiesCoordinates* c = GetCoordinates();
    return c ? c->PointToDisplay(point) : point;
}

TModelPoint TProperties::PointFromDisplay(const TModelPoint& display) const
{
    IPropertiesCoordinates* c = GetCoordinates();
    return c ? c->PointFromDisplay(display) : display;
}

double TProperties::LengthToDisplay(double value) const
{
    IPropertiesCoordinates* c = GetCoordinates();
    return c ? c->LengthToDisplay(value) : value;
}

double TProperties::LengthFromDisplay(double value) const
{
    IPropertiesCoordinates* c = GetCoordinates();
    return c ? c->LengthFromDisplay(value) : value;
}

// Converts an area through the side of a square of that size, since the converter only knows
// lengths. If lengths are shown 100 times larger, 4 has side 2, shown as 200, and the result is
// 40000. The root is taken of the absolute value and the sign is put back afterwards.
double TProperties::AreaToDisplay(double value) const
{
    if (!GetCoordinates())
        return value;
    const double l = LengthToDisplay(std::sqrt(std::fabs(value)));
    double result = l * l;
    if (value < 0)
        result = -result;
    // Taking the root and squaring it leaves rounding noise, so a result equal within tolerance
    // gives back the exact input.
    return SameValue(result, value) ? value : result;
}

QString TProperties::LengthToText(double value) const { return FixedText(LengthToDisplay(value), GetPrecision()); }
QString TProperties::AreaToText(double value) const { return FixedText(AreaToDisplay(value), GetPrecision()); }

// Searches depth first: a row is tested before its children, and its children before its next
// sibling. An empty test finds nothing.
TProperty* TProperties::FindProperty(const TPropertyTest& test, void* data, bool recurse) const
{
    if (!test)
        return nullptr;
    for (const auto& r : rows_) {
        if (test(r.get(), data))
            return r.get();
        // Looks only into child collections that already exist, so a search does not create any.
        if (recurse && r->HasChildRows())
            if (TProperty* found = r->ExistingProperties()->FindProperty(test, data, true))
                return found;
    }
    return nullptr;
}

// Returns the first row whose four identifiers match, or -1. A given rowClass must be the exact
// type of the row; a derived class does not count. With wildcards a zero in the request matches
// anything: 5,0,0,0 finds a row 5,7,0,0, which without wildcards it would not.
int TProperties::IndexOfIds(std::int32_t id0, std::int32_t id1, std::int32_t id2, std::int32_t id3,
                            TPropertyClass rowClass, bool wildcards) const
{
    const TPropertyIds ids{id0, id1, id2, id3};
    std::size_t from = 0;
    // A scan per added row would make filling a long level quadratic.
    constexpr std::size_t ScanLimit = 32;
    // Up to 32 rows are simply scanned; from the 33rd on an index by identifiers gives the
    // starting position. Wildcard searches cannot use it, because the index needs all four
    // identifiers exactly.
    if (!wildcards && rows_.size() > ScanLimit) {
        if (!idsKnown_) {
            firstOfIds_.clear();
            firstOfIds_.reserve(rows_.size());
            // emplace leaves an existing key alone, so going upwards keeps the lowest position for
            // identifiers that occur more than once.
            for (std::size_t i = 0; i < rows_.size(); ++i)
                firstOfIds_.emplace(rows_[i]->Ids, int(i));
            idsKnown_ = true;
        }
        const auto it = firstOfIds_.find(ids);
        // The index covers every row of this level whatever its class, so a miss here is final.
        if (it == firstOfIds_.end())
            return -1;
        from = std::size_t(it->second); // rows of another class may share the identifiers
    }
    for (std::size_t i = from; i < rows_.size(); ++i) {
        const TProperty* r = rows_[i].get();
        if (rowClass && typeid(*r) != *rowClass.Type)
            continue;
        bool match = true;
        for (int k = 0; k < 4 && match; ++k)
            match = r->Ids[std::size_t(k)] == ids[std::size_t(k)] || (wildcards && ids[std::size_t(k)] == 0);
        if (match)
            return int(i);
    }
    return -1;
}

// First node of this level. For a child collection that is the first child of its owner row's
// node, or null while that row has no node or no children; for the top level it is the first node
// of the tree.
TTreeNode* TProperties::LevelFirst() const
{
    TTreeProperties* root = GetTreeRoot();
    if (OwnerRow)
        return OwnerRow->Node && OwnerRow->Node->Count() > 0 ? OwnerRow->Node->Item(0) : nullptr;
    return root && root->Tree ? root->Tree->Items().GetFirstNode() : nullptr;
}

// Adds a row or, when one with the same exact class and identifiers exists on this level, updates
// it in place. A reused row stays where it is and index is ignored. A new row goes before position
// index, or to the end when index is negative or not below Count().
TProperty* TProperties::AddProperty(TPropertyClass rowClass, const QString& caption, const TIds& ids, int index)
{
    if (!rowClass)
        throw Exception(SPropertyClassMissing);
    if (ids.empty())
        throw Exception(SPropertyIdsMissing);
    if (ids.size() > 4)
        throw Exception(SPropertyIdsTooMany);
    // Missing identifiers are filled with zeros, so {5} and {5, 0} name the same row. At least one
    // must be non-zero.
    TPropertyIds full{};
    std::copy(ids.begin(), ids.end(), full.begin());
    if (full == TPropertyIds{})
        throw Exception(SPropertyIdsZero);
    TProperty* row;
    const int found = IndexOfIds(full[0], full[1], full[2], full[3], rowClass, false);
    if (found >= 0) {
        row = rows_[std::size_t(found)].get();
    } else {
        std::unique_ptr<TProperty> owned(rowClass.Create(this));
        row = owned.get();
        // Decided before the insertion, while Count() is still the old number of rows.
        const bool append = index < 0 || index >= Count();
        const std::size_t at = append ? rows_.size() : std::size_t(index);
        rows_.insert(rows_.begin() + std::ptrdiff_t(at), std::move(owned));
        // The new row gets these identifiers below.
        if (!append)
            ForgetIds();
        else if (idsKnown_)
            firstOfIds_.emplace(full, int(at));
        TTreeProperties* root = GetTreeRoot();
        // During a batch no node is made here; Rebuild creates the nodes when the batch ends.
        if (!IsUpdating() && root && root->Tree) {
            {
                // A row the tree cannot show is not kept either.
                auto drop = qScopeGuard([&] {
                    rows_.erase(rows_.begin() + std::ptrdiff_t(at));
                    ForgetIds();
                });
                TTreeNodes& nodes = root->Tree->Items();
                TTreeNode* parent = OwnerRow ? OwnerRow->Node : nullptr;
                TTreeNode* node;
                if (OwnerRow && !parent) {
                    node = nullptr; // the parent row is not shown: its rows get nodes when it is
                } else if (append) {
                    node = nodes.AddChild(parent, row->Caption());
                } else if (parent) {
                    // The parent node may have fewer children than there are rows, so the node
                    // count is checked before Item is used.
                    node = index < parent->Count() ? nodes.Insert(parent->Item(index), row->Caption())
                                                   : nodes.AddChild(parent, row->Caption());
                } else {
                    // The top level has no parent node to index into, so the walk goes over the
                    // siblings; running off the end means appending.
                    TTreeNode* n = nodes.GetFirstNode();
                    for (int k = 0; k < index && n; ++k)
                        n = n->GetNextSibling();
                    node = n ? nodes.Insert(n, row->Caption()) : nodes.AddChild(nullptr, row->Caption());
                }
                if (node)
                    node->Data = row;
                row->Node = node;
                // Node and row now point at each other, so the row stays. An exception before this
                // point takes it out of the list again.
                drop.dismiss();
            }
        }
    }
    // Runs for new and reused rows alike, so adding a row again refreshes its caption.
    row->SetCaption(caption);
    row->Ids = full;
    // Brings the node in line with the row at once. In a batch this is left to Rebuild, which sets
    // the same properties for each row.
    if (!IsUpdating() && row->Node) {
        row->Node->ImageIndex = row->ImageIndex();
        row->Node->SelectedIndex = row->ImageIndex();
        row->Node->StateIndex = row->StateIndex;
        if (TPropertyTree* tree = row->Tree()) {
            tree->ApplyNodeHeight(row->Node);
            tree->SetNodeExpandedQuietly(row->Node, !row->Collapsed());
        }
    }
    return row;
}

// Prepares the nodes of this level and below for the loss of their rows: each node's Data is
// switched to a small object that keeps the row's identifiers. Rebuild uses them to recognize the
// node when a row with the same identifiers comes back. The root owns these objects until
// EndUpdate.
void TProperties::MakePlaceholders(TTreeProperties& root)
{
    for (const auto& r : rows_) {
        // Only a node that still points back at this row is switched; one already taken over by
        // something else is left alone.
        if (r->Node && r->Node->Data == r.get()) {
            root.deleted_.push_back(std::make_unique<TDeletedProperty>(r->Ids));
            r->Node->Data = root.deleted_.back().get();
        }
        if (r->ExistingProperties())
            r->ExistingProperties()->MakePlaceholders(root);
    }
}

// Empties the level in one of two ways. In a batch the nodes stay and get placeholders, so Rebuild
// can reuse them. Otherwise the nodes are deleted first and the rows after them, because the nodes
// hold plain pointers to the rows.
void TProperties::ClearRows()
{
    TTreeProperties* root = GetTreeRoot();
    if (IsUpdating()) {
        // Placeholders come before the rescue: RescueSavedRow takes the selected row out of its
        // list, and its node would then be passed over. IsUpdating is true only with a tree root,
        // so root is not null here.
        MakePlaceholders(*root);
        root->RescueSavedRow(*this);
        rows_.clear();
        ForgetIds();
        return;
    }
    if (root && root->Tree) {
        TTreeNodes& nodes = root->Tree->Items();
        nodes.BeginUpdate();
        // A child collection removes only the nodes below its owner row; only the root itself may
        // clear the whole tree.
        if (OwnerRow) {
            if (OwnerRow->Node)
                while (OwnerRow->Node->Count() > 0)
                    nodes.Delete(OwnerRow->Node->GetLastChild());
        } else if (this == root) {
            nodes.Clear();
        }
        nodes.EndUpdate();
    }
    rows_.clear();
    ForgetIds();
}

void TProperties::Clear() { ClearRows(); }

// Matches the nodes of this level to rows_ in three steps: drop placeholders whose row did not
// come back, place one node for each row in order, then delete what is left behind. With nodes A,
// B, C and new rows C, A, D, node B is deleted, C moves before A, A stays and D is added at the
// end.
void TProperties::Rebuild()
{
    TTreeProperties* root = GetTreeRoot();
    if (!root || !root->Tree)
        return;
    TPropertyTree* tree = root->Tree;
    TTreeNodes& nodes = tree->Items();
    TTreeNode* p = OwnerRow ? OwnerRow->Node : nullptr;
    // The owner row is not shown, so there is no place for its children yet.
    if (OwnerRow && !p)
        return;
    const auto firstOfLevel = [&]() -> TTreeNode* {
        return p ? (p->Count() ? p->Item(0) : nullptr) : nodes.GetFirstNode();
    };
    // Deletes from the end of the level until prev is the last node; with a null prev the whole
    // level goes.
    const auto deleteAfter = [&](TTreeNode* prev) {
        for (;;) {
            TTreeNode* last = p ? p->GetLastChild() : (nodes.RootCount() ? nodes.Root(nodes.RootCount() - 1) : nullptr);
            if (!last || last == prev)
                break;
            nodes.Delete(last);
        }
    };
    if (rows_.empty()) {
        deleteAfter(nullptr);
        return;
    }
    // Identifiers that have both a placeholder node and a row in the new list, meaning nodes that
    // can be reused.
    TPropertyIdsPack waiting;
    if (nodes.Count() > 0) {
        TPropertyIdsPack current;
        for (const auto& r : rows_)
            current.Add(r->Ids);
        for (TTreeNode* n = firstOfLevel(); n;) {
            // Read before the node may be deleted, since the loop goes on from it.
            TTreeNode* next = n->GetNextSibling();
            if (auto* d = dynamic_cast<TDeletedProperty*>(n->Data)) {
                if (!current.Contains(d->Ids)) {
                    nodes.Delete(n);
                    n = next;
                    continue;
                }
                waiting.Add(d->Ids);
            }
            n = next;
        }
    }
    // Last node placed so far. Everything up to it is in final order, so searches for a reusable
    // node start behind it.
    TTreeNode* prev = nullptr;
    for (const auto& owned : rows_) {
        TProperty* r = owned.get();
        TTreeNode* node = nullptr;
        // A row that still holds its node on this level keeps it, like one coming back.
        const bool holdsNode = r->Node && r->Node->Data == r && r->Node->Parent() == p;
        if (holdsNode || waiting.Contains(r->Ids)) {
            if (!holdsNode)
                waiting.Remove(r->Ids);
            // The first place not yet settled, where this row's node has to end up.
            TTreeNode* start = prev ? prev->GetNextSibling() : firstOfLevel();
            if (!start) {
                node = nodes.AddChild(p, r->Caption());
            } else {
                for (TTreeNode* n = start; n; n = n->GetNextSibling()) {
                    auto* d = dynamic_cast<TDeletedProperty*>(n->Data);
                    // Accepts the row's own node or a placeholder with its identifiers.
                    if (n->Data == r || (d && d->Ids == r->Ids)) {
                        node = n;
                        break;
                    }
                }
                if (node) {
                    // Moving the node instead of making a new one lets the tree keep it, and with
                    // it a selection on it.
                    if (node != start)
                        nodes.MoveBefore(node, start);
                } else {
                    node = nodes.Insert(start, r->Caption());
                }
            }
        } else if (prev) {
            TTreeNode* next = prev->GetNextSibling();
            node = next ? nodes.Insert(next, r->Caption()) : nodes.AddChild(p, r->Caption());
        } else {
            node = nodes.AddChildFirst(p, r->Caption());
        }
        // Replaces the placeholder, which is freed at the end of the batch. Both links must be set
        // before the children are rebuilt, because the nested Rebuild finds its parent through the
        // owner row's Node.
        node->Data = r;
        r->Node = node;
        if (r->HasChildRows()) {
            r->ExistingProperties()->Rebuild();
        } else {
            // A reused node may still carry children of the former row, and this row has none.
            while (node->Count() > 0)
                nodes.Delete(node->GetLastChild());
        }
        // A reused node still shows the former caption and images, so everything is set anew, not
        // just for new nodes.
        node->SetText(r->Caption());
        node->ImageIndex = r->ImageIndex();
        node->SelectedIndex = r->ImageIndex();
        node->StateIndex = r->StateIndex;
        tree->ApplyNodeHeight(node);
        tree->SetNodeExpandedQuietly(node, !r->Collapsed());
        prev = node;
    }
    // Nodes behind the last placed one belong to no row of this level.
    deleteAfter(prev);
}

// Common base of the typed Add methods: an empty rowClass stands for T itself, and a given one
// must be T or derived from it, otherwise an exception is thrown. As AddProperty reuses rows, the
// values the callers set afterwards also refresh an existing row.
template <class T>
T* TProperties::AddTyped(TPropertyClass rowClass, const QString& caption, const TIds& ids, int index)
{
    TProperty* row = AddProperty(rowClass ? rowClass : PropertyClassOf<T>(), caption, ids, index);
    T* typed = dynamic_cast<T*>(row);
    if (!typed)
        throw Exception(SPropertyClassMissing);
    return typed;
}

// A group heading is a label row with its own colour and font. It shares class and identifiers
// with AddLabel, so both calls with the same identifiers reach the same row.
TProperty* TProperties::AddGroup(const QString& caption, const TIds& ids, int index)
{
    TProperty* row = AddProperty(PropertyClassOf<TPropertyLabel>(), caption, ids, index);
    row->SetColor(PropertyGroupColor);
    row->SetFontStyle(PropertyGroupFontStyle);
    row->ShortBackground = false;
    return row;
}

TProperty* TProperties::AddLabel(const QString& caption, const TIds& ids, int index)
{
    return AddProperty(PropertyClassOf<TPropertyLabel>(), caption, ids, index);
}

TPropertyText* TProperties::AddText(const QString& caption, const QString& text, const TIds& ids,
                                    TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyText>(rowClass, caption, ids, index);
    r->SetText(text);
    return r;
}

// The limits are widened to take in the requested count: rows 1 gives 1 to 20, rows 5 gives 2 to
// 20 and rows 30 gives 2 to 30.
TPropertyMemo* TProperties::AddMemo(const QString& caption, const QString& text, int rows, const TIds& ids,
                                    TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyMemo>(rowClass, caption, ids, index);
    r->SetText(text);
    r->SetMinRows(std::min(rows, 2));
    r->SetMaxRows(std::max(rows, 20));
    r->SetRowCount(rows);
    return r;
}

TPropertyPicture* TProperties::AddPicture(const QString& caption, const QImage* graphic, int rows, const TIds& ids,
                                          TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyPicture>(rowClass, caption, ids, index);
    if (graphic)
        r->Picture = *graphic;
    r->SetMinRows(std::min(rows, 2));
    r->SetMaxRows(20);
    r->SetRowCount(rows);
    return r;
}

// Accepts a blob only with an 8-byte little-endian header whose last four bytes hold the length of
// the rest, followed by BMP data. A blob of 108 bytes must therefore state 100. Anything else
// passes a null picture on to AddPicture.
TPropertyPicture* TProperties::AddPictureBlob(const QString& caption, const QByteArray& blob, int rows, const TIds& ids,
                                              TPropertyClass rowClass, int index)
{
    QImage image;
    // The header reads below need 8 bytes, and at least one byte of picture must follow.
    if (blob.size() > 8) {
        const auto* b = reinterpret_cast<const uchar*>(blob.constData());
        const bool headed = qFromLittleEndian<quint16>(b) == 1 && qFromLittleEndian<quint16>(b + 2) == 0x0100
                            && qint64(qFromLittleEndian<quint32>(b + 4)) == blob.size() - 8;
        if (headed && !image.loadFromData(blob.mid(8), "BMP"))
            image = QImage();
    }
    return AddPicture(caption, image.isNull() ? nullptr : &image, rows, ids, rowClass, index);
}

namespace {
// The stored bytes of a blob field: text the driver hands over as text is taken as UTF-8.
QByteArray blobBytes(const TField& field)
{
    const QVariant v = field.Value();
    return v.typeId() == QMetaType::QByteArray ? v.toByteArray() : v.toString().toUtf8();
}
} // namespace

// Bytes become text one character per byte, while other blob values use their own text form. Read
// errors go to the caller, unlike in the picture and binary variants.
TPropertyMemo* TProperties::AddMemoField(const QString& caption, const TField& field, int rows, const TIds& ids,
                                         TPropertyClass rowClass, int index)
{
    QString text;
    if (field.IsBlob()) {
        const QVariant v = field.Value();
        text = v.typeId() == QMetaType::QByteArray ? QString::fromLatin1(v.toByteArray()) : v.toString();
    } else {
        text = field.AsString();
    }
    return AddMemo(caption, text, rows, ids, rowClass, index);
}

// A field that is not a blob leaves the data empty, so the row is still added, just without a new
// picture.
TPropertyPicture* TProperties::AddPictureField(const QString& caption, const TField& field, int rows, const TIds& ids,
                                               TPropertyClass rowClass, int index)
{
    QByteArray blob;
    try {
        if (field.IsBlob())
            blob = blobBytes(field);
    } catch (const std::exception&) {
        // A blob that cannot be read shows as an empty picture.
        blob.clear();
    }
    return AddPictureBlob(caption, blob, rows, ids, rowClass, index);
}

// Shows the bytes of a blob, or for any other field its text as UTF-16 in little-endian order.
TPropertyBinary* TProperties::AddBinaryField(const QString& caption, const TField& field, int rows, const TIds& ids,
                                             TPropertyClass rowClass, int index)
{
    QByteArray data;
    try {
        if (field.IsBlob()) {
            data = blobBytes(field);
        } else {
            const QString text = field.AsString();
            // Two bytes for each UTF-16 unit: "AB" gives 41 00 42 00.
            data.resize(text.size() * 2);
            for (qsizetype i = 0; i < text.size(); ++i)
                qToLittleEndian<quint16>(text.at(i).unicode(), data.data() + 2 * i);
        }
    } catch (const std::exception&) {
        // A blob that cannot be read shows as empty data.
        data.clear();
    }
    return AddBinary(caption, data, rows, ids, rowClass, index);
}

TPropertyBinary* TProperties::AddBinary(const QString& caption, const QByteArray& data, int rows, const TIds& ids,
                                        TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyBinary>(rowClass, caption, ids, index);
    r->Data = data;
    r->SetMinRows(std::min(rows, 2));
    r->SetMaxRows(20);
    r->SetRowCount(rows);
    return r;
}

TPropertyTextCombo* TProperties::AddTextCombo(const QString& caption, const QString& text, const QStringList& items,
                                              const TIds& ids, TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyTextCombo>(rowClass, caption, ids, index);
    r->SetText(text);
    r->Items = items;
    return r;
}

TPropertyTextComboUser* TProperties::AddTextComboUser(const QString& caption, const QString& text,
                                                      TPropertyFillItemsEvent onFillItems, const TIds& ids,
                                                      TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyTextComboUser>(rowClass, caption, ids, index);
    r->OnFillItems = std::move(onFillItems);
    r->SetText(text);
    return r;
}

TPropertyIntCombo* TProperties::AddIntCombo(const QString& caption, int itemIndex, const QStringList& items,
                                            const TIds& ids, TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyIntCombo>(rowClass, caption, ids, index);
    // The list goes in before the index, because the index refers to the new items.
    r->SetItems(items);
    r->SetItemIndex(itemIndex);
    return r;
}

TPropertyBoolean* TProperties::AddBoolean(const QString& caption, bool checked, const TIds& ids,
                                          TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyBoolean>(rowClass, caption, ids, index);
    r->SetChecked(checked);
    return r;
}

TPropertyInteger* TProperties::AddInteger(const QString& caption, std::int32_t value, const TIds& ids,
                                          TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyInteger>(rowClass, caption, ids, index);
    r->SetValue(value);
    return r;
}

TPropertyInteger* TProperties::AddIntegerRange(const QString& caption, std::int32_t value,
                                               const TPropertyIntegerRange& range, const TIds& ids,
                                               TPropertyClass rowClass, int index)
{
    auto* r = AddInteger(caption, value, ids, rowClass, index);
    r->MinValue = range.MinValue;
    r->MaxValue = range.MaxValue;
    r->Step = range.Step;
    return r;
}

TPropertyDouble* TProperties::AddDouble(const QString& caption, double value, const TIds& ids, TPropertyClass rowClass,
                                        int index)
{
    auto* r = AddTyped<TPropertyDouble>(rowClass, caption, ids, index);
    r->SetValue(value);
    return r;
}

TPropertyDouble* TProperties::AddDoubleRange(const QString& caption, double value, const TPropertyDoubleRange& range,
                                             const TIds& ids, TPropertyClass rowClass, int index)
{
    auto* r = AddDouble(caption, value, ids, rowClass, index);
    r->MinValue = range.MinValue;
    r->MaxValue = range.MaxValue;
    r->Step = range.Step;
    return r;
}

// Uses the same row class as AddDate, so a second call with the same identifiers can turn one kind
// into the other; the style is therefore set every time, ahead of the value.
TPropertyDateTime* TProperties::AddDateTime(const QString& caption, double value, const TIds& ids,
                                            TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyDateTime>(rowClass, caption, ids, index);
    r->SetStyle(dtDateTime);
    r->SetValue(value);
    return r;
}

TPropertyDateTime* TProperties::AddDate(const QString& caption, double value, const TIds& ids, TPropertyClass rowClass,
                                        int index)
{
    auto* r = AddTyped<TPropertyDateTime>(rowClass, caption, ids, index);
    r->SetStyle(dtDate);
    r->SetValue(value);
    return r;
}

TPropertyPoint* TProperties::AddPoint(const QString& caption, const TModelPoint& point, double step, const TIds& ids,
                                      TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyPoint>(rowClass, caption, ids, index);
    r->SetPoint(point);
    r->Step = step;
    return r;
}

TPropertyAngle* TProperties::AddAngle(const QString& caption, double value, const TIds& ids, TPropertyClass rowClass,
                                      int index)
{
    auto* r = AddTyped<TPropertyAngle>(rowClass, caption, ids, index);
    r->SetValue(value);
    return r;
}

TPropertyAngle* TProperties::AddAngleEx(const QString& caption, double value, TAnglePrecision precision,
                                        TAngleRange range, TAngleOrigin origin, const TIds& ids,
                                        TPropertyClass rowClass, int index)
{
    auto* r = AddAngle(caption, value, ids, rowClass, index);
    r->AnglePrecision = precision;
    r->AngleRange = range;
    r->AngleOrigin = origin;
    return r;
}

TPropertyFolder* TProperties::AddFolder(const QString& caption, const QString& folder, const QString& root,
                                        const QString& title, const TIds& ids, TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyFolder>(rowClass, caption, ids, index);
    r->Folder = folder;
    r->Root = root;
    r->Title = title;
    return r;
}

TPropertyComputer* TProperties::AddComputer(const QString& caption, const QString& computerName, const QString& title,
                                            const TIds& ids, TPropertyClass rowClass, int index)
{
    auto* r = AddTyped<TPropertyComputer>(rowClass, caption, ids, index);
    r->ComputerName = computerName;
    r->Title = title;
    return r;
}

TRootProperties::~TRootProperties() { Coordinates = nullptr; }

// Frees the rows and returns names, units and precision to their defaults, then lets the converter
// override them if there is one. The sheet unit stays at millimetres either way.
void TRootProperties::Clear()
{
    TProperties::Clear();
    XAxisName = QStringLiteral("X");
    YAxisName = QStringLiteral("Y");
    SheetUnit = SMillimeter;
    CoordinateUnit = SMeter;
    LengthUnit = SMeter;
    AreaUnit = SMeter + SSquare;
    Precision = 2;
    if (Coordinates) {
        QString x, y, xu, yu;
        Coordinates->GetCaptions(x, y, xu, yu);
        XAxisName = x;
        YAxisName = y;
        CoordinateUnit = xu;
        // The second unit serves lengths and, with the square sign added, areas; the first one
        // serves coordinates only.
        LengthUnit = yu;
        AreaUnit = yu + SSquare;
        Precision = Coordinates->GetPrecision();
    }
}

TTreeProperties::TTreeProperties(TProperty* ownerRow) : TRootProperties(ownerRow) {}

// Frees the rescued row and the placeholders before the base class frees the remaining rows.
TTreeProperties::~TTreeProperties()
{
    ownedSavedRow_.reset();
    deleted_.clear();
}

// Keeps the row selected at the start of the batch alive when its collection, or one above it, is
// cleared. Ownership moves to ownedSavedRow_, so savedRow_ stays valid until EndUpdate.
void TTreeProperties::RescueSavedRow(const TProperties& clearing)
{
    // A row already rescued must not be traced again: the collection its Owner points to may have
    // been freed since.
    if (!savedRow_ || ownedSavedRow_)
        return;
    // Is the saved row among the rows (at any depth) about to be freed?
    bool under = false;
    // Climbs from the row's own collection to the top; meeting the cleared one on the way means
    // the row would be freed with it.
    for (const TProperties* c = savedRow_->Owner; c; c = c->OwnerRow ? c->OwnerRow->Owner : nullptr)
        if (c == &clearing) {
            under = true;
            break;
        }
    if (!under)
        return;
    TProperties* own = savedRow_->Owner;
    const int i = own->IndexOf(savedRow_);
    if (i < 0)
        return;
    ownedSavedRow_ = std::move(own->rows_[std::size_t(i)]);
    // The emptied slot must go as well, because the loops over rows_ use each entry without a null
    // test. The later positions shift, so the index is dropped.
    own->rows_.erase(own->rows_.begin() + i);
    own->ForgetIds();
}

// Calls may be nested. Only the outermost one suspends the node list and remembers the selected
// row; each needs its own EndUpdate.
void TTreeProperties::BeginUpdate()
{
    if (updateCount_ == 0 && Tree) {
        Tree->Items().BeginUpdate();
        savedRow_ = Tree->GetSelectedProperty();
    }
    ++updateCount_;
}

// Only the call that brings the count to zero does the work; a call without a matching BeginUpdate
// is ignored. The nodes are matched to the new rows first, and then the formerly selected row
// object may take the place of its successor.
void TTreeProperties::EndUpdate(bool keepSelected)
{
    if (updateCount_ == 0)
        return;
    if (--updateCount_ > 0 || !Tree)
        return;
    Rebuild();
    if (savedRow_) {
        TTreeNode* sel = Tree->Selected();
        // The row now behind the selected node, which can be the old row, a new one with the same
        // identifiers, something else or nothing.
        TProperty* d = RowOfNode(sel);
        if (d == savedRow_) {
            // The row lived through the batch.
        } else if (ownedSavedRow_ && keepSelected && d && d->Ids == savedRow_->Ids
                   && typeid(*d) == typeid(*savedRow_)) {
            // Puts the old object back in place of the new row, so pointers to the formerly
            // selected row remain valid while it takes over the new values. The conditions above
            // guarantee the same class and identifiers.
            std::unique_ptr<TProperty> saved = std::move(ownedSavedRow_);
            TProperties* own = d->Owner;
            const int at = own->IndexOf(d);
            // Detached while it takes the new values: its old children have no nodes to delete.
            saved->Node = nullptr;
            saved->Owner = own;
            saved->Assign(d);
            saved->Node = sel;
            // The new children already have nodes from Rebuild, so they are taken over whole.
            // Their owner link must follow, or it would point at the row freed below.
            saved->children_ = std::move(d->children_);
            if (saved->children_)
                saved->children_->OwnerRow = saved.get();
            sel->Data = saved.get();
            // The slot keeps its position and its identifiers, so the index by identifiers stays
            // right without being dropped.
            std::unique_ptr<TProperty> old = std::move(own->rows_[std::size_t(at)]);
            own->rows_[std::size_t(at)] = std::move(saved);
            // The node belongs to the saved row now, so the old row lets go of it before it is
            // freed.
            old->Node = nullptr;
            old.reset();
        }
        // A rescued row that was not put back is freed here; after a swap the pointer is already
        // empty.
        ownedSavedRow_.reset();
        savedRow_ = nullptr;
    }
    // Released only now, with the swap done and the selected node's Data pointing at a live row.
    Tree->Items().EndUpdate();
    // Must come after Rebuild, which has given the reused nodes their new rows and deleted the
    // others.
    deleted_.clear();
    Tree->UpdateEditor();
}
