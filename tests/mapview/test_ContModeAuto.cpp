// A mode defined by a script's events object, and the automation adapter of modes: hooks reach the
// script with their values and take its answers back; the adapter answers defaults once its
// handler is gone.
#include "ContModeAuto.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>

namespace {

// A script's mode: logs the hooks and answers from its fields.
class TScriptMode : public TInterfacedObject<IContainerModeEvents> {
public:
    // Holds the logged hooks in call order, so a test can check both that a hook ran and that it
    // ran last.
    QStringList Log;
    bool HandleMouse = true;
    bool StopPoints = false;
    HRESULT Activate() override { return note("activate"); }
    HRESULT Deactivate() override { return note("deactivate"); }
    HRESULT Popup(int32_t, int32_t, int64_t, VARIANT_BOOL*) override { return note("popup"); }
    HRESULT AfterPopup() override { return note("after popup"); }
    // Writes only four of the eight outputs. The rest keep what the caller put there, which is how
    // the order given by the base survives.
    HRESULT Information(QString* Caption, QString*, QString*, int32_t* ImageIndex, VARIANT_BOOL* Enabled, int32_t*,
                        int32_t* Category, int32_t*) override
    {
        *Caption = QStringLiteral("Скрипт");
        *ImageIndex = 7;
        *Enabled = VARIANT_FALSE;
        *Category = 40;
        return S_OK;
    }
    HRESULT GroupCount(int32_t* Count) override
    {
        *Count = 2;
        return S_OK;
    }
    // Group 1 answers "g1" and image 101. The hook has no parameter for an item count, so that
    // value has to come from elsewhere.
    HRESULT Group(int32_t Index, QString* Name, int32_t* ImageIndex) override
    {
        *Name = QStringLiteral("g%1").arg(Index);
        *ImageIndex = Index + 100;
        return S_OK;
    }
    HRESULT Item(int32_t, int32_t, QString*, int32_t*, VARIANT_BOOL*, int32_t*) override { return S_OK; }
    HRESULT OwnerDraw(VARIANT_BOOL* Result) override
    {
        *Result = VARIANT_TRUE;
        return S_OK;
    }
    HRESULT DrawItem(int32_t, int32_t, HDC, int32_t, int32_t, int32_t, int32_t) override { return S_OK; }
    HRESULT UpdateState() override { return S_OK; }
    HRESULT WindowProc(int32_t, int64_t, int64_t, int64_t*, VARIANT_BOOL*) override { return S_OK; }
    HRESULT HandleCreated() override { return S_OK; }
    HRESULT Cursor(int32_t, int32_t, int32_t* Cursor) override
    {
        *Cursor = 125;
        return S_OK;
    }
    HRESULT MouseDown(int32_t Button, int32_t Shift, int32_t X, int32_t Y, VARIANT_BOOL* Handled) override
    {
        // Logged before the answer is chosen, so the entry appears whether or not HandleMouse
        // claims the press.
        Log << QStringLiteral("down %1 %2 %3,%4").arg(Button).arg(Shift).arg(X).arg(Y);
        *Handled = HandleMouse ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT MouseUp(int32_t, int32_t, int32_t, int32_t, VARIANT_BOOL*) override { return note("up"); }
    HRESULT MouseMove(int32_t, int32_t, int32_t) override { return S_OK; }
    HRESULT Wheel(int32_t, int32_t, int32_t, VARIANT_BOOL, VARIANT_BOOL*) override { return S_OK; }
    HRESULT MouseEnter() override { return S_OK; }
    HRESULT MouseLeave() override { return S_OK; }
    HRESULT KeyDown(int32_t* Key, int32_t) override
    {
        // The key arrives by pointer and could be replaced; it is only read here, so the caller
        // goes on with the same key.
        Log << QStringLiteral("key %1").arg(*Key);
        return S_OK;
    }
    HRESULT KeyUp(int32_t*, int32_t) override { return S_OK; }
    HRESULT KeyPress(int32_t*) override { return S_OK; }
    // Rounds X to the nearest ten: 23 becomes 2.3, then 2, then 20. Y is not written, so it passes
    // through unchanged.
    HRESULT TrackingPosition(double, double, double* X, double*) override
    {
        *X = std::round(*X / 10) * 10; // snaps the rubber band to tens
        return S_OK;
    }
    HRESULT PointTracked(double*, double*, VARIANT_BOOL* Continue) override
    {
        // Continue is written only to refuse a point; otherwise the caller's preset value stands.
        if (StopPoints)
            *Continue = VARIANT_FALSE;
        return S_OK;
    }
    HRESULT ViewChanged() override { return note("view changed"); }
    HRESULT BeforeContentDraw() override { return S_OK; }
    HRESULT AfterContentDraw() override { return S_OK; }
    HRESULT AfterPaint() override { return S_OK; }
    HRESULT BeforePaint() override { return S_OK; }

private:
    // Returns S_OK so that a hook can log and answer in one statement. Hooks that use it leave
    // their output parameters untouched.
    HRESULT note(const char* Text)
    {
        Log << QString::fromLatin1(Text);
        return S_OK;
    }
};

class ContModeAutoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        view_ = std::make_unique<TContainer>();
        view_->SetScrollBars(ssNone);
        view_->resize(100, 100);
        // The origin is the top left corner and Y grows upwards, so pixel (23, 50) lies at (23,
        // 100 - 50), that is (23, 50), in map coordinates.
        view_->SetViewOrigin({0, 100});
        view_->show();
        script_ = MakeCom<TScriptMode>();
        view_->SetMode(&ModeHandlerClass<TContainerModeCOM>(), 0, -1, -1);
        // The cast relies on the SetMode call just above having made a TContainerModeCOM current.
        mode_ = static_cast<TContainerModeCOM*>(view_->CurrentMode());
        // The script is attached only after the mode has been set, so hooks run during that
        // SetMode cannot appear in its log.
        mode_->Events = ComPtr<IContainerModeEvents>(script_.Get());
    }
    void TearDown() override
    {
        // The view goes first, then events still queued for any object are dropped so that none
        // reach the next test. The reset does nothing if a test has already destroyed the view.
        view_.reset();
        QCoreApplication::removePostedEvents(nullptr);
    }
    std::unique_ptr<TContainer> view_;
    ComPtr<TScriptMode> script_;
    // Not owned: the handler goes with the view, so this pointer must not be used after view_ is
    // reset.
    TContainerModeCOM* mode_ = nullptr;
};

