// The property inspector: a two-column tree whose rows show typed, named values of the objects that
// fill it and edit them in place. Rows (TProperty and its typed descendants) live in owning
// collections (TProperties; the control's root is a TTreeProperties) and are mirrored by the nodes
// of a TPropertyTree. Outside a batch every add and clear touches nodes at once; inside a batch the
// nodes are rebuilt once at its end, and nodes of rows that come back with the same identifiers are
// handed over (selection, expansion and the open editor survive a refill).
//
// Change reports and menu commands are queued calls that carry the row (or menu) serial: a report
// whose row has left the tree in the meantime is dropped, never followed.
#pragma once
#include "Canvas.h"
#include "CmplxEdtAngle.h"
#include "CmplxEdtDate.h"
#include "CmplxEdtNum.h"
#include "Combos.h"
#include "ComObj.h"
#include "GeomDefs.h"
#include "Trees.h"

#include <QPicture>
#include <QPlainTextEdit>
#include <QPixmap>
#include <QPointer>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <typeinfo>
#include <unordered_map>
#include <vector>

class TField;
class QMenu;
class TCustomImageList;
class TProperties;
class TPropertyTree;
class TProperty;
class TPropertyMenu;
class TRootProperties;
class TTreeProperties;
class TComposition;
class TContainerLayerTransformator;
class TLayer;

inline const QString SPropertyClassMissing = QStringLiteral("Класс свойства не задан");
inline const QString SPropertyIdsMissing = QStringLiteral("Идентификаторы свойств не заданы");
inline const QString SPropertyIdsTooMany = QStringLiteral("Задано слишком много идентификаторов свойств");
inline const QString SPropertyIdsZero = QStringLiteral("Идентификаторы свойств не могут быть нулевыми");
inline const QString SPropertyButtonIndex = QStringLiteral("Недопустимый номер кнопки в свойстве");
inline const QString SPropertyVerbIndex = QStringLiteral("Недопустимый номер команды меню в свойстве");
inline const QString SPropertyIdsExhausted = QStringLiteral("Исчерпаны идентификаторы свойств");

// ---- identifiers ---------------------------------------------------------------------------------

using TPropertyIds = std::array<std::int32_t, 4>;

// Process-wide row identifiers: 1000000001, 1000000002, ... Raises Exception SPropertyIdsExhausted
// instead of wrapping past the int32 range.
std::int32_t NewPropertyId();
// The last identifier handed out (the counter itself).
std::int32_t LastPropertyId();
// For tests of the exhaustion path only.
void SetLastPropertyIdForTesting(std::int32_t value);

// Ordered sets and memories keyed by the four identifiers (signed, Ids[0] first).
class TPropertyIdsPack {
public:
    void Add(const TPropertyIds& ids) { set_.insert(ids); }
    bool Contains(const TPropertyIds& ids) const { return set_.count(ids) != 0; }
    void Remove(const TPropertyIds& ids) { set_.erase(ids); }
    int Count() const { return int(set_.size()); }

private:
    std::set<TPropertyIds> set_;
};

template <class T>
class TPropertyIdsMemory {
public:
    T Lookup(const TPropertyIds& ids, T def) const
    {
        const auto it = map_.find(ids);
        return it == map_.end() ? def : it->second;
    }
    void Store(const TPropertyIds& ids, T value) { map_[ids] = value; }
    void Clear() { map_.clear(); }

private:
    std::map<TPropertyIds, T> map_;
};
using TPropertyNodeCollapser = TPropertyIdsMemory<bool>;
using TPropertyNodeRowNumber = TPropertyIdsMemory<int>;
// The process-wide memories of rows the user collapsed and of row heights the user chose.
TPropertyNodeCollapser& PropertyNodeCollapser();
TPropertyNodeRowNumber& PropertyNodeRowNumber();
void FinalizePrpTrees();

// ---- row classes -----------------------------------------------------------------------------------

