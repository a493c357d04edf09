// Chained selectors of the browser setup dialogs: an interface, a database of it, a dataset of
// that database and a field of that dataset. Each selector refills itself when its source
// changes and hands its selection down to the next selector of the chain.
#pragma once
#include "Combos.h"
#include "Guid.h"

#include <QPointer>
#include <functional>

class TDatabaseInterface;
class TDatabaseInterfaceList;
class TLinkedDatabase;
class TLinkedDataset;
class TField;

inline const QString SCurrentInterfaceSuffix = QStringLiteral(" (текущий интерфейс)");
inline const QString SCurrentDatabaseSuffix = QStringLiteral(" (текущая база данных)");

// The interface, database and dataset selectors: items carry their objects, selection goes by ID.
class TLinkedComponentSelector : public TAutoSizeComboBox {
public:
    explicit TLinkedComponentSelector(QWidget* parent = nullptr);

    TAutoSizeComboBox* LinkedSelector() const { return linked_; }
    // The next selector; forgotten when it is freed.
    void SetLinkedSelector(TAutoSizeComboBox* selector);

    // The object of the selected entry; null for none or the none entry.
    void* GetSelectedObject() const;
    // Selects the first entry whose object has the id; else the none entry when there is one,
    // else nothing. The next selector then gets the selection as its source, whatever happened.
    void SelectEntryById(const QVariant& id);
    void SetNoneText(const QString& text) override;

protected:
    // The id of an entry's object, the id of no selection.
    virtual QVariant ObjectId(void* object) const = 0;
    virtual QVariant NoneId() const = 0;
    // Hands the selection to the next selector.
    virtual void UpdateLinked() {}
    void Change() override;
    QVariant SelectedId() const;
    // Refills through RefreshItems and selects the remembered id again.
    void Refill();
    void AddEntry(const QString& text, void* object);

private:
    QPointer<TAutoSizeComboBox> linked_;
};

class TDataFieldSelector;

class TDataSetSelector : public TLinkedComponentSelector {
public:
    using TLinkedComponentSelector::TLinkedComponentSelector;
    TLinkedDatabase* SourceDatabase() const { return source_; }
    void SetSourceDatabase(TLinkedDatabase* database);
    TLinkedDataset* GetSelected() const { return static_cast<TLinkedDataset*>(GetSelectedObject()); }
    int32_t GetSelectedID() const { return SelectedId().toInt(); }
    void SelectByID(int32_t id) { SelectEntryById(id); }
    TDataFieldSelector* DataFieldSelector() const;
    void SetDataFieldSelector(TDataFieldSelector* selector);

protected:
    QVariant ObjectId(void* object) const override;
    QVariant NoneId() const override { return 0; }
    void UpdateLinked() override;
    void FillItems() override;

private:
    TLinkedDatabase* source_ = nullptr;
};

class TDatabaseSelector : public TLinkedComponentSelector {
public:
    using TLinkedComponentSelector::TLinkedComponentSelector;
    TDatabaseInterface* SourceInterface() const { return source_; }
    void SetSourceInterface(TDatabaseInterface* document);
    TLinkedDatabase* CurrentDatabase() const { return current_; }
    void SetCurrentDatabase(TLinkedDatabase* database);
    TLinkedDatabase* GetSelected() const { return static_cast<TLinkedDatabase*>(GetSelectedObject()); }
    int32_t GetSelectedID() const { return SelectedId().toInt(); }
    void SelectByID(int32_t id) { SelectEntryById(id); }
    void SelectObject(TLinkedDatabase* database);
    TDataSetSelector* DatasetSelector() const;
    void SetDatasetSelector(TDataSetSelector* selector) { SetLinkedSelector(selector); }

protected:
    QVariant ObjectId(void* object) const override;
    QVariant NoneId() const override { return 0; }
    void UpdateLinked() override;
    void FillItems() override;

private:
    TDatabaseInterface* source_ = nullptr;
    TLinkedDatabase* current_ = nullptr;
};

class TInterfaceSelector : public TLinkedComponentSelector {
public:
    using TLinkedComponentSelector::TLinkedComponentSelector;
    TDatabaseInterfaceList* InterfaceList() const { return list_; }
    void SetInterfaceList(TDatabaseInterfaceList* list);
    TDatabaseInterface* CurrentInterface() const { return current_; }
    void SetCurrentInterface(TDatabaseInterface* document);
    TDatabaseInterface* GetSelected() const { return static_cast<TDatabaseInterface*>(GetSelectedObject()); }
    // The null GUID when none is selected.
    TGUID GetSelectedID() const;
    void SelectByID(const TGUID& id);
    void SelectObject(TDatabaseInterface* document);
    TDatabaseSelector* DatabaseSelector() const;
    void SetDatabaseSelector(TDatabaseSelector* selector) { SetLinkedSelector(selector); }

protected:
    QVariant ObjectId(void* object) const override;
    QVariant NoneId() const override;
    void UpdateLinked() override;
    void FillItems() override;

private:
    TDatabaseInterfaceList* list_ = nullptr;
    TDatabaseInterface* current_ = nullptr;
};

using TFieldFilterEvent = std::function<void(QObject* sender, TField* field, bool& accept)>;

// An editable combo of a dataset's field names (blob-like fields left out), each with its type code.
class TDataFieldSelector : public TAutoSizeComboBox {
public:
    explicit TDataFieldSelector(QWidget* parent = nullptr);
    TLinkedDataset* SourceDataset() const { return source_; }
    void SetSourceDataset(TLinkedDataset* dataset);
    QString GetFieldName() const { return currentText(); }
    void SetFieldName(const QString& name) { setEditText(name); }
    TFieldFilterEvent OnFieldFilterEvent;
    // Refills even when the source stays (after the filter event changed).
    void Refresh() { Refill(); }

protected:
    void FillItems() override;

private:
    void Refill();
    TLinkedDataset* source_ = nullptr;
};

// Whether a field of this type is offered by field selectors.
bool IsSelectableFieldType(int dataType);
