/*
 * Shows a dataset through a list of browser items, either as a grid or as a property tree, and
 * keeps lookup lists in step with the current record. Rebuild prepares the items, opens the
 * dataset and fills the view that Style selects. Later notices from the data link reach dataEvent,
 * which feeds lookup parameters, renews the lookup instances that depend on them and rebuilds when
 * a link item picks another variant. The tree has a data link of its own and writes edited rows
 * back to their fields. The flags rebuilding_, recalculating_ and writing_ keep notices raised by
 * this work from starting it again. Lookup sources of grid columns belong to lookupOwner_, which
 * must outlive those columns.
 */
#include "DbBrowser.h"

#include "CmplxEdtDate.h"
#include "DbInt.h"
#include "DsEngines.h"
#include "LinkedDs.h"
#include "ScopeCleanup.h"

#include <QHash>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

namespace {

const QString SRequiredMark = QStringLiteral(" ®");
const QString SDefaultChecked = QStringLiteral("True;T;Yes;Y;Ok");
const QString SDefaultUnchecked = QStringLiteral("False;F;No;N;None");
const QString SBrowserGridClass = QStringLiteral("TBrowserGrid");

// Short lists are shown whole and longer ones get a window of 8 rows: 0 gives 1, 10 gives 10, but
// 11 gives 8. The lower bound of 1 keeps an empty list from asking for no rows.
int dropDownRows(int count) { return count < 11 ? std::max(1, count) : 8; }

// Null, unassigned or an empty text.
bool blankVariant(const TVariant& v) { return v.IsEmpty() || v.IsNull() || (v.IsString() && v.ToString().isEmpty()); }

std::map<QString, TBrowserGridFactory>& gridClasses()
{
    // A function-local static is built on first use, so a registration made during static
    // initialisation of another unit still finds the map ready.
    static std::map<QString, TBrowserGridFactory> classes;
    return classes;
}

// The row identifier of this unit, taken once.
int32_t treeRowId()
{
    // Rows carry this value in Ids[0], which is how RowField and DoPropertyChange tell rows built
    // here from rows that other code added to the tree.
    static const int32_t id = NewPropertyId();
    return id;
}

} // namespace

// --- items on datasets -----------------------------------------------------------------------

QStringList BrowserItemComboList(const TBrowserItem& item)
{
    // A sorted list that ignores duplicates, both compared without letter case.
    QStringList list;
    for (const QString& s : item.ComboItems) {
        // The insertion point doubles as the duplicate test: an equal entry, if there is one, sits
        // exactly at pos. The spelling met first is kept, so the items b, A, B give the list A, b.
        const auto pos = std::lower_bound(list.begin(), list.end(), s, [](const QString& a, const QString& b) {
            return QString::compare(a, b, Qt::CaseInsensitive) < 0;
        });
        if (pos == list.end() || QString::compare(*pos, s, Qt::CaseInsensitive) != 0)
            list.insert(pos, s);
    }
    return list;
}

// Builds two lists of equal length, so an index into texts is also an index into values. The
// values set the length: with values 1, 2, 3 and texts Low, High the texts become Low, High, 3,
// and surplus texts are dropped. Callers rely on this pairing to turn a chosen index back into a
// stored value.
void BrowserItemRadioLists(const TBrowserItem& item, QStringList& texts, QStringList& values)
{
    texts.clear();
    values.clear();
    for (qsizetype i = 0; i < item.RadioValues.size(); ++i) {
        texts << (i < item.RadioItems.size() ? item.RadioItems.at(i) : item.RadioValues.at(i));
        values << item.RadioValues.at(i);
    }
}

// --- grid ------------------------------------------------------------------------------------

TBrowserGrid::TBrowserGrid(TBrowser* browser, QWidget* parent) : TDBXGrid(parent), browser_(browser) {}

void TBrowserGrid::ColWidthsChanged()
{
    // While the browser rebuilds, the widths come from the items themselves. Copying them back at
    // that stage could store the widths of half-built columns.
    if (browser_ && !browser_->Rebuilding()) {
        for (int i = 0; i < ColumnCount(); ++i) {
            TColumn* c = Columns(i);
            // Separator columns have no field and so no item to store a width in.
            if (c->FieldName.isEmpty())
                continue;
            if (TBrowserItem* item = browser_->Items().FindByFieldName(c->FieldName))
                item->ColumnWidth = c->Width;
        }
    }
    if (browser_ && browser_->OnAfterGridResize)
        browser_->OnAfterGridResize(this);
}

void RegisterBrowserGridClass(const QString& className, TBrowserGridFactory factory)
{
    // Names are stored in upper case because Rebuild looks them up that way. Registering a name
    // again replaces the earlier factory.
    gridClasses()[className.toUpper()] = std::move(factory);
}

// --- property tree ---------------------------------------------------------------------------

class TDBPropertyTree::TLink : public TDataLink {
public:
    explicit TLink(TDBPropertyTree* tree) : tree_(tree) {}

protected:
    // Each of these notices leads to a full rebuild, since the rows hold copies of the field
    // values. Rebuild itself ignores the notices that come from the tree's own writes.
    void ActiveChanged() override { tree_->Rebuild(); }
    void DataSetChanged() override { tree_->Rebuild(); }
    void LayoutChanged() override { tree_->Rebuild(); }
    void RecordChanged(TField*) override { tree_->Rebuild(); }

private:
    TDBPropertyTree* tree_;
};

