/*
 * Builds a modal colour dialog and the component that runs it. A change made in the pickers, the
 * channel edits or the code field ends in SetNewColorFrom, which stores the new colour and passes
 * it to the other controls; busy_ stops their own change events from starting another round, and
 * loading_ keeps the handlers idle during construction. ExecuteColorDialog loads a form from its
 * reference arguments, runs it and writes the results back. TExColorDialog passes its own fields
 * as those arguments, and while the form is alive its getters and setters go to the form as well.
 */
#include "ColorDlg.h"

#include "CmplxEdt.h"
#include "CmplxEdtNum.h"
#include "Forms2.h"
#include "Selects.h"

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

const QString SColorSelectCaption = QStringLiteral("Выбор цвета");
const QString SOK = QStringLiteral("OK");
const QString SCancel = QStringLiteral("Отмена");
const QString SApply = QStringLiteral("Применить");
const QString SColorGroup = QStringLiteral("Цвет");
const QString SOldLabel = QStringLiteral("Старый:");
const QString SNewLabel = QStringLiteral("Новый:");
const QString SChannelsGroup = QStringLiteral("Каналы");
const QString SRedLabel = QStringLiteral("Красный:");
const QString SGreenLabel = QStringLiteral("Зеленый:");
const QString SBlueLabel = QStringLiteral("Синий:");
const QString SCodeLabel = QStringLiteral("Код #:");
const QString SPickFromScreen = QStringLiteral("Взять с экрана");

// Tab index, page number and TColorDialogPages value are the same number, so a new page means
// changing the enum, this count, TabIcon and, if the palettes move, PalettePage.
constexpr int PageCount = 6;
constexpr int PalettePage = 5;
// The column of buttons and groups right of the pickers.
constexpr int ColumnLeft = 296;
// The column ends at 296 + 137 = 433, which leaves the same 8 pixel margin to the form's width of
// 441 as on the left.
constexpr int ColumnWidth = 137;

QColor Q(TColor c) { return ColorToQColor(c); }

// The six tab icons, drawn rather than stored: what each page shows, in 16 x 16.
QIcon TabIcon(int page)
{
    QImage img(16, 16, QImage::Format_ARGB32);
    // A new QImage has undefined pixels, so it is cleared before the shapes are drawn, which do
    // not cover all of it.
    img.fill(Qt::transparent);
    QPainter p(&img);
    switch (page) {
    case cdpHSBHue:
        // Rows 1 to 14 run through the hues: y = 1 gives 0 and y = 14 gives 13 * 359 / 14 = 333,
        // so the strip stops short of returning to red.
        for (int y = 1; y < 15; ++y) {
            p.setPen(QColor::fromHsv((y - 1) * 359 / 14, 255, 255));
            p.drawLine(11, y, 14, y);
            for (int x = 1; x < 10; ++x)
                img.setPixelColor(x, y, QColor::fromHsv(0, x * 255 / 9, 255 - (y - 1) * 255 / 14));
        }
        break;
    case cdpHSBBrightness:
        for (int x = 1; x < 15; ++x)
            for (int y = 1; y < 15; ++y)
                img.setPixelColor(x, y, QColor::fromHsv((x - 1) * 359 / 14, 255 - (y - 1) * 255 / 14, 255));
        break;
    case cdpHSBWheel:
        p.setRenderHint(QPainter::Antialiasing);
        // drawPie takes sixteenths of a degree, hence the factor 16; twelve slices of 30 degrees
        // make up the disc.
        for (int a = 0; a < 360; a += 30) {
            p.setBrush(QColor::fromHsv(a, 255, 255));
            p.setPen(Qt::NoPen);
            p.drawPie(QRectF(1, 1, 14, 14), a * 16, 30 * 16);
        }
        break;
    case cdpRGB3DAdditive:
    case cdpCMY3DSubtractive: {
        const bool sub = page == cdpCMY3DSubtractive;
        p.setRenderHint(QPainter::Antialiasing);
        // The three faces of the cube share this centre point, and both colour models use the same
        // outline with different face colours.
        const QPointF c(8, 8);
        const QColor top = sub ? QColor(0, 255, 255) : QColor(255, 0, 0);
        const QColor left = sub ? QColor(255, 0, 255) : QColor(0, 255, 0);
        const QColor right = sub ? QColor(255, 255, 0) : QColor(0, 0, 255);
        p.setPen(Qt::NoPen);
        p.setBrush(top);
        p.drawPolygon(QPolygonF({c, QPointF(2, 4.5), QPointF(8, 1), QPointF(14, 4.5)}));
        p.setBrush(left);
        p.drawPolygon(QPolygonF({c, QPointF(2, 4.5), QPointF(2, 11.5), QPointF(8, 15)}));
        p.setBrush(right);
        p.drawPolygon(QPolygonF({c, QPointF(8, 15), QPointF(14, 11.5), QPointF(14, 4.5)}));
        break;
    }
    default:
        // Sixteen cells of 3 x 3 on a pitch of 4; the last column is pulled one pixel left, giving
        // left edges 1, 5, 9 and 12. The hue reaches 15 * 22 = 330, within the range fromHsv
        // accepts.
        for (int i = 0; i < 16; ++i)
            p.fillRect(1 + (i % 4) * 4 - (i % 4 == 3 ? 1 : 0), 1 + (i / 4) * 4, 3, 3,
                       QColor::fromHsv(i * 22, 200, 230));
        break;
    }
    p.end();
    return QIcon(QPixmap::fromImage(img));
}

} // namespace

