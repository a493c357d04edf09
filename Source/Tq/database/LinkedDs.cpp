/*
 * Opens datasets for one item of a linked database, tracks every instance handed out, and stores
 * the item's filter, index and browser settings. OpenLinkedDataSet connects the database, creates
 * an instance, sets it up, opens it and may lay the browser items over its fields; failures past
 * the connection step end up in Status and ErrorText, which GetStatusText turns into words. Each
 * tracked instance stands for one Open of the database. That open is given back by TDatasetOwner
 * when the instance is destroyed, or by the item's destructor if the item goes first. The settings
 * travel through a named property stream, an older positional binary stream and the property page,
 * and the class record decides whether the SQL and filter parts take part.
 */
#include "LinkedDs.h"

#include "DataCalc.h"
#include "DB.h"
#include "DbInt.h"
#include "Dialogs.h"
#include "PrpStrms.h"
#include "PrpTrees.h"
#include "ScopeCleanup.h"
#include "StrmUtls.h"

#include <algorithm>

namespace {
const QString SNoDatasetClass = QStringLiteral("Свойство DatasetClass не задано");
const QString SConnectError = QStringLiteral("Ошибка подключения");
const QString SNoMaster = QStringLiteral("К набору данных не может быть подключен главный набор данных");
const QString SStatusConnected = QStringLiteral("Подключен");
const QString SStatusDisconnected = QStringLiteral("Отключен");
const QString SStatusDbFailed = QStringLiteral("Ошибка подключения БД: %1");
const QString SStatusFailed = QStringLiteral("Ошибка подключения: %1");
const QString SListIndex = QStringLiteral("Индекс списка вне границ (%1)");
const QString SDatasetGroup = QStringLiteral("Набор данных");
const QString SInstanceCountRow = QStringLiteral("Число подключений");
const QString SStatusRow = QStringLiteral("Статус");
const QString STestButton = QStringLiteral("Проверить");
const QString SDetailOnlyRow = QStringLiteral("Подчиненный набор");
const QString SRememberSizeRow = QStringLiteral("Запоминать размер окна браузера");
const QString SRememberStyleRow = QStringLiteral("Запоминать стиль браузера");
const QString SFilterRow = QStringLiteral("Фильтр");
const QString SFilteredRow = QStringLiteral("Фильтр включен");
const QString SFilterCaseRow = QStringLiteral("Фильтр нечувствителен к регистру");
const QString SFilterPartRow = QStringLiteral("Запретить частичные фильтры");

// An Exception carries its text as a QString, so it is taken directly; for other exceptions what()
// is read as UTF-8.
QString messageOf(const std::exception& e)
{
    const auto* ex = dynamic_cast<const Exception*>(&e);
    return ex ? ex->Message() : QString::fromUtf8(e.what());
}
} // namespace

// Built on first call rather than at program start, so taking the parent record's address does not
// depend on the initialization order of source files. Fields not set here keep the record's
// defaults: HasSQL is false and FilterLevel is 0, so items of this class store neither SQL nor
// filter.
const TLinkedDatabaseItemClass& LinkedDatasetBaseClass()
{
    static const TLinkedDatabaseItemClass cls = [] {
        TLinkedDatabaseItemClass c;
        c.ClassName = QStringLiteral("TLinkedDataset");
        c.Parent = &LinkedDatabaseItemBaseClass();
        c.Create = [](TLinkedDatabase* db, TLinkedDatabaseFolder* f) -> TLinkedDatabaseItem* {
            return new TLinkedDataset(db, f);
        };
        c.Caption = QStringLiteral("Набор данных");
        return c;
    }();
    return cls;
}

TDatasetOwner::~TDatasetOwner() { Destroying(); }

// Runs when a component watched through FreeNotification goes away. Only addresses are compared,
// because a component being destroyed may no longer be usable as a TDataSet. A component missing
// from the list must return early: closing the database for it would give back an open that some
// other instance still relies on.
void TDatasetOwner::Notification(TComponent* component, TOperation operation)
{
    TComponent::Notification(component, operation);
    if (operation == TOperation::opRemove && dataset_) {
        auto& l = dataset_->instances_;
        const auto it = std::find_if(l.begin(), l.end(),
                                     [component](TDataSet* d) { return static_cast<TComponent*>(d) == component; });
        if (it == l.end())
            return;
        l.erase(it);
        // Each instance held the database open; the last one out lets it go.
        if (TLinkedDatabase* db = dataset_->Database())
            db->Close();
    }
}

