// What a settings storage needs of the form that owns it. The core cannot see widgets: the
// user-interface library registers a factory that wraps a top-level widget (StoragesForm).
#pragma once
#include <QPoint>
#include <QRect>
#include <QString>
#include <QSize>
#include <cstdint>
#include <memory>

class QObject;
class TStorage;

// The window placement record: flags, show command (1 normal, 2 minimised, 3 maximised, ...),
// minimised and maximised positions and the normal rectangle as left, top, right, bottom.
struct TWindowPlacement {
    int32_t Flags = 0;
    int32_t ShowCmd = 0;
    QPoint MinPosition;
    QPoint MaxPosition;
    int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
};

enum TWindowState : int { wsNormal, wsMinimized, wsMaximized };

class IStorageForm {
public:
    virtual ~IStorageForm() = default;
    // The form's class name as its section (for example "TFindFileForm").
    virtual QString FormClassName() = 0;
    virtual TWindowPlacement GetPlacement() = 0;
    // Moves and sizes the form to the normal rectangle (kept on the screens present).
    virtual void SetPlacement(const TWindowPlacement& placement) = 0;
    virtual bool IsMdiChild() = 0;
    virtual bool IsMinimized() = 0;
    // Sizeable or sizeable tool window.
    virtual bool IsSizeable() = 0;
    virtual QSize Size() = 0;
    // Group 0 main form (its client area for an MDI child), 1 active form, 2 desktop, 3 work area.
    virtual QRect ReferenceRect(int group) = 0;
    // An MDI child takes the state without the state-change machinery.
    virtual void SetWindowState(TWindowState state) = 0;
    // The name of the focused control; empty for none.
    virtual QString ActiveControlName() = 0;
    // Focuses the form's control of that name when it is a visible, enabled widget.
    virtual void FocusControl(const QString& name) = 0;
    virtual void Repaint() = 0;
    // Puts the storage's handlers in front of the form's show, hide, close and destroy events.
    virtual void Hook(TStorage* storage) = 0;
    virtual void Unhook() = 0;
};

// Answers a wrapper for an owner that is a form, none for any other owner.
using TStorageFormFactory = std::unique_ptr<IStorageForm> (*)(QObject* owner);
void SetStorageFormFactory(TStorageFormFactory factory);
TStorageFormFactory StorageFormFactory();
