// The browser item dialog: every setting of one browser item edited on a working copy, the link
// frame that edits one link variant (also used by the link dialogs), and the dialog of a lookup
// dataset's parameters.
#pragma once
#include "BrItems.h"
#include "Forms.h"

#include <QFrame>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFontDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTabWidget;
class TBrowser;
class TDBNavigator;
class TDataFieldSelector;
class TDataSetSelector;
class TDataSource;
class TDatabaseInterface;
class TDatabaseInterfaceList;
class TDatabaseSelector;
class TInterfaceSelector;
class TLinkedDatabase;
class TLinkedDataset;
class TPropertyTree;

inline const QString SBrowserItemCaption = QStringLiteral("Свойства элемента просмотра");
inline const QString SFieldViewSeparator = QStringLiteral("Представление поля ввода");
inline const QString SDirectList = QStringLiteral("(Прямое задание)");
inline const QString SLinkNotSet = QStringLiteral("(Не задан)");
inline const QString SLookupParamsCaption = QStringLiteral("Параметры справочника \"%1\"");
inline const QString SLookupParam = QStringLiteral("Параметр %1");
inline const QString SLookupParamValue = QStringLiteral("Значение из поля");
inline const QString SDefaultValueChecked = QStringLiteral("True;T;Yes;Y;Ok");
inline const QString SDefaultValueUnchecked = QStringLiteral("False;F;No;N;None");

// Parts of a ";"-separated value list, empty parts dropped; and the non-empty lines joined back.
QStringList SplitValueList(const QString& text);
QString JoinValueList(const QStringList& strings);

// Edits one link variant: interface, database, linked dataset and link field, a filter, and an
// intermediate dataset with its two link fields (only for SubMode 5).
class TBrowserLinkFrame : public QFrame {
public:
    explicit TBrowserLinkFrame(QWidget* parent = nullptr);

    TInterfaceSelector* InterfaceSelector;
    TDatabaseSelector* DatabaseSelector;
    TDataSetSelector* ComboLinkDataset;
    TDataFieldSelector* ComboLinkField;
    QLabel* LabelLinkField;
    QLineEdit* EditFilter;
    QLabel* LabelFilter;
    TDataSetSelector* ComboInterDataset;
    QLabel* LabelInterDataset;
    TDataFieldSelector* ComboInterMasterField;
    TDataFieldSelector* ComboInterDetailField;
    QLabel* LabelInterFields;

    void LoadLink(const TDatasetLinkVariant& link, TDatabaseInterface* currentInterface,
                  TDatabaseInterfaceList* interfaces, TLinkedDatabase* currentDatabase);
    // Writes everything but Condition.
    void SaveLink(TDatasetLinkVariant& link) const;
    void SetSubMode(int subMode);
    // Raised by every edit of the frame.
    std::function<void()> OnModified;

private:
    void InterfaceChange();
    void DatabaseChange();
    void LinkDatasetChange();
    void InterDatasetChange();
    void Modified();

    TDatabaseInterface* currentInterface_ = nullptr;
    TLinkedDatabase* currentDatabase_ = nullptr;
    int subMode_ = 0;
    bool loading_ = false;
};

class TBrowserItemForm : public TModalForm {
public:
    TBrowserItemForm(TDataSource* dataSource, TLinkedDataset* linkedDataset, TDatabaseInterfaceList* interfaces);
    ~TBrowserItemForm() override;

    // Loads the item into the working copy and the controls.
    void LoadItem(const TBrowserItem& item);
    // The working copy the controls edit; its Visible stays true while the dialog runs.
    TBrowserItem& WorkingCopy() const { return *working_; }
    bool ItemVisible() const { return itemVisible_; }