// The class of a row: exact type and its virtual constructor. A default value is "no class".
struct TPropertyClass {
    const std::type_info* Type = nullptr;
    TProperty* (*Create)(TProperties* owner) = nullptr;
    explicit operator bool() const { return Type != nullptr; }
};
template <class T>
TPropertyClass PropertyClassOf()
{
    return {&typeid(T), [](TProperties* owner) -> TProperty* { return new T(owner); }};
}

// What rows and menu commands of the map model reach the map view through; declared here, the map
// view implements it.
class IContainer : public IUnknown {
public:
    static constexpr TGUID IID{0x48041D3E, 0x99C9, 0x4AE8, {0xBC, 0x30, 0x23, 0x7A, 0x28, 0xDA, 0x6C, 0x01}};
    virtual void HighlightPoint(const TModelPoint& point, TLayer* layer) = 0;
    virtual void HighlightPolyline(const std::vector<TModelPoint>& points, const std::function<void()>& draw, bool flag,
                                   TLayer* layer) = 0;
    virtual TContainerLayerTransformator* GetLayerTransformator(TLayer* layer) = 0;
    virtual TComposition* GetComposition() = 0;
    virtual bool TrackPointForLayer(TLayer* layer, TModelPoint& point) = 0;
    virtual void SetCursor(Qt::CursorShape cursor) = 0;

protected:
    ~IContainer() = default;
};
using IContainerPtr = ComPtr<IContainer>;

using TPropertyExpandEvent = std::function<void(TProperty* sender, const IContainerPtr& container)>;

// ---- actions: buttons and menus ---------------------------------------------------------------

class TPropertyAction {
public:
    virtual ~TPropertyAction() = default;
    // A new, empty instance of this action's own class.
    virtual std::unique_ptr<TPropertyAction> NewInstance() const = 0;
    virtual void Assign(const TPropertyAction& source);
    // Enabled and able to act (a button with a handler, a menu with verbs).
    virtual bool Usable() const = 0;
    TProperty* Row = nullptr;
    bool Enabled = true;
    int Left = 0;
    int Right = 0;
    // Identifies the action in queued commands.
    std::uint64_t Serial() const { return serial_; }

protected:
    TPropertyAction();

private:
    std::uint64_t serial_;
};

using TPropertyButtonClickEvent = std::function<void(TProperty* sender, const QRect& screenRect)>;

class TPropertyButton : public TPropertyAction {
public:
    std::unique_ptr<TPropertyAction> NewInstance() const override { return std::make_unique<TPropertyButton>(); }
    void Assign(const TPropertyAction& source) override;
    bool Usable() const override { return Enabled && bool(OnClick); }
    QString Caption;
    int ImageIndex = -1;
    TPropertyButtonClickEvent OnClick;
};

class TPropertyVerb;
using TPropertyVerbProcedure = void (*)(TProperty* row, TPropertyVerb* verb);

class TPropertyVerb {
public:
    virtual ~TPropertyVerb() = default;
    virtual std::unique_ptr<TPropertyVerb> NewInstance() const { return std::make_unique<TPropertyVerb>(); }
    virtual void Assign(const TPropertyVerb& source);
    QString Caption;
    int ImageIndex = -1;
    bool Enabled = true;
    bool Checked = false;
    int Tag = 0;
};

class TPropertyVerbProc : public TPropertyVerb {
public:
    std::unique_ptr<TPropertyVerb> NewInstance() const override { return std::make_unique<TPropertyVerbProc>(); }
    void Assign(const TPropertyVerb& source) override;
    TPropertyVerbProcedure Proc = nullptr;
};

class TPropertyVerbContainerProc : public TPropertyVerbProc {
public:
    std::unique_ptr<TPropertyVerb> NewInstance() const override
    {
        return std::make_unique<TPropertyVerbContainerProc>();
    }
    void Assign(const TPropertyVerb& source) override;
    IContainerPtr Container;
};

using TPropertyVerbClass = std::unique_ptr<TPropertyVerbProc> (*)();

