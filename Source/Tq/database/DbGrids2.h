// The data grid: a table view over the rows of a dataset with glyph cells for binary, memo,
// picture and Boolean fields, check-box columns over text values, pick lists that show one text
// and store another, per-column lookups through a data source of their own (texts cached per
// column), a selectable column, an in-place editor, printing, and the memo and picture viewers
// that a double click opens.
#pragma once
#include "DB.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QToolBar>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class IPrinterDevice;
class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QVBoxLayout;
class TCustomDBXGrid;
class TStorage;

enum TDropDownAlign : uint8_t { daLeft, daRight, daCenter };
enum class TColumnButtonStyle : uint8_t { cbsAuto, cbsEllipsis, cbsNone };
enum class TEditStyle : uint8_t { esSimple, esEllipsis, esPickList, esDataList };

// Glyph indexes of the cell image list.
enum : int {
    GlyphBlob = 0,
    GlyphMemo = 1,
    GlyphPict = 2,
    GlyphOle = 3,
    GlyphEmptyOffset = 4,
    GlyphChecked = 8,
    GlyphUnchecked = 9,
    GlyphGrayed = 10,
};
// The eleven 18 x 13 cell glyphs, made on first use.
const QPixmap& DBGridGlyph(int index);

// The alignment a column's cells or title are drawn with: left and right swap for a
// right-to-left grid, centre stays. Absolute, so that no painter mirrors it again.
Qt::Alignment VisualAlignment(TAlignment alignment, bool rightToLeft);
// Where a drop-down list of `size` goes for an editor at `editor` (global coordinates): below
// it, or above it when it would pass the bottom of `screen`; left, right or centred by `align`,
// left and right swapped for right-to-left so that daLeft keeps to the leading edge.
QRect DropDownRect(const QRect& editor, const QSize& size, TDropDownAlign align, bool rightToLeft, const QRect& screen);

// The glyph of a field's cell, -1 for fields shown as text.
int GetFieldGlyph(const TField* field);
// 0 unchecked, 1 checked, 2 grayed: the field's value against ";"-separated texts.
int FieldCheckState(const TField* field, const QString& valueChecked, const QString& valueUnchecked);

// A stored picture: an 8-byte header (word 1, word 0x0100, int32 size) before the image file.
// Blobs without the header are read as a bare image file.
QImage PictureFromBlob(const QByteArray& blob);
QByteArray PictureToBlob(const QImage& image);
// The image file inside a stored picture: the bytes after the header, or the bare blob.
QByteArray PictureFileFromBlob(const QByteArray& blob);
// A picture file for storing: BMP files are kept byte for byte behind the header, other image
// files are converted to BMP. EInvalidGraphic when the bytes are no picture.
QByteArray PictureFileToBlob(const QByteArray& file);

class TColumn {
public:
    explicit TColumn(TCustomDBXGrid* grid);
    ~TColumn();
    TColumn(const TColumn&) = delete;
    TColumn& operator=(const TColumn&) = delete;

    TCustomDBXGrid* Grid() const { return grid_; }
    int Index() const;

    // The platform column part.
    QString FieldName;
    TField* Field() const;
    void SetField(TField* field);
    QString Title;
    TAlignment TitleAlignment = taLeftJustify;
    int Width = 64;
    TAlignment Alignment = taLeftJustify;
    QColor Color;
    bool ReadOnly = false;
    QStringList PickList;
    int DropDownRows = 7;
    TColumnButtonStyle ButtonStyle = TColumnButtonStyle::cbsAuto;

    // Stored values matching PickList entry by entry; made on first read.
    QStringList& PickValues();
    bool HasPickValues() const { return pickValues_ != nullptr; }
    void SetPickValues(const QStringList* values);
    bool Selected() const;
    void SetSelected(bool value);

    TDataSource* LookupDataSource() const;
    void SetLookupDataSource(TDataSource* source);
    const QString& KeyField() const { return keyField_; }
    void SetKeyField(const QString& value);
    const QString& ListField() const { return listField_; }
    void SetListField(const QString& value);
    TDropDownAlign DropDownAlign() const { return dropDownAlign_; }
    void SetDropDownAlign(TDropDownAlign value);
    int DropDownWidth() const { return dropDownWidth_; }
    void SetDropDownWidth(int value);
    QString ValueChecked;
    QString ValueUnchecked;