// Reads the text as one number, four bits per character: "FF8000" becomes 0xFF8000 and so red 255,
// green 128, blue 0. A short text fills from the low end, so "FF" is pure blue, and an empty text
// gives black.
TColor ParseHexColor(const QString& Text)
{
    std::uint32_t v = 0;
    for (QChar ch : Text) {
        const int code = ch.unicode();
        const int digit = code > '9' ? code - 55 : code - '0';
        // Masking to four bits keeps each character within its own digit. 'A' gives 65 - 55 = 10,
        // and 'a' gives 97 - 55 = 42, which the mask also brings to 10.
        v = v * 16 + static_cast<std::uint32_t>(digit & 0xF);
    }
    // Bytes from high to low: red, green, blue.
    return RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

// Each channel is padded to two digits, since without the zero a value of 5 would shift the digits
// after it. The digits come out in lower case (255, 128, 0 gives "ff8000"), so the callers convert
// them for the code field.
QString FormatHexColor(TColor C)
{
    C = ColorToRGB(C);
    return QStringLiteral("%1%2%3")
        .arg(GetRValue(C), 2, 16, QChar('0'))
        .arg(GetGValue(C), 2, 16, QChar('0'))
        .arg(GetBValue(C), 2, 16, QChar('0'));
}

// Creates the controls first and connects the tab bar last. Adding the first tab already makes it
// current, and ShowPage needs ColorControls and all the edits to exist. The widgets belong to
// their Qt parents and are freed with the form.
TColorSelectDlg::TColorSelectDlg(QWidget* owner) : QDialog(owner)
{
    setObjectName(QStringLiteral("ColorSelectDlg"));
    setWindowTitle(SColorSelectCaption);
    setFixedSize(441, 341);
    SetFormPositionKind(this, poScreenCenter);

    TabControl = new QTabBar(this);
    TabControl->setObjectName(QStringLiteral("TabControl"));
    TabControl->setIconSize(QSize(16, 16));
    TabControl->setExpanding(false);
    for (int i = 0; i < PageCount; ++i)
        TabControl->addTab(TabIcon(i), QString());
    TabControl->setGeometry(8, 8, 280, 28);
    ColorControls = new TColorControls(this);
    ColorControls->setObjectName(QStringLiteral("ColorControls"));
    ColorControls->setGeometry(8, 36, 280, 297);

    OKButton = new QPushButton(SOK, this);
    OKButton->setDefault(true);
    CancelButton = new QPushButton(SCancel, this);
    ApplyButton = new QPushButton(SApply, this);
    ApplyButton->setObjectName(QStringLiteral("ApplyButton"));
    OKButton->setGeometry(ColumnLeft, 8, ColumnWidth, 25);
    CancelButton->setGeometry(ColumnLeft, 39, ColumnWidth, 25);
    ApplyButton->setGeometry(ColumnLeft, 70, ColumnWidth, 25);
    // Labels are laid out from their measured widths.
    const QFontMetrics fm(font());
    const auto widest = [&fm](std::initializer_list<QString> texts) {
        int w = 0;
        for (const auto& t : texts)
            w = std::max(w, fm.horizontalAdvance(t));
        return w;
    };

    auto* colorGroup = new QGroupBox(SColorGroup, this);
    colorGroup->setGeometry(ColumnLeft, 102, ColumnWidth, 90);
    // The captions decide where the swatch starts: with a widest label of 45 pixels it begins at
    // 57 and is 137 - 57 - 6 = 74 wide.
    const int swatchLeft = 6 + widest({SOldLabel, SNewLabel}) + 6;
    auto* oldLabel = new QLabel(SOldLabel, colorGroup);
    oldLabel->setGeometry(6, 20, swatchLeft - 6, fm.height() + 2);
    auto* newLabel = new QLabel(SNewLabel, colorGroup);
    // The label's lower edge lies at 82, level with the bottom of the swatch (20 + 62), so it
    // stands beside the new colour's half.
    newLabel->setGeometry(6, 82 - fm.height() - 2, swatchLeft - 6, fm.height() + 2);
    SwatchPanel = new TBufferedPanel(colorGroup);
    SwatchPanel->setGeometry(swatchLeft, 20, ColumnWidth - swatchLeft - 6, 62);
    ColorPaintBox = new TNoEraseBKPaintBox(SwatchPanel);
    ColorPaintBox->setObjectName(QStringLiteral("ColorPaintBox"));
    ColorPaintBox->setGeometry(0, 0, SwatchPanel->width(), 62);
    ColorPaintBox->OnPaint = [this](QPainter& p) { PaintSwatch(p); };

    auto* channels = new QGroupBox(SChannelsGroup, this);
    channels->setGeometry(ColumnLeft, 198, ColumnWidth, 135);
    const int editLeft = 6 + widest({SRedLabel, SGreenLabel, SBlueLabel, SCodeLabel}) + 4;
    const int editWidth = ColumnWidth - editLeft - 6;
    const QString labels[3] = {SRedLabel, SGreenLabel, SBlueLabel};
    // Pointers to the members let one loop create the edits and fill the fields. ChannelsChanged
    // reads all three edits, so it must not do its work before the loop has finished; loading_
    // ensures that.
    TIntegerEdit** edits[3] = {&IntegerEdit1, &IntegerEdit2, &IntegerEdit3};
    for (int i = 0; i < 3; ++i) {
        auto* label = new QLabel(labels[i], channels);
        label->setGeometry(6, 20 + i * 26, editLeft - 6, 21);
        auto* e = new TIntegerEdit(channels);
        e->setObjectName(QStringLiteral("IntegerEdit%1").arg(i + 1));
        e->SetMinValue(0);
        e->SetMaxValue(255);
        e->setGeometry(editLeft, 20 + i * 26, editWidth, 21);
        e->OnChange = [this](QObject*) { ChannelsChanged(); };
        *edits[i] = e;
    }
    auto* codeLabel = new QLabel(SCodeLabel, channels);
    codeLabel->setGeometry(6, 20 + 3 * 26, editLeft - 6, 21);
    TextEdit = new TTextEdit(channels);
    TextEdit->setObjectName(QStringLiteral("TextEdit"));
    TextEdit->SetCharCase(TCustomMaskEdit::ecUpperCase);
    TextEdit->SetMaxLength(6);
    TextEdit->SetText(QStringLiteral("000000"));
    TextEdit->setGeometry(editLeft, 20 + 3 * 26, editWidth, 21);
    // Together with the length limit of 6, this keeps typed text to hexadecimal digits that fit
    // the 24 bits ParseHexColor uses.
    TextEdit->OnCharValidate = [](QObject*, QChar key, bool& valid) {
        valid = (key >= '0' && key <= '9') || (key >= 'A' && key <= 'F') || (key >= 'a' && key <= 'f');
    };
    TextEdit->OnChange = [this](QObject*) { CodeChanged(); };

    // Kept for its place in the form; the screen picker is not offered.
    PickButton = new QPushButton(SPickFromScreen, this);
    PickButton->setGeometry(ColumnLeft, 300, ColumnWidth, 25);
    PickButton->hide();

    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(ApplyButton, &QPushButton::clicked, this, [this] { Apply(); });
    connect(TabControl, &QTabBar::currentChanged, this, [this](int i) { ShowPage(i); });
    ColorControls->OnChange = [this](QObject*) { SetNewColorFrom(ColorControls->ColorValue(), csOther); };
    // From here on the change handlers act; until now SetNewColorFrom, ChannelsChanged and
    // CodeChanged returned at once.
    loading_ = false;
}

void TColorSelectDlg::SetOldColor(TColor C)
{
    old_ = C;
    ColorPaintBox->update();
}

// Source names the control the change came from, and that control is not written back to. new_
// keeps C as it was given, while the edits and the code show its ColorToRGB value. A call made
// while another is running is dropped.
void TColorSelectDlg::SetNewColorFrom(TColor C, TChangeSource Source)
{
    if (loading_ || busy_)
        return;
    busy_ = true;
    new_ = C;
    ColorControls->SetColorValue(C);
    ColorPaintBox->update();
    const TColor rgb = ColorToRGB(C);
    if (Source != csChannels) {
        IntegerEdit1->SetValue(GetRValue(rgb));
        IntegerEdit2->SetValue(GetGValue(rgb));
        IntegerEdit3->SetValue(GetBValue(rgb));
    }
    // Rewriting the code while it is being typed would disturb the entry: after a first "F" the
    // field would jump to "00000F". The channels do follow at once, here to 0, 0, 15.
    if (Source != csCode)
        TextEdit->SetText(FormatHexColor(rgb).toUpper());
    busy_ = false;
}

void TColorSelectDlg::ChannelsChanged()
{
    if (busy_ || loading_)
        return;
    const int r = IntegerEdit1->Value(), g = IntegerEdit2->Value(), b = IntegerEdit3->Value();
    const TColor c = RGB(r, g, b);
    // busy_ covers only the write to the code field, whose change event would otherwise reach
    // CodeChanged. It must be down again before SetNewColorFrom, which does nothing while it is
    // set.
    busy_ = true;
    TextEdit->SetText(FormatHexColor(c).toUpper());
    busy_ = false;
    SetNewColorFrom(c, csChannels);
}

void TColorSelectDlg::CodeChanged()
{
    if (busy_ || loading_)
        return;
    SetNewColorFrom(ParseHexColor(TextEdit->Text().toUpper()), csCode);
}

void TColorSelectDlg::ShowPage(int Page)
{
    // A page out of range is moved to the nearest valid one, so -1 shows the first page and 9 the
    // palettes.
    Page = std::clamp(Page, 0, PageCount - 1);
    // Setting the tab raises currentChanged, which calls this method again with the index now
    // equal; the rest then runs in that inner call. If the tab is already right no signal would
    // come, so the work is done directly.
    if (TabControl->currentIndex() != Page) {
        TabControl->setCurrentIndex(Page); // comes back here through currentChanged
        return;
    }
    ColorControls->SetColorControlType(Page);
    // On the palette page the four edits only display the colour; the flag is set on every page
    // change so that leaving that page makes them editable again.
    const bool readOnly = Page == PalettePage;
    for (auto* e : {static_cast<TCustomComplexEdit*>(IntegerEdit1), static_cast<TCustomComplexEdit*>(IntegerEdit2),
                    static_cast<TCustomComplexEdit*>(IntegerEdit3), static_cast<TCustomComplexEdit*>(TextEdit)})
        e->SetReadOnly(readOnly);
}

// The old colour moves on before OnApply runs, so a handler that looks at the form sees the
// applied state. Dialog is null when the form runs without a TExColorDialog; then only the swatch
// changes.
void TColorSelectDlg::Apply()
{
    SetOldColor(new_);
    if (Dialog && Dialog->OnApply)
        Dialog->OnApply(Dialog);
}

// isHidden tells whether the button itself was hidden. isVisible would also be false while the
// form is closed, and ExecuteColorDialog asks after the form has closed.
bool TColorSelectDlg::ApplyVisible() const { return !ApplyButton->isHidden(); }

void TColorSelectDlg::SetApplyVisible(bool Visible)
{
    ApplyButton->setVisible(Visible);
    // Without "Применить" the two other buttons close up to the bottom of the column.
    OKButton->move(ColumnLeft, Visible ? 8 : 39);
    CancelButton->move(ColumnLeft, Visible ? 39 : 70);
}

void TColorSelectDlg::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    TabControl->setFocus(Qt::OtherFocusReason);
}