class TPropertyMenu : public TPropertyAction {
public:
    std::unique_ptr<TPropertyAction> NewInstance() const override { return std::make_unique<TPropertyMenu>(); }
    void Assign(const TPropertyAction& source) override;
    bool Usable() const override { return Enabled && VerbCount() > 0; }
    bool Narrow = false;

    TPropertyVerbProc* AddVerb(const QString& caption, int imageIndex, TPropertyVerbProcedure proc, bool enabled = true,
                               TPropertyVerbClass verbClass = nullptr);
    TPropertyVerb* AddSeparator();
    int VerbCount() const { return int(verbs_.size()); }
    // Raises Exception SPropertyVerbIndex for a bad index.
    TPropertyVerb* Verbs(int index) const;
    // The pop-up menu the row's drop-down button shows; its items post the commands.
    std::unique_ptr<QMenu> CreatePopupMenu();
    // Shows the menu at point (screen) without covering excludeRect; returns after it closed and
    // the command it posted has run.
    void Popup(const QPoint& point, const QRect& excludeRect);

private:
    std::vector<std::unique_ptr<TPropertyVerb>> verbs_;
};

// The room the row's actions take at the right of its value cell (0 without actions).
int ActionsWidth(TProperty* row, QPainter& canvas);
// Draws the actions right to left at the right end of rect and moves rect.right() left of them.
void DrawActions(TProperty* row, QPainter& canvas, QRect& rect, TPropertyTree* tree, bool active, int pressedIndex,
                 int mouseX);

// ---- rows ----------------------------------------------------------------------------------------------

// A row of the inspector. Rows are QObjects only so that tree nodes can carry them as Data.
class TProperty : public QObject {
public:
    explicit TProperty(TProperties* owner);
    ~TProperty() override;
    TProperty(const TProperty&) = delete;
    TProperty& operator=(const TProperty&) = delete;

    TTreeNode* Node = nullptr;
    TProperties* Owner = nullptr;
    QString EditComment;
    QString Comment;
    int StateIndex = -1;
    TPropertyIds Ids{};
    int Tag = -1;
    bool DisableCollapse = false;
    bool NoGridLines = false;
    bool ShortBackground = true;
    TPropertyExpandEvent OnExpand;

    QString Caption() const { return caption_; }
    void SetCaption(const QString& value);
    int ImageIndex() const { return imageIndex_; }
    void SetImageIndex(int value);
    int RowCount() const { return rowCount_; }
    void SetRowCount(int value);
    TColor Color() const { return color_; }
    void SetColor(TColor value);
    TFontStyles FontStyle() const { return fontStyle_; }
    void SetFontStyle(TFontStyles value);
    // The collapse memory's value for the identifiers, else the row's own default.
    bool Collapsed() const;
    void SetCollapsed(bool value);
    bool ReadOnly() const { return access_ != 0; }
    void SetReadOnly(bool value) { access_ = value ? 1 : 0; }
    bool Disabled() const { return access_ == 2; }
    void SetDisabled(bool value) { access_ = value ? 2 : 0; }
    std::uint8_t AccessState() const { return access_; }

    // The child rows, created on first access.
    TProperties* Properties();
    TProperties* ExistingProperties() const { return children_.get(); }
    bool HasChildRows() const;
    int Index() const;
    void Invalidate();
    // Reports a finished change to the tree's owner (queued; nothing without a tree).
    void Changed(bool stateClicked);
    TPropertyTree* Tree() const;
    std::uint64_t Serial() const { return serial_; }

    // Actions.
    TPropertyButton* AddButtonEx(const QString& caption, int imageIndex, TPropertyButtonClickEvent onClick,
                                 bool enabled = true);
    TPropertyButton* AddButton(const QString& caption, bool enabled, TPropertyButtonClickEvent onClick);
    TPropertyButton* AddImageButton(int imageIndex, bool enabled, TPropertyButtonClickEvent onClick);
    TPropertyMenu* AddMenu(bool enabled = true);
    int ActionCount() const { return int(actions_.size()); }
    // Raises Exception SPropertyButtonIndex for a bad index.
    TPropertyAction* Action(int index) const;

