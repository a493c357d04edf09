// The modal colour dialog: TColorSelectDlg is the form (the colour pickers on six icon tabs, the
// old/new swatch, red/green/blue edits and a hexadecimal code); TExColorDialog is the component
// through which code runs it, remembering the page, palette and cell between runs.
#pragma once
#include "ColComps.h"

#include <QDialog>
#include <QString>

class QGroupBox;
class QLabel;
class QPushButton;
class QTabBar;
class TExColorDialog;
class TIntegerEdit;
class TTextEdit;

enum TColorDialogPages { cdpHSBHue, cdpHSBBrightness, cdpHSBWheel, cdpRGB3DAdditive, cdpCMY3DSubtractive, cdpPalettes };

// The code field read as a colour: digits above '9' count as their code - 55 (so the text must
// be upper case), the bytes of the number taken as red, green, blue from high to low.
TColor ParseHexColor(const QString& Text);
// Six hexadecimal digits, red first.
QString FormatHexColor(TColor C);

class TColorSelectDlg : public QDialog {
public:
    explicit TColorSelectDlg(QWidget* owner = nullptr);

    QTabBar* TabControl;
    TColorControls* ColorControls;
    QPushButton* OKButton;
    QPushButton* CancelButton;
    QPushButton* ApplyButton;
    QPushButton* PickButton;
    TBufferedPanel* SwatchPanel;
    TNoEraseBKPaintBox* ColorPaintBox;
    TIntegerEdit* IntegerEdit1;
    TIntegerEdit* IntegerEdit2;
    TIntegerEdit* IntegerEdit3;
    TTextEdit* TextEdit;
    TExColorDialog* Dialog = nullptr;

    TColor OldColor() const { return old_; }
    void SetOldColor(TColor C);
    TColor NewColor() const { return new_; }
    void SetNewColor(TColor C) { SetNewColorFrom(C, csOther); }
    // Selects a tab and shows its page.
    void ShowPage(int Page);
    // The apply button: the new colour becomes the old one and the component's OnApply runs.
    void Apply();
    // Shows or hides the apply button and moves "OK" and "Отмена" to fill its place.
    void SetApplyVisible(bool Visible);
    bool ApplyVisible() const;

protected:
    void showEvent(QShowEvent*) override;

private:
    enum TChangeSource { csOther, csChannels, csCode };
    void SetNewColorFrom(TColor C, TChangeSource Source);
    void ChannelsChanged();
    void CodeChanged();
    void PaintSwatch(QPainter& p);

    TColor old_ = clWhite;
    TColor new_ = clWhite;
    bool loading_ = true;
    bool busy_ = false;
};

// Runs Form modally (a missing form is created and freed around the run). Every argument but
// Form is read before and written back after an OK; true when the user pressed OK.
bool ExecuteColorDialog(TColor& Color, bool& ApplyVisible, int& Page, TColorSelectDlg* Form, QString& Title,
                        int& PaletteColorIndex, int& PaletteIndex);

class TExColorDialog : public QObject {
public:
    explicit TExColorDialog(QObject* owner = nullptr);
    ~TExColorDialog() override;

    bool Execute();

    bool ApplyButtonVisible() const;
    void SetApplyButtonVisible(bool v);
    TColorDialogPages ActivePage() const;
    void SetActivePage(int Page);
    int PaletteIndex() const;
    void SetPaletteIndex(int i);
    int PaletteColorIndex() const;
    void SetPaletteColorIndex(int i);
    QString Title() const;
    void SetTitle(const QString& t);
    // Alpha in the high byte, then red, green, blue.
    std::uint32_t ARGBColor() const;
    void SetARGBColor(std::uint32_t v);
    TColor Color() const;
    void SetColor(TColor C);
    std::uint8_t Alpha() const { return alpha_; }

    TNotifyEvent OnApply;
    // The form while Execute runs.
    TColorSelectDlg* Form() const { return form_; }

private:
    bool applyVisible_ = false;
    int page_ = cdpHSBHue;
    int paletteIndex_ = 0;
    int paletteColorIndex_ = 0;
    QString title_;
    TColor color_ = clWhite;
    std::uint8_t alpha_ = 255;
    TColorSelectDlg* form_ = nullptr;
};