TEST_F(ContModeAutoTest, HooksReachTheScriptAndItsAnswersComeBack)
{
    EXPECT_EQ(mode_->GetModeCaption(), QStringLiteral("Скрипт"));
    EXPECT_EQ(mode_->GetModeImageIndex(), 7);
    EXPECT_FALSE(mode_->GetModeEnabled());
    int category = 0, order = 0;
    mode_->GetModeCategory(category, order);
    EXPECT_EQ(category, 40);
    EXPECT_EQ(order, 255); // left as the base gave it
    QString name;
    // Starts at 5 so that the 0 expected below proves the count was written, not merely left
    // alone.
    int items = 5, image = 0;
    mode_->GetGroup(1, name, items, image);
    EXPECT_EQ(name, QStringLiteral("g1"));
    EXPECT_EQ(image, 101);
    EXPECT_EQ(items, 0); // the script does not give the item count
    EXPECT_TRUE(mode_->IsOwnerDraw());
    EXPECT_EQ(view_->GetModeCursor(0, 1, 1), 125);

    QMouseEvent press(QEvent::MouseButtonPress, QPointF(3, 4), view_->mapToGlobal(QPointF(3, 4)), Qt::RightButton,
                      Qt::RightButton, Qt::ShiftModifier);
    // sendEvent delivers at once, so the log can be checked without running an event loop.
    QApplication::sendEvent(view_.get(), &press);
    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QApplication::sendEvent(view_.get(), &key);
    view_->ChangeView({10, 90}, 0, 1);
    // The right button went to the script, which handled it: no context menu, no pan.
    EXPECT_TRUE(script_->Log.contains(QStringLiteral("down 1 %1 3,4").arg(ssShift | ssRight)));
    EXPECT_TRUE(script_->Log.contains(QStringLiteral("key %1").arg(Qt::Key_A)));
    EXPECT_EQ(script_->Log.last(), QStringLiteral("view changed"));

    // Switching to another mode must call the script's Deactivate hook.
    view_->SetMode(cmPan);
    EXPECT_TRUE(script_->Log.contains(QStringLiteral("deactivate")));
}

