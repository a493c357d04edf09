// The toolbars of a document window: fixed toolbars designed into the form and user toolbars
// assembled from commands, docked in the form's dock site or floating in tool windows. A
// TDocToolbars is the model of all of them for one form: it reads the controls' state, rebuilds
// the controls from the model, keeps the user toolbars' items, stores the whole layout in the
// registry, and offers the right-click menu of every toolbar.
#pragma once
#include "Application.h"
#include "AutoObjs.h"
#include "MenuButtons.h"
#include "ToolbarLayout.h"

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QStringList>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QBoxLayout;
class QPainter;

namespace DocTBarsTexts {
inline const QString SWrongAction = QStringLiteral("Неверное действие");
inline const QString SSeparatorEntry = QStringLiteral("[Разделитель]");
inline const QString SModesCategory = QStringLiteral("Режимы работы");
inline const QString SCommandsCategory = QStringLiteral("Команды");
inline const QString SCommandEntry = QStringLiteral("Команда");
inline const QString SMacrosCategory = QStringLiteral("Макросы");
inline const QString SSharedSuffix = QStringLiteral(" (общая)");
inline const QString SSharedMacrosCategory = QStringLiteral("Макросы (общие)");
inline const QString SLayoutMenu = QStringLiteral("&Раскладка");
inline const QString SDefaultLayout = QStringLiteral("По у&молчанию");
inline const QString SHideAll = QStringLiteral("В&ыключить все");
inline const QString SShowAll = QStringLiteral("&Включить все");
inline const QString SCustomize = QStringLiteral("&Настройка...");
inline const QString SButtonProperties = QStringLiteral("Свойства кнопки...");
inline const QString SDeleteButton = QStringLiteral("Удалить кнопку");
} // namespace DocTBarsTexts

// Image indexes of the shared image list used by the toolbars and their dialogs.
namespace DocTBarsImages {
constexpr int Layout = 1233, DefaultLayout = 1236, HideAll = 1235, ShowAll = 1234, Customize = 104,
              ButtonProperties = 104, DeleteButton = 16, MissingMode = 1051, ModesCategory = 411, ActionCategory = 214,
              MacrosCategory = 1114, GlobalCategory = 223, Macro = 1096;
} // namespace DocTBarsImages

// The name of the drawing toolbar, whose first child keeps its own width.
inline const QString DrawItemsToolbarName = QStringLiteral("ContainerDrawItemsToolbar");

// A command: a named action with a category and an image of the form's image list. OnUpdate
// runs whenever the application goes idle and sets the action's state (enabled, checked), which
// the buttons and menu items linked to it follow.
class TAction : public QAction, public TActionClient {
    Q_OBJECT
public:
    explicit TAction(QObject* owner = nullptr) : QAction(owner) {}
    QString Name() const { return objectName(); }
    QString Caption() const { return text(); }
    QString Category;
    QString Hint;
    int ImageIndex = -1;
    std::function<void(TAction&)> OnUpdate;
    void UpdateAction() override
    {
        if (OnUpdate)
            OnUpdate(*this);
    }
};

// The commands of a form (or of the application) and the images they name.
class TActionList : public QObject {
    Q_OBJECT
public:
    explicit TActionList(QObject* owner = nullptr) : QObject(owner) {}
    QPointer<TCustomImageList> Images;
    // The actions in the order they were added.
    std::vector<TAction*> Actions() const;
    TAction* AddAction(const QString& name, const QString& caption, const QString& category = {},
                       const QString& hint = {}, int imageIndex = -1);
};

// What the toolbars need of the map view's interaction modes. Modes are named; a mode with
// groups is shown as a menu button offering its groups and items.
class IInteractionModes {
public:
    struct TModeInfo {
        QString Name;
        QString Caption;
        QString Hint;
        TShortCut ShortCut = 0;
        int ImageIndex = -1;
        bool Enabled = true;
        int GroupCount = 0;
        int Group = 0;
        int Item = 0;
        bool OwnerDraw = false;
    };
    virtual ~IInteractionModes() = default;
    // The modes in their order.
    virtual std::vector<TModeInfo> Modes() const = 0;
    // The mode whose name equals name, ignoring case.
    virtual std::optional<TModeInfo> FindMode(const QString& name) const;
    virtual QString CurrentMode() const = 0;
    // Selects the mode; group and item -1 keep the mode's current choice.
    virtual void SetMode(const QString& name, int group, int item) = 0;
    virtual void GetGroup(const QString& mode, int group, QString& name, int& itemCount, int& imageIndex) const = 0;
    virtual void GetItem(const QString& mode, int group, int item, QString& name, bool& enabled, TShortCut& shortCut,
                         int& imageIndex) const = 0;
    virtual void DrawItem(const QString& mode, int group, int item, QPainter& canvas, const QRect& rect) const;
};