TLinkedDataset::TLinkedDataset(TLinkedDatabase* database, TLinkedDatabaseFolder* folder,
                               const TLinkedDatabaseItemClass& cls)
    : TLinkedDatabaseItem(database, folder, cls), datasetOwner_(std::make_unique<TDatasetOwner>(this))
{}

TLinkedDataset::~TLinkedDataset()
{
    // Instances stay with their owners; they only stop being tracked.
    for (TDataSet* d : std::vector<TDataSet*>(instances_)) {
        // Without this, an instance destroyed later would still notify an owner object that dies
        // together with this item.
        datasetOwner_->RemoveFreeNotification(d);
        if (database_)
            database_->Close();
    }
    instances_.clear();
}

// Valid indexes run from 0 to GetInstanceCount() - 1: with two instances, 2 and -1 both raise
// EListError.
TDataSet* TLinkedDataset::GetInstance(int index) const
{
    if (index < 0 || index >= GetInstanceCount())
        throw EListError(SListIndex.arg(index));
    return instances_[size_t(index)];
}

// The caller must already have opened the database for this instance, since its removal from the
// list closes the database once. The list only tracks the pointer; it does not own the dataset.
TDataSet* TLinkedDataset::CreateInstance(TComponent* owner)
{
    TDataSet* ds = DatasetClass(owner);
    instances_.push_back(ds);
    datasetOwner_->FreeNotification(ds);
    return ds;
}

// Copies the item's filter settings to a dataset that is not open yet. The two options are
// separate bits, so both, either or neither can be set.
void TLinkedDataset::SetupDataset(TDataSet* dataSet)
{
    dataSet->SetFilterOptions((FilterCaseInsens ? foCaseInsensitive : 0u)
                              | (FilterNoPartComp ? foNoPartialCompare : 0u));
    dataSet->SetFilter(Filter);
    dataSet->SetFiltered(Filtered);
}

// These four do nothing here: the list and the name stay as the caller passed them, so a caller
// reads back its own initial value.
void TLinkedDataset::GetIndexNames(TDataSet*, QStringList&) {}
void TLinkedDataset::SetIndex(TDataSet*, const QString&) {}
void TLinkedDataset::GetIndexName(TDataSet*, QString&) {}
void TLinkedDataset::Prepare(TDataSet*) {}

void TLinkedDataset::SetMaster(TDataSet*, TDataSource*, const QString&, const QString&) { throw Exception(SNoMaster); }