    QTabWidget* Pages;
    // General page.
    QComboBox* ComboBoxFieldName;
    QLineEdit* EditDescription;
    QLineEdit* EditColumnName;
    QLineEdit* EditDefaultText;
    QComboBox* ComboAlignment;
    QSpinBox* EditColWidth;
    QLabel* LabelSize;
    QSpinBox* EditWidth;
    QSpinBox* EditHeight;
    QCheckBox* CheckVisible;
    QCheckBox* CheckReadOnly;
    QCheckBox* CheckRequired;
    // Input kind page: the radio buttons in their order, with their kinds and pages.
    QRadioButton* RadioString;
    QRadioButton* RadioInteger;
    QRadioButton* RadioFloat;
    QRadioButton* RadioDateTime;
    QRadioButton* RadioRadioGroup;
    QRadioButton* RadioCheck;
    QRadioButton* RadioLookupCombo;
    QRadioButton* RadioMemo;
    QRadioButton* RadioRichEdit;
    QRadioButton* RadioImage;
    QRadioButton* RadioBinary;
    QRadioButton* RadioLink;
    // Text page.
    TInterfaceSelector* ComboListInterface;
    TDatabaseSelector* ComboListDatabase;
    TDataSetSelector* ComboListDataset;
    TDataFieldSelector* ComboListField;
    QPlainTextEdit* MemoListItems;
    QLineEdit* EditEditFormat;
    QPushButton* ButtonEditMask;
    // Integers and reals.
    QCheckBox* CheckIntCheckRange;
    QSpinBox* IntegerEditMinValue;
    QSpinBox* IntegerEditMaxValue;
    QLineEdit* EditDisplayIntFmt;
    QLineEdit* EditDisplayFloatFmt;
    QSpinBox* EditPrecision;
    QCheckBox* CheckFloatCheckRange;
    QDoubleSpinBox* FloatEditMinValue;
    QDoubleSpinBox* FloatEditMaxValue;
    // Date and time.
    QComboBox* ComboDateTimeStyle;
    QLabel* LabelTimeView;
    QComboBox* ComboBoxTimeView;
    // Radio group.
    TInterfaceSelector* ComboRadioInterface;
    TDatabaseSelector* ComboRadioDatabase;
    TDataSetSelector* ComboRadioDataset;
    TDataFieldSelector* ComboRadioItemsField;
    TDataFieldSelector* ComboRadioValuesField;
    QPlainTextEdit* MemoRadioItems;
    QPlainTextEdit* MemoRadioValues;
    // Check box.
    QPlainTextEdit* MemoValueChecked;
    QPlainTextEdit* MemoValueUnchecked;
    QPushButton* CheckBoxDefaultValuesBtn;
    // Lookup.
    TInterfaceSelector* ComboLookupInterface;
    TDatabaseSelector* ComboLookupDatabase;
    TDataSetSelector* ComboLookupDataset;
    TDataFieldSelector* FieldNameLookupLink;
    QPlainTextEdit* MemoLookupVisible;
    TDataFieldSelector* FieldNameComboBox;
    QPushButton* AddFieldToList;
    QPushButton* ButtonAddAllFields;
    QComboBox* ComboDropDownAlign;
    QSpinBox* EditDropDownWidth;
    QPushButton* ButtonLookupParams;
    // Editors.
    QCheckBox* CheckWordWrap;
    QCheckBox* CheckHScroller;
    QCheckBox* CheckVScroller;
    QPushButton* ButtonFontMemo;
    QCheckBox* CheckRtfWordWrap;
    QCheckBox* CheckRtfHScroller;
    QCheckBox* CheckRtfVScroller;
    QCheckBox* CheckRtfAutoDraw;
    QCheckBox* CheckPlainText;
    QCheckBox* CheckRtfHideScrollers;
    QPushButton* ButtonFontRichEdit;
    QCheckBox* CheckCenterImage;
    QCheckBox* CheckStretchImage;
    QCheckBox* CheckAutoDrawImage;
    QSpinBox* EditBytePerRow;
    QCheckBox* CheckShowAddress;
    QCheckBox* CheckShowText;
    QCheckBox* CheckCtrlAsDot;
    QPushButton* ButtonFontBinary;
    // Link.
    QComboBox* ComboSubMode;
    TBrowserLinkFrame* BrowserLinkFrame;
    QPushButton* ButtonMultiLinks;
    QGroupBox* ExampleGroup;
    // The live example: the working copy shown over the data source, in list style.
    TBrowser* Example;
    TDBNavigator* ExampleNavigator;
    QPushButton* ButtonOk;
    QPushButton* ButtonCancel;