namespace {
// The list a tree's rows were last built from (its own items or a temporary default list).
QHash<const TDBPropertyTree*, std::shared_ptr<TBrowserItems>>& shownLists()
{
    // Keyed by the tree's address, so an entry must not outlive its tree: a new tree at the same
    // address would otherwise find a foreign list. The destructor and Rebuild both remove the
    // entry.
    static QHash<const TDBPropertyTree*, std::shared_ptr<TBrowserItems>> lists;
    return lists;
}
} // namespace

TDBPropertyTree::TDBPropertyTree(QWidget* parent) : TPropertyTree(parent), link_(std::make_unique<TLink>(this))
{
    // Takes the row identifier before any row exists, so that its place in the sequence of
    // property ids does not depend on when a dataset is first shown.
    treeRowId();
}

TDBPropertyTree::~TDBPropertyTree()
{
    // The link is detached before the entry is removed. A rebuild set off by detaching finds no
    // dataset and so cannot leave a new entry behind.
    link_->SetDataSource(nullptr);
    shownLists().remove(this);
}

void TDBPropertyTree::SetReadOnly(bool value)
{
    if (value == readOnly_)
        return;
    readOnly_ = value;
    Rebuild();
}

void TDBPropertyTree::SetShowHiddenItems(bool value)
{
    if (value == showHiddenItems_)
        return;
    showHiddenItems_ = value;
    Rebuild();
}

TDataSource* TDBPropertyTree::DataSource() const { return link_->DataSource(); }

void TDBPropertyTree::SetDataSource(TDataSource* source)
{
    if (source == DataSource())
        return;
    link_->SetDataSource(source);
    Rebuild();
}

void TDBPropertyTree::SetBrowserItems(const TBrowserItems& items, bool restoreSelection)
{
    items_.Assign(&items);
    // The choice holds for this one rebuild. Rebuilds caused by later data notices restore the
    // selection again.
    restoreSelection_ = restoreSelection;
    Rebuild();
    restoreSelection_ = true;
}

void TDBPropertyTree::Rebuild()
{
    // Writing a field raises link notices while DoPropertyChange still works with the edited row.
    // Clearing the rows at that point would destroy the row under it.
    if (writing_)
        return;
    TTreeProperties& rows = Properties();
    rows.BeginUpdate();
    // The rows are shown again however the rebuild ends.
    const auto endUpdate = OnScopeExit([&] { rows.EndUpdate(restoreSelection_); });
    rows.Clear();
    shownLists().remove(this);
    TDataSet* ds = link_->DataSet();
    if (ds && ds->Active()) {
        auto shown = std::make_shared<TBrowserItems>();
        // With no items of its own the tree shows a default list made from the dataset. That list
        // is kept out of items_, so the next rebuild derives it afresh and follows a changed field
        // layout.
        if (items_.GetCount() > 0)
            shown->Assign(&items_);
        else
            SyncWithDataSet(*shown, ds);
        // The list is stored before the rows are made because each row refers to its item by
        // index. RowField and DoPropertyChange resolve that index against this very list.
        shownLists().insert(this, shown);
        addRows(*shown, *ds);
    }
}