    // Value list items.
    virtual bool ItemHasImage(const QRect& rect, int index) const;
    virtual int ItemImageWidth() const { return 16; }
    virtual void DrawItemImage(int index, QPainter& canvas, bool enabled, const QRect& rect);
    virtual void DrawItemText(const QStringList& items, int index, bool inCell, const QRect& rect, QPainter& canvas);
    // Painting.
    virtual bool PaintWhileEditing() const { return false; }
    virtual void PaintCell(QPainter& canvas, const QRect& rect, int mouseX, int pressX, TCustomDrawState state);
    virtual void PaintValue(QPainter& canvas, const QRect& rect, TCustomDrawState state);
    // Interaction.
    virtual void ValueClick(int downX, int upX);
    // True when the row consumed the key.
    virtual bool KeyDown(int key, Qt::KeyboardModifiers shift);
    virtual void ShowEditor(QWidget* parent, const QRect& rect, bool focus);
    virtual void HideEditor() {}
    virtual bool Merge(TProperty* other);
    virtual void GetRowRange(int& minRows, int& maxRows) const;
    virtual void Assign(const TProperty* source);
    // Value access.
    virtual QString AsString() const { return {}; }
    virtual std::int32_t AsInteger() const;
    virtual double AsFloat() const;
    virtual bool AsBoolean() const;

    // The owner-drawn item of a value list.
    void DrawListItem(const QStringList& items, int index, QPainter& canvas, const QRect& rect, unsigned state,
                      bool inCell);
    // The collection's precision (2 without a collection).
    int Precision() const;

protected:
    // Sets the editor's parent and bounds, shows it and focuses it when asked.
    static void PlaceEditor(QWidget* editor, QWidget* parent, const QRect& rect, int width, bool focus);
    int CellWidth(const QRect& rect, int editorWidth) const;

private:
    friend class TProperties;
    friend class TTreeProperties;
    QString caption_ = QStringLiteral("Name");
    int imageIndex_ = -1;
    int rowCount_ = 1;
    TColor color_ = clDefault;
    TFontStyles fontStyle_ = 0;
    bool collapsed_ = false;
    std::uint8_t access_ = 0;
    std::vector<std::unique_ptr<TPropertyAction>> actions_;
    std::unique_ptr<TProperties> children_;
    std::uint64_t serial_;
};

// A label or group header: no value.
class TPropertyLabel : public TProperty {
public:
    using TProperty::TProperty;
    void PaintValue(QPainter&, const QRect&, TCustomDrawState) override {}
};

// Placeholder kept by a node whose row was cleared during a batch.
class TDeletedProperty : public QObject {
public:
    explicit TDeletedProperty(const TPropertyIds& ids) : Ids(ids) {}
    TPropertyIds Ids;
};

// Shared drawing routines of the rows.
void DrawCellText(const QString& text, QPainter& canvas, const QRect& rect);
bool IsSeparatorItem(const QStringList& items, int index);

constexpr TColor PropertyGroupColor = 0x00C0FFFF;
constexpr TFontStyles PropertyGroupFontStyle = fsBold;
constexpr TColor PropertyPointColor = 0x00C0FFC0;
constexpr TColor PropertyPointHighlightColor = 0x0000FF00;

class TPropertyTextComboUser;
using TPropertyFillItemsEvent = std::function<void(TPropertyTextComboUser* sender, QStringList& items)>;

// ---- bases of the typed rows (the rows themselves: the family headers included at the end) --------

class TPropertyMultirow : public TProperty {
public:
    explicit TPropertyMultirow(TProperties* owner);
    int MinRows() const { return minRows_; }
    int MaxRows() const { return maxRows_; }
    void SetMinRows(int n);
    void SetMaxRows(int n);
    void GetRowRange(int& minRows, int& maxRows) const override;
    bool Merge(TProperty* other) override;
    void Assign(const TProperty* source) override;

private:
    int minRows_ = 3;
    int maxRows_ = 3;
};