    // The type page of an input kind.
    QWidget* KindPage(TBrowserFieldView kind) const;

private:
    struct KindButton {
        QRadioButton* button;
        TBrowserFieldView kind;
        QWidget* page;
    };
    void BuildControls();
    void KindClick(TBrowserFieldView kind);
    void RefreshExample();
    void RebuildExample();
    // The three source cascades (interface, database, dataset selectors) of the value list,
    // the choice lists and the lookup.
    enum TSourceKind : uint8_t { skList, skRadio, skLookup };
    struct TSourceCascade {
        TInterfaceSelector* Interface;
        TDatabaseSelector* Database;
        TDataSetSelector* Dataset;
        TGUID TBrowserItem::*InterfaceID;
        int32_t TBrowserItem::*DatabaseID;
        int32_t TBrowserItem::*DatasetID;
        // The value list keeps its stored database ID until the user picks one.
        bool DatabaseStoredOnLoad;
    };
    TSourceCascade Cascade(TSourceKind kind);
    void SourceInterfaceChange(TSourceKind kind);
    void SourceDatabaseChange(TSourceKind kind, bool user);
    void SourceDatasetChange(TSourceKind kind);
    void ScrollBarsChange(bool rtf);
    void RangeCheckChange(bool fromFloat);
    void DisplayFormatChange(bool fromFloat);
    void BinaryOptionsChange();
    void FontClick();
    void EditMaskClick();
    void MultiLinksClick();
    void LookupParamsClick();

    TDataSource* dataSource_;
    TLinkedDataset* linkedDataset_;
    TDatabaseInterfaceList* interfaces_;
    TLinkedDatabase* currentDatabase_ = nullptr;
    TDatabaseInterface* currentInterface_ = nullptr;
    std::unique_ptr<IBrowserItemsOwner> exampleOwner_;
    std::unique_ptr<TBrowserItems> exampleItems_;
    TBrowserItem* working_ = nullptr;
    bool itemVisible_ = true;
    bool updating_ = false;
    std::vector<KindButton> kinds_;
};

// The item dialog; on OK the item takes the working copy (with its own Visible flag kept apart).
bool EditBrowserItem(TBrowserItem& item, TDataSource* dataSource, TLinkedDataset* linkedDataset,
                     TDatabaseInterfaceList* interfaces);

// Whether a dataset takes lookup parameters (a query of its engine).
bool HasLookupParams(const TLinkedDataset* dataset);

// The font of an item's control: face, size and style, its colour (-1: none of its own) and
// its character set.
class TItemFontDialog : public TModalForm {
public:
    explicit TItemFontDialog(QWidget* owner = nullptr);
    // Loads from and stores into the item's FontName, FontSize, FontStyle, FontColor, FontCharset.
    void LoadFont(const TBrowserItem& item);
    void StoreFont(TBrowserItem& item) const;
    QFontDialog* FontPanel;
    QPushButton* ButtonColor;
    QPushButton* ButtonNoColor;
    QComboBox* ComboCharset;
    QPushButton* ButtonOk;
    QPushButton* ButtonCancel;
    int32_t FontColor = -1;

private:
    void showColor();
};

class TBrDictParams : public TModalForm {
public:
    explicit TBrDictParams(QWidget* owner = nullptr);
    TPropertyTree* PropList;
    QPushButton* ButtonOk;
    QPushButton* ButtonCancel;
};

// The parameter values of the item's lookup dataset, each a field of the browser's dataset.
bool EditLookupParams(TBrowserItem& item);