void TDBPropertyTree::addRows(const TBrowserItems& items, TDataSet& ds)
{
    // Rows go to the top level until a separator opens a group, and from then on into the latest
    // group. Items A, separator S, B, C give A at the top and B, C under S. A separator that is
    // not shown leaves the target as it was, so the rows after it join the group before it.
    TProperties* target = &Properties();
    const bool dsReadOnly = !ds.CanModify();
    for (int i = 0; i < items.GetCount(); ++i) {
        const TBrowserItem& item = *items.GetItem(i);
        // The third id is the item's position in the shown list, counted with hidden items and
        // separators included. It is the way back from a row to its field, so it must not be
        // replaced by a count of visible rows.
        const TIds ids{treeRowId(), 0, i, int32_t(item.FieldView)};
        if (item.FieldView == fvSeparator) {
            if (item.Visible || showHiddenItems_)
                target = Properties().AddGroup(item.DisplayName, ids)->Properties();
            continue;
        }
        // Items whose field the dataset lacks are passed over, so a stored item list may name
        // fields that no longer exist.
        TField* f = ds.FindField(item.FieldName);
        if (!f || !(item.Visible || showHiddenItems_))
            continue;
        QString caption;
        switch (LabelStyle) {
        case lsPhysical: caption = f->FieldName(); break;
        case lsLogicalPhysical: caption = QStringLiteral("%1 (%2)").arg(item.DisplayName, f->FieldName()); break;
        case lsPhysicalLogical: caption = QStringLiteral("%1 (%2)").arg(f->FieldName(), item.DisplayName); break;
        default: caption = item.DisplayName; break;
        }
        TProperty* row = nullptr;
        // Starts as true so that a failing null test ends in an empty value rather than in a
        // conversion of an unreadable one.
        bool isNull = true;
        try {
            isNull = f->IsNull();
        } catch (const std::exception&) {
            // A value that cannot be read shows as empty.
        }
        switch (item.FieldView) {
        case fvString:
        case fvComboBox: {
            const QStringList list = BrowserItemComboList(item);
            TPropertyText* t = list.isEmpty() ? target->AddText(caption, f->AsString(), ids)
                                              : target->AddTextComboList(caption, f->AsString(), list, ids);
            // The row edits the raw text but displays the field's formatted text, so the two may
            // differ.
            t->DisplayText = f->DisplayText();
            t->EditMask = item.EditMask;
            t->Alignment = item.Alignment == taRightJustify ? Qt::AlignRight
                           : item.Alignment == taCenter     ? Qt::AlignHCenter
                                                            : Qt::AlignLeft;
            row = t;
            break;
        }
        case fvInteger: {
            int32_t v = 0;
            bool none = isNull;
            try {
                v = isNull ? 0 : f->AsInteger();
            } catch (const std::exception&) {
                // A value the field cannot give as a number is shown as none.
                none = true;
            }
            auto* r = target->AddInteger(caption, v, ids);
            // Without RangeCheck the limits stored in the item are not applied, and the row keeps
            // the bounds it was created with.
            if (item.RangeCheck) {
                r->MinValue = item.MinIntValue;
                r->MaxValue = item.MaxIntValue;
            }
            // Null is a state of its own beside the number: v is 0 for a null field, and without
            // the none flag that would look like a real zero. DoPropertyChange turns none back
            // into a cleared field.
            r->SetAllowNone(true);
            r->SetNone(none);
            row = r;
            break;
        }
        case fvFloat: {
            double v = 0;
            bool none = isNull;
            try {
                v = isNull ? 0 : f->AsFloat();
            } catch (const std::exception&) {
                // A value the field cannot give as a number is shown as none.
                none = true;
            }
            auto* r = target->AddDouble(caption, v, ids);
            if (item.RangeCheck) {
                r->MinValue = item.MinFloatValue;
                r->MaxValue = item.MaxFloatValue;
            }
            r->SetAllowNone(true);
            r->SetNone(none);
            row = r;
            break;
        }
        case fvDateTime: {
            double v = 0;
            bool none = isNull;
            if (!isNull) {
                try {
                    v = f->AsDateTime();
                } catch (const std::exception&) {
                    // Not a date: a number of days may still be.
                    try {
                        v = f->AsFloat();
                    } catch (const std::exception&) {
                        // Neither a date nor a number: shown as none.
                        none = true;
                    }
                }
            }
            auto* r = target->AddDateTime(caption, v, ids);
            // The item's style values may go beyond what the row's enumeration knows, so larger
            // ones are cut to its last usable member before the cast.
            r->SetStyle(TDateTimeStyle(std::min<int>(item.DateTimeStyle, dtDate)));
            r->TimeView = TTimeViewStyle(std::min<int>(item.TimeView, dtHourMinSecMil));
            r->AllowNone = true;
            r->SetNone(none);
            row = r;
            break;
        }
        case fvRadioGroup:
        case fvDropDownList: {
            QStringList texts, values;
            BrowserItemRadioLists(item, texts, values);
            if (values.isEmpty())
                row = target->AddText(caption, f->AsString(), ids);
            else
                row = target->AddIntComboList(caption, int(values.indexOf(f->AsString())), texts, ids);
            break;
        }
        case fvCheck: {
            // The null test comes first, so a null field is not asked for a boolean. State 2 then
            // marks the row as neither checked nor unchecked.
            auto* r = target->AddBoolean(caption, !isNull && f->AsBoolean(), ids);
            if (isNull)
                r->SetState(2);
            row = r;
            break;
        }
        case fvMemo:
        case fvRichEdit: row = target->AddMemoField(caption, *f, 5, ids); break;
        case fvImage:
            row = target->AddPictureField(caption, *f, 5, ids);
            // The row is asked first and the blob is decoded here if it yielded no picture
            // although the field holds data.
            if (auto* p = dynamic_cast<TPropertyPicture*>(row); p && p->Picture.isNull() && !isNull && f->IsBlob())
                p->Picture = PictureFromBlob(f->Value().toByteArray()); // bare image files too
            break;
        case fvBinary: row = target->AddBinaryField(caption, *f, 5, ids); break;
        default: break;
        }
        // One of three sources is enough to lock a row: the tree's setting, a dataset that cannot
        // be modified, or the field itself. Separator groups never get here.
        if (row && (readOnly_ || dsReadOnly || f->ReadOnly))
            row->SetReadOnly(true);
    }
}

TField* TDBPropertyTree::RowField(const TProperty* row) const
{
    // Rejects null and rows made by other code before the remaining ids are read, because their
    // meaning is fixed just for rows built in addRows.
    if (!row || row->Ids[0] != treeRowId())
        return nullptr;
    auto shown = shownLists().value(this);
    TDataSet* ds = link_->DataSet();
    // The index is checked against the current list, so a row that no longer fits it gives no
    // field instead of reading past the end.
    if (!shown || !ds || row->Ids[2] < 0 || row->Ids[2] >= shown->GetCount())
        return nullptr;
    return ds->FindField(shown->GetItem(row->Ids[2])->FieldName);
}