// A row edited in one editor widget, made when the row is first edited; the editor goes when
// the row stops being edited.
template <class Base, class Edit>
class TPropertyEdited : public Base {
public:
    using Base::Base;
    void HideEditor() override
    {
        if (editor_) {
            editor_->hide();
            delete editor_.data();
        }
    }

protected:
    QPointer<Edit> editor_;
};

class TPropertyTextCustom : public TPropertyEdited<TProperty, TComplexEdit> {
public:
    using TPropertyEdited::TPropertyEdited;
    ~TPropertyTextCustom() override;
    TComplexEdit* Editor() const { return editor_; }

protected:
    // Creates the edit on first use; detaches its handlers.
    TComplexEdit* PrepareEdit();
};

// ---- collections -------------------------------------------------------------------------------------

struct TPropertyIntegerRange {
    std::int32_t MinValue = 0, MaxValue = 0, Step = 0;
};
struct TPropertyDoubleRange {
    double MinValue = 0, MaxValue = 0, Step = 0;
};
inline TPropertyIntegerRange PropertyIntegerRange(std::int32_t minValue, std::int32_t maxValue, std::int32_t step)
{
    return {minValue, maxValue, step};
}
inline TPropertyDoubleRange PropertyDoubleRange(double minValue, double maxValue, double step)
{
    return {minValue, maxValue, step};
}

class TPropertyText;
class TPropertyMemo;
class TPropertyPicture;
class TPropertyBinary;
class TPropertyTextCombo;
class TPropertyTextComboUser;
class TPropertyIntCombo;
class TPropertyBoolean;
class TPropertyInteger;
class TPropertyDouble;
class TPropertyDateTime;
class TPropertyPoint;
class TPropertyAngle;
class TPropertyFolder;
class TPropertyComputer;
using TPropertyTest = std::function<bool(TProperty* row, void* data)>;
using TIds = std::vector<std::int32_t>;

class TProperties {
public:
    explicit TProperties(TProperty* ownerRow);
    virtual ~TProperties();
    TProperties(const TProperties&) = delete;
    TProperties& operator=(const TProperties&) = delete;

    TProperty* OwnerRow = nullptr;

    virtual IPropertiesCoordinates* GetCoordinates() const;
    virtual QString GetXAxisName() const;
    virtual QString GetYAxisName() const;
    virtual QString GetCoordinateUnit() const;
    virtual QString GetSheetUnit() const;
    virtual QString GetLengthUnit() const;
    virtual QString GetAreaUnit() const;
    virtual int GetPrecision() const;
    virtual void Clear();

    int Count() const { return int(rows_.size()); }
    // Raises Exception for a bad index.
    TProperty* Items(int index) const;
    int IndexOf(const TProperty* row) const;
    TRootProperties* GetRoot() const;
    TTreeProperties* GetTreeRoot() const;
    bool IsUpdating() const;

    TModelPoint PointToDisplay(const TModelPoint& point) const;
    TModelPoint PointFromDisplay(const TModelPoint& display) const;
    double LengthToDisplay(double value) const;
    double LengthFromDisplay(double value) const;
    double AreaToDisplay(double value) const;
    QString LengthToText(double value) const;
    QString AreaToText(double value) const;

    TProperty* FindProperty(const TPropertyTest& test, void* data, bool recurse) const;
    int IndexOfIds(std::int32_t id0, std::int32_t id1, std::int32_t id2, std::int32_t id3, TPropertyClass rowClass,
                   bool wildcards) const;
    TProperty* AddProperty(TPropertyClass rowClass, const QString& caption, const TIds& ids, int index = -1);
    void Rebuild();

