// Linked datasets: items of a linked database that describe one dataset and make live dataset
// instances on demand, each set up with the stored filter, index, SQL and browser items.
#pragma once
#include "BrItems.h"
#include "Components.h"
#include "LinkedDb.h"

#include <functional>
#include <memory>

class TDataSet;
class TDataSource;
class TLinkedDataset;

// Receives the free notifications of the instances so that the list follows them.
class TDatasetOwner : public TComponent {
public:
    explicit TDatasetOwner(TLinkedDataset* dataset) : TComponent(nullptr), dataset_(dataset) {}
    ~TDatasetOwner() override;

protected:
    void Notification(TComponent* component, TOperation operation) override;

private:
    TLinkedDataset* dataset_;
};

// The base item class of datasets (filter level 0, no SQL).
const TLinkedDatabaseItemClass& LinkedDatasetBaseClass();

class TLinkedDataset : public TLinkedDatabaseItem {
public:
    TLinkedDataset(TLinkedDatabase* database, TLinkedDatabaseFolder* folder,
                   const TLinkedDatabaseItemClass& cls = LinkedDatasetBaseClass());
    ~TLinkedDataset() override;

    uint8_t Status = 0; // 0 connected, 1 disconnected, 2 database connection failed, 3 own opening failed
    QString ErrorText;
    TBrowserItems& BrowserItems() { return browserItems_; }
    const TBrowserItems& BrowserItems() const { return browserItems_; }
    bool DetailOnly = false;
    const QString& SQL() const { return sql_; }
    virtual void SetSQL(const QString& text) { sql_ = text; }
    QString Filter;
    bool Filtered = false;
    bool FilterCaseInsens = false;
    bool FilterNoPartComp = false;
    // Makes an instance owned by the given component; engines set it.
    std::function<TDataSet*(TComponent* owner)> DatasetClass;
    int32_t OpenDepth = 0;
    QString IndexName;
    bool RememberSize = false;
    int32_t BrowserWidth = 0, BrowserHeight = 0;
    bool RememberStyle = false;
    int32_t BrowserStyle = 0;

    // A new open instance, or null (the reason is in Status and ErrorText), owned by owner or,
    // when owner is null, by the caller. Raises only for a class without DatasetClass.
    TDataSet* OpenLinkedDataSet(TComponent* owner, bool applyItems);
    int GetInstanceCount() const { return static_cast<int>(instances_.size()); }
    // EListError for a bad index.
    TDataSet* GetInstance(int index) const;
    void ReopenInstances();
    // Field names of a temporary instance, sorted without duplicates; false when none opened.
    bool GetFieldNames(QStringList& names);
    QString GetStatusText() const;
    // Opens an instance with the browser items applied and frees it, then says so; a failure
    // shows the status in an error box.
    void Test();
    // 0 no filter; 1 Filter and Filtered; 2 also the two filter options.
    int GetFilterLevel() const { return ClassType().FilterLevel; }
    // The item's page, then the group "Набор данных"; an edited row of that group sets its field.
    void FillProperties(TProperties& properties) override;
    void PropertyChanged(TProperty& row) override;

    // Engine operations.
    virtual void SetupDataset(TDataSet* dataSet);
    virtual void GetIndexNames(TDataSet* dataSet, QStringList& list);
    virtual void SetIndex(TDataSet* dataSet, const QString& name);
    virtual void GetIndexName(TDataSet* dataSet, QString& name);
    virtual void Prepare(TDataSet* dataSet);
    virtual TDataSet* CreateInstance(TComponent* owner);
    virtual void SetMaster(TDataSet* dataSet, TDataSource* masterSource, const QString& masterFields,
                           const QString& indexFieldNames);

    void ReadOldStream(TStream& stream) override;
    void WriteProperties(TPropertyStream& stream) const override;
    void ReadProperties(TPropertyStream& stream) override;

    static constexpr int MaxOpenDepth = 3;

private:
    friend class TDatasetOwner;
    TBrowserItems browserItems_;
    std::unique_ptr<TDatasetOwner> datasetOwner_;
    std::vector<TDataSet*> instances_;
    QString sql_;
    // Expires with the dataset: property-page buttons that outlive it check it before acting.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

// Applies the display settings of the browser items to the fields of an open instance.
void ApplyBrowserItems(const TBrowserItems& items, TDataSet& dataSet);