TEST_F(ContModeAutoTest, ScriptAdjustsAndRefusesTrackedPoints)
{
    // Press and release are posted, not sent, because TrackPoint waits for its input: both must
    // already be queued when it starts. The queue takes ownership of the events, hence the new.
    auto click = [&](QPoint p) {
        for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
            QCoreApplication::postEvent(
                view_.get(),
                new QMouseEvent(type, QPointF(p), view_->mapToGlobal(QPointF(p)), Qt::LeftButton,
                                type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier));
    };
    click({23, 50});
    // The script snaps X from 23 to 20, while Y stays at 50.
    EXPECT_EQ(view_->TrackPoint(nullptr), (TFlatPoint{20, 50}));
    // A refused point ends the input without being entered: a silent abort, not a cancel.
    script_->StopPoints = true;
    click({40, 50});
    try {
        view_->TrackPoint(nullptr);
        ADD_FAILURE() << "no abort";
    } catch (const EEscapeAbort&) {
        // Clauses are tried in order, so the cancel type stands before EAbort, which could
        // otherwise take it and let the test pass.
        ADD_FAILURE() << "not a cancel";
    } catch (const EAbort&) {
    }
    // The refused point must not remain among the tracked ones.
    EXPECT_EQ(view_->GetTrackPointCount(), 0);
}

TEST_F(ContModeAutoTest, AdapterAnswersForItsHandlerAndDefaultsWithoutIt)
{
    const ComPtr<IDispatch> d = mode_->GetAutoObject();
    // A second request gives the same adapter, not a new one.
    EXPECT_EQ(mode_->GetAutoObject(), d);
    const ComPtr<IContainerModeHandler> a = d.As<IContainerModeHandler>();
    ASSERT_TRUE(a);
    QString name;
    EXPECT_EQ(a->get_Name(&name), S_OK);
    EXPECT_EQ(name, QStringLiteral("ContainerModeCOM"));
    VARIANT_BOOL current = VARIANT_FALSE;
    a->get_IsCurrent(&current);
    EXPECT_EQ(current, VARIANT_TRUE);
    IUnknown* events = nullptr;
    a->get_Events(&events);
    EXPECT_EQ(events, static_cast<IUnknown*>(script_.Get()));
    // get_Events hands out a counted reference, which the caller has to release.
    if (events)
        events->Release();
    // Through the dispatch table, by name.
    DISPID id = 0;
    // The name is given in lower case, so the lookup must not depend on case.
    ASSERT_EQ(d->GetIDsOfNames(QStringLiteral("groupcount"), &id), S_OK);
    TVariant count;
    EXPECT_EQ(d->Invoke(id, DISPATCH_PROPERTYGET, {}, &count), S_OK);
    // The 2 is the script's own GroupCount answer, read through the adapter as a property.
    EXPECT_EQ(count.ToInteger(), 2);
    // A built-in mode has no events object.
    const ComPtr<IContainerModeHandler> pan = view_->GetModeHandler(2)->GetAutoObject().As<IContainerModeHandler>();
    // The variable still holds the earlier, released pointer, so the null expected next shows that
    // the adapter clears its output.
    pan->get_Events(&events);
    EXPECT_EQ(events, nullptr);

    // Destroys the view and its handlers while d and a still hold the adapter, which must now
    // answer without them.
    view_.reset();
    int32_t group = 0;
    EXPECT_EQ(a->get_Group(&group), S_OK);
    // The variable started at 0, so -1 must have been written by the adapter.
    EXPECT_EQ(group, -1);
    EXPECT_EQ(a->get_Name(&name), S_OK);
    // The name still held "ContainerModeCOM" from the first call, so an empty string shows it was
    // overwritten; the same goes for current, which was true.
    EXPECT_EQ(name, QString());
    a->get_IsCurrent(&current);
    EXPECT_EQ(current, VARIANT_FALSE);
}

} // namespace