    // Copies everything (the lookup settings included) from another column.
    void Assign(const TColumn& source);

    // The lookup texts of the row the column's field reads: display texts joined with ", "
    // (plain texts for the editor); empty when the lookup is off or nothing matches.
    QString LookupText(bool plain) const;
    bool LookupActive() const;
    // The shown text of a pick-list cell, or nullopt when the column has no mapped pick list.
    std::optional<QString> PickText(const QString& stored) const;
    // Forgets cached lookup texts (the lookup data changed).
    void InvalidateLookup();
    int LookupCacheSize() const { return int(lookupCache_[0].size() + lookupCache_[1].size()); }

private:
    friend class TCustomDBXGrid;
    class TLookupLink;
    void changed();
    TCustomDBXGrid* grid_;
    TField* field_ = nullptr;
    std::unique_ptr<QStringList> pickValues_;
    std::unique_ptr<TLookupLink> lookupLink_;
    QString keyField_, listField_;
    TDropDownAlign dropDownAlign_ = daLeft;
    int dropDownWidth_ = 0;
    mutable QHash<QString, QString> lookupCache_[2]; // display texts, plain texts
    mutable bool locating_ = false;
};

// The table model of a grid: one row per display row of the dataset, one column per TColumn.
class TDBXGridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TDBXGridModel(TCustomDBXGrid* grid);
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    // Rows the dataset has not read yet are read as the view scrolls to them.
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    void Reset();
    void RowChanged(int row);
    // Tells the view about rows the dataset read meanwhile (moving or searching past the rows
    // read so far).
    void RowsArrived();

private:
    TCustomDBXGrid* grid_;
    int shownRows_ = 0;
};

// The grid's options, a set of bits.
enum TDBGridOption : uint16_t {
    dgEditing = 1 << 0,
    dgAlwaysShowEditor = 1 << 1,
    dgTitles = 1 << 2,
    dgIndicator = 1 << 3,
    dgColumnResize = 1 << 4,
    dgColLines = 1 << 5,
    dgRowLines = 1 << 6,
    dgTabs = 1 << 7,
    dgRowSelect = 1 << 8,
    dgAlwaysShowSelection = 1 << 9,
    dgConfirmDelete = 1 << 10,
    dgCancelOnExit = 1 << 11,
    dgMultiSelect = 1 << 12,
};
using TDBGridOptions = uint16_t;
inline constexpr TDBGridOptions DefaultDBGridOptions = dgEditing | dgTitles | dgIndicator | dgColumnResize | dgColLines
                                                       | dgRowLines | dgTabs | dgConfirmDelete | dgCancelOnExit;
// The question deleting a record asks first.
QString DeleteRecordQuestion();
// Deletes the current record of a dataset, after the question when `confirm`; false when the
// user declined or there was nothing to delete. Dataset failures pass through.
bool ConfirmAndDelete(TDataSet& dataSet, bool confirm);

using TGetRecordSelectedEvent = std::function<void(QObject* sender, bool& selected)>;
using TSetRecordSelectedEvent = std::function<void(QObject* sender, bool selected)>;
using TClearSelectionEvent = std::function<void(QObject* sender, bool& cleared)>;

class TCustomDBXGrid : public QTableView {
    Q_OBJECT
public:
    explicit TCustomDBXGrid(QWidget* parent = nullptr);
    ~TCustomDBXGrid() override;

    TDataSource* DataSource() const;
    void SetDataSource(TDataSource* source);
    TDataSet* DataSet() const;

    // Columns.
    int ColumnCount() const { return int(columns_.size()); }
    TColumn* Columns(int index) const;
    TColumn* AddColumn();
    void ClearColumns();
    // One column per field of the dataset (what the grid shows without own columns).
    void RebuildColumns();
    void MoveColumn(int fromIndex, int toIndex);
    void ColumnsChanged();