class TCustomContainer;

// The interaction modes of a map view, named by their handlers' names.
class TContainerInteractionModes : public IInteractionModes {
public:
    explicit TContainerInteractionModes(TCustomContainer* view) : view_(view) {}
    TCustomContainer* View() const { return view_; }
    std::vector<TModeInfo> Modes() const override;
    QString CurrentMode() const override;
    void SetMode(const QString& name, int group, int item) override;
    void GetGroup(const QString& mode, int group, QString& name, int& itemCount, int& imageIndex) const override;
    void GetItem(const QString& mode, int group, int item, QString& name, bool& enabled, TShortCut& shortCut,
                 int& imageIndex) const override;
    void DrawItem(const QString& mode, int group, int item, QPainter& canvas, const QRect& rect) const override;

private:
    TCustomContainer* view_;
};

class TDocToolbars;
class TDockableToolbar;

// The dock site of a form: toolbars dock into it in rows (by Top, then Left). Its Tag holds the
// form's toolbar set so that the toolbar menu finds it.
class TToolDockSite : public QWidget {
    Q_OBJECT
public:
    explicit TToolDockSite(QWidget* parent = nullptr);
    TDocToolbars* Tag = nullptr;
    bool AutoSize = true;
    bool AlignDisabled = false;
    int UpdateCount = 0;
    // Raised after every re-arrangement; set aside while a set is applied.
    std::function<void(TToolDockSite*)> OnArranged;
    // Places the docked, shown toolbars in rows and, with AutoSize, fits the height to them. A
    // toolbar that does not fit beside the ones before it in its row wraps to a row of its own.
    void ReArrange();
    std::vector<TDockableToolbar*> DockedToolbars() const;

    // Inside a layout the site asks for the height of its rows at the width it gets.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct TPlacement {
        TDockableToolbar* Toolbar;
        QRect Geometry;
    };
    // Where the shown toolbars go at that width, and the height of all rows.
    std::vector<TPlacement> arrange(int width, int& height) const;
};

// A designed toolbar the set manages. Its caption is its window title; it floats inside a tool
// window owned by the form.
class TDockableToolbar : public QWidget {
    Q_OBJECT
public:
    explicit TDockableToolbar(QWidget* parent = nullptr);
    QString Text() const;
    void SetText(const QString& text);
    int Tag = 0;
    // The visibility the user chose last.
    bool DesignInfo = true;
    bool Floating() const;
    // The tool window it floats in, null when docked.
    QWidget* FloatingWindow() const;
    // Floats into a tool window at rect (screen coordinates).
    void FloatInto(const QRect& rect);
    void DockInto(TToolDockSite* site);
    // Left and Top: in the dock site when docked, of the tool window when floating.
    QPoint Position() const;
    void SetPosition(QPoint position);
    // The child controls in order (buttons, combo boxes).
    QList<QWidget*> Controls() const;
    void AddControl(QWidget* control, int index = -1);
    QBoxLayout* Layout() const { return layout_; }
    // Fits the toolbar into width (0: no limit): the controls past it are hidden and reached
    // through an overflow button at the end, whose menu offers them.
    void FitWidth(int width);
    // The overflow button (null before any toolbar overflowed) and the controls it offers.
    QToolButton* OverflowButton() const { return overflowButton_; }
    QList<QWidget*> OverflowControls() const;
    // The narrowest the toolbar gets by overflowing.
    int MinimumFitWidth() const;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // Dragging the toolbar by its own area moves it in the dock site, floats it when the mouse
    // leaves the site, and docks a floating toolbar again over the site; a double click on a
    // floating toolbar docks it.
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    TToolDockSite* dockSite() const;
    void fillOverflowMenu();
    QBoxLayout* layout_;
    QToolButton* overflowButton_ = nullptr;
    std::vector<QPointer<QWidget>> overflow_;
    bool dragging_ = false;
    bool moved_ = false;
    QPoint grabOffset_;
    QPoint pressGlobal_;
};

// The control of a user toolbar: no name, Tag = the toolbar's ID.
class TAcceptToolbar : public TDockableToolbar {
    Q_OBJECT
public:
    using TDockableToolbar::TDockableToolbar;
    // Lets the mode menu buttons on it refresh their state and glyph.
    void Invalidate();
    QPointer<TCustomImageList> Images;
    bool ShowCaptions = false;
    bool List = false;
};

// A plain toolbar button: a command, a macro or a separator.
class TToolButton : public QToolButton {
    Q_OBJECT
public:
    explicit TToolButton(QWidget* parent = nullptr);
    int Tag = 0;
    int ImageIndex = -1;
    bool Separator = false;
    bool Grouped = false;
    QPointer<TAction> Action;
    // Shows the image of the toolbar's list (or none); the same image again changes nothing.
    void UpdateImage(TCustomImageList* images);

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // The cache key of the image the icon was made from (0: none).
    qint64 shownImageKey_ = 0;
};