// Returns an open dataset, or null when the nesting limit is reached, the database is not
// connected or opening fails. A missing DatasetClass is raised instead, before Status is touched,
// so callers need to handle both an exception and null.
TDataSet* TLinkedDataset::OpenLinkedDataSet(TComponent* owner, bool applyItems)
{
    if (!DatasetClass)
        throw Exception(SNoDatasetClass);
    // Stops opens that lead back into this method from recursing without end. Status is left
    // unchanged, so after this null it still describes an earlier attempt.
    if (OpenDepth >= MaxOpenDepth)
        return nullptr;
    // Lowers the depth on every way out, including exceptions and the early returns below.
    struct DepthGuard {
        int32_t& d;
        explicit DepthGuard(int32_t& depth) : d(depth) { ++d; }
        ~DepthGuard() { --d; }
    } guard(OpenDepth);
    database_->SetConnected(true);
    // SetConnected keeps a connection failure in the database's status instead of raising it, so
    // the result has to be checked here. Status 2 makes GetStatusText quote the database's error
    // text, not this item's.
    if (database_->GetStatus() != 1) {
        Status = 2;
        return nullptr;
    }
    TDataSet* instance = nullptr;
    try {
        // The instance holds the database open until it goes (see TDatasetOwner).
        database_->Open();
        {
            // A failed creation gives the database back.
            const auto closeOnFailure = OnScopeFailure([this] { database_->Close(); });
            // The guard covers creation only. Once the instance is tracked, destroying it closes
            // the database through Notification; a wider guard would close it a second time when a
            // later step fails.
            instance = CreateInstance(owner);
        }
        SetupDataset(instance);
        instance->UpdateFieldDefs();
        instance->CreateFields();
        PrepareCalcFields(*instance, browserItems_.CalcFields());
        // The engine's own handler is captured before the assignment replaces it, so it still
        // runs, and runs first.
        instance->AfterPost = [engineAfterPost = instance->AfterPost](TDataSet* ds) {
            if (engineAfterPost)
                engineAfterPost(ds);
            // A row whose generated key is still unknown is found again by refreshing.
            for (int i = 0; i < ds->FieldCount(); ++i) {
                TField* f = ds->Fields(i);
                if (f->AutoIncrement()) {
                    if (f->IsNull())
                        ds->Refresh();
                    // Only the first auto-increment field decides; later ones are not looked at.
                    break;
                }
            }
        };
        instance->Open();
        // An Open that returns without activating the dataset is sent down the same failure path
        // as one that throws.
        if (!instance->Active())
            throw Exception(SConnectError);
        if (applyItems)
            ApplyBrowserItems(browserItems_, *instance);
        Status = 0;
        return instance;
    } catch (const std::exception& e) {
        Status = 3;
        ErrorText = messageOf(e);
        // Null if creation itself failed, which delete accepts. Otherwise the deletion triggers
        // Notification, which drops the instance from the list and gives the database back.
        delete instance;
        return nullptr;
    }
}

void TLinkedDataset::ReopenInstances()
{
    for (TDataSet* d : std::vector<TDataSet*>(instances_)) {
        try {
            d->Open();
        } catch (const Exception&) {
            // One instance that cannot reopen stays closed; it must not keep the others closed.
        }
    }
}

// Opens a temporary instance without browser items and returns its field names sorted and without
// duplicates. The list is emptied first and filled only at the end, so on failure the caller gets
// an empty list, never a partial one.
bool TLinkedDataset::GetFieldNames(QStringList& names)
{
    names.clear();
    try {
        TDataSet* ds = OpenLinkedDataSet(nullptr, false);
        if (!ds)
            return false;
        // Destroying the holder also untracks the instance and releases its hold on the database.
        std::unique_ptr<TDataSet> holder(ds);
        QStringList list;
        ds->GetFieldNames(list);
        list.sort();
        list.removeDuplicates();
        names = list;
        return true;
    } catch (...) {
        // A dataset that cannot be opened has no field names to offer.
        return false;
    }
}

// For status 2 the text is read from the database at the time of the call, so it follows the
// database's latest error; any value above 2 uses the item's own ErrorText.
QString TLinkedDataset::GetStatusText() const
{
    switch (Status) {
    case 0: return SStatusConnected;
    case 1: return SStatusDisconnected;
    case 2: return SStatusDbFailed.arg(database_ ? database_->ErrorText : QString());
    default: return SStatusFailed.arg(ErrorText);
    }
}

// Names and defaults must stay the same as in ReadProperties, so that an entry absent from the
// stream reads back as the value it stood for. With FilterLevel 1 only Filter and Filtered are
// written; level 2 adds the two comparison options; level 0 writes none of the four.
void TLinkedDataset::WriteProperties(TPropertyStream& s) const
{
    TLinkedDatabaseItem::WriteProperties(s);
    s.WriteBoolean(QStringLiteral("DetailOnly"), DetailOnly, false);
    if (class_->HasSQL)
        s.WriteString(QStringLiteral("SQL"), sql_, QString());
    if (class_->FilterLevel > 0) {
        s.WriteString(QStringLiteral("Filter"), Filter, QString());
        s.WriteBoolean(QStringLiteral("Filtered"), Filtered, false);
        if (class_->FilterLevel == 2) {
            s.WriteBoolean(QStringLiteral("FilterCaseInsens"), FilterCaseInsens, false);
            s.WriteBoolean(QStringLiteral("FilterNoPartComp"), FilterNoPartComp, false);
        }
    }
    s.WriteString(QStringLiteral("IndexName"), IndexName, QString());
    s.WriteBoolean(QStringLiteral("RememberSize"), RememberSize, false);
    s.WriteIntegerXY(QStringLiteral("BrowserSize"), BrowserWidth, BrowserHeight);
    s.WriteBoolean(QStringLiteral("RememberStyle"), RememberStyle, false);
    s.WriteInteger(QStringLiteral("BrowserStyle"), BrowserStyle, 0);
    if (browserItems_.GetCount() > 0) {
        InPropertyDirectory(s, QStringLiteral("BrowserItems"), true, [&] { browserItems_.WriteProperties(s); });
    }
}