    bool ColumnSelect = true;
    bool DisableDelete = false;
    // Titles, indicator, lines, resizing, tabs, row selection and editing show at once;
    // Ctrl+Del asks first with dgConfirmDelete; leaving the grid drops an untouched new record
    // with dgCancelOnExit.
    TDBGridOptions Options() const { return options_; }
    void SetOptions(TDBGridOptions options);
    bool ReadOnly = false;
    bool MultiSelect = false;
    TGetRecordSelectedEvent OnGetRecordSelected;
    TSetRecordSelectedEvent OnSetRecordSelected;
    TClearSelectionEvent OnClearSelection;
    std::function<void(TColumn*)> OnTitleClick;
    std::function<void(TCustomDBXGrid*)> OnEditButtonClick;
    std::function<void(int fromIndex, int toIndex)> OnColumnMoved;
    std::vector<TDataSet::TBookmark> SelectedRows;

    int SelectedIndex() const { return selectedIndex_; }
    void SetSelectedIndex(int value);

    // Cell contents as painted: the glyph (-1 none), the check state (-1 none) and the text.
    struct TCellContent {
        int Glyph = -1;
        int CheckState = -1;
        QString Text;
        bool Highlighted = false;
    };
    TCellContent CellContent(int row, int column) const;
    bool CanEditShow(int column) const;
    TEditStyle EditStyle(int column) const;
    // The text the editor starts from on the active row.
    QString EditText(int column) const;
    // Stores an edited text (pick-list and lookup texts mapped back to values) into the
    // active record, entering edit mode first.
    void SetEditText(int column, const QString& text);
    // The drop-down entries of a pick or data list.
    QStringList DropDownItems(int column) const;
    // Accepts drop-down entry `index`: the stored pick value or the lookup key.
    void CloseUp(int column, int index);

    // Prints every record (titles on each page) on the given printer.
    void Print(IPrinterDevice& printer, const QString& title);

    // The dataset moved or changed: called by the grid's data link.
    void DataChanged();
    void DataScrolled();
    void RecordChanged(TField* field);
    void LayoutChanged();
    TDBXGridModel* Model() const { return model_; }

protected:
    virtual void ColWidthsChanged() {}
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool CellHighlighted(int row) const;
    void focusOutEvent(QFocusEvent* event) override;
    bool syncing_ = false;
    // The column of a cell the user is moving to while the dataset follows (the post on the way
    // may re-read the rows and lose the view's current cell); -1 otherwise.
    int movingToColumn_ = -1;

private:
    class TGridLink;
    friend class TColumn;
    friend class TDBXGridModel;
    void titleClicked(int section);
    void sectionMoved(int logical, int oldVisual, int newVisual);
    void sectionResized(int logical, int oldSize, int newSize);
    void applyColumnWidths();
    QString cellText(const TColumn& column) const;
    std::unique_ptr<TGridLink> link_;
    std::vector<std::unique_ptr<TColumn>> columns_;
    TDBXGridModel* model_;
    int selectedIndex_ = -1;
    bool ownColumns_ = false;
    TDBGridOptions options_ = 0;
};

class TDBXGrid : public TCustomDBXGrid {
    Q_OBJECT
public:
    using TCustomDBXGrid::TCustomDBXGrid;
};

// Paints glyph and text cells and makes the in-place editors.
class TDBXGridDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit TDBXGridDelegate(TCustomDBXGrid* grid);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

protected:
    // Keys a shown drop-down (or Ctrl+Enter in an ellipsis editor) wants reach the editor
    // before the view's editing keys.
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    TCustomDBXGrid* grid_;
};

// The drop-down list of the in-place editor: a bordered top-most window without a parent that
// never takes the focus. Typing searches the entries; releasing the mouse closes it up,
// accepting when inside.
class TPopupListbox : public QListWidget {
    Q_OBJECT
public:
    TPopupListbox();
    const QString& SearchText() const { return searchText_; }
    // Typed search: Backspace or Escape clear it; a printable character restarts it after a
    // pause of more than 2000 ms, is appended below 32 characters and selects the first entry
    // starting with the text.
    void SearchKey(QKeyEvent* event);
    std::function<void(bool accept)> OnCloseUp;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString searchText_;
    QElapsedTimer lastKey_;
};