// Draws a one pixel frame, then the old colour above the new one. At a height of 62 the inner area
// is rows 1 to 60 and split is 1 + 31 + 1 = 33, so the old colour gets 32 rows and the new one 28.
void TColorSelectDlg::PaintSwatch(QPainter& p)
{
    const QRect r = ColorPaintBox->rect();
    if (SelectorsThemed()) {
        QStyleOptionFrame o;
        o.initFrom(ColorPaintBox);
        o.rect = r;
        o.lineWidth = 1;
        ColorPaintBox->style()->drawPrimitive(QStyle::PE_FrameLineEdit, &o, &p, ColorPaintBox);
    } else {
        p.setPen(Q(clBtnShadow));
        p.setBrush(Qt::NoBrush);
        // A one pixel pen draws the right and bottom edges just outside the rectangle's size, so
        // it is made one smaller to stay within the box.
        p.drawRect(r.adjusted(0, 0, -1, -1));
    }
    const QRect inner = r.adjusted(1, 1, -1, -1);
    const int split = inner.top() + r.height() / 2 + 1;
    p.fillRect(QRect(inner.left(), inner.top(), inner.width(), split - inner.top()), Q(ColorToRGB(old_)));
    p.fillRect(QRect(inner.left(), split, inner.width(), inner.bottom() + 1 - split), Q(ColorToRGB(new_)));
}

