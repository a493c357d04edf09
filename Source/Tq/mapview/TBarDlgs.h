// The dialogs around the document toolbars: the customisation dialog (which toolbars show, user
// toolbars and their buttons by drag and drop, button captions, hint timing), the dialog of one
// user toolbar button, and the image picker. The customisation dialog works on the live toolbar
// set and keeps the layout at entry to roll back to on cancel.
#pragma once
#include "DocTBars.h"
#include "Forms.h"

#include <QListWidget>
#include <QPointer>
#include <QWidget>
#include <memory>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QMimeData;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QTabWidget;
class TColorSelector;

namespace TBarDlgsTexts {
inline const QString SSelectImage = QStringLiteral("Выбор картинки");
inline const QString SImageLibrary = QStringLiteral("Библиотека картинок");
inline const QString SClose = QStringLiteral("Закрыть");
inline const QString SBackground = QStringLiteral("Фон:");
inline const QString SItemProperties = QStringLiteral("Свойства команды");
inline const QString SCategoryLabel = QStringLiteral("Категория выполняемой команды:");
inline const QString SCommandLabel = QStringLiteral("Выполняемая команда:");
inline const QString SCaptionLabel = QStringLiteral("Название на панели инструментов:");
inline const QString SHintLabel = QStringLiteral("Всплывающая подсказка:");
inline const QString SCheckBox = QStringLiteral("Кнопка должна работать с залипанием");
inline const QString SGroupedBox = QStringLiteral("Группировать с другими кнопками");
inline const QString SDefaults = QStringLiteral("По умолчанию");
inline const QString SChange = QStringLiteral("Сменить...");
inline const QString SCustomizeCaption = QStringLiteral("Настройка");
inline const QString SToolbarsPage = QStringLiteral("Панели &инструментов");
inline const QString SCommandsPage = QStringLiteral("Команды");
inline const QString SHintsPage = QStringLiteral("&Подсказки");
inline const QString SToolbarsLabel = QStringLiteral("Па&нели инструментов:");
inline const QString SAdd = QStringLiteral("&Добавить...");
inline const QString SDelete = QStringLiteral("&Удалить");
inline const QString SRename = QStringLiteral("И&зменить...");
inline const QString SDefaultLayout = QStringLiteral("По у&молчанию");
inline const QString SHideAll = QStringLiteral("В&ыключить все");
inline const QString SShowAll = QStringLiteral("В&ключить все");
inline const QString SCategories = QStringLiteral("Категории:");
inline const QString SCommands = QStringLiteral("Команды:");
inline const QString SUserToolbar = QStringLiteral("Настраиваемая панель:");
inline const QString SButtonCaptions = QStringLiteral("Подписи кнопок:");
inline const QString SCaptionsNone = QStringLiteral("Нет");
inline const QString SCaptionsBelow = QStringLiteral("Снизу");
inline const QString SCaptionsRight = QStringLiteral("Справа");
inline const QString SShowCaptions = QStringLiteral("Названия команд");
inline const QString SShowNames = QStringLiteral("Внутренние имена");
inline const QString SShowHints = QStringLiteral("Всплывающие подсказки");
inline const QString STimeGroup = QStringLiteral("Временные параметры");
inline const QString SMoreGroup = QStringLiteral("Дополнительные параметры");
inline const QString SHintPause = QStringLiteral("Задержка перед отображением подсказки:");
inline const QString SHintHidePause = QStringLiteral("Время отображения подсказки:");
inline const QString SHintShortPause = QStringLiteral("Задержка до следующей подсказки:");
inline const QString SHintShortCuts = QStringLiteral("Включить в подсказки сочетания клавиш");
inline const QString SDeleteButton = QStringLiteral("Удалить");
inline const QString SButtonProperties = QStringLiteral("Свойства...");
} // namespace TBarDlgsTexts

// Image indexes of the dialogs in the shared image list.
namespace TBarDlgsImages {
constexpr int FixedToolbar = 565, UserToolbar = 959;
} // namespace TBarDlgsImages

// Geometry of the toolbar preview: buttons and separators from x = 11.
namespace ToolbarPreview {
constexpr int ButtonWidth = 23, SeparatorWidth = 11, Start = 11;
} // namespace ToolbarPreview

// The mime types of the two drags: a command of the list, a button of the preview.
inline const QString CommandMimeType = QStringLiteral("application/x-kelvo-toolbar-command");
inline const QString ButtonMimeType = QStringLiteral("application/x-kelvo-toolbar-button");