// A check button selecting one interaction mode; it follows the mode whenever the application
// goes idle while it is shown.
class TModeToolButton : public TToolButton, public TActionClient {
    Q_OBJECT
public:
    using TToolButton::TToolButton;
    IInteractionModes* Container = nullptr;
    QString ModeName;
    std::optional<IInteractionModes::TModeInfo> Mode() const;
    // The action update: hint, image, down and enabled state from the mode.
    void InitiateAction();
    void UpdateAction() override { InitiateAction(); }
    bool WantsActionUpdate() const override { return isVisible(); }
};

// A mode with groups and items, chosen through the menu button's menu; it follows the mode
// whenever the application goes idle while it is shown.
class TModeMenuButton : public TMenuButton, public TActionClient {
    Q_OBJECT
public:
    explicit TModeMenuButton(QWidget* parent = nullptr);
    int Tag = 0;
    IInteractionModes* Container = nullptr;
    QString ModeName;
    bool NeedsRefresh = false;
    // The image index of the last item described without a map view.
    int DesignInfo = -1;
    std::optional<IInteractionModes::TModeInfo> Mode() const;
    void InitiateAction();
    void UpdateAction() override { InitiateAction(); }
    bool WantsActionUpdate() const override { return isVisible(); }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
};

class TDocToolbar {
public:
    explicit TDocToolbar(TDocToolbars* owner);
    virtual ~TDocToolbar();
    TDocToolbar(const TDocToolbar&) = delete;
    TDocToolbar& operator=(const TDocToolbar&) = delete;
    // The script twin, created on first use.
    virtual ComPtr<IDispatch> GetAutomationObject();
    virtual QString GetCaption() const = 0;
    virtual void SetCaption(const QString& caption) = 0;
    // Removes the toolbar from its set and frees it.
    void Delete();
    TDocToolbars* Owner() const { return owner_; }

    bool Visible = true;
    int Left = 0;
    int Top = 0;
    bool Floating = false;
    int Width = 0;
    TTwinAnchor AutoObject;

private:
    TDocToolbars* owner_;
};

class TFixedToolbar : public TDocToolbar {
public:
    using TDocToolbar::TDocToolbar;
    // The control's text when the control is in the dock site's form, else the stored caption.
    QString GetCaption() const override;
    void SetCaption(const QString& caption) override;
    QString Name;
    QString Caption;

private:
    TDockableToolbar* control() const;
};

class TUserToolbar;

class TUserItem : public TToolbarLayoutItem {
public:
    explicit TUserItem(TUserToolbar* owner) : owner_(owner) {}
    TUserToolbar* Owner() const { return owner_; }
    TTwinAnchor AutoObject;

private:
    TUserToolbar* owner_;
};

class TUserToolbar : public TDocToolbar {
public:
    // Takes ID = 1 + the greatest ID among the set's other user toolbars.
    explicit TUserToolbar(TDocToolbars* owner);
    ComPtr<IDispatch> GetAutomationObject() override;
    QString GetCaption() const override { return Caption; }
    void SetCaption(const QString& caption) override { Caption = caption; }

    int ItemCount() const { return static_cast<int>(items_.size()); }
    TUserItem* Items(int index) const; // EListError for a bad index
    TUserItem* AddItem(int index, uint8_t kind, const QString& name, const QString& caption, const QString& hint,
                       int imageIndex);
    void MoveItem(int curIndex, int newIndex);
    void DeleteItem(int index);
    // Opens the item dialog on the item; true when the user confirmed.
    bool EditItem(int index);
    // The click of a macro button whose Tag is item index + 1.
    void ExecuteMacro(int tag);

    QString Caption;
    QString PluginName;
    uint8_t CaptionsMode = 0;
    int ID = 1;

private:
    std::vector<std::unique_ptr<TUserItem>> items_;
};

// The form's toolbar set.
class TDocToolbars : public QObject {
    Q_OBJECT
public:
    explicit TDocToolbars(QObject* owner = nullptr);
    // Stores the layout (SaveToRegistry) and frees the toolbars.
    ~TDocToolbars() override;

    QPointer<TToolDockSite> DockSite;
    QPointer<TActionList> ActionList;
    IInteractionModes* Container = nullptr;
    const TMacroProjectHolder* Macros = nullptr;
    // Serves the modes of a map view as Container (null: none). The owner clears it before the
    // view goes.
    void SetMapView(TCustomContainer* view);
    int DockHeight = 0;
    QString KeyName;
    TTwinAnchor AutoObject;
    ComPtr<IDispatch> GetAutomationObject();