bool ExecuteColorDialog(TColor& Color, bool& ApplyVisible, int& Page, TColorSelectDlg* Form, QString& Title,
                        int& PaletteColorIndex, int& PaletteIndex)
{
    // Owns the form only if it is created here; a form passed in stays with the caller.
    std::unique_ptr<TColorSelectDlg> owned;
    if (!Form) {
        owned = std::make_unique<TColorSelectDlg>();
        Form = owned.get();
    }
    Form->SetOldColor(Color);
    Form->SetApplyVisible(ApplyVisible);
    Form->ShowPage(Page);
    Form->ColorControls->SetPaletteIndex(PaletteIndex);
    Form->ColorControls->SetPaletteColorIndex(PaletteColorIndex);
    Form->setWindowTitle(Title);
    // Comes after the page and palette calls, so a colour that those report through OnChange does
    // not replace the caller's.
    Form->SetNewColor(Color);
    Form->ColorControls->SetColorControlType(255);
    // Cancelling still returns the last applied colour: starting from white, applying red, then
    // picking blue and cancelling leaves red. The other arguments are written only after OK.
    if (Form->exec() == QDialog::Accepted) {
        Color = Form->NewColor();
        ApplyVisible = Form->ApplyVisible();
        Page = Form->TabControl->currentIndex();
        PaletteColorIndex = Form->ColorControls->PaletteColorIndex();
        PaletteIndex = Form->ColorControls->PaletteIndex();
        Title = Form->windowTitle();
        return true;
    }
    // The apply button may have moved the old colour on.
    Color = Form->OldColor();
    return false;
}

