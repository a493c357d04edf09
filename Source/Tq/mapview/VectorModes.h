// The editing modes of the vector view: selecting figures and moving, stretching, rotating and
// skewing them; selecting and editing the adjust points of one figure; drawing new figures with
// the current layer's drawing tool; and the popup menu items that carry the tool's figure verbs.
// Each mode works only on a TVectorContainer and only through its current TVectorLayer.
#pragma once
#include "ContModes.h"

#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

#include <QAction>
class QMenu;
class TVectorContainer;

namespace VectorModesTexts {
inline const QString SOnlyForVectorContainer =
    QStringLiteral("Режим %1 может быть применен только для TVectorContainer и его потомков");
inline const QString SEditCaption = QStringLiteral("Редактирование");
inline const QString SEditHint = QStringLiteral("Режим редактирования фигур");
inline const QString SEditButton = QStringLiteral("Редактирование\r\nфигур");
inline const QString SEditPointsCaption = QStringLiteral("Редактирование частей");
inline const QString SEditPointsHint = QStringLiteral("Режим редактирования частей фигур");
inline const QString SEditPointsButton = QStringLiteral("Редактирование\r\nчастей фигур");
inline const QString SDrawCaption = QStringLiteral("Рисование");
inline const QString SDrawHint = QStringLiteral("Режим создания новых объектов");
inline const QString SDrawButton = QStringLiteral("Создание\r\nновых объектов");
inline const QString SDeleteItem = QStringLiteral("Удалить");
inline const QString SInsideRect = QStringLiteral("Внутри прямоугольника");
inline const QString SByRect = QStringLiteral("По прямоугольнику");
inline const QString SInsidePolygon = QStringLiteral("Внутри полигона");
inline const QString SByPolygon = QStringLiteral("По полигону");
inline const QString SInsideCircle = QStringLiteral("Внутри круга");
inline const QString SByCircle = QStringLiteral("По кругу");
} // namespace VectorModesTexts

// One item of the edit mode's group: its name, image and the selection mode it picks (-1 for a
// separator).
struct TEditModeItem {
    QString Name;
    int ImageIndex = -1;
    int SelectMode = -1;
};
// The eight items of the edit mode; filled by the unit's start-up, empty after its shutdown.
const std::vector<TEditModeItem>& EditModeItems();
// The selection mode item Item of the edit mode picks (separators skipped).
int SelectModeOfEditItem(int Item);

// The base of the vector view's modes: it refuses any other view.
class TVectorContainerModeHandler : public TContainerModeHandler {
public:
    // Raises Exception naming ClassName when Container is not a TVectorContainer.
    TVectorContainerModeHandler(TCustomContainer* Container, int Key, const char* ClassName);
    TVectorContainer* Container() const { return vector_; }

private:
    TVectorContainer* vector_;
};

// Puts the current layer's figure verbs for the figure under the cursor into the popup menu.
class TContainerModeWithItemPopupMenu : public TVectorContainerModeHandler {
public:
    using TVectorContainerModeHandler::TVectorContainerModeHandler;
    ~TContainerModeWithItemPopupMenu() override;
    void PopupMenu(int X, int Y, QMenu* Menu, bool& Handled) override;
    void AfterPopup() override;
    void BeforePaint() override;
    // The items this mode put into the last popup menu (tests look at them).
    const std::vector<QPointer<QAction>>& AddedItems() const { return addedItems_; }
    // What a click on an added item does (the item's Tag is not(verb index)).
    void ItemClick(QAction* Item);

protected:
    void FreeAddedItems();

private:
    std::vector<QPointer<QAction>> addedItems_;
};

class TContainerModeEdit : public TContainerModeOf<TContainerModeEdit, TContainerModeWithItemPopupMenu> {
public:
    static constexpr const char* StaticClassName = "TContainerModeEdit";
    TContainerModeEdit(TCustomContainer* Container, int Key) : TContainerModeOf(Container, Key, StaticClassName) {}
    void Activate() override;
    void Deactivate() override;
    void GetInfo(TContainerModeInfo& Info) override;
    int GetGroupCount() override { return 1; }
    void GetGroup(int Index, QString& Name, int& ItemCount, int& ImageIndex) override;
    void GetItem(int Group, int Item, QString& Name, int& ImageIndex, bool& Enabled, int& ShortCut) override;
    int GetCursor(TShiftState Shift, int X, int Y) override;
    void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y, bool& Handled) override;
    void BeforePaint() override;
    void TrackingPosition(const TFlatPoint& Previous, TFlatPoint& Pos) override;
    void PointTracked(TFlatPoint& Pos, bool& Continue) override;
};

class TContainerModeEditPoints : public TContainerModeOf<TContainerModeEditPoints, TVectorContainerModeHandler> {
public:
    static constexpr const char* StaticClassName = "TContainerModeEditPoints";
    TContainerModeEditPoints(TCustomContainer* Container, int Key) : TContainerModeOf(Container, Key, StaticClassName)
    {}
    ~TContainerModeEditPoints() override;
    void Activate() override;
    void Deactivate() override;
    void GetInfo(TContainerModeInfo& Info) override;
    int GetCursor(TShiftState Shift, int X, int Y) override;
    void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y, bool& Handled) override;
    void PopupMenu(int X, int Y, QMenu* Menu, bool& Handled) override;
    void AfterPopup() override;
    void BeforePaint() override;
    // The "delete" item while a popup menu shows it.
    QAction* DeleteItem() const { return deleteItem_; }

private:
    void freeDeleteItem();
    QPointer<QAction> deleteItem_;
};

class TContainerModeDraw : public TContainerModeOf<TContainerModeDraw, TContainerModeWithItemPopupMenu> {
public:
    static constexpr const char* StaticClassName = "TContainerModeDraw";
    TContainerModeDraw(TCustomContainer* Container, int Key) : TContainerModeOf(Container, Key, StaticClassName) {}
    void UpdateState() override;
    void Activate() override;
    void Deactivate() override;
    void GetInfo(TContainerModeInfo& Info) override;
    int GetGroupCount() override;
    void GetGroup(int Index, QString& Name, int& ItemCount, int& ImageIndex) override;
    void GetItem(int Group, int Item, QString& Name, int& ImageIndex, bool& Enabled, int& ShortCut) override;
    bool IsOwnerDraw() override;
    void DrawItem(int Group, int Item, const QRect& Rect, TCanvas& Canvas) override;
    int GetCursor(TShiftState Shift, int X, int Y) override;
    void MouseMove(TShiftState Shift, int X, int Y) override;
    void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y, bool& Handled) override;
    void TrackingPosition(const TFlatPoint& Previous, TFlatPoint& Pos) override;
    void PointTracked(TFlatPoint& Pos, bool& Continue) override;
};

// Start-up: the vector view learns its three editing-mode classes; the item table is filled.
void InitializeVectorModes();
void FinalizeVectorModes();