void TLinkedDataset::ReadProperties(TPropertyStream& s)
{
    TLinkedDatabaseItem::ReadProperties(s);
    DetailOnly = s.ReadBoolean(QStringLiteral("DetailOnly"), false);
    if (class_->HasSQL)
        SetSQL(s.ReadString(QStringLiteral("SQL"), QString()));
    if (class_->FilterLevel > 0) {
        Filter = s.ReadString(QStringLiteral("Filter"), QString());
        Filtered = s.ReadBoolean(QStringLiteral("Filtered"), false);
        if (class_->FilterLevel == 2) {
            FilterCaseInsens = s.ReadBoolean(QStringLiteral("FilterCaseInsens"), false);
            FilterNoPartComp = s.ReadBoolean(QStringLiteral("FilterNoPartComp"), false);
        }
    }
    IndexName = s.ReadString(QStringLiteral("IndexName"), QString());
    RememberSize = s.ReadBoolean(QStringLiteral("RememberSize"), false);
    // Width and height are valid only as a pair, so a failed read resets both.
    if (!s.ReadIntegerXY(QStringLiteral("BrowserSize"), BrowserWidth, BrowserHeight))
        BrowserWidth = BrowserHeight = 0;
    RememberStyle = s.ReadBoolean(QStringLiteral("RememberStyle"), false);
    BrowserStyle = s.ReadInteger(QStringLiteral("BrowserStyle"), 0);
    InPropertyDirectory(s, QStringLiteral("BrowserItems"), false, [&] {
        TDatabaseInterface* doc = database_ ? database_->Interface() : nullptr;
        // The browser items are given the IDs of the document and database they now belong to;
        // without a document or database an empty GUID and 0 stand in.
        browserItems_.ReadProperties(s, doc ? doc->Id : TGUID(), database_ ? database_->Id : 0);
    });
}

// The old format has no names, so each value must be read in exactly this order and under the same
// conditions. For example, a version 2 stream has the extra integer and IndexName but no browser
// settings, while version 4 has IndexName and the browser settings but not the integer.
void TLinkedDataset::ReadOldStream(TStream& stream)
{
    const int32_t version = CheckStreamVersion(stream, 4, class_->ClassName);
    TLinkedDatabaseItem::ReadOldStream(stream);
    DetailOnly = ReadStreamBoolean(stream);
    if (class_->HasSQL)
        SetSQL(ReadStreamString(stream));
    TDatabaseInterface* doc = database_ ? database_->Interface() : nullptr;
    browserItems_.Clear();
    browserItems_.ReadBinary(stream, doc ? doc->Id : TGUID(), database_ ? database_->Id : 0);
    // The value is dropped, but it must be consumed or every later read would start at the wrong
    // position.
    if (version < 3)
        ReadStreamInteger(stream);
    if (class_->FilterLevel > 0) {
        Filter = ReadStreamString(stream);
        Filtered = ReadStreamBoolean(stream);
        if (class_->FilterLevel == 2) {
            FilterCaseInsens = ReadStreamBoolean(stream);
            FilterNoPartComp = ReadStreamBoolean(stream);
        }
    }
    if (version > 1)
        IndexName = ReadStreamString(stream);
    if (version > 3) {
        RememberSize = ReadStreamBoolean(stream);
        BrowserWidth = ReadStreamInteger(stream);
        BrowserHeight = ReadStreamInteger(stream);
        RememberStyle = ReadStreamBoolean(stream);
        BrowserStyle = ReadStreamInteger(stream);
    }
}