TExColorDialog::TExColorDialog(QObject* owner) : QObject(owner), title_(SColorSelectCaption) {}

TExColorDialog::~TExColorDialog() = default;

// Hands the fields over by reference, so an accepted run updates them directly. form_ is set for
// the length of the run, which lets an OnApply handler read and change the open dialog through
// this component.
bool TExColorDialog::Execute()
{
    auto form = std::make_unique<TColorSelectDlg>();
    form->Dialog = this;
    form_ = form.get();
    // Declared after form and therefore destroyed before it: form_ is null again before the form
    // is freed, also when an exception ends the run.
    struct Unlink {
        TColorSelectDlg*& f;
        ~Unlink() { f = nullptr; }
    } unlink{form_};
    return ExecuteColorDialog(color_, applyVisible_, page_, form.get(), title_, paletteColorIndex_, paletteIndex_);
}

bool TExColorDialog::ApplyButtonVisible() const { return form_ ? form_->ApplyVisible() : applyVisible_; }

void TExColorDialog::SetApplyButtonVisible(bool v)
{
    applyVisible_ = v;
    if (form_)
        form_->SetApplyVisible(v);
}

TColorDialogPages TExColorDialog::ActivePage() const
{
    return static_cast<TColorDialogPages>(form_ ? form_->TabControl->currentIndex() : page_);
}