bool TDBPropertyTree::FocusControl(const TField* field)
{
    const TProperty* found = nullptr;
    // Searches depth first and stops at the first match, since both the loop and its callers test
    // found. It descends through ExistingProperties so that the search does not ask rows without
    // children to create them. The null test further down matters: separator rows may have no
    // field and would otherwise match a null argument.
    std::function<void(const TProperties&)> walk = [&](const TProperties& rows) {
        for (int i = 0; i < rows.Count() && !found; ++i) {
            const TProperty* r = rows.Items(i);
            if (RowField(r) == field)
                found = r;
            else if (r->ExistingProperties())
                walk(*r->ExistingProperties());
        }
    };
    if (field)
        walk(Properties());
    SelectPropertyNode(this, found);
    return found != nullptr;
}

void TDBPropertyTree::DoPropertyChange(TProperty* row, bool stateClicked)
{
    TDataSet* ds = link_->DataSet();
    // This local copy of the shared pointer keeps the list, and the item reference taken from it,
    // valid even if the entry in shownLists is replaced during the write.
    auto shown = shownLists().value(this);
    // Writing needs a row of this unit with a valid index and a dataset in browse, edit or insert
    // state. In any other state the change skips the field and goes straight to the inherited
    // handler.
    if (DataSource() && ds && shown && row && row->Ids[0] == treeRowId() && ds->FieldCount() > 0
        && (ds->State() == TDataSetState::dsBrowse || ds->State() == TDataSetState::dsEdit
            || ds->State() == TDataSetState::dsInsert)
        && row->Ids[2] >= 0 && row->Ids[2] < shown->GetCount()) {
        const TBrowserItem& item = *shown->GetItem(row->Ids[2]);
        TField* f = ds->FindField(item.FieldName);
        if (f) {
            writing_ = true;
            // Clears the flag when the block is left, also when Edit, a field setter or Post
            // throws. A flag left set would stop every later rebuild of this tree.
            struct Reset {
                bool& flag;
                ~Reset() { flag = false; }
            } reset{writing_};
            // A dataset already in edit or insert state keeps that state, so the change joins the
            // edit in progress.
            if (ds->State() == TDataSetState::dsBrowse)
                ds->Edit();
            switch (item.FieldView) {
            case fvString:
            case fvComboBox:
                if (auto* t = dynamic_cast<TPropertyText*>(row))
                    f->SetAsString(t->Text());
                break;
            case fvMemo:
            case fvRichEdit:
                if (auto* m = dynamic_cast<TPropertyMemo*>(row))
                    f->SetAsString(m->Text());
                break;
            case fvInteger:
                // An empty row clears the field to null instead of storing 0; the float and date
                // cases do the same.
                if (auto* n = dynamic_cast<TPropertyInteger*>(row))
                    n->None() ? f->Clear() : f->SetAsInteger(n->Value());
                break;
            case fvFloat:
                if (auto* n = dynamic_cast<TPropertyDouble*>(row))
                    n->None() ? f->Clear() : f->SetAsFloat(n->Value());
                break;
            case fvDateTime:
                if (auto* n = dynamic_cast<TPropertyDateTime*>(row))
                    n->None() ? f->Clear() : f->SetAsDateTime(n->Value());
                break;
            case fvRadioGroup:
            case fvDropDownList: {
                QStringList texts, values;
                BrowserItemRadioLists(item, texts, values);
                // Maps the chosen index back to the stored value, the reverse of the lookup in
                // addRows. With values 1, 2 and texts Low, High, choosing High writes 2. If the
                // row is plain text or has no valid index, its text is written as it stands.
                if (auto* c = dynamic_cast<TPropertyIntCombo*>(row);
                    c && c->ItemIndex() >= 0 && c->ItemIndex() < values.size())
                    f->SetAsString(values.at(c->ItemIndex()));
                else
                    f->SetAsString(row->AsString());
                break;
            }
            case fvCheck:
                if (auto* b = dynamic_cast<TPropertyBoolean*>(row))
                    f->SetAsBoolean(b->Checked());
                break;
            case fvImage:
                if (auto* p = dynamic_cast<TPropertyPicture*>(row); p && f->IsBlob())
                    f->SetValue(PictureToBlob(p->Picture));
                break;
            default: break;
            }
            // Posting happens inside the writing_ guard, so the notices it raises do not rebuild
            // the rows. Without AutoPost the dataset stays in edit state.
            if (AutoPost)
                ds->Post();
        }
    }
    // Runs for every change, including those that wrote no field, and after writing_ has been
    // reset, so rebuilds are possible again from here on.
    TPropertyTree::DoPropertyChange(row, stateClicked);
}

// --- browser ---------------------------------------------------------------------------------

