// The input-mask editor: a modal dialog that builds an edit mask of the masked edits, with a list
// of sample masks (loadable from ".dem" files), the blank character, the literal-saving switch and
// a field to try the mask in.
#pragma once
#include "Forms.h"

#include <QString>
#include <QStringList>

class QCheckBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class TCustomMaskEdit;

inline const QString SMaskEditCaption = QStringLiteral("Редактор маски для редактирования текста");
inline const QString SInvalidMask = QStringLiteral("Неверная маска");

// Parts of a sample line "name | example | mask".
QString SampleName(const QString& line);
QString SampleExample(const QString& line);
// The text after the second "|" without one blank directly after it; empty with fewer than two "|".
QString SampleMask(const QString& line);
// The position of a mask's field separator ";" among its last five characters; -1 when none.
int MaskFieldSeparator(const QString& mask);
// The mask with its blank character and literal-saving flag replaced.
QString RebuildMask(const QString& mask, QChar blank, bool saveLiterals);
// The lines of a sample file, each checked: empty lines are dropped, a line without a mask raises
// EInvalidOperation SInvalidMask.
QStringList ReadMaskSamples(const QString& fileName);

class TMaskEditForm : public TModalForm {
public:
    explicit TMaskEditForm(QWidget* owner = nullptr);

    QLineEdit* InputMask;
    QListWidget* ListBox;
    TCustomMaskEdit* TestEdit;
    QLineEdit* Blanks;
    QCheckBox* SaveMaskCheck;
    QPushButton* Masks;
    QPushButton* OKBtn;
    QPushButton* CancelBtn;
    QString OpenDialogInitialDir;

    // The sample lines shown in the list.
    QStringList Samples() const;
    void SetSamples(const QStringList& lines);
    // Loads a sample file; EInvalidOperation SInvalidMask leaves the samples as they were.
    void LoadSamples(const QString& fileName);

private:
    void InputMaskChange();
    void MaskOptionsChange();
    void ListBoxSelect();
    void MasksClick();
    bool updating_ = false;
};

// Runs the editor; OK answers the built mask, anything else raises the silent abort.
QString EditInputMask(const QString& mask);