// The image picker.
class TImageListSelectForm : public TModalForm {
    Q_OBJECT
public:
    TImageListSelectForm(TCustomImageList* images, bool withIndex, QWidget* owner = nullptr);
    int SelectedIndex() const;
    void SetSelectedIndex(int index);
    // (client width - 2) div 18.
    int ColumnCount() const;
    QLineEdit* IndexEdit() const { return edit_; }
    QListWidget* List() const { return list_; }
    QPushButton* OkButton() const { return ok_; }
    QPushButton* CancelButton() const { return cancel_; }
    TColorSelector* Background() const { return background_; }
    // Copies the selected index as text (Ctrl+C, Ctrl+Insert).
    void CopyIndex();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    TCustomImageList* images_;
    QLineEdit* edit_;
    QListWidget* list_;
    QPushButton* ok_;
    QPushButton* cancel_;
    TColorSelector* background_;
    bool updating_ = false;
};

// index null: the picker only browses. True when OK stored the chosen index.
bool SelectImageIndex(TCustomImageList* images, int* index);

// The dialog of one user toolbar button.
class TToolbarUserItemEditForm : public TModalForm {
    Q_OBJECT
public:
    TToolbarUserItemEditForm(TUserItem* item, TActionList* formActions, IInteractionModes* container,
                             const TMacroProjectHolder* sharedMacros, const TMacroProjectHolder* documentMacros,
                             TCustomImageList* images, QWidget* owner = nullptr);
    ~TToolbarUserItemEditForm() override;
    // Stores the dialog's values into the item.
    void StoreItem();

    QComboBox* CategoryCombo() const { return category_; }
    QComboBox* CommandCombo() const { return command_; }
    QLineEdit* CaptionEdit() const { return caption_; }
    QPlainTextEdit* HintMemo() const { return hint_; }
    QCheckBox* CheckBox() const { return check_; }
    QCheckBox* GroupedBox() const { return grouped_; }
    QPushButton* DefaultsButton() const { return defaults_; }
    QPushButton* ChangeImageButton() const { return changeImage_; }
    int ImageIndex() const { return imageIndex_; }
    void SetImageIndex(int index);
    void SelectCategory(int index);
    void FillDefaults();

private:
    void updateState();
    const TCommandCategory* currentCategory() const;
    const TCommandEntry* currentCommand() const;

    TUserItem* item_;
    TActionList* formActions_;
    IInteractionModes* container_;
    const TMacroProjectHolder* sharedMacros_;
    const TMacroProjectHolder* documentMacros_;
    TCustomImageList* images_;
    TCommandCatalogue catalogue_;
    TCommandList commands_;
    int imageIndex_ = -1;
    QComboBox* category_;
    QComboBox* command_;
    QLineEdit* caption_;
    QPlainTextEdit* hint_;
    QLabel* image_;
    QLineEdit* modeCaption_;
    QPlainTextEdit* modeHint_;
    QLabel* modeImage_;
    QCheckBox* check_;
    QCheckBox* grouped_;
    QPushButton* defaults_;
    QPushButton* changeImage_;
};

bool EditUserItem(TUserItem* item, TActionList* formActions, IInteractionModes* container,
                  const TMacroProjectHolder* sharedMacros, const TMacroProjectHolder* documentMacros,
                  TCustomImageList* images);

class TToolbarOptionsForm;

// The list of commands of a category, the source of command drags.
class TCommandListBox : public QListWidget {
    Q_OBJECT
public:
    explicit TCommandListBox(TToolbarOptionsForm* form);

protected:
    void startDrag(Qt::DropActions supportedActions) override;

private:
    TToolbarOptionsForm* form_;
};

// The preview of the current user toolbar: accepts command and button drops.
class TToolbarPreviewBox : public QWidget {
    Q_OBJECT
public:
    explicit TToolbarPreviewBox(TToolbarOptionsForm* form);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    TToolbarOptionsForm* form_;
    QPoint pressPos_;
    bool pressed_ = false;
};

class TToolbarOptionsForm : public TModalForm {
    Q_OBJECT
public:
    explicit TToolbarOptionsForm(TDocToolbars* toolbars, QWidget* owner = nullptr);
    ~TToolbarOptionsForm() override;

    TDocToolbars* Toolbars() const { return toolbars_; }
    // The layout at entry, restored on cancel.
    const QByteArray& Backup() const { return backup_; }
    void Rollback();
    // Writes the hint settings back (OK).
    void StoreHints();