void TExColorDialog::SetActivePage(int Page)
{
    // The stored value is clamped first, so the next Execute starts from a valid page even if no
    // form is open now.
    page_ = std::clamp(Page, 0, int(cdpPalettes));
    if (form_)
        form_->ShowPage(page_);
}

int TExColorDialog::PaletteIndex() const { return form_ ? form_->ColorControls->PaletteIndex() : paletteIndex_; }

void TExColorDialog::SetPaletteIndex(int i)
{
    paletteIndex_ = std::clamp(i, 0, PaletteCount - 1);
    if (form_)
        form_->ColorControls->SetPaletteIndex(paletteIndex_);
}

int TExColorDialog::PaletteColorIndex() const
{
    return form_ ? form_->ColorControls->PaletteColorIndex() : paletteColorIndex_;
}

void TExColorDialog::SetPaletteColorIndex(int i)
{
    paletteColorIndex_ = std::clamp(i, 0, 255);
    if (form_)
        form_->ColorControls->SetPaletteColorIndex(paletteColorIndex_);
}

QString TExColorDialog::Title() const { return form_ ? form_->windowTitle() : title_; }

void TExColorDialog::SetTitle(const QString& t)
{
    title_ = t;
    if (form_)
        form_->setWindowTitle(t);
}

// The dialog has no control for alpha, so it is kept here and replaces the high byte: alpha_ 128
// with colour bytes 0x102030 gives 0x80102030.
std::uint32_t TExColorDialog::ARGBColor() const
{
    return (ColorToOpaqueARGB(Color()) & 0x00FFFFFFu) | (static_cast<std::uint32_t>(alpha_) << 24);
}

void TExColorDialog::SetARGBColor(std::uint32_t v)
{
    alpha_ = static_cast<std::uint8_t>(v >> 24);
    // The mask drops the alpha bits, which live on only in alpha_; a plain SetColor leaves alpha_
    // as it was.
    SetColor(SwapRedBlue(v) & 0xFFFFFF);
}

// During a run this is the colour being picked, not yet accepted or applied.
TColor TExColorDialog::Color() const { return form_ ? form_->NewColor() : color_; }

// In an open form only the new colour is set. If the user then cancels without applying, color_ is
// overwritten with the form's old colour.
void TExColorDialog::SetColor(TColor C)
{
    color_ = C;
    if (form_) {
        // Through a neighbour first so that every control takes the value afresh.
        form_->SetNewColor(C + 1);
        form_->SetNewColor(C);
    }
}