    // Typed adders.
    TProperty* AddGroup(const QString& caption, const TIds& ids, int index = -1);
    TProperty* AddLabel(const QString& caption, const TIds& ids, int index = -1);
    TPropertyText* AddText(const QString& caption, const QString& text, const TIds& ids, TPropertyClass rowClass = {},
                           int index = -1);
    TPropertyMemo* AddMemo(const QString& caption, const QString& text, int rows, const TIds& ids,
                           TPropertyClass rowClass = {}, int index = -1);
    TPropertyPicture* AddPicture(const QString& caption, const QImage* graphic, int rows, const TIds& ids,
                                 TPropertyClass rowClass = {}, int index = -1);
    TPropertyBinary* AddBinary(const QString& caption, const QByteArray& data, int rows, const TIds& ids,
                               TPropertyClass rowClass = {}, int index = -1);
    // Rows of a dataset field of the current record. A blob's bytes become the memo text one
    // character per byte (text the driver already gives as text is taken as it is); a picture
    // comes only from a headed picture blob; a field that is not a blob gives its text as UTF-16
    // bytes. Picture and binary rows swallow read failures and show nothing.
    TPropertyMemo* AddMemoField(const QString& caption, const TField& field, int rows, const TIds& ids,
                                TPropertyClass rowClass = {}, int index = -1);
    TPropertyPicture* AddPictureField(const QString& caption, const TField& field, int rows, const TIds& ids,
                                      TPropertyClass rowClass = {}, int index = -1);
    TPropertyBinary* AddBinaryField(const QString& caption, const TField& field, int rows, const TIds& ids,
                                    TPropertyClass rowClass = {}, int index = -1);
    // A stored picture blob: an 8-byte header (count 1, type 0x0100, size) before a bitmap file.
    TPropertyPicture* AddPictureBlob(const QString& caption, const QByteArray& blob, int rows, const TIds& ids,
                                     TPropertyClass rowClass = {}, int index = -1);
    TPropertyTextCombo* AddTextCombo(const QString& caption, const QString& text, const QStringList& items,
                                     const TIds& ids, TPropertyClass rowClass = {}, int index = -1);
    // The list forms take a string list as the array forms do.
    TPropertyTextCombo* AddTextComboList(const QString& caption, const QString& text, const QStringList& items,
                                         const TIds& ids, TPropertyClass rowClass = {}, int index = -1)
    {
        return AddTextCombo(caption, text, items, ids, rowClass, index);
    }
    TPropertyTextComboUser* AddTextComboUser(const QString& caption, const QString& text,
                                             TPropertyFillItemsEvent onFillItems, const TIds& ids,
                                             TPropertyClass rowClass = {}, int index = -1);
    TPropertyIntCombo* AddIntCombo(const QString& caption, int itemIndex, const QStringList& items, const TIds& ids,
                                   TPropertyClass rowClass = {}, int index = -1);
    TPropertyIntCombo* AddIntComboList(const QString& caption, int itemIndex, const QStringList& items, const TIds& ids,
                                       TPropertyClass rowClass = {}, int index = -1)
    {
        return AddIntCombo(caption, itemIndex, items, ids, rowClass, index);
    }
    TPropertyBoolean* AddBoolean(const QString& caption, bool checked, const TIds& ids, TPropertyClass rowClass = {},
                                 int index = -1);
    TPropertyInteger* AddInteger(const QString& caption, std::int32_t value, const TIds& ids,
                                 TPropertyClass rowClass = {}, int index = -1);
    TPropertyInteger* AddIntegerRange(const QString& caption, std::int32_t value, const TPropertyIntegerRange& range,
                                      const TIds& ids, TPropertyClass rowClass = {}, int index = -1);
    TPropertyDouble* AddDouble(const QString& caption, double value, const TIds& ids, TPropertyClass rowClass = {},
                               int index = -1);
    TPropertyDouble* AddDoubleRange(const QString& caption, double value, const TPropertyDoubleRange& range,
                                    const TIds& ids, TPropertyClass rowClass = {}, int index = -1);
    TPropertyDateTime* AddDateTime(const QString& caption, double value, const TIds& ids, TPropertyClass rowClass = {},
                                   int index = -1);
    TPropertyDateTime* AddDate(const QString& caption, double value, const TIds& ids, TPropertyClass rowClass = {},
                               int index = -1);
    TPropertyPoint* AddPoint(const QString& caption, const TModelPoint& point, double step, const TIds& ids,
                             TPropertyClass rowClass = {}, int index = -1);
    TPropertyAngle* AddAngle(const QString& caption, double value, const TIds& ids, TPropertyClass rowClass = {},
                             int index = -1);
    TPropertyAngle* AddAngleEx(const QString& caption, double value, TAnglePrecision precision, TAngleRange range,
                               TAngleOrigin origin, const TIds& ids, TPropertyClass rowClass = {}, int index = -1);
    TPropertyFolder* AddFolder(const QString& caption, const QString& folder, const QString& root, const QString& title,
                               const TIds& ids, TPropertyClass rowClass = {}, int index = -1);
    TPropertyComputer* AddComputer(const QString& caption, const QString& computerName, const QString& title,
                                   const TIds& ids, TPropertyClass rowClass = {}, int index = -1);

protected:
    // Frees the rows; inside a batch the nodes keep placeholders, outside they are deleted.
    void ClearRows();

private:
    friend class TProperty;
    friend class TTreeProperties;
    template <class T>
    T* AddTyped(TPropertyClass rowClass, const QString& caption, const TIds& ids, int index);
    TTreeNode* LevelFirst() const;
    void MakePlaceholders(TTreeProperties& root);
    // The rows changed other than by an append: the lookup below is made anew when next used.
    void ForgetIds() const
    {
        firstOfIds_.clear();
        idsKnown_ = false;
    }
    std::vector<std::unique_ptr<TProperty>> rows_;
    struct TIdsHash {
        std::size_t operator()(const TPropertyIds& ids) const noexcept
        {
            std::uint64_t h = 0;
            for (const std::int32_t id : ids)
                h = (h ^ std::uint32_t(id)) * 0x9E3779B97F4A7C15ull;
            return std::size_t(h ^ (h >> 29));
        }
    };
    // The first row of each identifier set, for AddProperty's exact lookups on long levels: made
    // on first use, kept up to date by appends.
    mutable std::unordered_map<TPropertyIds, int, TIdsHash> firstOfIds_;
    mutable bool idsKnown_ = false;
};