// The grid's in-place editor: a line edit with an ellipsis or list button (at the right, at
// the left for right-to-left) whose list drops down under the cell.
class TDBXGridInplaceEdit : public QLineEdit {
    Q_OBJECT
public:
    TDBXGridInplaceEdit(TCustomDBXGrid* grid, int column, QWidget* parent);
    ~TDBXGridInplaceEdit() override;
    int Column() const { return column_; }
    TEditStyle EditStyle() const { return style_; }
    // The button (empty for a simple editor) and the text rectangle beside it.
    QRect ButtonRect() const;
    QRect TextRect() const;
    bool Pressed() const { return pressed_; }
    // The drop-down list of a pick or data list (null for other styles).
    TPopupListbox* List() const { return list_.get(); }
    bool ListVisible() const;
    void DropDown();
    void CloseUp(bool accept);
    // Fires the grid's edit-button click; also this editor's action.
    QAction* EditButtonAction() const { return editButton_; }
    // Whether a key goes to this editor ahead of the view's editing keys.
    bool WantsKey(const QKeyEvent* event) const;
    // Loads the field's edit text, unless it is the text the editing started from: a notice
    // about another field of the row must not throw away what the user typed.
    void LoadText(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int buttonWidth() const;
    void updateMargins();
    bool overList(const QPointF& globalPos) const;
    TCustomDBXGrid* grid_;
    int column_;
    TEditStyle style_;
    QAction* editButton_ = nullptr;
    std::unique_ptr<TPopupListbox> list_;
    bool pressed_ = false;
    std::optional<QString> origin_;
};

// The record navigator of a data source: buttons that move through, post, cancel and re-read
// the records, enabled as the dataset's position and state allow.
enum TNavigateBtn : uint8_t { nbFirst, nbPrior, nbNext, nbLast, nbDelete, nbPost, nbCancel, nbRefresh };
constexpr int NavigateBtnCount = 8;

class TDBNavigator : public QToolBar {
    Q_OBJECT
public:
    explicit TDBNavigator(QWidget* parent = nullptr);
    ~TDBNavigator() override;
    TDataSource* DataSource() const;
    void SetDataSource(TDataSource* source);
    // Shows the given buttons (in their fixed order) and hides the rest.
    void SetVisibleButtons(std::initializer_list<TNavigateBtn> buttons);
    QAction* Button(TNavigateBtn button) const { return buttons_[button]; }
    // Does what a click does; a failure is shown in a message box. Delete asks first when
    // ConfirmDelete is set.
    void BtnClick(TNavigateBtn button);
    bool ConfirmDelete = true;
    void UpdateButtons();

private:
    class TNavLink;
    std::unique_ptr<TNavLink> link_;
    std::array<QAction*, NavigateBtnCount> buttons_{};
};

// What the two field viewers share: the tool bar panel (commands and navigator), the status
// bar, the menu items that toggle both, and commands that report their failures.
class TFieldViewForm : public QWidget {
    Q_OBJECT
public:
    ~TFieldViewForm() override;
    TDBNavigator* Navigator() const { return navigator_; }
    QToolBar* ToolBarPanel() const { return toolBar_; }
    QLabel* StatusBar() const { return status_; }
    bool ToolBarVisible() const;
    void SetToolBarVisible(bool value);
    bool StatusBarVisible() const;
    void SetStatusBarVisible(bool value);
    // The checkable "Панель инструментов" and "Строка статуса" items of the window's menu.
    QAction* ToolBarToggle() const { return toolBarToggle_; }
    QAction* StatusBarToggle() const { return statusBarToggle_; }
    // The navigator's buttons: all seven, or post, cancel and refresh.
    void ShowNavigation(bool all);
    // Enables the commands for the current field, text, selection and clipboard.
    virtual void UpdateCommands() = 0;

protected:
    // storeToolBar: the tool bar panel's visibility is kept with the status bar's.
    explicit TFieldViewForm(bool storeToolBar);
    QAction* addCommand(const QString& caption, const QKeySequence& key, std::function<void()> run);
    // The load (F3) and save-as (F2) commands through the file dialogs.
    void addFileCommands(const QString& filter, const QString& defaultExt, std::function<void(const QString&)> load,
                         std::function<void(const QString&)> save);
    void contextMenuEvent(QContextMenuEvent* event) override;
    QVBoxLayout* layout_;
    QToolBar* toolBar_;
    TDBNavigator* navigator_;
    QLabel* status_;
    QAction* toolBarToggle_;
    QAction* statusBarToggle_;
    QList<QAction*> commands_;
    TStorage* storage_;
};

// A modeless window showing one memo field of the current record.
class TMemoFieldViewForm : public TFieldViewForm {
    Q_OBJECT
public:
    enum TCommand : uint8_t { mcLoad, mcSaveAs, mcPrint, mcCut, mcCopy, mcPaste, mcDelete, mcUndo, mcSelectAll };
    TMemoFieldViewForm();
    ~TMemoFieldViewForm() override;
    TField* Field() const { return field_; }
    QPlainTextEdit* Editor() const { return editor_; }
    QAction* Command(TCommand command) const { return commands_.at(command); }
    QString StatusText() const;
    void SetField(TDataSet* dataSet, TField* field);
    void LoadText();
    // After the print dialog, every page of the text; false when empty (a warning) or cancelled.
    bool Print(IPrinterDevice& printer);
    // The text of a file (UTF-8, else the ANSI code page) into the field; the text into a file.
    void LoadFromFile(const QString& fileName);
    void SaveToFile(const QString& fileName) const;
    void UpdateCommands() override;

private:
    class TViewLink;
    void textEdited();
    bool fieldValid() const;
    std::unique_ptr<TViewLink> link_;
    std::unique_ptr<TDataSource> source_;
    TField* field_ = nullptr;
    QPlainTextEdit* editor_;
    bool writing_ = false;
};

// A modeless window showing one picture field of the current record.
class TImageFieldViewForm : public TFieldViewForm {
    Q_OBJECT
public:
    enum TCommand : uint8_t { icLoad, icSaveAs, icPrint, icCut, icCopy, icPaste, icDelete, icFit };
    TImageFieldViewForm();
    ~TImageFieldViewForm() override;
    TField* Field() const { return field_; }
    QAction* Command(TCommand command) const { return commands_.at(command); }
    // The "4:1" ... "1:4" items, scale 1 to 5.
    QAction* ScaleCommand(int scale) const { return scaleCommands_.at(size_t(std::clamp(scale, 1, 5) - 1)); }
    // 1 = 4:1, 2 = 2:1, 3 = 1:1, 4 = 1:2, 5 = 1:4.
    int Scale() const { return scale_; }
    void SetScale(int value);
    const QImage& Picture() const { return picture_; }
    QSize ImageSize() const;
    bool EmptyShown() const;
    QString StatusText() const;
    void SetField(TDataSet* dataSet, TField* field);
    void LoadPicture();
    // Stores a picture into the field (edit mode first); a null image clears it.
    void StorePicture(const QImage& image);
    // After the print dialog, the picture at the page origin; false when empty (an error) or cancelled.
    bool Print(IPrinterDevice& printer);
    // The commands (also on the window's keys): files, clipboard, delete, fit the window to
    // the image.
    void LoadFromFile(const QString& fileName);
    void SaveToFile(const QString& fileName) const;
    void CopyToClipboard();
    void CutToClipboard();
    void PasteFromClipboard();
    void DeletePicture();
    void FitToImage();
    bool FieldWritable() const;
    void UpdateCommands() override;

private:
    class TViewLink;
    bool hasData() const;
    std::unique_ptr<TViewLink> link_;
    std::unique_ptr<TDataSource> source_;
    TField* field_ = nullptr;
    QImage picture_;
    QLabel* image_;
    QLabel* empty_;
    std::array<QAction*, 5> scaleCommands_{};
    int scale_ = 3;
};

// Open (or reuse) the viewer on a field; null (the open viewer emptied) for other field types.
TMemoFieldViewForm* ShowMemoField(TDataSet* dataSet, TField* field, bool showNavigation);
TImageFieldViewForm* ShowPictureField(TDataSet* dataSet, TField* field, bool showNavigation);
// The open viewers, if any.
TMemoFieldViewForm* MemoFieldViewForm();
TImageFieldViewForm* ImageFieldViewForm();
