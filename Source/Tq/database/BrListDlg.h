// The remaining setup dialogs of the data browser: the list of a browser's items and calculated
// fields, the calculated-field dialog, the link-variant dialogs (the list, one conditional variant,
// the default link), the separator dialog and the field-choice dialog. Lists are edited on copies.
#pragma once
#include "BrItems.h"
#include "BrListEdits.h"
#include "Forms.h"

#include <QString>
#include <QStringList>
#include <memory>

// Declares the setup forms and the functions that run them. Callers normally use the functions,
// which create a form, fill its public widgets or copies, show it and store the result after OK.
// The forms expose their widgets as raw pointers because these functions read and write them
// directly; Qt's parent-child ownership deletes them with the form. Datasets, interfaces and
// databases are only borrowed and must outlive the dialog.
class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTreeWidget;
class QAction;
class TBrowserLinkFrame;
class TDataSet;
class TField;
class TDataSource;
class TDatabaseInterface;
class TDatabaseInterfaceList;
class TLinkedDatabase;
class TLinkedDataset;
class TStorage;

inline const QString SBrowserItemsCaption = QStringLiteral("Главные элементы просмотра");
inline const QString SBrowserItemsCaptionOf = QStringLiteral("Элементы просмотра \"%1\"");
inline const QString SSeparatorCaption = QStringLiteral("Разделитель");

// The data types a calculated field can have, in list order, with their stored codes.
struct TCalcFieldTypeChoice {
    // A zero-terminated UTF-16 literal, converted when the combo box is filled.
    const char16_t* Caption;
    uint8_t DataType;
};
// The string type must stay first: the dialog enables the size box for index 0 only, and a type
// code not found here falls back to that entry. The rest is looked up by code, so its order
// affects only the display.
inline constexpr TCalcFieldTypeChoice CalcFieldTypes[] = {
    {u"Строка", 1},     {u"Целое", 3},        {u"Целое (короткое)", 2}, {u"Целое (слово)", 4},
    {u"Логическое", 5}, {u"Вещественное", 6}, {u"Валюта", 7},           {u"BCD", 8},
    {u"Дата", 9},       {u"Время", 10},       {u"Дата и время", 11},    {u"Вариант", 32},
};

// Edits a copy of an item list made in the constructor; destroying the form without taking
// Working() discards the changes.
class TBrowserItemsForm : public TModalForm {
public:
    TBrowserItemsForm(const TBrowserItems& items, TDataSet* dataSet, TDatabaseInterfaceList* interfaces,
                      TLinkedDataset* linkedDataset);
    ~TBrowserItemsForm() override;

    // The reference is valid only while the form lives, so the result has to be assigned before
    // the form is destroyed.
    TBrowserItems& Working() const { return *working_; }
    QTreeWidget* ListViewBrowserItems;
    QTreeWidget* ListViewCalcFields;
    QAction* BrowserItemProperties;
    QAction* BrowserMakeDefault;
    QAction* BrowserItemAdd;
    QAction* BrowserItemSeparator;
    QAction* BrowserItemDelete;
    QAction* CalcFieldAdd;
    QAction* CalcFieldEdit;
    QAction* CalcFieldRemove;
    QPushButton* ButtonOk;
    QPushButton* ButtonCancel;
    // Saves and restores column widths through callbacks that capture the form; the destructor
    // clears them.
    TStorage* Storage;

    void RefreshItems();
    void RefreshCalcFields();
    void UpdateActions();

private:
    void ItemProperties();
    void MakeDefault();
    void ItemAdd();
    void ItemSeparator();
    void ItemDelete();
    void CalcAdd();
    void CalcEdit();
    void CalcRemove();
    void SelectLast(QTreeWidget* list);

    // The list being edited; the item indexes kept in the rows refer to it.
    std::unique_ptr<TBrowserItems> working_;
    std::unique_ptr<TDataSource> dataSource_;
    // May be null; restoring the default fields is then disabled.
    TDataSet* dataSet_;
    TDatabaseInterfaceList* interfaces_;
    TLinkedDataset* linkedDataset_;
    // True while RefreshItems fills rows, so that its own check-state changes are not taken for
    // the user's.
    bool refreshing_ = false;
};