    // Toolbars page.
    QListWidget* ToolbarList() const { return toolbarList_; }
    void FillToolbarList();
    // Every toolbar takes its entry's check state, then the set is applied.
    void ApplyChecks();
    void AddToolbar();
    void DeleteToolbar();
    void RenameToolbar(int row, const QString& caption);
    void RestoreDefault();
    void ShowAll(bool show);
    QPushButton* DeleteButton() const { return delete_; }
    QPushButton* RenameButton() const { return rename_; }

    // Commands page.
    QTabWidget* Pages() const { return pages_; }
    bool CommandsPageVisible() const;
    QListWidget* CategoryList() const { return categoryList_; }
    TCommandListBox* CommandList() const { return commandList_; }
    QComboBox* UserToolbarCombo() const { return userCombo_; }
    QComboBox* CaptionsCombo() const { return captionsCombo_; }
    TToolbarPreviewBox* Preview() const { return preview_; }
    void SelectCategory(int index);
    void SetShowInternalNames(bool value);
    TUserToolbar* CurrentToolbar() const;
    void SetCurrentToolbar(int comboIndex);
    void SetCaptionsMode(int mode);

    // The preview: button rectangles, the insertion point of a drag.
    std::vector<QRect> ButtonRects() const;
    int PreviewWidth() const;
    int SelectedIndex() const { return selectedIndex_; }
    void SelectButton(int index);
    int ButtonAt(QPoint pos) const;
    // The insertion index for the mouse at pos; -1 when no drop.
    int DropIndexAt(QPoint pos) const;
    int DropIndex() const { return dropIndex_; }

    // Drag and drop.
    QMimeData* CommandMime(int commandRow) const;
    QMimeData* ButtonMime(int index) const;
    void DragOver(QPoint pos, const QMimeData* mime);
    void DragLeave();
    // Adds the dragged command or moves the dragged button; false when nothing was dropped.
    bool Drop(QPoint pos, const QMimeData* mime);
    // A button drag that passed over the preview and ended on no target deletes the button.
    void EndButtonDrag(bool dropped);
    void StartButtonDrag(int index);
    void StartCommandDrag();
    bool DraggedOver() const { return draggedOver_; }

    void DeleteSelectedButton();
    void EditSelectedButton();

    // Hints page.
    QCheckBox* ShowHintBox() const { return showHint_; }
    QDoubleSpinBox* HintPauseEdit() const { return hintPause_; }
    QDoubleSpinBox* HintHidePauseEdit() const { return hintHidePause_; }
    QDoubleSpinBox* HintShortPauseEdit() const { return hintShortPause_; }
    QCheckBox* HintShortCutsBox() const { return hintShortCuts_; }

private:
    friend class TToolbarPreviewBox;
    void fillCombo();
    void updateButtons();
    void refreshPreview();
    void apply();
    TDocToolbar* toolbarOfRow(int row) const;
    QPixmap commandImage(const TCommandEntry& entry) const;
    void paintPreview(QPainter& painter);

    TDocToolbars* toolbars_;
    QByteArray backup_;
    TCommandCatalogue catalogue_;
    TCommandList commands_;
    int currentId_ = 0;
    int selectedIndex_ = -1;
    int dropIndex_ = -1;
    bool showInternalNames_ = false;
    bool draggedOver_ = false;
    bool updating_ = false;
    std::vector<TDocToolbar*> rows_;
    QTabWidget* pages_;
    QWidget* commandsPage_;
    QListWidget* toolbarList_;
    QPushButton* delete_;
    QPushButton* rename_;
    QListWidget* categoryList_;
    TCommandListBox* commandList_;
    QComboBox* userCombo_;
    QComboBox* captionsCombo_;
    TToolbarPreviewBox* preview_;
    QScrollArea* pager_;
    QCheckBox* showHint_;
    QDoubleSpinBox* hintPause_;
    QDoubleSpinBox* hintHidePause_;
    QDoubleSpinBox* hintShortPause_;
    QCheckBox* hintShortCuts_;
};

// The customisation dialog; true when confirmed with OK. Cancel or a failure restores the
// layout at entry; the set is applied in both cases.
bool ShowToolbarOptions(TDocToolbars* toolbars);

// Start-up step: makes the item dialog the one behind TUserToolbar::EditItem.
void InitializeTBarDlgs();
void FinalizeTBarDlgs();