// Lays the user's column settings over the fields of a dataset. Separators, items without a field
// name and items whose field no longer exists are skipped, so a changed table does not make the
// open fail.
void ApplyBrowserItems(const TBrowserItems& items, TDataSet& dataSet)
{
    for (int i = 0; i < items.GetCount(); ++i) {
        const TBrowserItem* item = items.GetItem(i);
        if (item->FieldView == fvSeparator || item->FieldName.isEmpty())
            continue;
        TField* f = dataSet.FindField(item->FieldName);
        if (!f)
            continue;
        if (!item->DisplayName.isEmpty())
            f->DisplayLabel = item->DisplayName;
        f->DefaultExpression = item->DefaultValue;
        // Required and ReadOnly can only be tightened: a field the engine marks read-only stays so
        // even if the item says otherwise.
        f->Required = f->Required || item->Required;
        f->ReadOnly = f->ReadOnly || item->ReadOnly;
        f->Visible = item->Visible;
        // Values above taCenter are brought down to taCenter, keeping the cast within the
        // alignments handled here.
        f->Alignment = TAlignment(std::min<int>(item->Alignment, taCenter));
        f->DisplayFormat = item->DisplayFormat;
        f->EditFormat = item->EditFormat;
        if (f->DataType() == ftString && !item->EditFormat.isEmpty())
            f->EditMask = item->EditFormat;
    }
}

void TLinkedDataset::FillProperties(TProperties& properties)
{
    TLinkedDatabaseItem::FillProperties(properties);
    const auto id = [](TDbPropertyRow r) { return TIds{DatabasePropertyId(r)}; };
    TProperties& rows = *properties.AddGroup(SDatasetGroup, id(dprDatasetGroup))->Properties();
    rows.AddInteger(SInstanceCountRow, GetInstanceCount(), id(dprInstanceCount))->SetReadOnly(true);
    TPropertyText* status = rows.AddText(SStatusRow, GetStatusText(), id(dprDatasetStatus));
    status->SetReadOnly(true);
    // A status row that already carries an action gets no second button.
    if (status->ActionCount() == 0)
        status->AddButton(STestButton, true,
                          [this, alive = std::weak_ptr<const bool>(alive_)](TProperty*, const QRect&) {
                              // The button can outlive the item; the weak pointer is tested first
                              // so that Test is not called on a destroyed one.
                              if (!alive.expired())
                                  Test();
                          });
    rows.AddBoolean(SDetailOnlyRow, DetailOnly, id(dprDetailOnly));
    rows.AddBoolean(SRememberSizeRow, RememberSize, id(dprRememberSize));
    rows.AddBoolean(SRememberStyleRow, RememberStyle, id(dprRememberStyle));
    const int level = GetFilterLevel();
    if (level > 0) {
        rows.AddText(SFilterRow, Filter, id(dprFilter));
        rows.AddBoolean(SFilteredRow, Filtered, id(dprFiltered));
    }
    if (level == 2) {
        rows.AddBoolean(SFilterCaseRow, FilterCaseInsens, id(dprFilterCaseInsens));
        rows.AddBoolean(SFilterPartRow, FilterNoPartComp, id(dprFilterNoPartComp));
    }
}

// Takes an edited row back by the first of its IDs, the one FillProperties gave it; rows not known
// here go to the base class, which handles the name. Changed filter settings reach datasets opened
// afterwards, as instances already open are not touched here.
void TLinkedDataset::PropertyChanged(TProperty& row)
{
    const std::int32_t kind = row.Ids[0];
    const auto is = [kind](TDbPropertyRow r) { return kind == DatabasePropertyId(r); };
    if (is(dprDetailOnly))
        DetailOnly = row.AsBoolean();
    else if (is(dprRememberSize))
        RememberSize = row.AsBoolean();
    else if (is(dprRememberStyle))
        RememberStyle = row.AsBoolean();
    else if (is(dprFilter))
        Filter = row.AsString();
    else if (is(dprFiltered))
        Filtered = row.AsBoolean();
    else if (is(dprFilterCaseInsens))
        FilterCaseInsens = row.AsBoolean();
    else if (is(dprFilterNoPartComp))
        FilterNoPartComp = row.AsBoolean();
    else
        TLinkedDatabaseItem::PropertyChanged(row);
}
