// Panels: small containers and buttons of the dialogs whose captions are formatted text (markup
// for superscripts, colours, bold): a group frame, a group frame captioned by a check box, a
// check box that sizes itself to its caption, a box showing one image of an image list, and a
// panel with an edit-like border of its own.
#pragma once
#include "FrmtText.h"
#include "StdImgs.h" // the image list is held through a QPointer, which needs the class

#include <QCheckBox>
#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <functional>

class TAutoCheckBox;

using TNotifyEvent = std::function<void(QObject* sender)>;

// WM_GETTEXT: copies text cut to size - 1 characters plus a terminating zero; answers the count.
int CopyTextToBuffer(const QString& text, char16_t* buffer, int size);

class TGroupPanel : public QWidget {
    Q_OBJECT
public:
    explicit TGroupPanel(QWidget* parent = nullptr);
    ~TGroupPanel() override;

    virtual QString Caption() const { return caption_; }
    virtual void SetCaption(const QString& caption);
    TTextLabelStyle Style() const { return style_; }
    virtual void SetStyle(TTextLabelStyle style);
    int TopIndexOffset() const { return topIndexOffset_; }
    void SetTopIndexOffset(int value);
    int BottomIndexOffset() const { return bottomIndexOffset_; }
    void SetBottomIndexOffset(int value);

    // Caption rectangle and frame rectangle as painting lays them out.
    virtual QRect CaptionRect();
    QRect FrameRect();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

    int frameOffset_ = 0; // Y of the frame line; 0: the middle of the caption
    TTextLabelStyle style_ = tlsFormattedEndEllipsis;
    int topIndexOffset_ = 2;
    int bottomIndexOffset_ = 2;

private:
    QString caption_;
};

// The inner button: keeps focus and state; entering or leaving repaints the owner's focus frame.
class TInternalCheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit TInternalCheckBox(QWidget* parent);

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
};

class TCustomAutoButtonControl : public QWidget {
    Q_OBJECT
public:
    explicit TCustomAutoButtonControl(QWidget* parent = nullptr);
    ~TCustomAutoButtonControl() override;

    QString Caption() const { return caption_; }
    void SetCaption(const QString& caption);
    TTextLabelStyle Style() const { return style_; }
    void SetStyle(TTextLabelStyle style);
    int TopIndexOffset() const { return topIndexOffset_; }
    void SetTopIndexOffset(int value) { topIndexOffset_ = value; }
    int BottomIndexOffset() const { return bottomIndexOffset_; }
    void SetBottomIndexOffset(int value) { bottomIndexOffset_ = value; }
    bool HeaderMode() const { return headerMode_; }
    void SetHeaderMode(bool value);
    bool AutoSize() const { return autoSize_; }
    void SetAutoSize(bool value);
    int DeltaWidth() const { return deltaWidth_; }
    void SetDeltaWidth(int value);
    bool Checked() const;
    virtual void SetChecked(bool value);
    bool TabStop() const;
    void SetTabStop(bool value);
    // Fired by the inner button's click, with the control as sender.
    void SetOnClick(TNotifyEvent handler) { onClick_ = std::move(handler); }
    const TNotifyEvent& OnClick() const { return onClick_; }

    // While loading, setting Checked fires no OnClick.
    void BeginLoading() { loading_ = true; }
    void Loaded();

    QCheckBox* Button() const { return button_; }
    // The control or its inner button has the focus.
    bool Focused() const;
    virtual int GetState() const;
    void AdjustSize();
    int TextLeft() const;
    // The menu check-mark size: the inner button's size.
    QSize CheckMarkSize() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    QCheckBox* button_;
    bool loading_ = false;

private:
    QString caption_;
    TTextLabelStyle style_ = tlsFormattedEndEllipsis;
    int topIndexOffset_ = 2;
    int bottomIndexOffset_ = 2;
    bool headerMode_ = false;
    bool autoSize_ = true;
    int deltaWidth_ = 0;
    int textHeight_ = 0;
    TNotifyEvent onClick_;
};

class TAutoCheckBox : public TCustomAutoButtonControl {
    Q_OBJECT
public:
    explicit TAutoCheckBox(QWidget* parent = nullptr);

    Qt::CheckState State() const { return button_->checkState(); }
    void SetState(Qt::CheckState state);
    bool AllowGrayed() const { return button_->isTristate(); }
    void SetAllowGrayed(bool value) { button_->setTristate(value); }
    int GetState() const override;
};

class TCheckPanel : public TGroupPanel {
    Q_OBJECT
public:
    explicit TCheckPanel(QWidget* parent = nullptr);

    QString Caption() const override;
    void SetCaption(const QString& caption) override;
    void SetStyle(TTextLabelStyle style) override;
    bool Checked() const { return checkBox_->Checked(); }
    void SetChecked(bool value) { checkBox_->SetChecked(value); }
    Qt::CheckState State() const { return checkBox_->State(); }
    void SetState(Qt::CheckState state) { checkBox_->SetState(state); }
    bool AllowGrayed() const { return checkBox_->AllowGrayed(); }
    void SetAllowGrayed(bool value) { checkBox_->SetAllowGrayed(value); }
    int DeltaWidth() const { return checkBox_->DeltaWidth(); }
    void SetDeltaWidth(int value);
    void SetOnClick(TNotifyEvent handler);
    void BeginLoading() { checkBox_->BeginLoading(); }
    void Loaded() { checkBox_->Loaded(); }
    TAutoCheckBox* CheckBox() const { return checkBox_; }

    QRect CaptionRect() override;
    // The check box's place and the client top under it.
    void Relayout();

protected:
    void changeEvent(QEvent* event) override;

private:
    TAutoCheckBox* checkBox_;
};

enum TDisableDrawMode { ddmGray, ddmFade };

class TImageListBox : public QWidget {
    Q_OBJECT
public:
    explicit TImageListBox(QWidget* parent = nullptr);

    TCustomImageList* Images() const { return images_; }
    void SetImages(TCustomImageList* images);
    int ImageIndex() const { return imageIndex_; }
    void SetImageIndex(int index);
    bool Center() const { return center_; }
    void SetCenter(bool value);
    TDisableDrawMode DisableMode() const { return disableMode_; }
    void SetDisableMode(TDisableDrawMode mode);
    bool AutoSize() const { return autoSize_; }
    void SetAutoSize(bool value);
    void AdjustSize();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QPointer<TCustomImageList> images_;
    int imageIndex_ = -1;
    bool center_ = true;
    TDisableDrawMode disableMode_ = ddmGray;
    bool autoSize_ = true;
};

class TPanelEx : public QFrame {
    Q_OBJECT
public:
    explicit TPanelEx(QWidget* parent = nullptr);
    bool AutoBorder() const { return autoBorder_; }
    void SetAutoBorder(bool value);
    void Loaded();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void ApplyBorder();
    bool autoBorder_ = true;
};