    int Count() const { return static_cast<int>(toolbars_.size()); }
    TDocToolbar* Items(int index) const; // EListError for a bad index
    // Frees toolbars from the last to the first; with all false only the fixed ones.
    void Clear(bool all);
    TUserToolbar* AddUserToolbar() { return new TUserToolbar(this); }

    // The form: the dock site's window owner (its parent widget chain's top).
    QWidget* Form() const;

    TToolbarLayout ToLayout() const;
    void SaveToStream(TStream& stream, bool readFirst, bool fixedOnly = false);
    // Reads the whole layout first; a stream that cannot be read raises and leaves the set as it
    // was. Nothing is applied to the form.
    void LoadFromStream(TStream& stream);
    QString GetRegistryPath() const;
    bool SaveToRegistry();
    bool LoadFromRegistry();

    void ReadFromForm();
    void ApplyToForm();
    void RestoreDefault();
    void ShowAll(bool show);

private:
    friend class TDocToolbar;
    void applyLayout(const TToolbarLayout& layout);
    void applyUserToolbar(QWidget* form, TUserToolbar& toolbar, bool& changed);
    QWidget* buildButton(TUserToolbar& toolbar, int index, TAcceptToolbar* control);
    std::vector<std::unique_ptr<TDocToolbar>> toolbars_;
    std::unique_ptr<TContainerInteractionModes> viewModes_;
};

// --- Shared functions, also used by the dialogs ---

QString StripAmpersands(const QString& text);
// Shows or hides a toolbar keeping its position; DesignInfo remembers the choice.
void SetToolbarVisible(TDockableToolbar* control, bool visible);

// One entry of a command list: a caption and the object behind it (an action, a mode name, a
// macro name) or nothing for the separator entry.
struct TCommandEntry {
    QString Caption;
    QPointer<TAction> Action;
    QString ModeName;
    friend bool operator==(const TCommandEntry&, const TCommandEntry&) = default;
};
using TCommandList = std::vector<TCommandEntry>;

// Category sources of FillCommandList.
enum TCommandSource { csDocumentMacros = 1, csSharedMacros = 2, csModes = 3 };

// A command category: its caption, image and either a source number or its actions.
struct TCommandCategory {
    QString Caption;
    int ImageIndex = -1;
    int Source = 0;
    TCommandList Actions;
};

// The macros of a project ("Module.Macro"); empty while the macro host is inactive.
QStringList MacroList(const TMacroProjectHolder* project);
// The commands of one category: its source's entries, then "[Разделитель]" with addSeparator.
TCommandList FillCommandList(const TCommandCategory& category, IInteractionModes* container,
                             const TMacroProjectHolder* documentMacros, bool addSeparator,
                             const TMacroProjectHolder* sharedMacros);

struct TCommandCatalogue {
    std::vector<TCommandCategory> Categories;
    int SelectedCategory = -1;
    int SelectedCommand = -1;
};
// The command catalogue of the dialogs; with item, the category and the command holding it.
TCommandCatalogue AddCommandCategories(TActionList* formActions, TActionList* globalActions,
                                       IInteractionModes* container, const TUserItem* item,
                                       const TMacroProjectHolder* documentMacros,
                                       const TMacroProjectHolder* sharedMacros);

// --- Unit-wide state ---

struct TDefaultLayout {
    QString FormClassName;
    QByteArray Layout;
};
std::vector<TDefaultLayout>& DefaultLayouts();
const TDefaultLayout* FindDefaultLayout(const QString& formClassName);

using TToolbarCustomizeHook = std::function<void(TDocToolbars*)>;
extern TToolbarCustomizeHook ToolbarCustomizeHook;
extern QPointer<TActionList> GlobalActionList;
extern QPointer<TCustomImageList> GlobalImageList;
extern const TMacroProjectHolder* SharedMacros;
// The item dialog behind TUserToolbar::EditItem; set by the dialogs' unit.
using TEditUserItemHook = std::function<bool(TUserItem*, TActionList*, IInteractionModes*, const TMacroProjectHolder*,
                                             const TMacroProjectHolder*, TCustomImageList*)>;
extern TEditUserItemHook EditUserItemHook;

// The popup menu shared by all toolbars, built for the control under the cursor on popup.
QMenu* ToolbarPopupMenu();
// Rebuilds the toolbar menu for a right click on clicked (a toolbar or a button on one); false
// when the form has no dock site (no menu then).
bool BuildToolbarMenu(QMenu& menu, QWidget* clicked);
void ShowToolbarMenu(QWidget* clicked, const QPoint& globalPos);

void InitializeDocTBars();
void FinalizeDocTBars();