class TRootProperties : public TProperties {
public:
    using TProperties::TProperties;
    ~TRootProperties() override;

    ComPtr<IPropertiesCoordinates> Coordinates;
    QString XAxisName, YAxisName, SheetUnit, CoordinateUnit, LengthUnit, AreaUnit;
    int Precision = 0;

    IPropertiesCoordinates* GetCoordinates() const override { return Coordinates.Get(); }
    QString GetXAxisName() const override { return XAxisName; }
    QString GetYAxisName() const override { return YAxisName; }
    QString GetCoordinateUnit() const override { return CoordinateUnit; }
    QString GetSheetUnit() const override { return SheetUnit; }
    QString GetLengthUnit() const override { return LengthUnit; }
    QString GetAreaUnit() const override { return AreaUnit; }
    int GetPrecision() const override { return Precision; }
    void Clear() override;
};

class TTreeProperties : public TRootProperties {
public:
    explicit TTreeProperties(TProperty* ownerRow = nullptr);
    ~TTreeProperties() override;

    TPropertyTree* Tree = nullptr;
    int UpdateCount() const { return updateCount_; }
    int DeletedCount() const { return int(deleted_.size()); }
    TProperty* SavedRow() const { return savedRow_; }

    void BeginUpdate();
    void EndUpdate(bool keepSelected);

private:
    friend class TProperties;
    // Takes SavedRow out of its collection when it lies under the collection being cleared.
    void RescueSavedRow(const TProperties& clearing);
    int updateCount_ = 0;
    std::vector<std::unique_ptr<TDeletedProperty>> deleted_;
    TProperty* savedRow_ = nullptr;
    std::unique_ptr<TProperty> ownedSavedRow_;
};

