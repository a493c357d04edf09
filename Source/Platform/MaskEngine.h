// Edit masks of the system's masked edits, and the masked line edit built on them.
//
// A mask is "<mask>[;<save literals>[;<blank char>]]". Mask characters: L letter, l optional
// letter, A letter or digit, a optional letter or digit, C any character, c optional any, 0 digit,
// 9 optional digit, # optional digit or sign, : and / the locale's time and date separators,
// ! optional positions are filled from the left (leading blanks), > upper case from here,
// < lower case from here, <> no case change, \ the next character is a literal, _ a literal
// blank; anything else is a literal. The second field "0" keeps literals out of Text; the third
// gives the character shown for an unfilled position ('_' by default).
//
// The edit text (what the user sees) always has one character per mask position; Text is the
// edit text with blanks as spaces and, unless literals are saved, without the literals.
#pragma once
#include "SysUtils.h"

#include <QLineEdit>
#include <QMenu>
#include <QString>
#include <optional>
#include <vector>

KELVO_DECLARE_EXCEPTION(EEditMaskError, Exception)

class TEditMask {
public:
    enum class Kind : unsigned char { Literal, Letter, AlphaNum, AnyChar, Digit, DigitOrSign };
    enum class Case : unsigned char { None, Upper, Lower };

    TEditMask() = default;
    explicit TEditMask(const QString& editMask);

    bool IsEmpty() const { return positions_.empty(); }
    const QString& Mask() const { return mask_; }
    QChar BlankChar() const { return blank_; }
    bool SaveLiterals() const { return saveLiterals_; }
    bool LeadingBlanks() const { return leadingBlanks_; }
    int Length() const { return static_cast<int>(positions_.size()); }
    int EditableCount() const;

    bool IsEditable(int pos) const;
    bool IsRequired(int pos) const;
    QChar LiteralAt(int pos) const;

    // The character stored at an editable position for a typed character (case converted), or
    // nothing when the position refuses it. A space is accepted by optional positions.
    std::optional<QChar> Accept(int pos, QChar ch) const;

    QString EmptyEditText() const;
    // Text -> edit text, and back.
    QString FormatText(const QString& text) const;
    QString UnformatText(const QString& editText) const;
    // True when every required position is filled; otherwise errorPos gets the first empty one.
    bool Validate(const QString& editText, int* errorPos = nullptr) const;

    // First editable position at or after pos (Length() when none), and before pos (-1 when none).
    int NextEditable(int pos) const;
    int PrevEditable(int pos) const;

    struct TEditResult {
        QString EditText;
        int Cursor = 0;
    };
    // Typing one character with the given selection; nothing when it is refused.
    std::optional<TEditResult> TypeChar(const QString& editText, int selStart, int selLength, QChar ch) const;
    // Backspace and Delete: blank the selection, or the editable position before/after the cursor.
    TEditResult Backspace(const QString& editText, int selStart, int selLength) const;
    TEditResult Delete(const QString& editText, int selStart, int selLength) const;
    // Pastes text from the cursor, skipping characters that match literals; refused characters end it.
    TEditResult Paste(const QString& editText, int selStart, int selLength, const QString& text) const;

private:
    struct Position {
        Kind kind = Kind::Literal;
        bool required = false;
        Case charCase = Case::None;
        QChar literal;
    };
    QString Blanked(const QString& editText, int selStart, int selLength) const;
    // Types one character into r (edit text of Length() characters) in place; false when refused.
    bool TypeInto(TEditResult& r, QChar ch) const;
    bool IsBlank(QChar c) const { return c == blank_ || c == u' '; }

    QString mask_;
    std::vector<Position> positions_;
    QChar blank_ = u'_';
    bool saveLiterals_ = true;
    bool leadingBlanks_ = false;
};

// Applies an edit mask to a value: the edit text as a masked edit would show it.
QString FormatMaskText(const QString& editMask, const QString& value);

// A line edit with an optional edit mask. Without a mask it is a plain line edit.
class TCustomMaskEdit : public QLineEdit {
    Q_OBJECT
public:
    enum TEditCharCase { ecNormal, ecUpperCase, ecLowerCase };

    explicit TCustomMaskEdit(QWidget* parent = nullptr);
    ~TCustomMaskEdit() override;

    QString EditMask() const { return mask_.Mask(); }
    void SetEditMask(const QString& editMask);
    bool IsMasked() const { return !mask_.IsEmpty(); }
    const TEditMask& Mask() const { return mask_; }

    // Text as the program sees it (unformatted) and the edit text as shown.
    QString Text() const;
    void SetText(const QString& text);
    QString EditText() const { return QLineEdit::text(); }
    void SetEditText(const QString& editText);

    bool Modified() const { return modified_; }
    void SetModified(bool value) { modified_ = value; }
    TEditCharCase CharCase() const { return charCase_; }
    void SetCharCase(TEditCharCase value) { charCase_ = value; }
    QChar PasswordChar() const { return passwordChar_; }
    void SetPasswordChar(QChar ch);
    int MaxLength() const { return maxLength(); }
    void SetMaxLength(int value) { setMaxLength(value > 0 ? value : 32767); }

    // Raises EEditMaskError when a modified masked text leaves a required position empty.
    void ValidateEdit();

    // The context menu; with a mask its paste, cut and delete go through the mask.
    QMenu* CreateContextMenu();

protected:
    // Every change of the text, typed or set.
    virtual void Change() {}
    // The masked handling of one key; false when the key is not the mask's business.
    bool MaskKeyPress(QKeyEvent* event);
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    QChar ApplyCharCase(QChar ch) const;

private:
    void ApplyResult(const TEditMask::TEditResult& r);
    // The masked forms of the clipboard and delete operations.
    void MaskPaste();
    void MaskCut();
    void MaskDelete();

    TEditMask mask_;
    bool modified_ = false;
    TEditCharCase charCase_ = ecNormal;
    QChar passwordChar_;
};