// Returns true only when OK was pressed and items was replaced. An empty caption keeps the general
// window title.
bool EditBrowserItems(const QString& caption, TBrowserItems& items, TDataSet* dataSet,
                      TDatabaseInterfaceList* interfaces, TLinkedDataset* linkedDataset);

// Holds widgets only; EditCalcField moves the values in and out.
class TCalcFieldPropertiesForm : public TModalForm {
public:
    explicit TCalcFieldPropertiesForm(QWidget* owner = nullptr);
    QLineEdit* EditFieldName;
    QComboBox* ComboDataType;
    QSpinBox* EditSize;
    QLineEdit* EditExpression;
    QPushButton* ButtonOk;
    QPushButton* ButtonCancel;
};

bool EditCalcField(TCalcField& field);

// Serves as the default-link dialog and as the base that the conditional dialog extends through
// its layout.
class TBrowserItemLinkForm : public TModalForm {
public:
    explicit TBrowserItemLinkForm(QWidget* owner = nullptr);
    TBrowserLinkFrame* Frame;
    QPushButton* ButtonOk;
    QPushButton* ButtonCancel;
};

class TBrowserItemConditionalLinkForm : public TBrowserItemLinkForm {
public:
    explicit TBrowserItemConditionalLinkForm(QWidget* owner = nullptr);
    QComboBox* ComboBoxCondition;
};

// The caller fills the fields below and then calls RefreshGrid, because the constructor shows no
// variants.
class TBrowserItemLinksForm : public TModalForm {
public:
    explicit TBrowserItemLinksForm(QWidget* owner = nullptr);
    QTableWidget* DrawGrid;
    QAction* LinkAdd;
    QAction* LinkEdit;
    QAction* LinkDelete;
    QPushButton* ButtonDefault;
    QPushButton* ButtonOk;
    QPushButton* ButtonCancel;

    // The copies the dialog works on.
    TDatasetLinkVariant DefaultLink;
    // Grid row r shows element r, so a change here has to be followed by RefreshGrid.
    TDatasetLinkVariants MultiLinks;
    // Names paired with borrowed datasets, used only to show a name for a variant's dataset ID.
    std::vector<std::pair<QString, TLinkedDataset*>> Datasets;
    int SubMode = 0;
    QStringList FieldNames;
    TDatabaseInterfaceList* Interfaces = nullptr;
    TLinkedDatabase* Database = nullptr;
    TDatabaseInterface* Interface = nullptr;

    void RefreshGrid();
    // The text of a data cell (with its leading blank); empty past the variants.
    QString CellText(int variant, int column) const;

private:
    void Add();
    void EditCurrent();
    void DeleteCurrent();
    void UpdateActions();
};

bool EditConditionalLink(TDatasetLinkVariant& link, int subMode, const QStringList& fieldNames,
                         TDatabaseInterfaceList* interfaces, TLinkedDatabase* database, TDatabaseInterface* document);
// The document comes before the interfaces here, the reverse of their order in
// EditConditionalLink.
bool EditDefaultLink(TDatasetLinkVariant& link, int subMode, TDatabaseInterface* document,
                     TDatabaseInterfaceList* interfaces, TLinkedDatabase* database);

class TBrowserSeparatorForm : public TModalForm {
public:
    explicit TBrowserSeparatorForm(QWidget* owner = nullptr);
    QLineEdit* EditDescription;
    QCheckBox* CheckVisible;
    QPushButton* ButtonOk;
    QPushButton* ButtonCancel;
};

// Allows several fields to be selected at once.
class TBrowserFieldForm : public TModalForm {
public:
    explicit TBrowserFieldForm(QWidget* owner = nullptr);
    QListWidget* ListBox;
    QPushButton* ButtonOk;
    QPushButton* ButtonCancel;
};

// The field-choice dialog: chosen gets the selected names in list order.
bool SelectBrowserFields(const QStringList& available, QStringList& chosen);