class TBrowser::TLink : public TDataLink {
public:
    explicit TLink(TBrowser* browser) : browser_(browser) {}

protected:
    void ActiveChanged() override
    {
        // State changes (edit, insert) arrive here too; closing hides the views until the
        // next rebuild.
        if (!Active())
            browser_->hideViews();
    }
    void DataSetChanged() override { browser_->dataEvent(TDataEvent::deDataSetChange); }
    void DataSetScrolled(int) override { browser_->dataEvent(TDataEvent::deDataSetScroll); }
    void LayoutChanged() override { browser_->dataEvent(TDataEvent::deLayoutChange); }
    // A null field is a whole-record notice, which feeds no parameters.
    void RecordChanged(TField* field) override
    {
        browser_->dataEvent(field ? TDataEvent::deFieldChange : TDataEvent::deRecordChange);
    }
    void EditingChanged() override { browser_->dataEvent(TDataEvent::deUpdateState); }
    void UpdateData() override { browser_->dataEvent(TDataEvent::deUpdateRecord); }

private:
    TBrowser* browser_;
};

TBrowser::TBrowser(QWidget* parent)
    : QWidget(parent), link_(std::make_unique<TLink>(this)), items_(std::make_unique<TBrowserItems>(this))
{
    setFocusPolicy(Qt::TabFocus);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

TBrowser::~TBrowser()
{
    // Detached first, so that no data notice reaches the browser while its views are being taken
    // apart.
    link_->SetDataSource(nullptr);
    // The grid's columns refer to the lookup sources: the views go before them.
    delete grid_;
    grid_ = nullptr;
    delete tree_;
    tree_ = nullptr;
    lookupOwner_.reset();
}

namespace {
TDBGridOptions gridOptionsFor(TDBGridOptions options, bool readOnly)
{
    // Both editing options are masked out for a read-only grid. The callers pass gridOptions_,
    // which keeps the requested set, so switching read-only off brings editing back as it was.
    return readOnly ? TDBGridOptions(options & ~(dgEditing | dgAlwaysShowEditor)) : options;
}
} // namespace

void TBrowser::SetReadOnly(bool value)
{
    readOnly_ = value;
    if (grid_) {
        grid_->ReadOnly = value;
        grid_->SetOptions(gridOptionsFor(gridOptions_, value));
    }
    if (tree_)
        tree_->SetReadOnly(value);
}

void TBrowser::SetGridOptions(TDBGridOptions value)
{
    gridOptions_ = value;
    if (grid_)
        grid_->SetOptions(gridOptionsFor(value, readOnly_));
}

void TBrowser::SetListDelimiterPos(int value)
{
    listDelimiterPos_ = value;
    if (tree_)
        tree_->SetSourceWidth(value);
}

TDataSource* TBrowser::DataSource() const { return link_->DataSource(); }

void TBrowser::SetDataSource(TDataSource* source)
{
    link_->SetDataSource(source);
    // Views that do not exist yet need nothing here, because Rebuild hands them the source when it
    // creates or shows them.
    if (grid_)
        grid_->SetDataSource(source);
    if (tree_)
        tree_->SetDataSource(source);
}

TDataSet* TBrowser::GetDataSet() const
{
    try {
        return link_->DataSet();
    } catch (const std::exception&) {
        // A link whose dataset cannot be had answers none, as an unlinked browser does.
        return nullptr;
    }
}

void TBrowser::hideViews()
{
    if (grid_)
        grid_->hide();
    if (tree_)
        tree_->hide();
}

void TBrowser::Rebuild()
{
    // Opening the dataset or filling the views can lead back here. The flag turns such a nested
    // call into nothing, and dataEvent checks it as well.
    if (rebuilding_)
        return;
    rebuilding_ = true;
    ++rebuildCount_;
    TDataSet* ds = GetDataSet();
    // Must be decided before the list is filled below, since afterwards generated items look the
    // same as configured ones.
    const bool temporaryItems = items_->GetCount() == 0;
    struct Finish {
        TBrowser* self;
        TDataSet* ds;
        bool temporaryItems;
        // Runs on every way out, exceptions included. Generated items are dropped so that the next
        // rebuild derives them again. Controls are enabled while rebuilding_ is still set, so
        // notices released by EnableControls do not start another round through dataEvent.
        ~Finish()
        {
            if (temporaryItems)
                self->items_->Clear();
            if (ds)
                ds->EnableControls();
            self->rebuilding_ = false;
        }
    } finish{this, nullptr, temporaryItems};
    if (temporaryItems)
        FillFromDataSet(*items_, ds);
    if (ds) {
        ds->DisableControls();
        // Set after DisableControls has succeeded, so that the destructor's EnableControls is
        // matched by exactly one earlier call.
        finish.ds = ds;
        try {
            ds->Open();
        } catch (const std::exception&) {
            // A dataset that will not open shows no rows; Active() tells below.
        }
        if (ds->Active()) {
            // Lookup queries open below with the parameters of the current record.
            feedLookups(*ds, false);
            ApplyBrowserItems(*items_, *ds);
        }
    }
    if (Style == bsList) {
        if (grid_)
            grid_->hide();
        if (!tree_) {
            tree_ = new TDBPropertyTree(this);
            tree_->hide();
            layout()->addWidget(tree_);
        }
        tree_->SetDataSource(DataSource());
        tree_->LabelStyle = LabelStyle;
        tree_->SetReadOnly(readOnly_);
        tree_->SetSourceWidth(listDelimiterPos_);
        tree_->show();
        // This call comes last because it rebuilds the rows unconditionally, with the label style
        // and read-only state set above. The selection is not carried over, as the items may
        // differ from those shown before.
        tree_->SetBrowserItems(*items_, false);
    } else {
        if (tree_)
            tree_->hide();
        if (!grid_) {
            // The grid's own class name bypasses the registry, and an unknown name or a factory
            // that returns null also ends in a plain TBrowserGrid. The class is chosen once: a
            // later change of GridClassName does not replace an existing grid.
            auto it = gridClasses().find(GridClassName.toUpper());
            grid_ = it != gridClasses().end() && GridClassName.compare(SBrowserGridClass, Qt::CaseInsensitive) != 0
                        ? it->second(this, this)
                        : nullptr;
            if (!grid_)
                grid_ = new TBrowserGrid(this, this);
            grid_->setFrameShape(BorderStyle ? QFrame::StyledPanel : QFrame::NoFrame);
            layout()->addWidget(grid_);
        }
        grid_->ColumnSelect = GridColumnSelect;
        grid_->SetOptions(gridOptionsFor(gridOptions_, readOnly_));
        grid_->show();
        grid_->SetDataSource(DataSource());
        grid_->OnColumnMoved = [this](int from, int to) { columnMoved(from, to); };
        // The old columns must go before buildColumns replaces lookupOwner_, because they still
        // refer to sources which that owner frees.
        grid_->ClearColumns();
        grid_->ReadOnly = readOnly_;
        // Without a dataset no column results: no item finds its field, and separators are skipped
        // as long as no column precedes them.
        buildColumns(ds);
    }
    if (hasFocus())
        focusNextChild();
}

void TBrowser::buildColumns(TDataSet* ds)
{
    // The previous columns' lookup instances go with them.
    lookupOwner_ = std::make_unique<TComponent>();
    bool previousSeparator = true; // a separator before any column is skipped
    for (int i = 0; i < items_->GetCount(); ++i) {
        TBrowserItem& item = *items_->GetItem(i);
        if (!item.Visible || item.FieldView == fvLink)
            continue;
        const bool separator = item.FieldView == fvSeparator;
        TField* f = separator || !ds ? nullptr : ds->FindField(item.FieldName);
        // Drops items without a field and collapses runs of separators. Separator, A, separator,
        // separator, B gives the columns A, separator, B. Skipped items do not alter
        // previousSeparator, so two separators with just a hidden item between them collapse too.
        if ((!separator && !f) || (separator && previousSeparator))
            continue;
        previousSeparator = separator;
        TColumn* c = grid_->AddColumn();
        if (separator) {
            c->Width = 5;
            c->Color = palette().color(QPalette::Button);
            continue;
        }
        c->SetField(f);
        c->Title = item.GetColumnCaption(LabelStyle) + (f->Required ? SRequiredMark : QString());
        c->Width = item.ColumnWidth;
        c->Alignment = f->Alignment;
        switch (item.FieldView) {
        case fvString:
        case fvComboBox:
        case fvRadioGroup:
            c->PickList = BrowserItemComboList(item);
            c->DropDownRows = dropDownRows(int(c->PickList.size()));
            break;
        case fvDropDownList: {
            QStringList texts, values;
            BrowserItemRadioLists(item, texts, values);
            c->PickList = texts;
            // Runs parallel to PickList: the entry at one index is the text shown, here the value
            // behind it.
            c->PickValues() = values;
            c->DropDownRows = dropDownRows(int(texts.size()));
            break;
        }
        case fvCheck:
            // The defaults hold several accepted spellings separated by semicolons and apply to
            // each side separately, so an item may define one of them and leave the other.
            c->ValueChecked = item.ValueChecked.isEmpty() ? SDefaultChecked : item.ValueChecked;
            c->ValueUnchecked = item.ValueUnchecked.isEmpty() ? SDefaultUnchecked : item.ValueUnchecked;
            break;
        case fvLookupCombo:
        case fvLookupList: {
            if (!DatabaseInterfaces)
                break;
            TDataSet* instance = nullptr;
            try {
                if (TLinkedDataset* linked = DatabaseInterfaces->FindLinkedDataset(
                        item.LookupInterfaceID, item.LookupDatabaseID, item.LookupDatasetID))
                    instance = linked->OpenLinkedDataSet(lookupOwner_.get(), true);
            } catch (const std::exception&) {
                // A lookup dataset that cannot open leaves its column empty; the browser still opens.
                instance = nullptr;
            }
            if (instance) {
                auto* source = new TDataSource(lookupOwner_.get());
                source->SetDataSet(instance);
                c->SetLookupDataSource(source);
            }
            c->SetKeyField(item.LookupKeyField);
            c->SetListField(item.LookupListField);
            c->SetDropDownAlign(TDropDownAlign(std::min<int>(item.DropDownAlign, daCenter)));
            c->SetDropDownWidth(item.DropDownWidth);
            // An instance that did not open has no count to ask for, so the column keeps its
            // default number of rows.
            if (instance && instance->Active())
                c->DropDownRows = dropDownRows(instance->RecordCount());
            break;
        }
        default: break;
        }
    }
    grid_->ColumnsChanged();
}

void TBrowser::columnMoved(int fromIndex, int toIndex)
{
    if (fromIndex < items_->GetCount())
        items_->GetItem(fromIndex)->SetIndex(toIndex);
    if (OnAfterGridResize)
        OnAfterGridResize(this);
}

// Pairs the semicolon-separated field names with the parameters by position and returns whether a
// value changed, which tells feedLookups to open new instances. Output and result parameters use
// up no name: for the names A;B and the parameters in1, out, in2, in1 takes field A and in2 takes
// field B.
bool FeedLookupParams(TLinkedParams& params, const QString& names, const TDataSet& source)
{
    bool changed = false;
    // Empty names keep their place: a parameter left out of the list is skipped, not shifted.
    const QStringList list = names.split(u';');
    qsizetype next = 0;
    for (TLinkedParam& p : params.Items) {
        if (p.ParamType == ptOutput || p.ParamType == ptResult)
            continue;
        // Parameters beyond the end of the list keep their stored values.
        if (next >= list.size())
            break;
        const QString name = list[next++].trimmed();
        if (p.ParamType == ptUnknown)
            p.ParamType = ptInput;
        TVariant value;
        try {
            const TField* f = source.FindField(name);
            if (!f)
                continue;
            value = f->AsVariant();
        } catch (const std::exception&) {
            // A master field that cannot be read leaves its parameter at the stored value.
            continue;
        }
        // A blank master value does not overwrite the parameter, so the lookup goes on with the
        // last usable value and no change is reported.
        if (blankVariant(value))
            continue;
        // An unset parameter counts as changed without being compared. An equal value is left
        // alone, which spares a reopening of the lookup on each scroll between records that share
        // it.
        if (blankVariant(p.Value) || !(p.Value == value)) {
            p.Value = value;
            changed = true;
        }
    }
    return changed;
}

void TBrowser::dataEvent(TDataEvent event)
{
    // Ignores notices caused by the browser's own rebuild or recalculation, which would otherwise
    // recurse, and those of an inactive link.
    if (rebuilding_ || recalculating_ || !link_->Active())
        return;
    TDataSet* ds = GetDataSet();
    if (!ds)
        return;
    const bool editing = ds->State() == TDataSetState::dsEdit || ds->State() == TDataSetState::dsInsert;
    bool rebuild = false;
    // Link variants are evaluated on scrolls and dataset changes outside edit and insert, so the
    // views are not rebuilt in the middle of an unfinished edit.
    if (!editing && (event == TDataEvent::deDataSetScroll || event == TDataEvent::deDataSetChange)) {
        for (int i = 0; i < items_->GetCount(); ++i) {
            TBrowserItem& item = *items_->GetItem(i);
            if (item.FieldView != fvLink || !item.Visible || item.MultiLinks.empty())
                continue;
            const int previous = item.CurrentLinkVariant;
            try {
                // Compared with the variant noted before the call. The loop goes on after a
                // difference, so the remaining link items are evaluated as well and one rebuild
                // covers them all.
                if (item.SelectLinkVariant() != previous)
                    rebuild = true;
            } catch (const std::exception&) {
                // A condition that cannot be evaluated keeps the current layout.
            }
        }
    }
    // Comes before the rebuild, so the parameters already match the current record when new
    // columns open their lookups.
    if (event != TDataEvent::deRecordChange)
        feedLookups(*ds, true);
    if (rebuild)
        Rebuild();
}

void TBrowser::feedLookups(TDataSet& ds, bool renewColumns)
{
    if (!DatabaseInterfaces)
        return;
    // Once a parameter changed, the later lookups of the same notice are renewed too.
    bool changed = false;
    bool fieldsRenewed = false;
    for (int i = 0; i < items_->GetCount(); ++i) {
        const TBrowserItem& item = *items_->GetItem(i);
        if (item.FieldView != fvLookupCombo && item.FieldView != fvLookupList)
            continue;
        TLinkedDataset* linked = nullptr;
        try {
            linked = DatabaseInterfaces->FindLinkedDataset(item.LookupInterfaceID, item.LookupDatabaseID,
                                                           item.LookupDatasetID);
        } catch (const std::exception&) {
            // A lookup whose dataset is gone shows no list.
        }
        TLinkedParams* params = nullptr;
        // Queries and stored procedures are the two kinds with parameters to feed. A failed search
        // leaves linked null, both casts then give null, and the item is skipped below.
        if (auto* query = dynamic_cast<TLinkedBDEQuery*>(linked))
            params = &query->Params;
        else if (auto* proc = dynamic_cast<TLinkedBDEStoredProc*>(linked))
            params = &proc->Params;
        if (!params)
            continue;
        if (FeedLookupParams(*params, item.LookupParams, ds))
            changed = true;
        // The flag is not reset between items. With lookups L1, L2, L3 and a change in L2, both L2
        // and L3 are renewed while L1 stays, so the order of the items matters.
        if (!changed)
            continue;
        if (renewColumns && Style == bsGrid && grid_)
            renewLookupColumns(item, *linked);
        // The dataset's own lookup fields show in every style and in other controls.
        if (renewLookupFields(item, *linked, ds))
            fieldsRenewed = true;
    }
    // Done once after the loop, so that several renewed lookups cost a single recalculation.
    if (fieldsRenewed)
        recalculateLookupFields(ds);
}

// Replaces the instances behind the dataset's own lookup fields in three steps: collect the
// fields, point each to a freshly opened instance, then free the old instances nobody uses.
// Returns true if at least one instance was replaced, which tells the caller to recalculate.
bool TBrowser::renewLookupFields(const TBrowserItem& item, TLinkedDataset& linked, TDataSet& ds)
{
    const auto instanceOfLinked = [&linked](const TDataSet* instance) {
        for (int i = 0; i < linked.GetInstanceCount(); ++i)
            if (linked.GetInstance(i) == instance)
                return true;
        return false;
    };
    // The fields built for the item: lookups keyed on its field into an instance of its
    // dataset that the dataset owns. Instances owned elsewhere are not ours to replace.
    std::vector<TField*> fields;
    // The matches are collected before anything is opened, because new instances are added to
    // linked and would change what instanceOfLinked answers during the scan.
    for (int i = 0; i < ds.FieldCount(); ++i) {
        TField* f = ds.Fields(i);
        if (f->Lookup() && f->LookupDataSet && f->LookupDataSet->Owner() == &ds
            && f->KeyFields.compare(item.FieldName, Qt::CaseInsensitive) == 0 && instanceOfLinked(f->LookupDataSet))
            fields.push_back(f);
    }
    // Fields that shared an instance share its successor.
    std::vector<std::pair<TDataSet*, TDataSet*>> renewed; // old, new
    for (TField* f : fields) {
        TDataSet* old = f->LookupDataSet;
        // Searches by the old instance. If fields F1 and F2 both used X, F1 opens Y and records
        // the pair X, Y, and F2 finds that pair and takes Y without opening a second instance.
        auto it = std::find_if(renewed.begin(), renewed.end(), [old](const auto& p) { return p.first == old; });
        if (it == renewed.end()) {
            TDataSet* instance = nullptr;
            try {
                instance = linked.OpenLinkedDataSet(&ds, true);
            } catch (const std::exception&) {
                // A lookup dataset that cannot open leaves its column empty; the reload goes on.
                instance = nullptr;
            }
            if (!instance)
                continue; // the field keeps the instance it has
            it = renewed.insert(renewed.end(), {old, instance});
        }
        f->LookupDataSet = it->second;
    }
    for (const auto& [old, instance] : renewed) {
        bool used = false;
        // Checks all fields of the dataset, not just the collected ones, since a field keyed
        // differently may still look into the old instance. Freeing it then would leave that field
        // with a dangling pointer.
        for (int i = 0; i < ds.FieldCount() && !used; ++i)
            used = ds.Fields(i)->LookupDataSet == old;
        if (!used) {
            try {
                delete old;
            } catch (...) {
                // Freeing the old instance must not stop the new one from serving.
            }
        }
        // Counts replaced instances, not fields: two fields sharing one instance add 1.
        ++lookupFieldRenewals_;
    }
    return !renewed.empty();
}

void TBrowser::recalculateLookupFields(TDataSet& ds)
{
    // Restores the earlier value rather than clearing the flag, so a nested call does not lift the
    // protection of the outer one. While it is set, dataEvent ignores the notices that
    // recalculation raises.
    struct Guard {
        bool& flag;
        bool saved;
        ~Guard() { flag = saved; }
    } guard{recalculating_, recalculating_};
    recalculating_ = true;
    try {
        ds.RecalculateFields();
    } catch (const std::exception&) {
        // A calculation that fails leaves the values it could not compute.
    }
}

// Gives each column of the item's field a new instance opened with the current parameters. Columns
// without a lookup source, such as those whose first opening failed, are left as they are.
void TBrowser::renewLookupColumns(const TBrowserItem& item, TLinkedDataset& linked)
{
    for (int i = 0; i < grid_->ColumnCount(); ++i) {
        TColumn* c = grid_->Columns(i);
        if (c->FieldName.compare(item.FieldName, Qt::CaseInsensitive) != 0 || !c->LookupDataSource())
            continue;
        TDataSet* instance = nullptr;
        try {
            // Opened before the old instance is freed, so a failure here leaves the column with
            // the list it already has.
            instance = linked.OpenLinkedDataSet(lookupOwner_.get(), true);
        } catch (const std::exception&) {
            // A lookup dataset that cannot open leaves its column empty; the browser still opens.
            instance = nullptr;
        }
        if (!instance)
            continue;
        auto* source = new TDataSource(lookupOwner_.get());
        source->SetDataSet(instance);
        TDataSource* old = c->LookupDataSource();
        // The column is switched over before the old source is deleted, so it never refers to a
        // freed one.
        c->SetLookupDataSource(source);
        try {
            // The dataset goes first because it is reached through its source. Both were made for
            // this column alone, so no other column can still use them.
            delete old->DataSet();
            delete old;
        } catch (...) {
            // Freeing the old instance must not stop the new one from serving.
        }
        // An inactive instance has no records to count and gets the minimum of one row. An active
        // one is sized as in buildColumns, for example 8 rows for 40 records.
        c->DropDownRows = instance->Active() ? dropDownRows(instance->RecordCount()) : 1;
        ++lookupRenewals_;
    }
}
