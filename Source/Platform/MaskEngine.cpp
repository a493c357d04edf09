// Edit masks: parsing, formatting, validation and the editing operations of a masked edit.
#include "MaskEngine.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLocale>

#include <memory>

namespace {

const QString kInvalidInput = QStringLiteral("Недопустимое значение. Нажмите Esc для отмены изменений");

// The separator is the first non-letter in the default locale's short date format: "dd.MM.yyyy"
// gives '.', "M/d/yy" gives '/'. A format of letters alone falls back to '.'.
QChar DateSeparator()
{
    const QString format = QLocale().dateFormat(QLocale::ShortFormat);
    for (const QChar c : format)
        if (!c.isLetter())
            return c;
    return u'.';
}

// Spaces are skipped as well as letters, so a format that opens with the day half, such as "AP
// h:mm", still gives ':' and not the space.
QChar TimeSeparator()
{
    const QString format = QLocale().timeFormat(QLocale::ShortFormat);
    for (const QChar c : format)
        if (!c.isLetter() && c != u' ')
            return c;
    return u':';
}

// Splits the mask at unescaped ';' into at most three fields.
QStringList SplitFields(const QString& editMask)
{
    // Starting with one empty field means fields[0] exists even for an empty mask, which the
    // constructor relies on.
    QStringList fields{QString()};
    for (qsizetype i = 0; i < editMask.size(); ++i) {
        const QChar c = editMask[i];
        // The backslash stays in the field beside the character it escapes, since the constructor
        // resolves escapes itself; here it just keeps an escaped ';' from splitting. `00\;00;0;_`
        // gives `00\;00`, `0` and `_`. Escapes count in the first field alone, and once three
        // fields exist a further ';' is ordinary text.
        if (c == u'\\' && i + 1 < editMask.size() && fields.size() == 1) {
            fields.back() += c;
            fields.back() += editMask[++i];
        } else if (c == u';' && fields.size() < 3) {
            fields.append(QString());
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

} // namespace

// Parses the first field into one entry of positions_ per character of the edit text. In the
// switch, `continue` marks a directive that takes no place in the text, while `break` leads to the
// push_back. A missing or empty second or third field leaves the member's default as it is.
TEditMask::TEditMask(const QString& editMask) : mask_(editMask)
{
    const QStringList fields = SplitFields(editMask);
    // Just the first character of the second field counts: '0' leaves literals out of the
    // unformatted text, and any other character keeps them in.
    if (fields.size() > 1 && !fields[1].isEmpty())
        saveLiterals_ = fields[1][0] != u'0';
    if (fields.size() > 2 && !fields[2].isEmpty())
        blank_ = fields[2][0];
    const QString& m = fields[0];
    Case charCase = Case::None;
    for (qsizetype i = 0; i < m.size(); ++i) {
        const QChar c = m[i];
        Position p;
        // The case is copied before the switch, so a directive affects the positions after it. In
        // ">LL<ll" the first two letters become upper case and the last two lower case.
        p.charCase = charCase;
        switch (c.unicode()) {
        case u'!': leadingBlanks_ = true; continue;
        case u'>': charCase = Case::Upper; continue;
        case u'<':
            // "<>" ends case conversion; looking ahead keeps its '>' from being read as the
            // upper-case directive.
            if (i + 1 < m.size() && m[i + 1] == u'>') {
                charCase = Case::None;
                ++i;
            } else {
                charCase = Case::Lower;
            }
            continue;
        case u'\\':
            // A backslash at the very end of the mask has nothing to escape and adds no position.
            if (++i >= m.size())
                continue;
            p.literal = m[i];
            break;
        case u'L': p.kind = Kind::Letter, p.required = true; break;
        case u'l': p.kind = Kind::Letter; break;
        case u'A': p.kind = Kind::AlphaNum, p.required = true; break;
        case u'a': p.kind = Kind::AlphaNum; break;
        case u'C': p.kind = Kind::AnyChar, p.required = true; break;
        case u'c': p.kind = Kind::AnyChar; break;
        case u'0': p.kind = Kind::Digit, p.required = true; break;
        case u'9': p.kind = Kind::Digit; break;
        case u'#': p.kind = Kind::DigitOrSign; break;
        case u':': p.literal = TimeSeparator(); break;
        case u'/': p.literal = DateSeparator(); break;
        case u'_': p.literal = u' '; break;
        default: p.literal = c; break;
        }
        positions_.push_back(p);
    }
    // A mask of directives alone, such as ">", has no positions, so its text is dropped too and
    // the two stay in agreement.
    if (positions_.empty())
        mask_.clear();
}

int TEditMask::EditableCount() const
{
    int n = 0;
    for (const auto& p : positions_)
        n += p.kind != Kind::Literal;
    return n;
}

// A position outside the mask counts as not editable, which lets callers ask about pos - 1 or pos
// + 1 without a range check. A false result therefore does not prove there is a literal; code that
// goes on to index positions_ must check the range itself.
bool TEditMask::IsEditable(int pos) const
{
    return pos >= 0 && pos < Length() && positions_[pos].kind != Kind::Literal;
}

bool TEditMask::IsRequired(int pos) const { return IsEditable(pos) && positions_[pos].required; }

QChar TEditMask::LiteralAt(int pos) const { return pos >= 0 && pos < Length() ? positions_[pos].literal : QChar(); }

// Returns the character to store, which may differ from the one given, or nothing when the
// position refuses it. FormatText, Validate and TypeInto share this one test, so a change here
// affects loading, checking and typing alike.
std::optional<QChar> TEditMask::Accept(int pos, QChar ch) const
{
    if (!IsEditable(pos))
        return std::nullopt;
    const Position& p = positions_[pos];
    // Tested before the kind, so a space clears an optional position even where spaces are not of
    // its kind. A required position refuses it, and FormatText then leaves the blank that is
    // already there.
    if (ch == u' ' || ch == blank_)
        return p.required ? std::nullopt : std::optional<QChar>(blank_);
    bool ok = false;
    switch (p.kind) {
    case Kind::Letter: ok = ch.isLetter(); break;
    case Kind::AlphaNum: ok = ch.isLetterOrNumber(); break;
    case Kind::AnyChar: ok = ch.isPrint(); break;
    case Kind::Digit: ok = ch >= u'0' && ch <= u'9'; break;
    case Kind::DigitOrSign: ok = (ch >= u'0' && ch <= u'9') || ch == u'+' || ch == u'-'; break;
    case Kind::Literal: break;
    }
    if (!ok)
        return std::nullopt;
    if (p.charCase == Case::Upper)
        return ch.toUpper();
    if (p.charCase == Case::Lower)
        return ch.toLower();
    return ch;
}

QString TEditMask::EmptyEditText() const
{
    QString s;
    s.reserve(Length());
    for (const auto& p : positions_)
        s += p.kind == Kind::Literal ? p.literal : blank_;
    return s;
}

// Starts from the empty edit text and overwrites editable positions with accepted characters, so
// the result has Length() characters and intact literals whatever the input. A refused character
// leaves a blank, and surplus text is ignored.
QString TEditMask::FormatText(const QString& text) const
{
    if (IsEmpty())
        return text;
    QString edit = EmptyEditText();
    // With literals saved, text and edit text line up index by index; the literals in the text are
    // passed over without being compared.
    if (saveLiterals_) {
        for (int pos = 0; pos < Length() && pos < text.size(); ++pos)
            if (IsEditable(pos))
                if (const auto c = Accept(pos, text[pos]))
                    edit[pos] = *c;
        return edit;
    }
    // Literals are not in the text: its characters fill the editable positions in order, right
    // aligned when optional positions take leading blanks.
    const int editable = EditableCount();
    // A negative start leaves the first editable positions blank. With "!99999;0;_" and "123", k
    // starts at 3 - 5 = -2, so two positions are passed over and the result is "__123".
    qsizetype k = leadingBlanks_ && text.size() < editable ? text.size() - editable : 0;
    for (int pos = 0; pos < Length(); ++pos) {
        if (!IsEditable(pos))
            continue;
        if (k >= 0 && k < text.size())
            if (const auto c = Accept(pos, text[k]))
                edit[pos] = *c;
        // Advances for a refused character too, so one bad character does not shift those after
        // it.
        ++k;
    }
    return edit;
}

// Blanks become spaces instead of being dropped, so each character keeps its place and FormatText
// can restore the layout. With "00-00;0;_", "12-3_" gives "123 ", which formats back to "12-3_".
// An edit text that is too short is read as if filled up with blanks.
QString TEditMask::UnformatText(const QString& editText) const
{
    if (IsEmpty())
        return editText;
    QString text;
    text.reserve(Length());
    for (int pos = 0; pos < Length(); ++pos) {
        const QChar c = pos < editText.size() ? editText[pos] : blank_;
        if (IsEditable(pos))
            text += IsBlank(c) ? QChar(u' ') : c;
        else if (saveLiterals_)
            text += positions_[pos].literal;
    }
    return text;
}

// Checks the required positions alone and stops at the first that is blank or holds a character
// its kind refuses. errorPos may be null and is written on failure only.
bool TEditMask::Validate(const QString& editText, int* errorPos) const
{
    for (int pos = 0; pos < Length(); ++pos) {
        if (!IsRequired(pos))
            continue;
        if (pos >= editText.size() || IsBlank(editText[pos]) || !Accept(pos, editText[pos])) {
            if (errorPos)
                *errorPos = pos;
            return false;
        }
    }
    return true;
}

// The search includes pos itself. Length() means none was found; it is also the cursor position
// after the last character, so callers can use it directly as a cursor.
int TEditMask::NextEditable(int pos) const
{
    for (pos = std::max(pos, 0); pos < Length(); ++pos)
        if (IsEditable(pos))
            return pos;
    return Length();
}

// The search begins strictly before pos, unlike NextEditable. For "00-00", position 3 gives 1, and
// -1 means there is none.
int TEditMask::PrevEditable(int pos) const
{
    for (pos = std::min(pos, Length()) - 1; pos >= 0; --pos)
        if (IsEditable(pos))
            return pos;
    return -1;
}

// The editing operations start here. An edit text of the wrong length is first rebuilt through
// UnformatText and FormatText, so that the indexing below and in TypeInto stays in range. The
// selection is clamped to the mask and its literals survive; a length of 0 blanks nothing.
QString TEditMask::Blanked(const QString& editText, int selStart, int selLength) const
{
    QString edit = editText.size() == Length() ? editText : FormatText(UnformatText(editText));
    for (int pos = std::max(selStart, 0); pos < std::min(selStart + selLength, Length()); ++pos)
        if (IsEditable(pos))
            edit[pos] = blank_;
    return edit;
}

// Blanking the selection and typing form one result: if the character is refused, nothing is
// returned and the caller's text keeps its selected characters.
std::optional<TEditMask::TEditResult> TEditMask::TypeChar(const QString& editText, int selStart, int selLength,
                                                          QChar ch) const
{
    TEditResult r{Blanked(editText, selStart, selLength), selStart};
    if (!TypeInto(r, ch))
        return std::nullopt;
    return r;
}

// Changes r in place and leaves it untouched when it returns false. The order matters: literals at
// the cursor come first, then the next editable position, and the literals beside that position
// only once it has refused the character. In a '#' position, '-' is thus entered as a sign even
// next to a '-' literal.
bool TEditMask::TypeInto(TEditResult& r, QChar ch) const
{
    // A typed literal jumps to just after the next occurrence of that literal.
    for (int pos = std::max(r.Cursor, 0); pos < Length() && !IsEditable(pos); ++pos)
        if (positions_[pos].literal == ch) {
            r.Cursor = NextEditable(pos + 1);
            return true;
        }
    const int pos = NextEditable(r.Cursor);
    if (pos >= Length())
        return false;
    const auto c = Accept(pos, ch);
    if (!c) {
        // Typing the literal that follows ends a group early. With "99-99" and "1_-__", '-' at
        // position 1 is refused as a digit but matches position 2, so the cursor moves to 3 and
        // position 1 stays blank.
        if (!IsEditable(pos + 1) && pos + 1 < Length() && positions_[pos + 1].literal == ch) {
            r.Cursor = NextEditable(pos + 2);
            return true;
        }
        // The literal the cursor has just jumped over, typed as well (as pasted text has it).
        if (pos > 0 && !IsEditable(pos - 1) && positions_[pos - 1].literal == ch) {
            r.Cursor = pos;
            return true;
        }
        return false;
    }
    r.EditText[pos] = *c;
    r.Cursor = NextEditable(pos + 1);
    return true;
}

// Characters are blanked in place and nothing shifts left. Without a selection the nearest
// editable position before the cursor is cleared, stepping over literals: "12-34" with the cursor
// at 3 becomes "1_-34" with the cursor at 1.
TEditMask::TEditResult TEditMask::Backspace(const QString& editText, int selStart, int selLength) const
{
    if (selLength > 0)
        return {Blanked(editText, selStart, selLength), selStart};
    const int pos = PrevEditable(selStart);
    if (pos < 0)
        return {Blanked(editText, 0, 0), selStart};
    return {Blanked(editText, pos, 1), pos};
}

// Without a selection, clears the first editable position at or after the cursor, which itself
// stays put. When there is none, pos is Length() and Blanked changes nothing.
TEditMask::TEditResult TEditMask::Delete(const QString& editText, int selStart, int selLength) const
{
    if (selLength > 0)
        return {Blanked(editText, selStart, selLength), selStart};
    const int pos = NextEditable(selStart);
    return {Blanked(editText, pos, 1), selStart};
}

TEditMask::TEditResult TEditMask::Paste(const QString& editText, int selStart, int selLength, const QString& text) const
{
    // One edit text for the whole paste: every character changes it in place.
    TEditResult r{Blanked(editText, selStart, selLength), selStart};
    // Stops at the first refused character and keeps what was placed before it. Unlike TypeChar,
    // the selection stays blanked even if the first character is refused.
    for (const QChar ch : text)
        if (!TypeInto(r, ch))
            break;
    return r;
}

QString FormatMaskText(const QString& editMask, const QString& value) { return TEditMask(editMask).FormatText(value); }

// ---------------------------------------------------------------------------------------------

TCustomMaskEdit::TCustomMaskEdit(QWidget* parent) : QLineEdit(parent)
{
    connect(this, &QLineEdit::textChanged, this, [this] { Change(); });
    // textEdited is not emitted by setText, which the masked edits use, so ApplyResult sets the
    // flag for those.
    connect(this, &QLineEdit::textEdited, this, [this] { modified_ = true; });
}

TCustomMaskEdit::~TCustomMaskEdit() = default;

void TCustomMaskEdit::SetEditMask(const QString& editMask)
{
    // Read while the old mask is still in place, since Text() needs it to take the old literals
    // out. SetText then lays the value out under the new mask and clears modified_.
    const QString text = Text();
    mask_ = TEditMask(editMask);
    setAcceptDrops(!IsMasked()); // a drop would put raw text into the masked edit text
    SetText(text);
}

QString TCustomMaskEdit::Text() const { return IsMasked() ? mask_.UnformatText(QLineEdit::text()) : QLineEdit::text(); }

void TCustomMaskEdit::SetText(const QString& text)
{
    QLineEdit::setText(IsMasked() ? mask_.FormatText(text) : text);
    // Text set by the program counts as unmodified, so ValidateEdit passes over it even where
    // required positions are blank.
    modified_ = false;
}

void TCustomMaskEdit::SetEditText(const QString& editText)
{
    // The round trip restores literals and blanks out characters the mask refuses. modified_ is
    // left alone here, in contrast to SetText.
    QLineEdit::setText(IsMasked() ? mask_.FormatText(mask_.UnformatText(editText)) : editText);
}

void TCustomMaskEdit::SetPasswordChar(QChar ch)
{
    passwordChar_ = ch;
    if (ch.isNull() || ch == u'\0') {
        setEchoMode(QLineEdit::Normal);
        setStyleSheet(QString());
    } else {
        setEchoMode(QLineEdit::Password);
        // The style property takes the character's code as a number, 42 for '*'. The call replaces
        // the widget's whole style sheet, and the branch above empties it.
        setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: %1; }").arg(int(ch.unicode())));
    }
}

void TCustomMaskEdit::ValidateEdit()
{
    if (!IsMasked() || !modified_)
        return;
    int pos = 0;
    if (!mask_.Validate(QLineEdit::text(), &pos)) {
        // The cursor goes to the offending position before the exception leaves. modified_ stays
        // set, so the next call checks again.
        setCursorPosition(pos);
        throw EEditMaskError(kInvalidInput);
    }
}

// This is the control's own case setting. For typed characters it runs before Accept, so a '>' or
// '<' in the mask has the last word.
QChar TCustomMaskEdit::ApplyCharCase(QChar ch) const
{
    switch (charCase_) {
    case ecUpperCase: return ch.toUpper();
    case ecLowerCase: return ch.toLower();
    default: return ch;
    }
}

void TCustomMaskEdit::ApplyResult(const TEditMask::TEditResult& r)
{
    // An unchanged text is not set again, so a mere cursor move neither marks the edit as modified
    // nor emits textChanged.
    if (r.EditText != QLineEdit::text()) {
        QLineEdit::setText(r.EditText);
        modified_ = true;
    }
    // Must follow setText, which moves the cursor to the end.
    setCursorPosition(std::min(r.Cursor, mask_.Length()));
}

// Returns true when the key has been dealt with and must not reach QLineEdit, which would insert
// or delete characters and shift the literals. Cursor keys and other keys without printable text
// return false and keep their normal behaviour.
bool TCustomMaskEdit::MaskKeyPress(QKeyEvent* event)
{
    if (!IsMasked() || isReadOnly())
        return false;
    const int selStart = hasSelectedText() ? selectionStart() : cursorPosition();
    const int selLength = hasSelectedText() ? static_cast<int>(selectedText().size()) : 0;
    const QString edit = QLineEdit::text();
    if (event->matches(QKeySequence::Paste)) {
        MaskPaste();
        return true;
    }
    if (event->matches(QKeySequence::Cut)) {
        MaskCut();
        return true;
    }
    switch (event->key()) {
    case Qt::Key_Backspace: ApplyResult(mask_.Backspace(edit, selStart, selLength)); return true;
    case Qt::Key_Delete: ApplyResult(mask_.Delete(edit, selStart, selLength)); return true;
    default: break;
    }
    const QString typed = event->text();
    // Characters typed with Ctrl or Alt are left out so that shortcuts still get through.
    if (typed.size() == 1 && typed[0].isPrint() && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
        if (const auto r = mask_.TypeChar(edit, selStart, selLength, ApplyCharCase(typed[0])))
            ApplyResult(*r);
        return true; // refused characters are dropped
    }
    return false;
}

void TCustomMaskEdit::MaskPaste()
{
    // Checked again because the context menu calls this directly, without passing through
    // MaskKeyPress.
    if (isReadOnly())
        return;
    const int selStart = hasSelectedText() ? selectionStart() : cursorPosition();
    const int selLength = hasSelectedText() ? static_cast<int>(selectedText().size()) : 0;
    ApplyResult(mask_.Paste(QLineEdit::text(), selStart, selLength, QGuiApplication::clipboard()->text()));
}

void TCustomMaskEdit::MaskCut()
{
    if (isReadOnly())
        return;
    // Must come before MaskDelete, which blanks the selection. The copied text is the displayed
    // form, literals included.
    copy();
    MaskDelete();
}

void TCustomMaskEdit::MaskDelete()
{
    if (isReadOnly())
        return;
    const int selStart = hasSelectedText() ? selectionStart() : cursorPosition();
    const int selLength = hasSelectedText() ? static_cast<int>(selectedText().size()) : 0;
    ApplyResult(mask_.Delete(QLineEdit::text(), selStart, selLength));
}

// The caller owns the returned menu. With a mask set, the stock paste, cut and delete actions are
// redirected to their masked counterparts; the other actions keep their stock behaviour.
QMenu* TCustomMaskEdit::CreateContextMenu()
{
    QMenu* menu = createStandardContextMenu();
    if (!IsMasked())
        return menu;
    // The stock actions would put raw text into the masked edit text and break its layout.
    // The stock actions carry no names: they are known by their (translated) stock texts.
    struct Rewire {
        QString text;
        const char* name;
        void (TCustomMaskEdit::*masked)();
    };
    const Rewire rewires[] = {
        {QLineEdit::tr("&Paste"), "edit-paste", &TCustomMaskEdit::MaskPaste},
        {QLineEdit::tr("Cu&t"), "edit-cut", &TCustomMaskEdit::MaskCut},
        {QLineEdit::tr("Delete"), "delete", &TCustomMaskEdit::MaskDelete},
    };
    for (QAction* action : menu->actions()) {
        for (const Rewire& r : rewires) {
            // A stock text may be followed by a tab and its shortcut, as in "&Paste\tCtrl+V".
            // Requiring the tab keeps a longer text that merely begins the same way from matching.
            if (action->text() != r.text && !action->text().startsWith(r.text + u'\t'))
                continue;
            action->setObjectName(QLatin1String(r.name));
            // Drops the stock connections first; otherwise the raw edit would run as well as the
            // masked one.
            disconnect(action, &QAction::triggered, nullptr, nullptr);
            connect(action, &QAction::triggered, this, r.masked);
        }
    }
    return menu;
}

void TCustomMaskEdit::contextMenuEvent(QContextMenuEvent* event)
{
    const std::unique_ptr<QMenu> menu(CreateContextMenu());
    // exec returns once the menu has closed, so the menu lives until its chosen action has run and
    // is then deleted.
    menu->exec(event->globalPos());
}

void TCustomMaskEdit::keyPressEvent(QKeyEvent* event)
{
    if (MaskKeyPress(event))
        return;
    const QString typed = event->text();
    // Characters that need the control's case are inserted already converted; all other keys left
    // over by MaskKeyPress go to QLineEdit.
    if (charCase_ != ecNormal && typed.size() == 1 && typed[0].isPrint()
        && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
        insert(QString(ApplyCharCase(typed[0])));
        return;
    }
    QLineEdit::keyPressEvent(event);
}