// ---- the control -----------------------------------------------------------------------------------

using TPropertyChangeEvent = std::function<void(QObject* sender, TProperty* prop, bool stateClicked)>;
using TPropertyIconClickEvent = std::function<void(QObject* sender, TProperty* prop)>;

class TPropertyTree : public TCustomPropTreeView {
    Q_OBJECT
public:
    explicit TPropertyTree(QWidget* parent = nullptr);
    ~TPropertyTree() override;

    TTreeProperties& Properties() { return *properties_; }
    TProperty* GetSelectedProperty() const;
    IContainerPtr Container() const { return container_; }
    void SetContainer(const IContainerPtr& value) { container_ = value; }

    TPropertyChangeEvent OnPropertyChange;
    TPropertyIconClickEvent OnPropertyIconClick;

    virtual void DoPropertyChange(TProperty* row, bool stateClicked);
    virtual void DoPropertyIconClick(TProperty* row);

    // Queue a change report / a menu command; stale ones are dropped when they run.
    void PostPropertyChange(TProperty* row, bool stateClicked);
    void PostMenuCommand(TPropertyMenu* menu, int verbIndex);
    // The same by the menu's row and serial, for callers that must not hold the menu itself.
    void PostMenuCommand(const QPointer<TProperty>& row, std::uint64_t menuSerial, int verbIndex);
    // The row when it still belongs to this tree's collections.
    bool OwnsRow(const TProperty* row) const;

    // Sets a node's expansion without writing the collapse memory.
    void SetNodeExpandedQuietly(TTreeNode* node, bool expanded);
    TProperty* PressedRow() const { return pressedRow_; }
    int PressedAction() const { return pressedAction_; }

    void RowClick(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y) override;
    void ForceExpand(TTreeNode* node) override;
    bool IsNodeEnabled(TTreeNode* node, bool forLayerIcon) override;
    TTreeNodeState GetNodeState(TTreeNode* node) override;
    void DoBeforeDrawNode(TTreeNode* node) override;
    TTreeDrawOptions GetNodeDrawOptions(TTreeNode* node) override;
    void BeforeDrawNodeText(TTreeNode* node, QPainter* canvas, QRect& textRect) override;
    void DrawValueCell(TTreeNode* node, QPainter& canvas, TCustomDrawState state, const QRect& rect) override;
    void ShowEditor(TTreeNode* node, QWidget* parent, const QRect& rect) override;
    void HideEditor(TTreeNode* node) override;
    TColor GetNodeBackground(TTreeNode* node) override;
    void GetNodeHeightFactors(TTreeNode* node, bool& resizable, int& heightFactor, int& minHeightFactor,
                              int& maxHeightFactor) override;
    void DoNodeResize(TTreeNode* node, int heightFactor) override;

protected:
    void Expanded(TTreeNode* node) override;
    void Collapsed(TTreeNode* node) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool focusNextPrevChild(bool next) override;

private:
    static TProperty* RowOf(const TTreeNode* node);
    void RunMenuCommand(QPointer<TProperty> row, std::uint64_t menuSerial, int verbIndex);
    std::unique_ptr<TTreeProperties> properties_;
    QPointer<TProperty> pressedRow_;
    int pressedAction_ = -1;
    int pressX_ = 0;
    IContainerPtr container_;
    bool focusEditor_ = false;
    bool quiet_ = false;
};

TTreeNode* FindPropertyNode(TCustomExTreeView* tree, const TProperty* row);
void SelectPropertyNode(TCustomExTreeView* tree, const TProperty* row);

// The typed rows, one header per family.
#include "PrpTreesBlobRows.h"
#include "PrpTreesBrowseRows.h"
#include "PrpTreesNumberRows.h"
#include "PrpTreesTextRows.h"
